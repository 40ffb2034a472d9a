// The strict address reader: what one address or a list holds, or which element is no address
// and why.
#include "coders/AddressParser.h"

#include <gtest/gtest.h>

namespace korvalo {
namespace {

// Mailboxes as "name|address" joined by ";", or "!" + the problem text.
std::string Show(const AddressParse& parse, std::string_view role) {
    // The problem is read only once Ok() is false. The "!" lets a single expected string stand for
    // either outcome: "r@" gives "!Sender "r@" is not an address: the domain is empty", while a
    // good parse starts with a name or the bar. The role shows up only in problem texts, so a
    // success reads the same for a sender and a recipient.
    if (!parse.Ok()) return "!" + AddressProblemText(role, *parse.Problem);
    std::string out;
    for (const ParsedMailbox& m : parse.Mailboxes) {
        // An empty string can serve as the mark for the first mailbox because the next line writes
        // the bar even when there is no name. An empty result therefore means a successful parse
        // with no mailbox at all.
        if (!out.empty()) out += ";";
        out += m.Name + "|" + m.Address;
    }
    return out;
}

TEST(AddressParserTest, OneAddress) {
    const struct {
        // These are std::string and not const char* because the row with 2000 letters is built at
        // run time, and a pointer into that temporary would dangle once the table is initialised.
        std::string text;
        std::string expected;
    } cases[] = {
        {"", ""},
        {"  ", ""},
        {"js@example.org", "|js@example.org"},
        {"John Smith <js@example.org>", "John Smith|js@example.org"},
        {"\"Smith, John\" <js@example.org>", "Smith, John|js@example.org"},
        {"js@example.org (John Smith)", "|js@example.org"},
        {"John <js@example . org>", "John|js@example.org"},
        {"J. Smith <js@example.org>", "J. Smith|js@example.org"},
        {"\"a \\\"b\\\"\" <js@example.org>", "a \"b\"|js@example.org"},
        // RFC 5321 4.1.2: a quoted local part is the address as it stands.
        {"\"john doe\"@d.example", "|\"john doe\"@d.example"},
        {"John <\"john doe\"@d.example>", "John|\"john doe\"@d.example"},
        {"first.last@[192.0.2.1]", "|first.last@[192.0.2.1]"},
        {"Алиса Иванова <alice@пример.рф>", "Алиса Иванова|alice@пример.рф"},
        // No length limit of our own (RFC 5321 4.5.3.1).
        {std::string(2000, 'a') + "@d.example", "|" + std::string(2000, 'a') + "@d.example"},
        // What cannot be one address names itself.
        {"x: y@z.example <a@b.example>",
         "!Sender \"x: y@z.example <a@b.example>\" is not an address: not one address"},
        {"Name <r1@d.example> <r2@d.example>",
         "!Sender \"Name <r1@d.example> <r2@d.example>\" is not an address: text after the "
         "address"},
        {"a@example.org, b@example.org",
         "!Sender \"a@example.org, b@example.org\" is not an address: not one address"},
        {"Night Shift", "!Sender \"Night Shift\" is not an address: it has no @"},
        {"john doe@d.example",
         "!Sender \"john doe@d.example\" is not an address: a blank in the part before the @ "
         "(quote it)"},
        {"r@xn--.example",
         "!Sender \"r@xn--.example\" is not an address: \"xn--\" is not a domain label"},
        {"r@xn--zz-zzzzzzzz.example",
         "!Sender \"r@xn--zz-zzzzzzzz.example\" is not an address: \"xn--zz-zzzzzzzz\" is not a "
         "domain label"},
        {"r@d..example", "!Sender \"r@d..example\" is not an address: \".\" is not a domain label"},
        {"r@d.example.", "!Sender \"r@d.example.\" is not an address: the domain ends with a dot"},
        {"@d.example", "!Sender \"@d.example\" is not an address: the part before the @ is empty"},
        {"r@", "!Sender \"r@\" is not an address: the domain is empty"},
        {"a@b@c.example", "!Sender \"a@b@c.example\" is not an address: more than one @"},
        {"John <>", "!Sender \"John <>\" is not an address: the address is empty"},
        {"John <js@example.org",
         "!Sender \"John <js@example.org\" is not an address: an unclosed \"<\""},
        {"\"js@example.org", "!Sender \"\"js@example.org\" is not an address: an unclosed quote"},
        {"js@example.org (x",
         "!Sender \"js@example.org (x\" is not an address: an unclosed comment"},
        {"<js@example.org> x@example.org",
         "!Sender \"<js@example.org> x@example.org\" is not an address: text after the address"},
        {"a@example.org\r\nRCPT TO:<x@y.example>",
         "!Sender \"a@example.org\r\nRCPT TO:<x@y.example>\" is not an address: not one address"},
        {"\"a\r\nb\"@d.example",
         "!Sender \"\"a\r\nb\"@d.example\" is not an address: a control character in the local "
         "part"},
        {"a\x01@d.example", "!Sender \"a\x01@d.example\" is not an address: a control character"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The comparison covers the full problem text, so rewording a reason in the parser breaks
        // these rows as surely as accepting a bad address does.
        EXPECT_EQ(Show(ParseMailboxText(c.text), "Sender"), c.expected);
    }
}

TEST(AddressParserTest, Lists) {
    const struct {
        const char* text;
        const char* expected;
    } cases[] = {
        {"", ""},
        {"a@example.org, b@example.org; c@example.org",
         "|a@example.org;|b@example.org;|c@example.org"},
        {"a@example.org,,b@example.org,", "|a@example.org;|b@example.org"},
        {"\"Smith, John\" <js@example.org>, x@example.org",
         "Smith, John|js@example.org;|x@example.org"},
        {"js@example.org (Smith, John)", "|js@example.org"},
        // RFC 5322 3.4 groups: the name is no element; an empty group is nothing.
        {"Team: a@example.org, b@example.org;", "|a@example.org;|b@example.org"},
        {"Team: a@example.org;, Ops: ;, c@example.org", "|a@example.org;|c@example.org"},
        {"\"John Doe\"@d.example, Bo <\"b o\"@d.example>",
         "|\"John Doe\"@d.example;Bo|\"b o\"@d.example"},
        // Elements without an address name themselves.
        {"ops, j@d.example", "!Recipient \"ops\" is not an address: it has no @"},
        {"Night Shift", "!Recipient \"Night Shift\" is not an address: it has no @"},
        {"postmaster, a@example.org", "!Recipient \"postmaster\" is not an address: it has no @"},
        {"Name <r1@d.example> <r2@d.example>",
         "!Recipient \"Name <r1@d.example> <r2@d.example>\" is not an address: text after the "
         "address"},
        {"b@y.org Bcc: evil@x.org", "!Group name \"b@y.org Bcc\" holds an @"},
        {"A: B: c@d.example;", "!Recipient \"B\" is not an address: a group inside a group"},
        {"a@example.org, <b@example.org> junk",
         "!Recipient \"<b@example.org> junk\" is not an address: text after the address"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The role reaches the text of a bad element but not that of a bad group label, which
        // begins with "Group name" whatever role is passed.
        EXPECT_EQ(Show(ParseMailboxListText(c.text), "Recipient"), c.expected);
    }
}

// This check looks at bytes and not at address syntax: a comma list and an unclosed "<" both pass
// here, though ParseMailboxText refuses that same list. A result of nullopt means no problem was
// found.
TEST(AddressParserTest, VerbatimAddressOnlyRefusesWhatBreaksTheCommand) {
    EXPECT_EQ(VerbatimAddressProblem("a@example.org, b@example.org"), std::nullopt);
    EXPECT_EQ(VerbatimAddressProblem("not even <an address"), std::nullopt);
    EXPECT_EQ(VerbatimAddressProblem("a@example.org\r\nRSET"), "a line break");
    // A lone LF at the very end is enough; neither a CR nor any text after it is needed. CR and LF
    // are control characters too, but they are reported under the more exact reason.
    EXPECT_EQ(VerbatimAddressProblem("a@example.org\n"), "a line break");
    // The length is given because a string built from the bare literal would stop at the NUL and
    // hold just "a", which has nothing to refuse.
    EXPECT_EQ(VerbatimAddressProblem(std::string("a\0b", 3)), "a control character");
    EXPECT_EQ(VerbatimAddressProblem("a\x1b[2Jb"), "a control character");
}

}  // namespace
}  // namespace korvalo
