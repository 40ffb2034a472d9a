// Whole calls against the scripted loopback SMTP server: the exact dialogue, the log lines of
// every outcome, and the failures staged at each step of the session.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <regex>
#include <sstream>

#include "entry/ActivityLog.h"
#include "entry/EntryPoint.h"
#include "entry/TestProcess.h"
#include "support/LoopbackPorts.h"
#include "support/ScopedLogLevel.h"
#include "support/ScriptedSmtpServer.h"
#include "support/TempDir.h"
#include "transport/HeloName.h"

namespace korvalo {
namespace {

using test::AcceptingScript;
using test::Drop;
using test::Raw;
using test::Reply;
using test::ReplyThenDrop;
using test::ScriptedSmtpServer;
using test::SmtpScript;
using test::TempDir;

// Runs the mail call with a real configuration file and a real log file while a loopback server
// plays back a script of replies, then compares the result, the bytes received and the log. Where
// a server takes part it is created first, because its port goes into the configuration. The bytes
// a server received are read after WaitForClosed, so the session is over by then. Results are 1
// for an accepted mail, -2 for a mail that failed and -1 for an unusable configuration. LogEntries
// strips the time stamps so that whole logs can be compared as text.
const std::regex kStamp("(^|\n)\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d - ");
// RFC 5322 date-time as the Date header carries it.
const std::regex kDateLine(
    "\r\nDate: [A-Z][a-z]{2}, \\d{1,2} [A-Z][a-z]{2} \\d{4} "
    "\\d\\d:\\d\\d:\\d\\d [+-]\\d{4}\r\n");
// RFC 5322 3.6.4 msg-id as the mail job makes it: time and 128 random bits, the sender's domain.
const std::regex kMessageIdLine("Message-ID: <[0-9a-z]+\\.[0-9a-f]{32}@example\\.org>\r\n");

// The name SendMail gives itself in EHLO on this host, with no smtp_helo_name: the host's name,
// its fully qualified form, or the address literal of the loopback end.
std::string HostName() {
    // The array is zeroed and gethostname gets one byte less than its size, so the name stays
    // terminated even if a long host name is cut off without a final zero.
    char name[256] = {};
    gethostname(name, sizeof name - 1);
    // The expected EHLO name comes from the function that computes the default name, not from a
    // literal, so the comparisons hold on any host.
    return DefaultHeloName(name, "127.0.0.1", kHeloLookupLimitMs, SessionHostLookupFiles());
}

// Gives each test its own directory with a configuration path and a log path in it. Tests that
// loop over cases point paths_.LogFile at a new file, or delete the old one, where a case must see
// only its own entries.
class SendMailTest : public testing::Test {
  protected:
    // Only the paths are set. The configuration appears when a test calls Configure, and the log
    // when a call has something to write.
    void SetUp() override {
        paths_.ConfigFile = dir_.File("Korvalo.conf");
        paths_.LogFile = dir_.File("Korvalo.log");
    }
    test::ScopedLogLevel log_level_;  // the calls set it from their files

    // The text in more is appended to the [Korvalo] section as it stands, so it must consist of
    // whole key=value lines, each with its own line feed.
    void Configure(int port, int log_level, const std::string& more = "") {
        test::WriteFile(paths_.ConfigFile,
                        "[Korvalo]\nsmtp_host=127.0.0.1\nsmtp_port=" + std::to_string(port) +
                            "\nlog_level=" + std::to_string(log_level) + "\n" + more);
    }

    // Takes the same four texts as the real call but with the fixture's paths, which are read at
    // each call, so a test may change paths_ between two calls.
    int32_t Send(const char* sender, const char* recipients, const char* subject,
                 const char* body) {
        return SendMailWith(paths_, sender, recipients, subject, body);
    }

    // The log without its time stamps.
    std::string LogEntries() const {
        // A successful call at log_level 0 writes no entry, so a log that does not exist counts as
        // an empty one instead of failing the read.
        if (access(paths_.LogFile.c_str(), F_OK) != 0) return "";
        // The stamp pattern also matches the line feed in front of a stamp, and $1 puts it back.
        // Without that, two entries would run together on one line.
        return std::regex_replace(test::ReadFile(paths_.LogFile), kStamp, "$1");
    }

    TempDir dir_;
    TEntryPaths paths_;
};

// Compares every byte of a session with two visible recipients and one blind copy. Audit gets a
// RCPT TO but shows up neither in the To header nor in the log. The log repeats the recipients as
// the caller wrote them, while the header quotes the display name.
TEST_F(SendMailTest, WholeDialogueAndSuccessLines) {
    // Three RCPT replies are needed: two for the recipients argument and one for the bcc value.
    ScriptedSmtpServer server(AcceptingScript(3));
    Configure(server.Port(), 4, "bcc=audit@example.org\n");
    // The body holds backslash sequences as plain characters, which the call turns into line
    // breaks. The pair \r\n gives two breaks, hence the empty line before "line three", and the
    // line starting with a dot goes out with that dot doubled.
    ASSERT_EQ(Send("Db <db@example.org>", "a@example.org, B <b@example.org>", "Nightly report",
                   "line one\\n.dotted\\r\\nline three<br>"),
              1);
    ASSERT_TRUE(server.WaitForClosed(1));
    std::string received = server.Received(0);
    std::smatch date;
    ASSERT_TRUE(std::regex_search(received, date, kDateLine)) << received;
    // The pattern takes in the line ends on both sides of the Date field, so the replacement has
    // to put both back. The date varies from run to run and could not be compared literally.
    received.replace(static_cast<size_t>(date.position(0)), static_cast<size_t>(date.length(0)),
                     "\r\nDate: <date>\r\n");
    std::smatch id;
    // This search has to come after the Date replacement: match results point into the string, and
    // changing the string makes older ones unusable.
    ASSERT_TRUE(std::regex_search(received, id, kMessageIdLine)) << received;
    received.replace(static_cast<size_t>(id.position(0)), static_cast<size_t>(id.length(0)),
                     "Message-ID: <id>\r\n");
    EXPECT_EQ(received, "EHLO " + HostName() +
                            "\r\n"
                            "RSET\r\n"
                            "MAIL FROM:<db@example.org>\r\n"
                            "RCPT TO:<a@example.org>\r\n"
                            "RCPT TO:<b@example.org>\r\n"
                            "RCPT TO:<audit@example.org>\r\n"
                            "DATA\r\n"
                            "From: \"Db\" <db@example.org>\r\n"
                            "Subject: Nightly report\r\n"
                            "To: a@example.org, \"B\" <b@example.org>\r\n"
                            "Date: <date>\r\n"
                            "Message-ID: <id>\r\n"
                            "X-Priority: 3\r\n"
                            "X-Library: Korvalo 2.0.0\r\n"
                            "X-Mailer: Korvalo UDF for Firebird\r\n"
                            "\r\n"
                            "line one\r\n"
                            "..dotted\r\n"
                            "\r\n"
                            "line three\r\n"
                            ".\r\n"
                            "QUIT\r\n");
    EXPECT_EQ(LogEntries(),
              "          OK -  To: a@example.org, B <b@example.org>\n"
              "              From: Db <db@example.org> Subject: Nightly report\n"
              "              SMTP: 127.0.0.1: " +
                  std::to_string(server.Port()) + "\n");
}

// Caller text and server replies go into the log by one rule: every line after the first of an
// entry starts with two blanks, and control bytes are shown as \XX. No subject, recipient or
// reply can start a line that reads as an entry, nor reach a terminal as an escape sequence.
TEST_F(SendMailTest, NoTextCanForgeALogEntry) {
    // Looks exactly like a real error entry including its stamp, so it would pass for one if it
    // ever reached the start of a log line.
    const std::string fake = "2026-01-01 12:00:00 - #ERROR (-2)# - forged";
    const struct {
        const char* name;
        int level;
        std::string recipients, subject, refusal;
        std::string entries;
    } cases[] = {
        {"CR LF in the subject", 3, "b@example.org", "Hi\r\n" + fake, "",
         "          OK -  To: b@example.org\n              From: a@example.org Subject: Hi\r\n  " +
             fake + "\n"},
        {"LF in the recipients", 0, "b@example.org\n" + fake, "s", "",
         "#ERROR (-2)# - Group name \"b@example.org\n  2026-01-01 12\" holds an @\n"},
        {"escape sequences in a reply", 0, "b@example.org", "s",
         "550 no\x1b[2J such\x07\x0b\x0c user\x7f end",
         "#ERROR (-2)# - no\\1B[2J such\\07\\0B\\0C user\\7F end\n\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        paths_.LogFile = dir.File("Korvalo.log");
        SmtpScript script = AcceptingScript(1);
        if (!c.refusal.empty()) {
            // Cutting after the MAIL FROM reply makes the refusal the answer to the first RCPT TO.
            script.resize(4);  // greeting, EHLO, RSET, MAIL FROM
            script.push_back(Reply(c.refusal));
        }
        ScriptedSmtpServer server(script);
        Configure(server.Port(), c.level);
        Send("a@example.org", c.recipients.c_str(), c.subject.c_str(), "b");
        // The raw log is read as well, because LogEntries would strip a stamp at the start of a
        // line, including a forged one.
        const std::string raw = test::ReadFile(paths_.LogFile);
        // Every line that starts with a time stamp is one of our entries, one per event.
        size_t stamped = 0;
        std::istringstream lines(raw);
        for (std::string line; std::getline(lines, line);) {
            if (std::regex_search(line, std::regex("^\\d{4}-\\d\\d-\\d\\d ")) &&
                line.find("forged") == std::string::npos) {
                ++stamped;
            }
            EXPECT_FALSE(line.rfind("2026-01-01", 0) == 0) << "forged entry: " << line;
        }
        EXPECT_EQ(LogEntries(), c.entries);
        EXPECT_GT(stamped, 0u);
    }
}

// A failed call at the levels that log a sent mail's details names its recipients, sender,
// subject and server too, in lines of their own before the error entry; 0 and 1 log the error
// alone.
TEST_F(SendMailTest, FailedCallIsTraceable) {
    for (const int level : {0, 1, 2, 3, 4}) {
        SCOPED_TRACE(level);
        TempDir dir;
        paths_.LogFile = dir.File("Korvalo.log");
        SmtpScript script = AcceptingScript(1);
        script.resize(4);  // greeting, EHLO, RSET, MAIL FROM
        script.push_back(Reply("550 5.1.1 no such user"));
        ScriptedSmtpServer server(script);
        Configure(server.Port(), level);
        EXPECT_EQ(Send("Db <db@example.org>", "b@example.org", "Nightly report", "b"), -2);
        const std::string lines[] = {
            "    NOT SENT -  To: b@example.org\n",
            "    NOT SENT - From: Db <db@example.org> Subject: Nightly report\n",
            "    NOT SENT - SMTP: 127.0.0.1: " + std::to_string(server.Port()) + "\n"};
        std::string expected;
        for (int i = 0; i < 3; ++i) {
            // Level 2 adds the recipients, 3 the sender and subject, 4 the server. At level 3 the
            // test holds for i = 0 and 1 (3 >= 2, 3 >= 3) and fails for i = 2 (3 >= 4), so two
            // lines come before the error.
            if (level >= i + 2) expected += lines[i];
        }
        // An entry that quotes a server reply ends with an empty line. Errors raised on the client
        // side, such as a closed connection or a bad address, end with a single line feed.
        expected += "#ERROR (-2)# - 5.1.1 no such user\n\n";
        EXPECT_EQ(LogEntries(), expected);
    }
}

// Levels 0 and 1 log nothing for a sent mail, and each level from 2 to 4 adds one line. Level 9
// gives the same three lines as 4, so higher values add nothing.
TEST_F(SendMailTest, SuccessLinesFollowTheLevel) {
    struct Case {
        int level;
        int lines;
    };
    for (const Case c : {Case{0, 0}, Case{1, 0}, Case{2, 1}, Case{3, 2}, Case{4, 3}, Case{9, 3}}) {
        TempDir dir;
        paths_.LogFile = dir.File("Korvalo.log");
        ScriptedSmtpServer server(AcceptingScript(1));
        Configure(server.Port(), c.level);
        EXPECT_EQ(Send("a@example.org", "b@example.org", "s", "b"), 1);
        const std::string log = LogEntries();
        EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), c.lines) << "log_level " << c.level;
        if (c.lines > 0) {
            // Searching backwards from position 0 can match only at the very start, so this checks
            // that the log begins with the recipients line.
            EXPECT_EQ(log.rfind("          OK -  To: b@example.org\n", 0), 0u);
        }
    }
}

// A step of the dialogue the server answers badly, the result and the log entry it gives, and
// the end of what the client sent.
struct Staged {
    const char* name;
    // One element per step, in order: the first is the greeting, each later one answers a command,
    // and the one after 354 answers the end of the message text.
    SmtpScript script;
    int32_t result;
    std::string entry;          // the log after stripping the stamps
    std::string sent_tail;      // the last bytes the client sent
    std::string or_entry = {};  // another log that is right as well
};

// The cases are written for one sender and two recipients, b and c, so a full session needs two
// RCPT replies. Refusals of the greeting or of HELO are followed by QUIT; from MAIL FROM on, a
// refused command is the last thing the client sends. The scripts for accepted mails hold no reply
// to QUIT, yet the result is 1.
std::vector<Staged> StagedFailures() {
    const std::string greeting = "220 test.example ESMTP";
    const std::string ehlo = "250 test.example";
    // Shared by the cases where the server closes instead of answering. It has no empty line at
    // the end because it quotes no reply.
    const std::string kClosed = "#ERROR (-2)# - Connection Closed Gracefully.\n";
    return {
        {"greeting refused: QUIT, then close",
         {Reply("554 5.3.2 No service here")},
         -2,
         "#ERROR (-2)# - 5.3.2 No service here\n\n",
         "QUIT\r\n"},
        {"EHLO 502 falls back to HELO",
         {Reply(greeting), Reply("502 5.5.1 Unknown"), Reply("250 ok"), Reply("250 ok"),
          Reply("250 ok"), Reply("250 ok"), Reply("250 ok"), Reply("354 go"), Reply("250 queued")},
         1,
         "",
         ".\r\nQUIT\r\n"},
        {"HELO refused as well",
         {Reply(greeting), Reply("500 what"), Reply("501 5.5.4 No HELO")},
         -2,
         "#ERROR (-2)# - 5.5.4 No HELO\n\n",
         "\r\nQUIT\r\n"},
        {"RSET 502 is not checked",
         {Reply(greeting), Reply(ehlo), Reply("502 no RSET"), Reply("250 ok"), Reply("250 ok"),
          Reply("250 ok"), Reply("354 go"), Reply("250 queued")},
         1,
         "",
         ".\r\nQUIT\r\n"},
        {"MAIL FROM refused",
         {Reply(greeting), Reply(ehlo), Reply("250 ok"), Reply("553 5.1.8 Bad sender")},
         -2,
         "#ERROR (-2)# - 5.1.8 Bad sender\n\n",
         "MAIL FROM:<a@example.org>\r\n"},
        {"RCPT 550: no further RCPT, no QUIT",
         {Reply(greeting), Reply(ehlo), Reply("250 ok"), Reply("250 ok"),
          Reply("550 5.1.1 No such user")},
         -2,
         "#ERROR (-2)# - 5.1.1 No such user\n\n",
         "RCPT TO:<b@example.org>\r\n"},
        {"RCPT 251 is accepted",
         {Reply(greeting), Reply(ehlo), Reply("250 ok"), Reply("250 ok"), Reply("251 will forward"),
          Reply("250 ok"), Reply("354 go"), Reply("250 queued")},
         1,
         "",
         ".\r\nQUIT\r\n"},
        {"DATA refused",
         {Reply(greeting), Reply(ehlo), Reply("250 ok"), Reply("250 ok"), Reply("250 ok"),
          Reply("250 ok"), Reply("554 5.5.1 No valid recipients")},
         -2,
         "#ERROR (-2)# - 5.5.1 No valid recipients\n\n",
         "DATA\r\n"},
        {"end of data refused, multi-line reply",
         {Reply(greeting), Reply(ehlo), Reply("250 ok"), Reply("250 ok"), Reply("250 ok"),
          Reply("250 ok"), Reply("354 go"), Reply("552-5.3.4 Too big\n552 5.3.4 Really")},
         -2,
         "#ERROR (-2)# - 5.3.4 Too big\n  5.3.4 Really\n\n",
         "\r\n.\r\n"},
        {"peer closes instead of greeting", {Drop()}, -2, kClosed, ""},
        {"peer closes after EHLO", {Reply(greeting), Drop()}, -2, kClosed, ""},
        {"peer closes after MAIL FROM",
         {Reply(greeting), Reply(ehlo), Reply("250 ok"), Drop()},
         -2,
         kClosed,
         "MAIL FROM:<a@example.org>\r\n"},
        {"peer closes after DATA",
         {Reply(greeting), Reply(ehlo), Reply("250 ok"), Reply("250 ok"), Reply("250 ok"),
          Reply("250 ok"), ReplyThenDrop("354 go")},
         -2,
         kClosed,
         "",
         // Writing the message text into the closed connection may meet its reset first.
         "#ERROR (-2)# - Socket Error # 104\r\n  Connection reset by peer.\n"},
        {"garbage reply",
         {Reply(greeting), Reply(ehlo), Reply("250 ok"), Reply("hello there")},
         -2,
         "#ERROR (-2)# - o there\n\n",  // code 0; the text starts after four characters
         "MAIL FROM:<a@example.org>\r\n"},
        {"reply line over 16384 bytes",
         {Reply(greeting), Reply(ehlo), Reply("250 ok"), Reply("250 " + std::string(17000, 'x'))},
         -2,
         "#ERROR (-2)# - Max line length exceeded.\n",
         "MAIL FROM:<a@example.org>\r\n"},
    };
}

TEST_F(SendMailTest, StagedFailures) {
    for (const Staged& s : StagedFailures()) {
        SCOPED_TRACE(s.name);
        TempDir dir;
        paths_.LogFile = dir.File("Korvalo.log");
        ScriptedSmtpServer server(s.script);
        // At level 0 a sent mail logs nothing, so the accepted cases can expect an empty log and
        // the refused ones the error entry alone.
        Configure(server.Port(), 0);
        EXPECT_EQ(Send("a@example.org", "b@example.org, c@example.org", "Subject", "Body"),
                  s.result);
        ASSERT_TRUE(server.WaitForClosed(1));
        const std::string log = LogEntries();
        // A log equal to the second permitted text passes. Anything else is compared with the main
        // one, so a mismatch prints that as the expected value.
        if (s.or_entry.empty() || log != s.or_entry) {
            EXPECT_EQ(log, s.entry);
        }
        const std::string received = server.Received(0);
        // The length is checked first because the subtraction is unsigned and would wrap to a huge
        // position if the client had sent less than the expected tail.
        EXPECT_TRUE(received.size() >= s.sent_tail.size() &&
                    received.compare(received.size() - s.sent_tail.size(), s.sent_tail.size(),
                                     s.sent_tail) == 0)
            << received;
    }
}

// The socket error text has a CR LF of its own between the error number and its description. That
// line break must survive in the log, while the entry itself ends with just one line feed.
TEST_F(SendMailTest, RefusedConnectKeepsTheCrLfOfTheSocketErrorInTheEntry) {
    // Nothing listens on this port, so the connect is refused at once and no server object is
    // needed.
    Configure(test::UnusedLoopbackPort(), 0);
    EXPECT_EQ(Send("a@example.org", "b@example.org", "s", "b"), -2);
    const std::string log = LogEntries();
    EXPECT_EQ(log.rfind("#ERROR (-2)# - ", 0), 0u) << log;
    EXPECT_NE(log.find("\r\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Connection refused"), std::string::npos) << log;
    EXPECT_EQ(log.back(), '\n');
    EXPECT_NE(log[log.size() - 2], '\n') << "one entry, no empty line after it";
}

TEST_F(SendMailTest, AServerThatStopsAnsweringEndsTheCallWithReadTimeout) {
    // A greeting that never comes, and a server that goes quiet after RCPT: both end the call
    // once the reply limit has passed, instead of holding the database call forever.
    const auto job = [](const TConfiguration& config, const MailRequest& arguments,
                        const std::string& log_path) {
        // Does the normal mail job with a deadline of 300 ms, so the timeout can be tested without
        // waiting for the regular limit.
        RunMailJob(config, arguments, log_path, DeliveryDeadline(std::chrono::milliseconds(300)));
    };
    // The first script holds the greeting back too long. In the second, Silent() takes the place
    // of the DATA reply, after greeting, EHLO, RSET, MAIL FROM and one RCPT.
    const SmtpScript scripts[] = {
        {test::Stall(3000, Reply("220 late"))},
        {Reply("220 ready"), Reply("250 hi"), Reply("250 ok"), Reply("250 ok"), Reply("250 ok"),
         test::Silent()},
    };
    for (const SmtpScript& script : scripts) {
        ScriptedSmtpServer server(script);
        Configure(server.Port(), 0);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(RunEntry(paths_, {"a@example.org", "b@example.org", "s", "b"}, job), -2);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_GE(took, std::chrono::milliseconds(290));
        // The upper bound stays below the 3000 given to Stall, so a call that waited for the late
        // greeting instead of giving up would fail the check.
        EXPECT_LT(took, std::chrono::milliseconds(2500));
    }
    // Both rounds write to the fixture's one log, so the same entry is expected twice.
    EXPECT_EQ(LogEntries(), "#ERROR (-2)# - Read Timeout\n#ERROR (-2)# - Read Timeout\n");
}

// Addresses go out as written or not at all: a quoted local part stays in the envelope and the
// header; a text that is not one address, or an element without an address, is -2 naming it
// before anything is sent.
TEST_F(SendMailTest, AddressesGoOutAsWrittenOrNotAtAll) {
    const struct {
        const char* sender;
        const char* recipients;
        int32_t result;
        // The result decides how this is read: for 1 it is compared with the lines the server
        // received, otherwise with the whole log.
        const char* wire;  // MAIL FROM, RCPT TO and the To line as received, or the log entry
    } cases[] = {
        {"\"john doe\"@d.example", "\"jane roe\"@d.example", 1,
         "MAIL FROM:<\"john doe\"@d.example>\r\nRCPT TO:<\"jane roe\"@d.example>\r\n"
         "To: \"jane roe\"@d.example\r\n"},
        {"db@example.org", "Team: a@d.example;", 1,
         "MAIL FROM:<db@example.org>\r\nRCPT TO:<a@d.example>\r\nTo: a@d.example\r\n"},
        {"db@example.org", "Name <r1@d.example> <r2@d.example>", -2,
         "#ERROR (-2)# - Recipient \"Name <r1@d.example> <r2@d.example>\" is not an address: "
         "text after the address\n"},
        {"x: y@z.example <a@b.example>", "r@d.example", -2,
         "#ERROR (-2)# - Sender \"x: y@z.example <a@b.example>\" is not an address: not one "
         "address\n"},
        {"db@example.org", "ops, j@d.example", -2,
         "#ERROR (-2)# - Recipient \"ops\" is not an address: it has no @\n"},
        {"db@example.org", "Night Shift", -2,
         "#ERROR (-2)# - Recipient \"Night Shift\" is not an address: it has no @\n"},
        {"db@example.org", "r@xn--.example", -2,
         "#ERROR (-2)# - Recipient \"r@xn--.example\" is not an address: \"xn--\" is not a "
         "domain label\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.sender) + " / " + c.recipients);
        ScriptedSmtpServer server(AcceptingScript(1));
        Configure(server.Port(), 0);
        ::unlink(paths_.LogFile.c_str());
        EXPECT_EQ(Send(c.sender, c.recipients, "s", "b"), c.result);
        if (c.result != 1) {
            EXPECT_EQ(server.ConnectionCount(), 0) << "nothing may be sent";
            // The log was deleted at the start of this round, so it holds this case's entry and
            // nothing from the rounds before.
            EXPECT_EQ(LogEntries(), c.wire);
            continue;
        }
        ASSERT_TRUE(server.WaitForClosed(1));
        const std::string received = server.Received();
        std::string seen;
        size_t pos = 0;
        // Walks the received text line by line and keeps only the sender, recipient and To lines,
        // in order and with their CR LF. EHLO, the date and the message id therefore do not affect
        // the comparison.
        while (pos < received.size()) {
            const size_t end = received.find("\r\n", pos);
            if (end == std::string::npos) break;
            const std::string line = received.substr(pos, end + 2 - pos);
            if (line.rfind("MAIL FROM:", 0) == 0 || line.rfind("RCPT TO:", 0) == 0 ||
                line.rfind("To: ", 0) == 0) {
                seen += line;
            }
            pos = end + 2;
        }
        EXPECT_EQ(seen, c.wire);
    }
}

TEST_F(SendMailTest, UnparsableSenderFailsBeforeConnecting) {
    // The server would accept a mail, so a connection count of 0 shows that the sender is checked
    // before connecting.
    ScriptedSmtpServer server(AcceptingScript(1));
    Configure(server.Port(), 0);
    EXPECT_EQ(Send("<a@example.org> b@example.org", "c@example.org", "s", "b"), -2);
    EXPECT_EQ(server.ConnectionCount(), 0);
    EXPECT_EQ(LogEntries(),
              "#ERROR (-2)# - Sender \"<a@example.org> b@example.org\" is not an address: text "
              "after the address\n");
}

TEST_F(SendMailTest, EmptyHostFailsAsAConnectError) {
    test::WriteFile(paths_.ConfigFile, "[Korvalo]\nsmtp_host=\nsmtp_port=25\n");
    EXPECT_EQ(Send("a@example.org", "b@example.org", "s", "b"), -2);
    // Only the start of the entry is compared, so the wording of the connect error may differ
    // between systems.
    EXPECT_EQ(LogEntries().rfind("#ERROR (-2)# - ", 0), 0u);
}

// Null arguments are not an error in themselves. The null sender goes out as MAIL FROM:<>, no RCPT
// TO follows, and the client still sends DATA, so the failure is the server's 554 and not a check
// made beforehand.
TEST_F(SendMailTest, NullArgumentsWithoutBccGiveNoRecipientAndTheServerRefusesData) {
    ScriptedSmtpServer server({Reply("220 ready"), Reply("250 ok"), Reply("250 ok"),
                               Reply("250 ok"), Reply("554 5.5.1 No valid recipients")});
    Configure(server.Port(), 0);
    EXPECT_EQ(SendMailWith(paths_, nullptr, nullptr, nullptr, nullptr), -2);
    ASSERT_TRUE(server.WaitForClosed(1));
    EXPECT_EQ(server.Received(0), "EHLO " + HostName() + "\r\nRSET\r\nMAIL FROM:<>\r\nDATA\r\n");
    EXPECT_EQ(LogEntries(), "#ERROR (-2)# - 5.5.1 No valid recipients\n\n");
}

// The bcc value is not split at commas as the recipients argument is. Both addresses go out inside
// one RCPT TO, which is why the script needs a single RCPT reply.
TEST_F(SendMailTest, BccOnlyAndVerbatimBccValue) {
    ScriptedSmtpServer server(AcceptingScript(1));
    Configure(server.Port(), 0, "bcc=x@example.org, y@example.org\n");
    EXPECT_EQ(Send("a@example.org", "", "s", "b"), 1);
    ASSERT_TRUE(server.WaitForClosed(1));
    const std::string received = server.Received(0);
    EXPECT_NE(received.find("MAIL FROM:<a@example.org>\r\nRCPT TO:<x@example.org, "
                            "y@example.org>\r\nDATA\r\n"),
              std::string::npos)
        << received;
    // Data holds the message text without the commands, so the address found in the envelope above
    // must be missing from it.
    EXPECT_EQ(server.Data(0).find("x@example.org"), std::string::npos)
        << "the blind copy never shows in the header block";
}

TEST_F(SendMailTest, SubjectWithLineBreakAddsNoField) {
    ScriptedSmtpServer server(AcceptingScript(1));
    Configure(server.Port(), 0);
    EXPECT_EQ(Send("a@example.org", "b@example.org", "Hi\r\nBcc: evil@example.org", "b"), 1);
    ASSERT_TRUE(server.WaitForClosed(1));
    const std::string data = server.Data(0);
    EXPECT_EQ(data.find("\r\nBcc:"), std::string::npos) << data;
    EXPECT_EQ(data.find("\nBcc:"), std::string::npos) << data;
    // Envelope recipients come from the recipients argument and the bcc setting, so an address
    // inside the subject must not become one.
    EXPECT_EQ(server.Received(0).find("RCPT TO:<evil@example.org>"), std::string::npos);
}

TEST_F(SendMailTest, LoginWhenAUserIsConfiguredAndThePasswordStaysOutOfTheLog) {
    const std::vector<std::string> auth = {"AUTH PLAIN LOGIN"};
    {
        // user "dbuser", password "s3cret!": base64 per RFC 4648
        SmtpScript script = AcceptingScript(1, auth);
        // Position 3 lies behind the greeting, EHLO and RSET replies, so the three login replies
        // come before the one for MAIL FROM, matching the order in which the client sends its
        // commands.
        script.insert(script.begin() + 3,
                      {Reply("334 VXNlcm5hbWU6"), Reply("334 UGFzc3dvcmQ6"), Reply("235 ok")});
        ScriptedSmtpServer server(script);
        Configure(server.Port(), 4, "smtp_username=dbuser\nsmtp_password=s3cret!\n");
        EXPECT_EQ(Send("a@example.org", "b@example.org", "s", "b"), 1);
        ASSERT_TRUE(server.WaitForClosed(1));
        // The server offers PLAIN as well, and the client uses LOGIN. User name and password go
        // out as two separate base64 lines between RSET and MAIL FROM.
        EXPECT_NE(server.Received(0).find("RSET\r\nAUTH LOGIN\r\nZGJ1c2Vy\r\nczNjcmV0IQ==\r\n"
                                          "MAIL FROM:<a@example.org>\r\n"),
                  std::string::npos)
            << server.Received(0);
    }
    {
        // A refused login: the error text is the server's, the password is nowhere in the log.
        ScriptedSmtpServer server({Reply("220 ready"), Reply("250-x\n250 AUTH LOGIN"),
                                   Reply("250 ok"), Reply("334 VXNlcm5hbWU6"),
                                   Reply("334 UGFzc3dvcmQ6"), Reply("535 5.7.8 Bad credentials")});
        Configure(server.Port(), 4, "smtp_username=dbuser\nsmtp_password=s3cret!\n");
        EXPECT_EQ(Send("a@example.org", "b@example.org", "s", "b"), -2);
        ASSERT_TRUE(server.WaitForClosed(1));
        const std::string log = test::ReadFile(paths_.LogFile);
        // At level 4 the details of the failed mail come before the error, so the entry is
        // searched for instead of comparing the whole log.
        EXPECT_NE(log.find("#ERROR (-2)# - 5.7.8 Bad credentials\n\n"), std::string::npos) << log;
        EXPECT_EQ(log.find("s3cret"), std::string::npos);
        // The base64 form is searched for too, since it gives the password away just as the plain
        // text does. The padding is left out so that a form without it is found as well.
        EXPECT_EQ(log.find("czNjcmV0IQ"), std::string::npos);
    }
    {
        // No user name: no login even when the server offers it.
        ScriptedSmtpServer server(AcceptingScript(1, auth));
        Configure(server.Port(), 0, "smtp_username=\nsmtp_password=s3cret!\n");
        EXPECT_EQ(Send("a@example.org", "b@example.org", "s", "b"), 1);
        ASSERT_TRUE(server.WaitForClosed(1));
        EXPECT_EQ(server.Received(0).find("AUTH"), std::string::npos);
    }
}

// A peer that closes while the message text is still going out makes the send fail with EPIPE;
// with SIGPIPE at its default action (as in a host process that never touched it) the call must
// still come back with -2 instead of killing the process.
TEST_F(SendMailTest, NoSignalLeavesTheCall) {
    ScriptedSmtpServer server({Reply("220 ready"), Reply("250 ok"), Reply("250 ok"),
                               Reply("250 ok"), Reply("250 ok"), ReplyThenDrop("354 go")});
    Configure(server.Port(), 0);
    // Four MiB are meant to be more than the socket buffers take at once, so the client is still
    // writing when the server closes after its 354.
    const std::string body(4 * 1024 * 1024, 'x');
    const test::ChildOutcome outcome = test::RunInChild(
        [&] {
            // Set inside the child, so the signal handling of the test program itself stays as it
            // was. The result comes back as text because the child's function returns a string.
            std::signal(SIGPIPE, SIG_DFL);
            return std::to_string(
                SendMailWith(paths_, "a@example.org", "b@example.org", "s", body.c_str()));
        },
        /*unprivileged=*/false);
    EXPECT_TRUE(outcome.exited) << "the child died";
    EXPECT_EQ(outcome.output, "-2");
}

// 1,000 calls, every second one failing at another step, leave no descriptor open; the
// sanitizer build checks the memory when the program ends.
TEST_F(SendMailTest, ThousandCallsLeaveNothingBehind) {
    constexpr int kCalls = 1000;
    const std::string greeting = "220 ready";
    const std::vector<SmtpScript> failing = {
        {Reply("554 no service")},
        {Reply(greeting), Drop()},
        {Reply(greeting), Reply("250 ok"), Reply("250 ok"), Reply("553 bad sender")},
        {Reply(greeting), Reply("250 ok"), Reply("250 ok"), Reply("250 ok"), Reply("550 no")},
        {Reply(greeting), Reply("250 ok"), Reply("250 ok"), Reply("250 ok"), Reply("250 ok"),
         Reply("554 no data")},
        {Reply(greeting), Reply("250 ok"), Reply("250 ok"), Reply("250 ok"), Reply("250 ok"),
         ReplyThenDrop("354 go")},
        {Reply(greeting), Reply("250 ok"), Reply("250 ok"), Reply("250 ok"), Reply("250 ok"),
         Reply("354 go"), Reply("552 too big")},
        {Reply(greeting), Reply("250 ok"), Reply("250 ok"), Raw("garbage\r\n")},
    };
    // Kinds beyond the scripts fail without reaching the server: refused connect, bad sender.
    const int kinds = static_cast<int>(failing.size()) + 2;
    std::vector<SmtpScript> scripts;
    for (int i = 0; i < kCalls; ++i) {
        const int kind = (i / 2) % kinds;
        if (i % 2 == 0) {
            scripts.push_back(AcceptingScript(1));
        } else if (kind < static_cast<int>(failing.size())) {
            scripts.push_back(failing[static_cast<size_t>(kind)]);
        }
    }
    ScriptedSmtpServer server(scripts);
    Configure(server.Port(), 0);
    TEntryPaths refused = paths_;
    refused.ConfigFile = dir_.File("refused.conf");
    test::WriteFile(refused.ConfigFile,
                    "[Korvalo]\nsmtp_port=" + std::to_string(test::UnusedLoopbackPort()) + "\n");

    // Counted once the server and both configurations exist, so that only descriptors left behind
    // by the calls can change the number.
    const int descriptors = test::CountOpenDescriptors();
    int sent = 0;
    int failed = 0;
    int connections = 0;
    for (int i = 0; i < kCalls; ++i) {
        // Must be the same formula as in the loop that builds the scripts, otherwise calls and
        // scripts no longer match.
        const int kind = (i / 2) % kinds;
        int32_t result;
        if (i % 2 == 0 || kind < static_cast<int>(failing.size())) {
            result = Send("a@example.org", "b@example.org", "s", "body");
            ++connections;
            // One connection at a time: wait until the server is done with this one.
            ASSERT_TRUE(server.WaitForClosed(connections)) << "call " << i;
        } else if (kind == static_cast<int>(failing.size())) {
            result = SendMailWith(refused, "a@example.org", "b@example.org", "s", "body");
        } else {
            result = Send("<a@example.org> b@example.org", "b@example.org", "s", "body");
        }
        (result == 1 ? sent : failed) += 1;
        // Even calls must give 1 and odd calls must not. Checking each call names the one that
        // went wrong, which the totals below cannot do.
        if ((i % 2 == 0) != (result == 1)) ADD_FAILURE() << "call " << i << " gave " << result;
    }
    EXPECT_EQ(sent, kCalls / 2);
    EXPECT_EQ(failed, kCalls / 2);
    EXPECT_EQ(test::CountOpenDescriptors(), descriptors);
}

TEST_F(SendMailTest, ConfigurationFailureSendsNothing) {
    ScriptedSmtpServer server(AcceptingScript(1));
    // The directory "missing" does not exist, so the configuration file can be neither opened nor
    // created. The log path is set separately, so the error can still be logged.
    paths_.ConfigFile = dir_.File("missing/Korvalo.conf");
    // The result is -1 and not -2, which lets the caller tell a configuration problem from a mail
    // that failed.
    EXPECT_EQ(Send("a@example.org", "b@example.org", "s", "b"), -1);
    EXPECT_EQ(server.ConnectionCount(), 0);
    EXPECT_EQ(LogEntries(), "#ERROR (-1)# - Cannot create file \"" + paths_.ConfigFile +
                                "\". No such file or directory\n");
}

}  // namespace
}  // namespace korvalo
