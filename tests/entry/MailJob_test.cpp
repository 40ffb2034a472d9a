// The pure parts of the mail job: body escapes and the texts of the success lines.
#include "entry/MailJob.h"

#include <gtest/gtest.h>

#include "runtime/DateTime.h"
#include "runtime/IdException.h"
#include "runtime/StringList.h"

namespace korvalo {
namespace {

// Each body takes two steps: SubstituteBodyBreaks rewrites the escapes, then TStringList::SetText
// splits the result into lines. A backslash with n or N becomes CR and one with r or R becomes LF,
// so a typed \r\n turns into LF CR, which the list reads as two breaks with an empty line between
// them. Of the tag forms tried, <br> and <BR> are replaced; mixed case and the slash forms stay as
// text.
TEST(MailJobTest, BodyBreaks) {
    struct Case {
        const char* body;
        const char* text;                // after the substitutions
        std::vector<std::string> lines;  // as the body's line list splits it
    };
    // Backslashes are doubled for C++: the row with four of them and an n is a body of two
    // backslashes and an n. The second pairs with the n, leaving one backslash and a CR.
    const Case cases[] = {
        {"first\\nsecond", "first\rsecond", {"first", "second"}},
        {"first\\r\\nsecond", "first\n\rsecond", {"first", "", "second"}},
        {"a\\Nb\\Rc", "a\rb\nc", {"a", "b", "c"}},
        {"a<br>b<BR>c", "a\rb\rc", {"a", "b", "c"}},
        {"a<br/>b<br />c<Br>d<bR>e", "a<br/>b<br />c<Br>d<bR>e", {"a<br/>b<br />c<Br>d<bR>e"}},
        {"real\r\nbreaks\nkept\r", "real\r\nbreaks\nkept\r", {"real", "breaks", "kept"}},
        {"\\\\n", "\\\r", {"\\"}},
        {"\\x \\ n \\", "\\x \\ n \\", {"\\x \\ n \\"}},
        {"end\\n", "end\r", {"end"}},
        {"", "", {}},
    };
    for (const Case& c : cases) {
        const std::string text = SubstituteBodyBreaks(c.body);
        EXPECT_EQ(text, c.text) << c.body;
        TStringList body;
        body.SetText(text);
        // The whole list is compared, so a break at the very end must add no empty line.
        EXPECT_EQ(std::vector<std::string>(body.begin(), body.end()), c.lines) << c.body;
    }
}

TEST(MailJobTest, ComposedMessage) {
    TConfiguration config;
    config.Bcc = "x@example.org, y@example.org";
    MailRequest arguments;
    arguments.Sender = "Db Server <db@example.org>";
    arguments.To = "a@example.org; Bea <b@example.org>";
    arguments.Subject = "  Report\r\n";
    arguments.Text = "one\\ntwo";
    TIdMessage message;
    const TDateTime before = Now();
    ComposeMessage(message, config, arguments);
    EXPECT_EQ(message.From().Name(), "Db Server");
    EXPECT_EQ(message.From().Address(), "db@example.org");
    ASSERT_EQ(message.Recipients().Count(), 2);
    EXPECT_EQ(message.Recipients().Items(0)->Address(), "a@example.org");
    EXPECT_EQ(message.Recipients().Items(1)->Name(), "Bea");
    EXPECT_EQ(message.Recipients().Items(1)->Address(), "b@example.org");
    EXPECT_EQ(message.Body(), (TStringList{"one", "two"}));
    // The Bcc value stays one item with both addresses in it, while To is split at its semicolon.
    ASSERT_EQ(message.BccList().Count(), 1);
    EXPECT_EQ(message.BccList().Items(0)->Address(), "x@example.org, y@example.org");
    EXPECT_EQ(message.BccList().Items(0)->Name(), "");
    EXPECT_EQ(message.CCList().Count(), 0);
    EXPECT_EQ(message.Subject(), "  Report\r\n");
    EXPECT_GE(message.Date(), before);
    EXPECT_LE(message.Date(), Now());

    // Empty settings must give empty lists, not lists with one blank entry.
    TIdMessage without_bcc;
    ComposeMessage(without_bcc, TConfiguration{}, MailRequest{});
    EXPECT_EQ(without_bcc.BccList().Count(), 0);
    EXPECT_EQ(without_bcc.Recipients().Count(), 0);
    EXPECT_EQ(without_bcc.Body().Count(), 0);
}

TEST(MailJobTest, SuccessLineTexts) {
    MailRequest arguments;
    arguments.Sender = "Db <db@example.org>";
    arguments.To = "a@example.org, \"B\" <b@example.org>";
    arguments.Subject = "Nightly";
    TConfiguration config;
    config.SmtpHost = "mail.example.org";
    config.SmtpPort = 2525;
    EXPECT_EQ(RecipientsLogText(arguments),
              "          OK -  To: a@example.org, \"B\" <b@example.org>");
    EXPECT_EQ(SenderLogText(arguments), "              From: Db <db@example.org> Subject: Nightly");
    EXPECT_EQ(ServerLogText(config), "              SMTP: mail.example.org: 2525");
    // The port is printed without a range check, so even -7 appears unchanged.
    config.SmtpPort = -7;
    EXPECT_EQ(ServerLogText(config), "              SMTP: mail.example.org: -7");
}

}  // namespace
}  // namespace korvalo
