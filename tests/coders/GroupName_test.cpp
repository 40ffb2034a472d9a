// Group labels in address lists (RFC 5322 3.4): a label names no mailbox, and one that holds an
// "@" is an address whose separator is missing, which is refused rather than dropped.
#include <gtest/gtest.h>

#include "coders/IdEMailAddress.h"
#include "runtime/IdException.h"

namespace korvalo {
namespace {

TEST(GroupNameTest, LabelsAreDroppedAndAnAtSignInOneIsRefused) {
    struct Case {
        const char* list;
        const char* outcome;  // the addresses read, or the error text
    };
    const Case cases[] = {
        {"Team: a@x.org, b@x.org;", "a@x.org|b@x.org|"},
        {"Undisclosed recipients:;", ""},
        {"c@x.org, Team: a@x.org;, d@x.org", "c@x.org|a@x.org|d@x.org|"},
        {"b@y.org Bcc: evil@x.org", "Group name \"b@y.org Bcc\" holds an @"},
        {"b@y.org Bcc:evil@x.org", "Group name \"b@y.org Bcc\" holds an @"},
        {"a@x.org, b@y.org To: evil@x.org", "Group name \"b@y.org To\" holds an @"},
        {"b@y.org: evil@x.org", "Group name \"b@y.org\" holds an @"},
        {"\"at@home\" : a@x.org;", "Group name \"\"at@home\"\" holds an @"},
    };
    for (const Case& c : cases) {
        TIdEMailAddressList list;
        std::string outcome;
        try {
            list.SetListText(c.list);
            for (int32_t i = 0; i < list.Count(); ++i) outcome += list.Items(i)->Address() + "|";
        } catch (const EIdEmailParseError& e) {
            outcome = e.Message();
        }
        EXPECT_EQ(outcome, c.outcome) << c.list;
    }
}

}  // namespace
}  // namespace korvalo
