// The mail transaction with an outcome per recipient against the scripted loopback server: one
// table of dialogues (pipelined and not, partial refusals, 4xx, 5xx, 421, a failed RSET, a
// broken reply, a dropped connection, SMTPUTF8) with the exact commands the server received.
#include "smtp/MailTransaction.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "message/IdMessage.h"
#include "runtime/DateTime.h"
#include "smtp/IdSMTP.h"
#include "support/ScriptedSmtpServer.h"

namespace korvalo::test {
namespace {

constexpr const char* kHelo = "client.example";

// "A250" accepted with 250, "G550" refused for good, "N451" refused for now; code 0 when no
// reply decided it.
std::string Outcomes(const TransactionOutcome& outcome) {
    // The entries follow the order of the envelope, so "G0 G0 A250" reads as two addresses refused
    // without a reply and the third delivered. 'N' is the remainder: a state other than the first
    // two prints as N.
    std::string text;
    for (const RecipientOutcome& o : outcome.Recipients) {
        if (!text.empty()) text += ' ';
        text += o.State == RecipientState::Accepted         ? 'A'
                : o.State == RecipientState::RefusedForGood ? 'G'
                                                            : 'N';
        text += std::to_string(o.Code);
    }
    return text;
}

// What the server received, with the message text of each DATA phase cut out (the text itself
// is the message writer's business and checked once below).
std::string Commands(const ScriptedSmtpServer& server) {
    // Each text is removed by searching for its bytes, so "DATA\r\n", the text and ".\r\n" shrink
    // to "DATA\r\n.\r\n". An empty text ends the loop, as there is nothing to cut.
    std::string received = server.Received(0);
    for (int phase = 0;; ++phase) {
        const std::string data = server.Data(0, phase);
        if (data.empty()) break;
        const size_t at = received.find(data);
        if (at == std::string::npos) break;
        received.erase(at, data.size());
    }
    return received;
}

// One row is a whole session. The ehlo and replies fields script the server, options, recipients
// and from go into Send, and the fields from wire on are compared with what came out.
struct Case {
    const char* name;
    std::vector<std::string> ehlo;  // keyword lines after the greeting line
    TransactionOptions options;
    // An address the client refuses itself gets G with code 0 and leads to no command, while the
    // others in the envelope still go out. A sender with a line break stops the whole transaction,
    // and both recipients get G0.
    std::vector<std::string> recipients;  // envelope
    std::string from;
    std::vector<SmtpStep> replies;  // after the greeting and EHLO
    std::string wire;               // what the server received after EHLO
    std::string outcomes;
    // Set when the session cannot carry another transaction: after a 421, a refused RSET, an
    // unreadable reply or a dropped connection. Refused senders, recipients and messages leave it
    // false.
    bool broken;
    // Narrower than broken: true where the connection drops before any reply, false where a reply
    // broke the session.
    bool unanswered;
    // The reply to the message text, code included. It stays empty when no recipient was accepted,
    // even in the row where the server answers an empty text with 554.
    std::string final_reply;
};

TransactionOptions Plain() { return {}; }
// The first flag asks for RSET before MAIL, the second for pipelining. Asking is not enough for
// the second: commands are grouped only if the EHLO reply also offers PIPELINING.
TransactionOptions Reset() { return {true, false, {}}; }
TransactionOptions Piped(bool reset) { return {reset, true, {}}; }

const std::string kMailAB =
    "MAIL FROM:<db@example.org>\r\nRCPT TO:<a@example.org>\r\nRCPT TO:<b@example.org>\r\n";

// A 4xx reply makes the recipients it concerns N, a 5xx makes them G, and the code stays with the
// outcome. A reply to RCPT concerns one address, a reply to MAIL all of them: 451 there gives
// "N451 N451". The reply to the text concerns only those accepted so far, so after 250 for a, 550
// for b and a final 452 the result is "N452 G550": the earlier refusal stands.
TEST(MailTransactionTest, TableOfDialogues) {
    const std::vector<std::string> ab = {"a@example.org", "b@example.org"};
    // Failures of the session are refusals for now, whatever their code, since they say nothing
    // about an address: a 554 to RSET gives "N554 N554". When the reply to the second RCPT is
    // unreadable, the 250 of the first recipient no longer counts and the row expects "N0 N0". In
    // a pipelined group DATA is out before the RCPT replies are known. If all recipients are
    // refused and the server still answers 354, an empty text must close that phase, or the next
    // command would be taken as message text.
    const std::vector<Case> cases = {
        {"both accepted; pipelining asked, not offered: one command at a time",
         {},
         Piped(false),
         ab,
         "db@example.org",
         {Reply("250 ok"), Reply("250 ok"), Reply("250 ok"), Reply("354 go"),
          Reply("250 2.0.0 queued as X"), Reply("221 bye")},
         kMailAB + "DATA\r\n.\r\nQUIT\r\n",
         "A250 A250",
         false,
         false,
         "250 2.0.0 queued as X"},
        {"pipelining offered and asked: RSET, MAIL, RCPTs and DATA as one group",
         {"PIPELINING"},
         Piped(true),
         ab,
         "db@example.org",
         {Reply("250 reset"), Reply("250 ok"), Reply("250 ok"), Reply("250 ok"), Reply("354 go"),
          Reply("250 queued"), Reply("221 bye")},
         "RSET\r\n" + kMailAB + "DATA\r\n.\r\nQUIT\r\n",
         "A250 A250",
         false,
         false,
         "250 queued"},
        {"pipelining offered, not asked: RSET checked, one command at a time",
         {"PIPELINING"},
         Reset(),
         ab,
         "db@example.org",
         {Reply("250 reset"), Reply("250 ok"), Reply("250 ok"), Reply("250 ok"), Reply("354 go"),
          Reply("250 queued"), Reply("221 bye")},
         "RSET\r\n" + kMailAB + "DATA\r\n.\r\nQUIT\r\n",
         "A250 A250",
         false,
         false,
         "250 queued"},
        {"one recipient refused for good, the other delivered",
         {},
         Plain(),
         ab,
         "db@example.org",
         {Reply("250 ok"), Reply("550 5.1.1 unknown"), Reply("250 ok"), Reply("354 go"),
          Reply("250 queued"), Reply("221 bye")},
         kMailAB + "DATA\r\n.\r\nQUIT\r\n",
         "G550 A250",
         false,
         false,
         "250 queued"},
        {"pipelined: one refused for now, the other delivered",
         {"PIPELINING"},
         Piped(false),
         ab,
         "db@example.org",
         {Reply("250 ok"), Reply("250 ok"), Reply("451 4.3.0 try later"), Reply("354 go"),
          Reply("250 queued"), Reply("221 bye")},
         kMailAB + "DATA\r\n.\r\nQUIT\r\n",
         "A250 N451",
         false,
         false,
         "250 queued"},
        {"every RCPT refused: no DATA",
         {},
         Plain(),
         ab,
         "db@example.org",
         {Reply("250 ok"), Reply("550 no"), Reply("452 4.5.3 too many"), Reply("221 bye")},
         kMailAB + "QUIT\r\n",
         "G550 N452",
         false,
         false,
         ""},
        {"pipelined, every RCPT refused, DATA refused: no text",
         {"PIPELINING"},
         Piped(false),
         ab,
         "db@example.org",
         {Reply("250 ok"), Reply("550 no"), Reply("550 no"), Reply("554 no valid recipients"),
          Reply("221 bye")},
         kMailAB + "DATA\r\nQUIT\r\n",
         "G550 G550",
         false,
         false,
         ""},
        {"pipelined, every RCPT refused, DATA accepted anyway: an empty text ends it",
         {"PIPELINING"},
         Piped(false),
         ab,
         "db@example.org",
         {Reply("250 ok"), Reply("550 no"), Reply("450 busy"), Reply("354 go"),
          Reply("554 no recipients"), Reply("221 bye")},
         kMailAB + "DATA\r\n.\r\nQUIT\r\n",
         "G550 N450",
         false,
         false,
         ""},
        {"MAIL refused for now: no RCPT, every recipient for now",
         {},
         Plain(),
         ab,
         "db@example.org",
         {Reply("451 4.7.1 slow down"), Reply("221 bye")},
         "MAIL FROM:<db@example.org>\r\nQUIT\r\n",
         "N451 N451",
         false,
         false,
         ""},
        {"pipelined MAIL refused for good: the RCPT and DATA answers decide nothing",
         {"PIPELINING"},
         Piped(false),
         ab,
         "db@example.org",
         {Reply("553 5.7.1 sender refused"), Reply("503 need MAIL"), Reply("503 need MAIL"),
          Reply("503 need MAIL"), Reply("221 bye")},
         kMailAB + "DATA\r\nQUIT\r\n",
         "G553 G553",
         false,
         false,
         ""},
        {"final reply 4xx: the accepted ones are refused for now",
         {},
         Plain(),
         ab,
         "db@example.org",
         {Reply("250 ok"), Reply("250 ok"), Reply("550 no"), Reply("354 go"),
          Reply("452 4.3.1 out of storage"), Reply("221 bye")},
         kMailAB + "DATA\r\n.\r\nQUIT\r\n",
         "N452 G550",
         false,
         false,
         "452 4.3.1 out of storage"},
        {"final reply 5xx: refused for good",
         {},
         Plain(),
         ab,
         "db@example.org",
         {Reply("250 ok"), Reply("250 ok"), Reply("250 ok"), Reply("354 go"),
          Reply("554 5.6.0 content rejected"), Reply("221 bye")},
         kMailAB + "DATA\r\n.\r\nQUIT\r\n",
         "G554 G554",
         false,
         false,
         "554 5.6.0 content rejected"},
        {"421 to a RCPT: the session ends, the rest are refused for now",
         {},
         Plain(),
         ab,
         "db@example.org",
         {Reply("250 ok"), Reply("421 4.3.2 shutting down"), Reply("221 bye")},
         "MAIL FROM:<db@example.org>\r\nRCPT TO:<a@example.org>\r\nQUIT\r\n",
         "N421 N421",
         true,
         false,
         ""},
        {"RSET refused: the session is in no known state and is closed",
         {},
         Reset(),
         ab,
         "db@example.org",
         {Reply("500 what?"), Reply("221 bye")},
         "RSET\r\nQUIT\r\n",
         "N500 N500",
         true,
         false,
         ""},
        {"pipelined RSET refused: the rest of the group is not answered",
         {"PIPELINING"},
         Piped(true),
         ab,
         "db@example.org",
         {Reply("554 no"), Reply("250 ok"), Reply("250 ok"), Reply("250 ok"), Reply("354 go"),
          Reply("221 bye")},
         // No QUIT: the server may have answered DATA with 354 and would take it as text.
         "RSET\r\n" + kMailAB + "DATA\r\n",
         "N554 N554",
         true,
         false,
         ""},
        {"a broken reply to a RCPT: refused for now, session closed",
         {},
         Plain(),
         ab,
         "db@example.org",
         {Reply("250 ok"), Reply("250 ok"), Reply("hello there"), Reply("221 bye")},
         kMailAB + "QUIT\r\n",
         "N0 N0",
         true,
         false,
         ""},
        {"the connection drops before any reply: unanswered",
         {},
         Reset(),
         ab,
         "db@example.org",
         {Drop()},
         "RSET\r\n",
         "N0 N0",
         true,
         true,
         ""},
        {"UTF-8 local part without SMTPUTF8: that one refused for good, unsent",
         {"8BITMIME"},
         Plain(),
         {"\xE7\x94\xA8\xE6\x88\xB7@example.org", "b@example.org"},
         "db@example.org",
         {Reply("250 ok"), Reply("250 ok"), Reply("354 go"), Reply("250 queued"), Reply("221 bye")},
         "MAIL FROM:<db@example.org>\r\nRCPT TO:<b@example.org>\r\nDATA\r\n.\r\nQUIT\r\n",
         "G0 A250",
         false,
         false,
         "250 queued"},
        {"UTF-8 local part with SMTPUTF8: MAIL FROM carries the parameter",
         {"SMTPUTF8"},
         Plain(),
         {"\xE7\x94\xA8\xE6\x88\xB7@example.org"},
         "db@example.org",
         {Reply("250 ok"), Reply("250 ok"), Reply("354 go"), Reply("250 queued"), Reply("221 bye")},
         "MAIL FROM:<db@example.org> SMTPUTF8\r\nRCPT TO:<\xE7\x94\xA8\xE6\x88\xB7@example.org>"
         "\r\nDATA\r\n.\r\nQUIT\r\n",
         "A250",
         false,
         false,
         "250 queued"},
        {"an empty address and one with a line break: refused for good, unsent",
         {},
         Plain(),
         {"", "x@example.org\r\nRSET", "b@example.org"},
         "db@example.org",
         {Reply("250 ok"), Reply("250 ok"), Reply("354 go"), Reply("250 queued"), Reply("221 bye")},
         "MAIL FROM:<db@example.org>\r\nRCPT TO:<b@example.org>\r\nDATA\r\n.\r\nQUIT\r\n",
         "G0 G0 A250",
         false,
         false,
         "250 queued"},
        {"a sender with a line break: nothing is sent",
         {},
         Plain(),
         ab,
         "db@example.org\r\nRSET",
         {Reply("221 bye")},
         "QUIT\r\n",
         "G0 G0",
         false,
         false,
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SmtpScript script{Reply("220 test.example ready")};
        // A "-" after the code announces another line, a space marks the last. With no keywords
        // the result is "250 test.example"; with PIPELINING it is "250-test.example" followed by
        // "250 PIPELINING".
        std::string ehlo = "250" + std::string(c.ehlo.empty() ? " " : "-") + "test.example";
        for (size_t i = 0; i < c.ehlo.size(); ++i)
            ehlo += "\n250" + std::string(i + 1 == c.ehlo.size() ? " " : "-") + c.ehlo[i];
        script.push_back(Reply(ehlo));
        script.insert(script.end(), c.replies.begin(), c.replies.end());
        ScriptedSmtpServer server(script);

        TIdSMTP smtp;
        smtp.SetHost("127.0.0.1");
        smtp.SetPort(server.Port());
        smtp.SetHeloName(kHelo);
        smtp.SetReadTimeout(5000);
        smtp.Connect();
        TIdMessage message;
        // These are header addresses only and stay the same for all rows. The envelope comes from
        // c.from and c.recipients, so a row can use an unsendable address without touching the
        // message.
        message.From().SetAddress("db@example.org");
        message.Recipients().Add()->SetAddress("a@example.org");
        message.SetSubject("s");
        message.SetDate(EncodeDate(2026, 3, 14));
        message.Body().Add("hello");

        // Refusals, a 421 and a lost connection come back as data; an exception leaving Send would
        // fail the test.
        const TransactionOutcome outcome =
            MailTransaction(smtp).Send(message, c.from, c.recipients, c.options);
        // The row with the refused pipelined RSET expects no QUIT although Disconnect is called
        // here, so Send must have closed the connection by then.
        smtp.Disconnect();
        ASSERT_TRUE(server.WaitForClosed(1));

        EXPECT_EQ(Commands(server), "EHLO " + std::string(kHelo) + "\r\n" + c.wire);
        EXPECT_EQ(Outcomes(outcome), c.outcomes);
        EXPECT_EQ(outcome.Broken, c.broken);
        EXPECT_EQ(outcome.Unanswered, c.unanswered);
        EXPECT_EQ(outcome.FinalReply, c.final_reply);
        // An outcome with code 0 may have no server reply to quote, yet its Reply must still hold
        // a reason.
        for (const RecipientOutcome& o : outcome.Recipients) {
            EXPECT_FALSE(o.Reply.empty()) << o.Address << ": every outcome says why";
        }
        // Commands cuts the text out of the record, so it is looked at here: the blank line after
        // the header must be followed by the body.
        if (c.final_reply == "250 queued") {
            EXPECT_NE(server.Data(0).find("\r\n\r\nhello\r\n"), std::string::npos)
                << server.Data(0);
        }
    }
}

TEST(MailTransactionTest, ReasonsNameTheFault) {
    // Only the greeting, EHLO and QUIT are scripted: with both addresses refused on the client's
    // side, no reply to MAIL is needed.
    ScriptedSmtpServer server({Reply("220 ready"), Reply("250 test.example"), Reply("221 bye")});
    TIdSMTP smtp;
    smtp.SetHost("127.0.0.1");
    smtp.SetPort(server.Port());
    smtp.SetHeloName(kHelo);
    smtp.SetReadTimeout(5000);
    smtp.Connect();
    TIdMessage message;
    message.From().SetAddress("db@example.org");
    // The first address has two non-ASCII bytes before the "@" and the server offers no SMTPUTF8;
    // the second holds an LF.
    const TransactionOutcome outcome = MailTransaction(smtp).Send(
        message, "db@example.org", {"j\xC3\xB6rg@example.org", "a@b\nRSET"}, Plain());
    smtp.Disconnect();
    ASSERT_EQ(outcome.Recipients.size(), 2u);
    // The reason names the server by host and port. The port is known only at run time, so the
    // expected text is put together here.
    EXPECT_EQ(outcome.Recipients[0].Reply,
              "Address \"j\xC3\xB6rg@example.org\" not sent: its local part is not ASCII and "
              "127.0.0.1:" +
                  std::to_string(server.Port()) + " does not offer SMTPUTF8 (RFC 6531).");
    // One text covers both an empty address and a line break, and it does not repeat the address
    // itself.
    EXPECT_EQ(outcome.Recipients[1].Reply,
              "RCPT TO not sent: the address is empty or contains a line break (CR or LF).");
}

TEST(MailTransactionTest, MailFromParametersTable) {
    struct Row {
        // The rows below fill this in the order SMTPUTF8, 8-bit body, size; a size of 0 asks for
        // no SIZE parameter.
        MailParameters needs;
        ServerExtensions offered;
        const char* expected;
    };
    const ServerExtensions all{true, true, true, true};
    // A parameter is written only when it is both needed and offered; one that is not offered is
    // left out without an error. Each starts with a space, so the result can follow "MAIL
    // FROM:<...>" directly. The last row needs all three and gets them in the order BODY, SIZE,
    // SMTPUTF8.
    const Row rows[] = {
        {{false, false, 0}, all, ""},
        {{true, false, 0}, all, " SMTPUTF8"},
        {{true, false, 0}, {}, ""},  // the transaction refuses before it asks
        {{false, true, 0}, all, " BODY=8BITMIME"},
        {{false, true, 0}, {true, false, true, true}, ""},
        {{false, false, 1234}, all, " SIZE=1234"},
        {{false, false, 1234}, {true, true, false, true}, ""},
        {{true, true, 99}, all, " BODY=8BITMIME SIZE=99 SMTPUTF8"},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(MailFromParameters(r.needs, r.offered), r.expected);
    }
}

}  // namespace
}  // namespace korvalo::test
