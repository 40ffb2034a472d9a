// Whole SendMail calls delivered to real servers on loopback: aiosmtpd (what arrives, parsed by
// Python's email package; many threads at once) and Postfix's smtp-sink (time of many calls).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "entry/ActivityLog.h"
#include "entry/EntryPoint.h"
#include "support/AiosmtpdServer.h"
#include "support/LoopbackPorts.h"
#include "support/MailParser.h"
#include "support/ScopedLogLevel.h"
#include "support/Subprocess.h"
#include "support/TempDir.h"

namespace korvalo {
namespace {

using test::AiosmtpdServer;
using test::ParsedMail;
using test::ParseMail;
using test::ReadFile;
using test::TempDir;
using test::WriteFile;

// Runs SendMailWith from a configuration file to a stored message and checks the result at both
// ends. The fixture gives each test its own directory with a configuration and a log; a test
// starts its server first, because Configure needs the port, then makes its calls, waits for the
// messages and only then reads them. The threaded test shares one pair of paths among all its
// threads, so the file access inside the calls is under test too. The smtp-sink test stands
// outside the fixture and needs no aiosmtpd.
class DeliveryTest : public testing::Test {
  protected:
    void SetUp() override {
        // A skip in SetUp also skips the test body, so the tests need no check of their own.
        if (!AiosmtpdServer::Available()) GTEST_SKIP() << "python3-aiosmtpd is not installed";
        paths_.ConfigFile = dir_.File("Korvalo.conf");
        paths_.LogFile = dir_.File("Korvalo.log");
    }
    test::ScopedLogLevel log_level_;  // the calls set it from their files

    // Writes the configuration and returns the same text, so that a test can later check that the
    // calls left the file unchanged.
    std::string Configure(int port, int log_level, const std::string& bcc) {
        const std::string text =
            "[Korvalo]\nsmtp_host=127.0.0.1\nsmtp_port=" + std::to_string(port) +
            "\nlog_level=" + std::to_string(log_level) +
            "\nsmtp_username=\nsmtp_password=\nbcc=" + bcc + "\n\n";
        WriteFile(paths_.ConfigFile, text);
        return text;
    }

    // GoogleTest creates a new fixture object for each test, so no log or configuration carries
    // over from one to the next.
    TempDir dir_;
    TEntryPaths paths_;
};

// The header names of a delivered message without the envelope lines the mailbox adds.
std::vector<std::string> MessageHeaderNames(const ParsedMail& mail) {
    // Order and repeated names are kept, so comparing with a fixed list also finds a field that is
    // doubled, added or out of place.
    std::vector<std::string> names;
    for (const std::string& name : mail.HeaderNames()) {
        if (name != "X-Peer" && name != "X-MailFrom" && name != "X-RcptTo") names.push_back(name);
    }
    return names;
}

TEST_F(DeliveryTest, MessageArrivesAsComposed) {
    AiosmtpdServer server;
    ASSERT_TRUE(server.Running());
    Configure(server.Port(), 0, "audit@example.org");
    // The body holds a backslash and a letter as two characters, not real line breaks; the call
    // turns them into breaks. <br> is turned into one as well, while <BR/> passes through as text.
    ASSERT_EQ(
        SendMailWith(paths_, "Db Server <db@example.org>", "a@example.org, Bea <b@example.org>",
                     "Nightly report", "first\\nsecond\\r\\n.third<br>fourth<BR/>"),
        1);
    ASSERT_TRUE(server.WaitForMessages(1)) << server.LogText();
    const auto messages = server.Messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].mailFrom, "db@example.org");
    // The display names are gone, and the bcc address from the configuration follows the
    // recipients of the call.
    EXPECT_EQ(messages[0].rcptTo,
              (std::vector<std::string>{"a@example.org", "b@example.org", "audit@example.org"}));

    const ParsedMail mail = ParseMail(messages[0].text);
    EXPECT_EQ(MessageHeaderNames(mail),
              (std::vector<std::string>{"From", "Subject", "To", "Date", "Message-ID", "X-Priority",
                                        "X-Library", "X-Mailer"}));
    EXPECT_EQ(mail.Header("From"), "\"Db Server\" <db@example.org>");
    EXPECT_EQ(mail.Header("Subject"), "Nightly report");
    EXPECT_EQ(mail.Header("To"), "a@example.org, \"Bea\" <b@example.org>");
    // The date and the Message-ID differ from call to call, so only their form is checked.
    EXPECT_TRUE(std::regex_match(mail.Header("Date"),
                                 std::regex("(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \\d{1,2} "
                                            "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
                                            "\\d{4} \\d\\d:\\d\\d:\\d\\d [+-]\\d{4}")))
        << mail.Header("Date");
    EXPECT_TRUE(std::regex_match(mail.Header("Message-ID"),
                                 std::regex("<[0-9a-z]+\\.[0-9a-f]{32}@example\\.org>")))
        << mail.Header("Message-ID");
    EXPECT_EQ(mail.Header("X-Priority"), "3");
    EXPECT_EQ(mail.Header("X-Library"), "Korvalo 2.0.0");
    EXPECT_EQ(mail.Header("X-Mailer"), "Korvalo UDF for Firebird");
    // The audit address was in the envelope above but must not appear in the header.
    EXPECT_EQ(mail.HeaderCount("Bcc"), 0);
    // Comparing with an empty list, rather than testing for empty, prints the parser's complaints
    // when the check fails.
    EXPECT_EQ(mail.defects, std::vector<std::string>{});
    // "\r\n" stands for LF then CR: an empty line; a leading dot arrives as one dot.
    EXPECT_EQ(mail.body, "first\nsecond\n\n.third\nfourth<BR/>\n");
}

TEST_F(DeliveryTest, SubjectWithLineBreakCannotAddABlindCopy) {
    AiosmtpdServer server;
    ASSERT_TRUE(server.Running());
    // With bcc left empty, a second recipient could only come from the subject.
    Configure(server.Port(), 0, "");
    // Here the subject holds a real CR and LF, unlike the backslash sequences in the body of the
    // test before.
    ASSERT_EQ(SendMailWith(paths_, "db@example.org", "a@example.org", "Hi\r\nBcc: evil@example.org",
                           "body"),
              1);
    ASSERT_TRUE(server.WaitForMessages(1)) << server.LogText();
    const auto messages = server.Messages();
    ASSERT_EQ(messages.size(), 1u);
    // This checks the envelope; the header checks below show that the line did not become a field
    // of its own either.
    EXPECT_EQ(messages[0].rcptTo, std::vector<std::string>{"a@example.org"});
    const ParsedMail mail = ParseMail(messages[0].text);
    EXPECT_EQ(mail.HeaderCount("Bcc"), 0);
    EXPECT_EQ(MessageHeaderNames(mail),
              (std::vector<std::string>{"From", "Subject", "To", "Date", "Message-ID", "X-Priority",
                                        "X-Library", "X-Mailer"}));
    // The decoded form is searched, because a subject with a line break in it may arrive as
    // encoded words.
    EXPECT_NE(mail.DecodedHeader("Subject").find("Bcc: evil@example.org"), std::string::npos)
        << mail.Header("Subject") << "the text stays inside the Subject field";
    EXPECT_EQ(mail.body, "body\n");
}

// 32 threads, 50 calls each, one server: every call succeeds, every message arrives, the
// configuration file is as it was, and every log line is whole.
TEST_F(DeliveryTest, ManyThreadsAtOnce) {
    constexpr int kThreads = 32;
    constexpr int kCalls = 50;
    AiosmtpdServer server;
    ASSERT_TRUE(server.Running());
    // Level 4 makes each successful call write the three log lines that are matched at the end.
    const std::string config = Configure(server.Port(), 4, "audit@example.org");

    // The threads only count their failures, and the main thread checks the sum after the join.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it while the threads run. The rest is
        // captured by reference and stays valid until the join below.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kCalls; ++i) {
                std::string recipient = "t";
                recipient.append(std::to_string(t)).append("n").append(std::to_string(i));
                recipient.append("@example.org");
                if (SendMailWith(paths_, "db@example.org", recipient.c_str(), "Load",
                                 "one\\ntwo") != 1) {
                    ++failures;
                }
            }
        });
    }
    // After the join no call is running any more, so the log and the configuration file can be
    // read at rest.
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
    // The calls have returned by now, but the messages may take a moment longer to show up in the
    // mailbox.
    EXPECT_TRUE(server.WaitForMessages(kThreads * kCalls, 60000)) << server.LogText();
    const auto messages = server.Messages();
    EXPECT_EQ(messages.size(), static_cast<size_t>(kThreads * kCalls));
    EXPECT_EQ(ReadFile(paths_.ConfigFile), config);
    // Every message carries a Message-ID of its own.
    std::set<std::string> ids;
    // The (^|\n) ties the match to the start of a line; the ID itself is group 2.
    const std::regex id_line("(^|\n)Message-ID: (<[^>\n]+>)\n");
    for (const auto& message : messages) {
        std::smatch id;
        // A message without an ID adds nothing to the set, so a missing ID lowers the count just
        // as a repeated one does.
        if (std::regex_search(message.text, id, id_line)) ids.insert(id[2]);
    }
    EXPECT_EQ(ids.size(), messages.size());

    // One alternative for each of the three lines a call writes. The port is put in, so an SMTP
    // line that names another port does not match.
    const std::regex line(
        "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d - "
        "(          OK -  To: t\\d+n\\d+@example\\.org|"
        "              From: db@example\\.org Subject: Load|"
        "              SMTP: 127\\.0\\.0\\.1: " +
        std::to_string(server.Port()) + ")");
    std::istringstream log(ReadFile(paths_.LogFile));
    int lines = 0;
    int torn = 0;
    for (std::string text; std::getline(log, text); ++lines) {
        // regex_match needs the whole line to fit, so two entries run together or one cut in half
        // count as torn.
        if (!std::regex_match(text, line)) ++torn;
    }
    // 32 threads with 50 calls and 3 lines each make 4800 lines. The count finds lost lines, which
    // the pattern alone would miss.
    EXPECT_EQ(lines, 3 * kThreads * kCalls);
    EXPECT_EQ(torn, 0);
}

// Waits until `port` on loopback accepts a connection while `pid` runs.
bool AcceptsWithin(int port, pid_t pid, int timeout_ms) {
    // The steady clock keeps the deadline right when the system time is changed.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (pid > 0 && std::chrono::steady_clock::now() < deadline) {
        // The exit is tested before the port: if another process holds the port, the sink ends,
        // yet a connection would still succeed.
        if (test::WaitProcess(pid, 0)) return false;
        if (test::LoopbackAccepts(port)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// Postfix's smtp-sink accepts and discards; 1,000 sequential calls of a small message measure
// the cost of a whole call (configuration step, dialogue, log) on loopback.
TEST(SmtpSinkTest, ThousandSequentialCalls) {
    constexpr const char* kSink = "/usr/sbin/smtp-sink";
    if (access(kSink, X_OK) != 0) GTEST_SKIP() << "postfix's smtp-sink is not installed";
    TempDir dir;
    int port = 0;
    pid_t sink = -1;
    // A further round runs only while sink is negative. Each one picks a new port, since the last
    // may have been taken between the choice and the sink's bind.
    for (int attempt = 0; attempt < 3 && sink < 0; ++attempt) {
        port = test::UnusedLoopbackPort();
        std::vector<std::string> argv = {kSink};
        if (geteuid() == 0) argv.insert(argv.end(), {"-u", "nobody"});  // it refuses to run as root
        argv.insert(argv.end(), {"127.0.0.1:" + std::to_string(port), "64"});
        sink = test::StartProcess(argv, dir.File("sink.log"));
        if (!AcceptsWithin(port, sink, 5000)) {
            test::StopProcess(sink);
            // Back to -1, so that the loop tries again or, after the third attempt, the ASSERT
            // below fails and shows the sink's log.
            sink = -1;
        }
    }
    ASSERT_GT(sink, 0) << ReadFile(dir.File("sink.log"));
    TEntryPaths paths;
    paths.ConfigFile = dir.File("Korvalo.conf");
    paths.LogFile = dir.File("Korvalo.log");
    // Only the host and the port are given, so the other settings are left to their defaults.
    WriteFile(paths.ConfigFile,
              "[Korvalo]\nsmtp_host=127.0.0.1\nsmtp_port=" + std::to_string(port) + "\n");
    constexpr int kCalls = 1000;
    int ok = 0;
    // The clock starts once the sink accepts connections, so its start-up is not part of the
    // measured time.
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kCalls; ++i) {
        // The comparison adds 1 for a success and 0 otherwise, so ok must end at 1000.
        ok += SendMailWith(paths, "db@example.org", "a@example.org", "Small", "Hello") == 1;
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The sink is stopped before the check, so it does not outlive the test whatever the outcome.
    test::StopProcess(sink);
    EXPECT_EQ(ok, kCalls) << ReadFile(paths.LogFile);
    // The time is reported and not compared with a limit: 2.5 s for 1000 calls would print as 2.5
    // ms per call.
    std::cout << kCalls << " sequential SendMail calls against smtp-sink: " << seconds << " s ("
              << seconds * 1000.0 / kCalls << " ms per call)\n";
    // GoogleTest puts this value into its XML or JSON report, where runs can be compared.
    RecordProperty("seconds", std::to_string(seconds));
}

}  // namespace
}  // namespace korvalo
