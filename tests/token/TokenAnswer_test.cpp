// The token endpoint's answer read from its JSON: expires_in as a number and as a string.
#include "token/TokenAnswer.h"

#include <gtest/gtest.h>

namespace korvalo {
namespace {

// Literal bodies go through ParseTokenAnswer with no endpoint involved. The first test varies
// expires_in alone: 3599 as a number, as a string and as 3599.0 must agree, while a suffix, zero,
// a negative number, null or no field gives -1 and still leaves the access token readable. The
// second test separates JSON objects from other text and reads an error answer.
TEST(TokenAnswer, ReadsExpiresInAsNumberOrString) {
    const struct {
        const char* body;
        int64_t expires_in;
    } cases[] = {
        {R"({"access_token":"a","expires_in":3599})", 3599},
        {R"({"access_token":"a","expires_in":"3599"})", 3599},
        {R"({"access_token":"a","expires_in":3599.0})", 3599},
        {R"({"access_token":"a","expires_in":"3599s"})", -1},
        {R"({"access_token":"a","expires_in":0})", -1},
        {R"({"access_token":"a","expires_in":-5})", -1},
        {R"({"access_token":"a","expires_in":null})", -1},
        {R"({"access_token":"a"})", -1},
    };
    for (const auto& c : cases) {
        const TokenAnswer answer = ParseTokenAnswer(c.body);
        EXPECT_TRUE(answer.Json) << c.body;
        EXPECT_EQ(answer.AccessToken, "a") << c.body;
        EXPECT_EQ(answer.ExpiresIn, c.expires_in) << c.body;
    }
}

TEST(TokenAnswer, TellsJsonObjectsFromOtherText) {
    // The array, the string and null are valid JSON but no objects, so Json must be false for them
    // just as for HTML or a body cut off in the middle.
    for (const char* body : {"", "<html>503</html>", "[1,2]", "\"text\"", "{\"a\":", "null"})
        EXPECT_FALSE(ParseTokenAnswer(body).Json) << body;
    const TokenAnswer error =
        ParseTokenAnswer(R"({"error":"invalid_client","error_description":"bad secret"})");
    EXPECT_TRUE(error.Json);
    EXPECT_EQ(error.Error, "invalid_client");
    EXPECT_EQ(error.ErrorDescription, "bad secret");
}

}  // namespace
}  // namespace korvalo
