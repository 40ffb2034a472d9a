// What a token endpoint answered (RFC 6749 5.1 and 5.2), read from its JSON with nlohmann-json.
#pragma once

#include <cstdint>
#include <string>

namespace korvalo {

struct TokenAnswer {
    bool Json = false;             // the body is a JSON object
    std::string AccessToken;       // access_token
    std::string TokenType;         // token_type
    int64_t ExpiresIn = -1;        // expires_in, a number or a numeric string; -1: absent or bad
    std::string RefreshToken;      // refresh_token: a rotated refresh token, when sent
    std::string Error;             // error (RFC 6749 5.2), e.g. invalid_client
    std::string ErrorDescription;  // error_description
};

// The fields of `body`; a body that is no JSON object gives Json = false and nothing else.
TokenAnswer ParseTokenAnswer(const std::string& body);

// `text` made safe for one log line: control bytes become blanks, at most `limit` bytes.
std::string LogSafe(const std::string& text, size_t limit = 300);

}  // namespace korvalo
