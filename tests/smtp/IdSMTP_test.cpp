// The SMTP session against the scripted loopback server: the exact wire transcript of every
// dialogue path, and every failure staged at the step where it happens.
#include "smtp/IdSMTP.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "coders/IdCoderMIME.h"
#include "message/IdGlobal.h"
#include "message/IdMessage.h"
#include "runtime/DateTime.h"
#include "runtime/IdException.h"
#include "support/ExpectThrow.h"
#include "support/FdIOHandler.h"
#include "support/ScriptedSmtpServer.h"
#include "support/SocketPair.h"

namespace korvalo::test {
namespace {

constexpr const char* kHelo = "client.example";

// The reply lines a server sends, as one script step each.
SmtpScript Script(std::initializer_list<std::string> replies) {
    // A string may hold several lines joined by CRLF, as in "250-hi\r\n250 AUTH LOGIN"; it still
    // counts as one step and answers one command.
    SmtpScript s;
    for (const std::string& r : replies) s.push_back(Reply(r));
    return s;
}

// The client comes back unconnected, so a test can still set credentials, the mail agent or a
// shorter timeout before it calls Connect.
std::unique_ptr<TIdSMTP> Client(const ScriptedSmtpServer& server) {
    auto smtp = std::make_unique<TIdSMTP>();
    smtp->SetHost("127.0.0.1");
    smtp->SetPort(server.Port());
    smtp->SetHeloName(kHelo);
    smtp->SetReadTimeout(5000);  // a test never waits without a bound
    return smtp;
}

// A small message with one recipient in each list and a fixed date.
struct TestMessage {
    TIdMessage message;
    TDateTime date = EncodeDate(2026, 3, 14) + EncodeTime(15, 9, 26, 0);
    TestMessage() {
        message.From().SetAddress("sender@example.org");
        message.Recipients().Add()->SetAddress("to@example.org");
        message.CCList().Add()->SetAddress("cc@example.org");
        message.BccList().Add()->SetAddress("bcc@example.org");
        message.SetSubject("Hello");
        // The last two body lines exercise dot stuffing. In SMTP a line holding only "." ends the
        // message, so the sender puts one more dot before a line that starts with one: "." leaves
        // as ".." and "..two" as "...two".
        message.Body().Add("first line");
        message.Body().Add(".");
        message.Body().Add("..two");
        message.SetDate(date);
    }
    // The text the server must see between 354 and the final ".".
    std::string ExpectedData(const std::string& mailer) const {
        // The Bcc recipient appears in no header line although it gets its own RCPT TO. The
        // closing "." is left out too, so tests that compare the whole wire append ".\r\n"
        // themselves. An empty mailer means that no X-Mailer line is expected.
        return "From: sender@example.org\r\nSubject: Hello\r\nTo: to@example.org\r\n"
               "Cc: cc@example.org\r\nDate: " +
               FormatInternetDate(date, false) +
               "\r\nX-Priority: 3\r\nX-Library: Korvalo 2.0.0\r\n" +
               (mailer.empty() ? "" : "X-Mailer: " + mailer + "\r\n") +
               "\r\nfirst line\r\n..\r\n...two\r\n";
    }
};

// The recipients follow in the order To, Cc, Bcc. The text starts with the six characters
// "RSET\r\n"; tests where a login stands between RSET and MAIL, or where RSET is already part of
// the expected opening, take substr(6).
const std::string kEnvelope =
    "RSET\r\nMAIL FROM:<sender@example.org>\r\nRCPT TO:<to@example.org>\r\n"
    "RCPT TO:<cc@example.org>\r\nRCPT TO:<bcc@example.org>\r\nDATA\r\n";

// The reply code of a refused reply; -1 for any other error.
int32_t ReplyCodeOf(const EIdException& e) {
    // An unreadable reply also raises a reply error, with code 0, so -1 is left for errors such as
    // a closed connection or an overlong line.
    const auto* reply = dynamic_cast<const EIdProtocolReplyError*>(&e);
    return reply != nullptr ? reply->ReplyCode() : -1;
}

std::string Ehlo() { return std::string("EHLO ") + kHelo + "\r\n"; }
std::string Helo() { return std::string("HELO ") + kHelo + "\r\n"; }

TEST(SMTPTest, WholeSessionTranscriptDownToDotAndQuit) {
    // The server announces AUTH, yet the transcript holds no login: the authentication type keeps
    // its default atNone, and an announcement alone does not start one.
    ScriptedSmtpServer server(AcceptingScript(3, {"SIZE 1000000", "AUTH PLAIN LOGIN"}));
    TestMessage m;
    auto smtp = Client(server);
    smtp->SetMailAgent("Test Agent 1.0");
    smtp->Connect();
    smtp->Send(m.message);
    smtp->Disconnect();
    EXPECT_FALSE(smtp->IsConnected());
    ASSERT_TRUE(server.WaitForClosed(1));
    EXPECT_EQ(server.Received(),
              Ehlo() + kEnvelope + m.ExpectedData("Test Agent 1.0") + ".\r\nQUIT\r\n");
    EXPECT_EQ(server.Data(), m.ExpectedData("Test Agent 1.0"));
    // The mailer line stays in the caller's message.
    EXPECT_EQ(m.message.ExtraHeaders().Values("X-Mailer"), "Test Agent 1.0");
}

TEST(SMTPTest, LoginWhenAnnouncedAndOnlyOncePerConnection) {
    // Twelve replies serve the first message: greeting, EHLO, RSET, two 334 prompts and the 235 of
    // the login, then sender, three recipients, DATA and the final reply. The second message needs
    // only seven, from RSET to the final reply. The mechanism is announced as "AUTH=LOGIN", which
    // must count like "AUTH LOGIN".
    SmtpScript script =
        Script({"220 ready", "250-hi\r\n250-SIZE 10\r\n250 AUTH=LOGIN", "250 reset",
                "334 VXNlcm5hbWU6", "334 UGFzc3dvcmQ6", "235 ok", "250 sender", "250 rcpt",
                "251 will forward", "250 rcpt", "354 go", "250 queued", "250 reset", "250 sender",
                "250 rcpt", "250 rcpt", "250 rcpt", "354 go", "250 queued"});
    ScriptedSmtpServer server(script);
    TestMessage m;
    auto smtp = Client(server);
    smtp->SetUsername("user@example.org");
    // The byte 0xE9 lies outside ASCII. The expected line encodes the same bytes, so a conversion
    // of the password before the base64 step would show up as a different transcript.
    smtp->SetPassword("s3cr\xe9t");
    smtp->SetAuthenticationType(atLogin);
    smtp->SetMailAgent("A");
    smtp->Connect();
    EXPECT_TRUE(smtp->IsAuthSchemeAvailable(atLogin));
    smtp->Send(m.message);  // the 251 of the second recipient is accepted
    EXPECT_TRUE(smtp->Authenticated());
    smtp->Send(m.message);  // a second transaction starts with RSET and does not log in again
    smtp->Disconnect();
    EXPECT_FALSE(smtp->Authenticated());
    ASSERT_TRUE(server.WaitForClosed(1));
    std::string data = m.ExpectedData("A") + ".\r\n";
    // The login goes between the first RSET and MAIL FROM. The first envelope therefore drops its
    // own "RSET\r\n" with substr(6), while the second is whole.
    EXPECT_EQ(server.Received(), Ehlo() + "RSET\r\nAUTH LOGIN\r\ndXNlckBleGFtcGxlLm9yZw==\r\n" +
                                     TIdEncoderMIME::EncodeWith<TIdEncoderMIME>("s3cr\xe9t") +
                                     "\r\n" + kEnvelope.substr(6) + data + kEnvelope + data +
                                     "QUIT\r\n");
}

TEST(SMTPTest, RefusedLoginReportsTheServerTextNeverTheCredentials) {
    ScriptedSmtpServer server(
        Script({"220 ready", "250-hi\r\n250 AUTH LOGIN", "250 reset", "334 VXNlcm5hbWU6",
                "334 UGFzc3dvcmQ6", "535 5.7.8 Authentication credentials invalid"}));
    TestMessage m;
    auto smtp = Client(server);
    smtp->SetUsername("user");
    smtp->SetPassword("hunter2");
    smtp->SetAuthenticationType(atLogin);
    smtp->Connect();
    // The error text is the reply without its code and ends in "\n". Comparing all of it, rather
    // than searching for a part, also proves that neither the user name nor the password was
    // added.
    test::ExpectThrowAs<EIdProtocolReplyError>(
        [&] { smtp->Send(m.message); },
        [&](const EIdProtocolReplyError& e) {
            EXPECT_EQ(e.ReplyCode(), 535);
            EXPECT_EQ(e.Message(), "5.7.8 Authentication credentials invalid\n");
        });
}

// Paths of the opening dialogue: which commands go out before RSET.
struct OpeningCase {
    const char* name;
    bool useEhlo;
    std::vector<std::string> replies;  // after the greeting, up to and with the RSET reply
    std::string expected;              // commands before "MAIL FROM"
};

TEST(SMTPTest, OpeningDialoguePaths) {
    const OpeningCase cases[] = {
        {"EHLO 500 falls back to HELO",
         true,
         {"500 unknown", "250 hello", "250 reset"},
         Ehlo() + Helo() + "RSET\r\n"},
        {"EHLO 502 falls back to HELO",
         true,
         {"502 not implemented", "250 hello", "250 reset"},
         Ehlo() + Helo() + "RSET\r\n"},
        {"UseEhlo false sends HELO only", false, {"250 hello", "250 reset"}, Helo() + "RSET\r\n"},
        {"RSET answered 502 is ignored",
         true,
         {"250 hi", "502 no reset here"},
         Ehlo() + "RSET\r\n"},
        {"login wanted but no mechanism of ours announced",
         true,
         {"250-hi\r\n250 AUTH CRAM-MD5 GSSAPI", "250 reset"},
         Ehlo() + "RSET\r\n"},
    };
    for (const OpeningCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row supplies the replies up to the one for RSET. The tail added below is the same
        // for all rows: MAIL, three RCPT, DATA and the final reply to the message.
        SmtpScript script{Reply("220 ready")};
        for (const std::string& r : c.replies) script.push_back(Reply(r));
        for (const char* r :
             {"250 sender", "250 rcpt", "250 rcpt", "250 rcpt", "354 go", "250 queued"})
            script.push_back(Reply(r));
        ScriptedSmtpServer server(script);
        TestMessage m;
        auto smtp = Client(server);
        // The order of these two setters matters. Choosing atLogin switches EHLO on, so setting it
        // after SetUseEhlo(false) would undo the row's choice. No row announces LOGIN, so where a
        // login is wanted Send must go on to MAIL without authenticating rather than fail.
        smtp->SetAuthenticationType(atLogin);
        smtp->SetUseEhlo(c.useEhlo);
        EXPECT_EQ(smtp->AuthenticationType(), c.useEhlo ? atLogin : atNone);
        smtp->Connect();
        smtp->Send(m.message);
        smtp->Disconnect();
        ASSERT_TRUE(server.WaitForClosed(1));
        EXPECT_EQ(server.Received(),
                  c.expected + kEnvelope.substr(6) + m.ExpectedData("") + ".\r\nQUIT\r\n");
    }
}

// A failure while connecting: the error reaches the caller after QUIT (when the connection is
// still open) and the close.
struct ConnectFailure {
    const char* name;
    SmtpScript script;
    std::string received;  // everything the server sees
    std::string message;   // the error text
    int code;              // ReplyCode of a reply error, -1 for other errors
};

TEST(SMTPTest, FailedOpeningSendsQuitAndCloses) {
    // An error text drops the first four characters of a reply line, the code and its separator.
    // This holds even when there is no code: "hello there" leaves "o there" and reports code 0. An
    // overlong greeting, 4 + 16400 characters against a limit of 16384, leaves the connection
    // open, so QUIT still goes out; after a drop by the server it does not. A 500 to EHLO is no
    // failure in itself: the 501 to the HELO that follows is what the caller gets.
    const ConnectFailure cases[] = {
        {"greeting refused", Script({"554 no service here"}), "QUIT\r\n", "no service here\n", 554},
        {"closed without greeting", {Drop()}, "", "Connection Closed Gracefully.", -1},
        {"HELO refused", Script({"220 ready", "500 what", "501 bad name"}),
         Ehlo() + Helo() + "QUIT\r\n", "bad name\n", 501},
        {"closed after EHLO",
         {Reply("220 ready"), Drop()},
         Ehlo(),
         "Connection Closed Gracefully.",
         -1},
        {"garbage greeting", Script({"hello there"}), "QUIT\r\n", "o there\n", 0},
        {"greeting line over 16384 bytes", Script({"220 " + std::string(16400, 'x')}), "QUIT\r\n",
         "Max line length exceeded.", -1},
    };
    for (const ConnectFailure& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedSmtpServer server(c.script);
        auto smtp = Client(server);
        test::ExpectThrowMessage<EIdException>(
            [&] { smtp->Connect(); }, c.message,
            [&](const EIdException& e) { EXPECT_EQ(ReplyCodeOf(e), c.code); });
        EXPECT_FALSE(smtp->IsConnected());
        ASSERT_TRUE(server.WaitForClosed(1));  // closed by the client, not by the destructor
        EXPECT_EQ(server.Received(), c.received);
    }
}

// A failure inside Send: the error continues, the connection stays open, no QUIT is sent by
// destruction, and nothing after the failed command goes out.
struct SendFailure {
    const char* name;
    std::vector<SmtpStep> steps;  // after greeting and EHLO
    std::string received;         // after the EHLO line
    std::string message;
    int code;
};

TEST(SMTPTest, FailureInSendStopsAtThatCommand) {
    const std::string data = TestMessage().ExpectedData("");
    // One refused recipient ends the whole Send: after the 550 for "to" neither the cc nor the bcc
    // address is tried. A refusal of several lines becomes one text, its later lines indented by
    // two spaces. "OK sure" loses its first four characters and leaves "ure" with code 0. The
    // partial "250 res" does not count as a reply although it starts with a success code, so the
    // error is the closed connection.
    const SendFailure cases[] = {
        {"sender refused",
         {Reply("250 reset"), Reply("553 5.1.8 bad sender")},
         "RSET\r\nMAIL FROM:<sender@example.org>\r\n",
         "5.1.8 bad sender\n",
         553},
        {"first recipient refused: no further RCPT",
         {Reply("250 reset"), Reply("250 ok"), Reply("550 5.1.1 no such user")},
         "RSET\r\nMAIL FROM:<sender@example.org>\r\nRCPT TO:<to@example.org>\r\n",
         "5.1.1 no such user\n",
         550},
        {"DATA refused",
         {Reply("250 reset"), Reply("250 ok"), Reply("250 ok"), Reply("250 ok"), Reply("250 ok"),
          Reply("554 5.5.1 no valid recipients")},
         kEnvelope,
         "5.5.1 no valid recipients\n",
         554},
        {"message refused after the data",
         {Reply("250 reset"), Reply("250 ok"), Reply("250 ok"), Reply("250 ok"), Reply("250 ok"),
          Reply("354 go"), Reply("552 5.3.4 too big")},
         kEnvelope + data + ".\r\n",
         "5.3.4 too big\n",
         552},
        {"multi-line refusal",
         {Reply("250 reset"), Reply("550-first\r\n550-second\r\n550 last")},
         "RSET\r\nMAIL FROM:<sender@example.org>\r\n",
         "first\n  second\n  last\n",
         550},
        {"garbage reply to MAIL",
         {Reply("250 reset"), Reply("OK sure")},
         "RSET\r\nMAIL FROM:<sender@example.org>\r\n",
         "ure\n",
         0},
        {"closed at RSET", {Drop()}, "RSET\r\n", "Connection Closed Gracefully.", -1},
        {"closed at MAIL",
         {Reply("250 reset"), Drop()},
         "RSET\r\nMAIL FROM:<sender@example.org>\r\n",
         "Connection Closed Gracefully.",
         -1},
        {"closed at RCPT",
         {Reply("250 reset"), Reply("250 ok"), Drop()},
         "RSET\r\nMAIL FROM:<sender@example.org>\r\nRCPT TO:<to@example.org>\r\n",
         "Connection Closed Gracefully.",
         -1},
        {"closed at DATA",
         {Reply("250 reset"), Reply("250 ok"), Reply("250 ok"), Reply("250 ok"), Reply("250 ok"),
          Drop()},
         kEnvelope,
         "Connection Closed Gracefully.",
         -1},
        {"closed after the data",
         {Reply("250 reset"), Reply("250 ok"), Reply("250 ok"), Reply("250 ok"), Reply("250 ok"),
          Reply("354 go"), Drop()},
         kEnvelope + data + ".\r\n",
         "Connection Closed Gracefully.",
         -1},
        {"half a reply, then closed",
         {SmtpStep{"250 res", 0, true}},
         "RSET\r\n",
         "Connection Closed Gracefully.",
         -1},
        {"reply line over 16384 bytes",
         {Reply("250 reset"), Reply("250 " + std::string(20000, 'y'))},
         "RSET\r\nMAIL FROM:<sender@example.org>\r\n",
         "Max line length exceeded.",
         -1},
    };
    for (const SendFailure& c : cases) {
        SCOPED_TRACE(c.name);
        // The greeting and the EHLO reply succeed in all rows, so each failure falls inside Send
        // and not in Connect.
        SmtpScript script = Script({"220 ready", "250 hi"});
        script.insert(script.end(), c.steps.begin(), c.steps.end());
        ScriptedSmtpServer server(script);
        TestMessage m;
        {
            // After a refused command the connection stays open, so the client must be destroyed
            // before the wait below; kept alive, it would leave the server waiting for a close.
            auto smtp = Client(server);
            smtp->Connect();
            test::ExpectThrowMessage<EIdException>(
                [&] { smtp->Send(m.message); }, c.message,
                [&](const EIdException& e) {
                    EXPECT_EQ(ReplyCodeOf(e), c.code);
                    // With code -1 no complete reply belongs to the failed command, so LastReply
                    // has nothing to be compared with.
                    if (c.code != -1) {
                        EXPECT_EQ(smtp->LastReply().NumericCode(), c.code);
                    }
                });
        }  // destroyed without Disconnect: dropped, no QUIT
        ASSERT_TRUE(server.WaitForClosed(1));
        EXPECT_EQ(server.Received(), Ehlo() + c.received);
    }
}

TEST(SMTPTest, StalledServerEndsInReadTimeoutWithQuitAndClose) {
    ScriptedSmtpServer server(SmtpScript{Reply("220 ready"), Stall(1000, Reply("250 late"))});
    auto smtp = Client(server);
    // This replaces the 5000 ms set by Client, which would outlast the stall of 1000 ms and let
    // the late reply through.
    smtp->SetReadTimeout(200);
    EXPECT_THROW(smtp->Connect(), EIdReadTimeout);
    EXPECT_FALSE(smtp->IsConnected());
    ASSERT_TRUE(server.WaitForClosed(1));
    EXPECT_EQ(server.Received(), Ehlo() + "QUIT\r\n");
}

TEST(SMTPTest, AddressWithLineBreakNeverReachesTheWire) {
    for (const char* field : {"from", "to", "bcc"}) {
        SCOPED_TRACE(field);
        ScriptedSmtpServer server(AcceptingScript(3));
        TestMessage m;
        // Written as it stands, this address would end its own command at the first ">" and put a
        // second RCPT TO on a line of its own.
        const std::string evil = "a@example.org>\r\nRCPT TO:<victim@example.org";
        // Each address is checked when its command is due, not before the transaction starts, so
        // the commands ahead of the bad one have gone out: only RSET for "from", MAIL FROM as well
        // for "to", and two RCPT TO more for "bcc".
        std::string expected = Ehlo() + "RSET\r\n";
        std::string what = "MAIL FROM";
        if (std::string(field) == "from") {
            m.message.From().SetAddress(evil);
        } else if (std::string(field) == "to") {
            m.message.Recipients().Items(0)->SetAddress(evil);
            expected += "MAIL FROM:<sender@example.org>\r\n";
            what = "RCPT TO";
        } else {
            m.message.BccList().Items(0)->SetAddress("b@example.org\n");
            expected +=
                "MAIL FROM:<sender@example.org>\r\nRCPT TO:<to@example.org>\r\n"
                "RCPT TO:<cc@example.org>\r\n";
            what = "RCPT TO";
        }
        auto smtp = Client(server);
        smtp->Connect();
        test::ExpectThrowAs<EIdException>(
            [&] { smtp->Send(m.message); },
            [&](const EIdException& e) {
                EXPECT_EQ(e.Message(),
                          what + " not sent: the address contains a line break (CR or LF).");
            });
        // The refused command was not written, so the session still stands between two commands
        // and QUIT is read as one.
        smtp->Disconnect();
        ASSERT_TRUE(server.WaitForClosed(1));
        EXPECT_EQ(server.Received(), expected + "QUIT\r\n");
    }
}

TEST(SMTPTest, MessageWithoutRecipientsGoesFromMailToData) {
    ScriptedSmtpServer server(Script({"220 ready", "250 hi", "250 reset", "250 sender",
                                      "554 5.5.1 Error: no valid recipients"}));
    // An untouched message has no recipients and an empty sender, which gives the null path "MAIL
    // FROM:<>". The client raises no error of its own for that: it sends DATA at once and leaves
    // the refusal to the server.
    TIdMessage message;
    auto smtp = Client(server);
    smtp->Connect();
    test::ExpectThrowAs<EIdProtocolReplyError>(
        [&] { smtp->Send(message); },
        [&](const EIdProtocolReplyError& e) { EXPECT_EQ(e.ReplyCode(), 554); });
    smtp->Disconnect();
    ASSERT_TRUE(server.WaitForClosed(1));
    EXPECT_EQ(server.Received(), Ehlo() + "RSET\r\nMAIL FROM:<>\r\nDATA\r\nQUIT\r\n");
}

TEST(SMTPTest, AuthSchemesFromA250EhloReplyOnly) {
    {
        ScriptedSmtpServer server(
            Script({"220 ready",
                    "250-hi\r\n250-auth plain Login\r\n250-AUTH=LOGIN CRAM-MD5\r\n"
                    "250-AUTHX ignored\r\n250 SIZE 100"}));
        auto smtp = Client(server);
        smtp->Connect();
        // Keywords and mechanism names are taken without regard to case and stored in capitals,
        // "AUTH" and "AUTH=" both count, and LOGIN, named on two lines, is stored once. "AUTHX" is
        // a different keyword and adds nothing.
        EXPECT_EQ(smtp->AuthSchemes().CommaText(), "PLAIN,LOGIN,CRAM-MD5");
        EXPECT_TRUE(smtp->IsAuthSchemeAvailable(atLogin));
        EXPECT_FALSE(smtp->IsAuthSchemeAvailable(atNone));
    }
    {
        // An AUTH line in a refused EHLO reply does not count.
        ScriptedSmtpServer server(Script({"220 ready", "502-AUTH LOGIN\r\n502 no", "250 hello"}));
        auto smtp = Client(server);
        smtp->Connect();
        EXPECT_EQ(smtp->AuthSchemes().Count(), 0);
        EXPECT_FALSE(smtp->IsAuthSchemeAvailable(atLogin));
    }
}

TEST(SMTPTest, VerifyAndExpand) {
    ScriptedSmtpServer server(
        Script({"220 ready", "250 hi", "250 Joe <joe@example.org>", "251 user not local",
                "250-a@example.org\r\n250 b@example.org", "550 no such list"}));
    auto smtp = Client(server);
    smtp->Connect();
    // Verify returns the reply text without its code, and takes 251 as success like 250.
    EXPECT_EQ(smtp->Verify("joe"), "Joe <joe@example.org>");
    EXPECT_EQ(smtp->Verify("bob"), "user not local");
    smtp->Expand("staff");
    // The addresses stay in LastReply, one entry for each reply line, so they have to be read
    // before the next command gets its reply.
    EXPECT_EQ(smtp->LastReply().Text().Count(), 2);
    EXPECT_THROW(smtp->Expand("none"), EIdProtocolReplyError);
    smtp->Disconnect();
    ASSERT_TRUE(server.WaitForClosed(1));
    EXPECT_EQ(server.Received(),
              Ehlo() + "VRFY joe\r\nVRFY bob\r\nEXPN staff\r\nEXPN none\r\nQUIT\r\n");
}

// The test plays the server over a socket pair: Send runs on its own thread, and after each
// command the test looks for bytes the client must not have sent before the reply.
class PeerDrivenSend {
  public:
    // Send is called without Connect: the ready connection comes in through the handler, so there
    // is no greeting or EHLO and RSET is the first command. The message is captured by reference
    // and must outlive this object.
    explicit PeerDrivenSend(TIdMessage& message)
        : handler_(std::make_unique<FdIOHandler>(pair_.ReleaseLocal())) {
        smtp_.SetIOHandler(handler_.get());
        smtp_.SetReadTimeout(5000);
        // The thread starts in the constructor body, once all members exist. Started from the
        // initializer list it could write error_, which is declared after client_, before that
        // string was constructed.
        client_ = std::thread([this, &message] {
            try {
                smtp_.Send(message);
            } catch (const EIdException& e) {
                error_ = e.Message();
            }
        });
    }
    ~PeerDrivenSend() {
        // Closing the peer first makes a Send that still waits for a reply fail at once; the join
        // would otherwise last until the read timeout. After Finish the thread is no longer
        // joinable, hence the check. The handler is detached only after the join, because Send
        // uses it until it returns.
        pair_.ClosePeer();
        if (client_.joinable()) client_.join();
        smtp_.SetIOHandler(nullptr);
    }
    // The command line the client sent next, once nothing more follows it within 100 ms.
    std::string Command(size_t size) {
        // The second Receive asks for one byte more and normally gets none within 100 ms. A byte
        // sent too early is appended, so "RSET\r\n" comes back seven characters long and the
        // comparison in the test fails.
        std::string line = pair_.Receive(size);
        return line + pair_.Receive(1, 100);
    }
    void Answer(const std::string& reply) { pair_.Send(reply + "\r\n"); }
    // Waits for Send to return; the text of the error it raised, if any.
    std::string Finish() {
        // The join also makes error_ readable without a lock, as the other thread has ended. Call
        // this once, since a second join on the same thread throws.
        client_.join();
        return error_;
    }

  private:
    SocketPair pair_;
    std::unique_ptr<FdIOHandler> handler_;
    TIdSMTP smtp_;
    std::thread client_;
    std::string error_;
};

TEST(SMTPTest, MessageLeavesOnlyAfterTheServerAskedForIt) {
    // The message is laid out while the server answers RSET, yet no byte of it goes before
    // the 354 (RFC 5321 4.1.1.4), however long the server takes.
    TestMessage m;
    PeerDrivenSend send(m.message);
    EXPECT_EQ(send.Command(6), "RSET\r\n");
    send.Answer("250 reset");
    const std::string mail = "MAIL FROM:<sender@example.org>\r\n";
    EXPECT_EQ(send.Command(mail.size()), mail);
    send.Answer("250 ok");
    for (const char* to : {"to", "cc", "bcc"}) {
        const std::string rcpt = std::string("RCPT TO:<") + to + "@example.org>\r\n";
        EXPECT_EQ(send.Command(rcpt.size()), rcpt);
        send.Answer("250 ok");
    }
    EXPECT_EQ(send.Command(6), "DATA\r\n");
    send.Answer("354 go");
    const std::string data = m.ExpectedData("") + ".\r\n";
    EXPECT_EQ(send.Command(data.size()), data);
    send.Answer("250 queued");
    EXPECT_EQ(send.Finish(), "");
}

TEST(SMTPTest, WorkHandlerSeesTheMessageWrittenAfterThe354) {
    // With a progress handler the message is laid out when the server asks for it, so the
    // handler sees its write bracket open after the 354, as it always did.
    ScriptedSmtpServer server(AcceptingScript(3));
    TestMessage m;
    auto smtp = Client(server);
    std::vector<int16_t> reply_at_write_begin;
    smtp->OnWorkBegin = [&](TIdComponent*, TWorkMode mode, int64_t) {
        // Brackets for reading are left out. Commands sent before DATA must open no write bracket,
        // or the first entry recorded would hold an earlier reply code than 354.
        if (mode == wmWrite) reply_at_write_begin.push_back(smtp->LastReply().NumericCode());
    };
    smtp->Connect();
    smtp->Send(m.message);
    smtp->Disconnect();
    // Calling front() on an empty vector is undefined, so the test stops here when no write
    // bracket was recorded.
    ASSERT_FALSE(reply_at_write_begin.empty());
    EXPECT_EQ(reply_at_write_begin.front(), 354);
    ASSERT_TRUE(server.WaitForClosed(1));
    EXPECT_EQ(server.Received(), Ehlo() + kEnvelope + m.ExpectedData("") + ".\r\nQUIT\r\n");
}

TEST(SMTPTest, DisconnectClosesEvenWhenQuitCannotBeWritten) {
    SocketPair pair;
    auto handler = std::make_unique<FdIOHandler>(pair.ReleaseLocal());
    TIdSMTP smtp;
    smtp.SetIOHandler(handler.get());
    // The next write is the QUIT that Disconnect sends. Its error must reach the caller, but the
    // socket must be closed all the same, and closed once, which CloseCount checks.
    handler->FailNextSend(32);  // EPIPE
    EXPECT_THROW(smtp.Disconnect(), EIdSocketError);
    EXPECT_EQ(handler->CloseCount(), 1);
    EXPECT_FALSE(smtp.IsConnected());
    EXPECT_TRUE(pair.PeerSeesClose());
    smtp.SetIOHandler(nullptr);
}

TEST(SMTPTest, DisconnectWithoutConnectionSendsNothing) {
    TIdSMTP smtp;
    EXPECT_NO_THROW(smtp.Disconnect());
    EXPECT_FALSE(smtp.IsConnected());
}

TEST(SMTPTest, DefaultsPropertyRulesAndAssign) {
    TIdSMTP a;
    EXPECT_EQ(a.Port(), 25);
    EXPECT_TRUE(a.UseEhlo());
    EXPECT_EQ(a.AuthenticationType(), atNone);
    EXPECT_FALSE(a.Authenticated());
    a.SetUseEhlo(false);
    a.SetAuthenticationType(atLogin);  // a login needs EHLO: it turns EHLO back on
    EXPECT_TRUE(a.UseEhlo());
    // The rule works in both directions: switching EHLO off drops the login, so neither setter
    // leaves atLogin standing with EHLO off.
    a.SetUseEhlo(false);
    EXPECT_EQ(a.AuthenticationType(), atNone);

    TIdSMTP src;
    src.SetAuthenticationType(atLogin);
    src.SetHost("mail.example.org");
    src.SetMailAgent("agent");
    src.SetPassword("pw");
    src.SetPort(2525);
    src.SetUsername("user");
    // The HELO name is the one property set here that Assign leaves alone, so the target keeps its
    // empty name.
    src.SetHeloName("not copied");
    a.Assign(src);
    EXPECT_EQ(a.AuthenticationType(), atLogin);
    EXPECT_TRUE(a.UseEhlo());  // through the setter
    EXPECT_EQ(a.Host(), "mail.example.org");
    EXPECT_EQ(a.MailAgent(), "agent");
    EXPECT_EQ(a.Password(), "pw");
    EXPECT_EQ(a.Port(), 2525);
    EXPECT_EQ(a.Username(), "user");
    EXPECT_EQ(a.HeloName(), "");
    TIdMessage notAClient;
    EXPECT_THROW(a.Assign(notAClient), EConvertError);
}

}  // namespace
}  // namespace korvalo::test
