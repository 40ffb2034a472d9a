// The frame of a call: configuration step, result codes and the error lines of the log, with a
// job supplied by the test so that every kind of failure can be raised.
#include "entry/EntryPoint.h"

#include <gtest/gtest.h>

#include <regex>
#include <stdexcept>

#include "entry/ActivityLog.h"
#include "runtime/Exception.h"
#include "runtime/IdException.h"
#include "support/ScopedLogLevel.h"
#include "support/TempDir.h"

namespace korvalo {
namespace {

using test::ReadFile;
using test::TempDir;
using test::WriteFile;

// Each test runs against its own configuration and log paths, so whole-file comparisons see only
// what that test's calls wrote. The tests tell three results apart: 1 when the job returns, -1
// when the configuration step fails before the job, and -2 when the job throws.
class EntryPointTest : public testing::Test {
  protected:
    void SetUp() override {
        paths_.ConfigFile = dir_.File("Korvalo.conf");
        paths_.LogFile = dir_.File("Korvalo.log");
    }

    // Optional: a test that skips it starts with no configuration file, which is not a failure as
    // long as the directory exists.
    void Configure(const std::string& text) { WriteFile(paths_.ConfigFile, text); }

    // The log without its time stamps ("yyyy-mm-dd hh:nn:ss - " at the start of each entry).
    std::string LogEntries() const {
        // The marker keeps a log that was never created distinct from one that exists but is
        // empty.
        if (access(paths_.LogFile.c_str(), F_OK) != 0) return "<no log>";
        // A stamp matches only at the start of the text or right after a line feed, and $1 puts
        // that line feed back. Continuation lines carry no stamp and pass through unchanged,
        // indentation included.
        static const std::regex stamp("(^|\n)\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d - ");
        return std::regex_replace(ReadFile(paths_.LogFile), stamp, "$1");
    }

    TempDir dir_;
    TEntryPaths paths_;
};

TEST_F(EntryPointTest, RealPathsAreTheDefaults) {
    const TEntryPaths real;
    EXPECT_EQ(real.ConfigFile, "/etc/Korvalo.conf");
    EXPECT_EQ(real.LogFile, "/var/log/Korvalo.log");
}

TEST_F(EntryPointTest, SuccessHandsArgumentsAndSettingsToTheJob) {
    Configure(
        "[Korvalo]\nsmtp_host=h\nsmtp_port=2525\nlog_level=0\nsmtp_username=u\n"
        "smtp_password=p\nbcc=b@x\n");
    // Filled only inside the job, so the comparison below also proves that the job ran.
    std::string seen;
    const int32_t result =
        RunEntry(paths_, {"s@x", "r@x", "subj", "body"},
                 [&](const TConfiguration& c, const MailRequest& a, const std::string& log) {
                     // Joining all fields with a separator lets one comparison catch a swapped,
                     // missing or altered value.
                     seen = a.Sender + "|" + a.To + "|" + a.Subject + "|" + a.Text + "|" +
                            c.SmtpHost + "|" + std::to_string(c.SmtpPort) + "|" + c.SmtpUsername +
                            "|" + c.SmtpPassword + "|" + c.Bcc + "|" + log;
                 });
    EXPECT_EQ(result, 1);
    EXPECT_EQ(seen, "s@x|r@x|subj|body|h|2525|u|p|b@x|" + paths_.LogFile);
    EXPECT_EQ(LogEntries(), "<no log>") << "log_level 0 logs errors only";
}

TEST_F(EntryPointTest, NullArgumentsReadAsEmpty) {
    const MailRequest a = RequestOfCall(nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(a.Sender + "|" + a.To + "|" + a.Subject + "|" + a.Text, "|||");
    const MailRequest b = RequestOfCall("s", "r", nullptr, "b");
    // Only the third argument is null, so the empty slot must be the subject and its neighbours
    // must not shift.
    EXPECT_EQ(b.Sender + "|" + b.To + "|" + b.Subject + "|" + b.Text, "s|r||b");
    EXPECT_EQ(b.Charset, TextCharset::Unknown) << "SendMail's bytes are of unknown encoding";
}

TEST_F(EntryPointTest, ConfigurationFailureLogsAndSkipsTheJob) {
    // The parent directory is absent, so the file can't be created. A file merely missing from an
    // existing directory would let the call go on to the job.
    paths_.ConfigFile = dir_.File("missing/Korvalo.conf");
    bool ran = false;
    EXPECT_EQ(RunEntry(paths_, {"s", "r", "t", "b"},
                       [&](const TConfiguration&, const MailRequest&, const std::string&) {
                           ran = true;
                       }),
              -1);
    EXPECT_FALSE(ran);
    EXPECT_EQ(LogEntries(), "#ERROR (-1)# - Cannot create file \"" + paths_.ConfigFile +
                                "\". No such file or directory\n");
}

TEST_F(EntryPointTest, EveryJobFailureBecomesMinusTwoWithItsText) {
    struct Case {
        const char* name;
        std::function<void()> raise;
        std::string entry;
    };
    // In the first case the text's own line feed is followed by the one ending the entry, hence
    // two. In the second, the text after CR LF is indented by two spaces, which marks it as part
    // of the same entry. The thrown int has no message to take, so a fixed text stands in.
    const Case cases[] = {
        {"reply error ending in LF gives an empty line after the entry",
         [] { throw EIdProtocolReplyError(550, "No such user\n"); },
         "#ERROR (-2)# - No such user\n\n"},
        {"socket error text with CR LF stays inside the entry",
         [] { throw EIdSocketError(111, "Socket Error # 111\r\nConnection refused."); },
         "#ERROR (-2)# - Socket Error # 111\r\n  Connection refused.\n"},
        {"out of memory", [] { throw std::bad_alloc(); }, "#ERROR (-2)# - Out of memory\n"},
        {"standard exception", [] { throw std::runtime_error("broken"); },
         "#ERROR (-2)# - broken\n"},
        {"anything else", [] { throw 42; }, "#ERROR (-2)# - Unknown error\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new directory per case keeps earlier entries out of the log, which is compared whole.
        TempDir dir;
        paths_.ConfigFile = dir.File("Korvalo.conf");
        paths_.LogFile = dir.File("Korvalo.log");
        // No configuration is written here, yet -2 rather than -1 shows that the call got as far
        // as the job.
        EXPECT_EQ(RunEntry(paths_, {"s", "r", "t", "b"},
                           [&](const TConfiguration&, const MailRequest&, const std::string&) {
                               c.raise();
                           }),
                  -2);
        EXPECT_EQ(LogEntries(), c.entry);
    }
}

TEST_F(EntryPointTest, NegativeLogLevelSuppressesErrorLines) {
    // The level outlives a call, so the -5 below could otherwise silence error lines expected by
    // later tests in the same process.
    test::ScopedLogLevel restore;  // the calls set it from the file
    Configure("[Korvalo]\nlog_level=-5\n");
    EXPECT_EQ(RunEntry(paths_, {"s", "r", "t", "b"},
                       [](const TConfiguration&, const MailRequest&, const std::string&) {
                           throw EIdSocketError(111, "refused");
                       }),
              -2);
    EXPECT_EQ(LogEntries(), "<no log>");
    // An error before log_level is read is filtered with the level the previous call left.
    paths_.ConfigFile = dir_.File("missing/Korvalo.conf");
    EXPECT_EQ(RunEntry(paths_, {"s", "r", "t", "b"},
                       [](const TConfiguration&, const MailRequest&, const std::string&) {}),
              -1);
    // With -5 still in force this would be "<no log>". The first call wrote nothing, so this entry
    // is the second call's alone.
    EXPECT_EQ(LogEntries(), "#ERROR (-1)# - Cannot create file \"" + paths_.ConfigFile +
                                "\". No such file or directory\n")
        << "a missing file reads as log_level 0 before the rewrite fails";
}

}  // namespace
}  // namespace korvalo
