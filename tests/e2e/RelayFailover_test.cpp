// Whole SendMail calls with a fallback relay: the primary is a scripted server that fails in one
// way each time, the fallback a real aiosmtpd. A failure of the relay hands the mail to the
// fallback, once; a recipient's refusal or anything after the final dot does not.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "entry/EntryPoint.h"
#include "support/AiosmtpdServer.h"
#include "support/LoopbackPorts.h"
#include "support/ScopedLogLevel.h"
#include "support/ScriptedSmtpServer.h"
#include "support/TempDir.h"

namespace korvalo {
namespace {

using test::AiosmtpdServer;
using test::Drop;
using test::ReadFile;
using test::Reply;
using test::ReplyThenDrop;
using test::ScriptedSmtpServer;
using test::SmtpScript;
using test::TempDir;
using test::WriteFile;

// Drives SendMailWith through a table of relay failures and checks the return value, the log and
// both servers after each call. For each case a fresh configuration and log are written and, where
// the primary should answer at all, a scripted server is started. The fallback lives through the
// whole table, so its messages add up and are compared with a running total. CountOf lets the log
// checks demand an exact number of hits. A second test covers a configuration that must fail
// before any connection is made.
size_t CountOf(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

TEST(RelayFailover, TheFallbackTakesTheMailOnlyWhenThePrimaryFailedItself) {
    if (!AiosmtpdServer::Available()) GTEST_SKIP() << "python3-aiosmtpd is not installed";
    test::ScopedLogLevel log_level;
    AiosmtpdServer fallback;
    ASSERT_TRUE(fallback.Running());
    const std::string fallback_port = std::to_string(fallback.Port());

    // These three replies come before the step under test in the scripts built with after(). They
    // also count in the script length that is used further down.
    const SmtpScript greeted{Reply("220 primary ready"), Reply("250-primary\n250 AUTH LOGIN"),
                             Reply("250 reset")};
    // Works on a copy, so greeted stays the same for the next case.
    auto after = [&greeted](std::vector<test::SmtpStep> steps) {
        SmtpScript script = greeted;
        script.insert(script.end(), steps.begin(), steps.end());
        return script;
    };
    const struct {
        const char* name;
        bool listening;  // false: nothing on the primary's port (the connect is refused)
        SmtpScript script;
        // This text is written after the empty smtp_username and smtp_password, so in the AUTH
        // case both keys stand twice in the group, the second time with a value.
        std::string extra;  // more keys of [Korvalo]
        // The result is 1 when some relay took the mail, the fallback included, and -2 when the
        // call ends with the primary's error.
        int result;
        bool failover;
        // Error 111 is ECONNREFUSED on Linux, so the expected text of the first case depends on
        // the platform.
        std::string failure;  // in the RELAY FAILED line, or in the error line
    } cases[] = {
        {"the connection is refused",
         false,
         {},
         "",
         1,
         true,
         "Socket Error # 111\r\n  Connection refused. - next"},
        {"421 for a greeting",
         true,
         {ReplyThenDrop("421 4.3.2 primary going down")},
         "",
         1,
         true,
         "4.3.2 primary going down - next"},
        {"TLS fails",
         true,
         {Reply("220 plain text, no TLS")},
         "smtp_security=tls\n",
         1,
         true,
         "TLS"},
        {"AUTH refused", true, after({Reply("535 5.7.8 bad credentials")}),
         "smtp_username=db\nsmtp_password=secret\n", 1, true, "5.7.8 bad credentials - next"},
        {"MAIL FROM answered 451", true, after({Reply("451 4.3.0 try later")}), "", 1, true,
         "4.3.0 try later - next"},
        {"421 for a recipient", true,
         after({Reply("250 sender"), ReplyThenDrop("421 4.3.2 closing")}), "", 1, true,
         "4.3.2 closing - next"},
        {"550 for a recipient: the refusal, no failover", true,
         after({Reply("250 sender"), Reply("550 5.1.1 no such user")}), "", -2, false,
         "#ERROR (-2)# - 5.1.1 no such user\n"},
        {"DATA refused: no failover", true,
         after({Reply("250 sender"), Reply("250 rcpt"), Reply("554 5.5.1 no valid recipients")}),
         "", -2, false, "#ERROR (-2)# - 5.5.1 no valid recipients\n"},
        {"closed after the data: never sent again", true,
         after({Reply("250 sender"), Reply("250 rcpt"), Reply("354 go"), Drop()}), "", -2, false,
         "#ERROR (-2)# - "},
        {"no answer to the dot within its share: never sent again", true,
         after({Reply("250 sender"), Reply("250 rcpt"), Reply("354 go"), test::Silent()}), "", -2,
         false, "#ERROR (-2)# - Read Timeout"},
    };
    // Rises to 6 over the six failover cases and stays there for the four that must not reach the
    // fallback.
    size_t delivered = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Lives until the end of the round, so what the primary received can still be read after
        // the call; it stays null in the case where the connect is refused.
        std::unique_ptr<ScriptedSmtpServer> primary;
        // The refused connect needs a port where nothing listens. In the other cases the scripted
        // server brings its own port, which replaces this one.
        int primary_port = test::UnusedLoopbackPort();
        if (c.listening) {
            primary = std::make_unique<ScriptedSmtpServer>(c.script);
            primary_port = primary->Port();
        }
        // A new directory for each case means that the counts below see the log lines of a single
        // call.
        TempDir dir;
        TEntryPaths paths;
        paths.ConfigFile = dir.File("Korvalo.conf");
        paths.LogFile = dir.File("Korvalo.log");
        // The short smtp_timeout also bounds the case in which the primary stays silent after the
        // dot.
        WriteFile(paths.ConfigFile,
                  "[Korvalo]\nsmtp_host=127.0.0.1\nsmtp_port=" + std::to_string(primary_port) +
                      "\nlog_level=4\nsmtp_username=\nsmtp_password=\nbcc=\n" + c.extra +
                      "smtp_timeout=4\nsmtp_fallback=backup\n\n"
                      "[relay backup]\nsmtp_host=127.0.0.1\nsmtp_port=" +
                      fallback_port + "\n\n");
        EXPECT_EQ(SendMailWith(paths, "db@example.org", "a@example.org", c.name, "body"), c.result);
        const std::string log = ReadFile(paths.LogFile);
        if (c.failover) {
            ++delivered;
            EXPECT_EQ(CountOf(log, "      RELAY FAILED: 127.0.0.1: " +
                                       std::to_string(primary_port) + " [Korvalo] - "),
                      1u)
                << log;
            // Together with the count before it, this shows one switch to the fallback, with the
            // relay named by its group.
            EXPECT_EQ(CountOf(log, " - next [relay backup]\n"), 1u) << log;
            // The "SMTP:" line names the relay that took the mail.
            EXPECT_NE(log.find("              SMTP: 127.0.0.1: " + fallback_port + "\n"),
                      std::string::npos)
                << log;
        } else {
            EXPECT_EQ(CountOf(log, "RELAY FAILED"), 0u) << log;
            // No relay took the mail in these cases, so the log must not name one.
            EXPECT_EQ(CountOf(log, "              SMTP: "), 0u) << log;
        }
        EXPECT_NE(log.find(c.failure), std::string::npos) << log;
        if (primary) {
            // The primary never saw the mail's text unless it came to the dot.
            const bool data = c.script.size() > 6;
            // Two bools are compared, so the check fails both when the text is missing and when it
            // was sent too early.
            EXPECT_EQ(primary->Data(0).find("Subject: ") != std::string::npos, data)
                << primary->Received(0);
        }
        EXPECT_TRUE(fallback.WaitForMessages(delivered)) << fallback.LogText();
        // The wait above proves that enough messages came; the exact size proves there was none
        // too many. A duplicate that arrives late still upsets the total of the next case.
        EXPECT_EQ(fallback.Messages().size(), delivered) << "sent twice or not at all";
    }
    // Every failover mail arrived once, as composed for the primary.
    for (const auto& message : fallback.Messages()) {
        // The envelope must be the one given to SendMailWith, although another relay took the
        // mail.
        EXPECT_EQ(message.mailFrom, "db@example.org");
        EXPECT_EQ(message.rcptTo, std::vector<std::string>{"a@example.org"});
    }
}

// A fallback name without its group stops the call before anything is sent: -1, and the
// primary is never connected to.
TEST(RelayFailover, AnUnknownFallbackIsAConfigurationError) {
    test::ScopedLogLevel log_level;
    // This primary would accept a mail, so nothing but the configuration can make the call fail.
    ScriptedSmtpServer primary(test::AcceptingScript(1));
    TempDir dir;
    TEntryPaths paths;
    paths.ConfigFile = dir.File("Korvalo.conf");
    paths.LogFile = dir.File("Korvalo.log");
    // The first name in the list is valid and the second is not, and the primary would not even
    // need a fallback: the whole list has to be checked up front. With log_level=0 the error line
    // is still expected in the log.
    const std::string text =
        "[Korvalo]\nsmtp_host=127.0.0.1\nsmtp_port=" + std::to_string(primary.Port()) +
        "\nlog_level=0\nsmtp_username=\nsmtp_password=\nbcc=\n"
        "smtp_fallback=backup, nosuch\n\n"
        "[relay backup]\nsmtp_host=127.0.0.1\n\n";
    WriteFile(paths.ConfigFile, text);
    // A configuration error gives -1, distinct from the -2 of a failed delivery in the table
    // above.
    EXPECT_EQ(SendMailWith(paths, "db@example.org", "a@example.org", "s", "body"), -1);
    EXPECT_NE(ReadFile(paths.LogFile)
                  .find(" - #ERROR (-1)# - smtp_fallback in [Korvalo] names the relay "
                        "\"nosuch\", but there is no [relay nosuch] group\n"),
              std::string::npos)
        << ReadFile(paths.LogFile);
    EXPECT_EQ(primary.ConnectionCount(), 0);
    // The failed call must leave the configuration file byte for byte as it was.
    EXPECT_EQ(ReadFile(paths.ConfigFile), text);
}

}  // namespace
}  // namespace korvalo
