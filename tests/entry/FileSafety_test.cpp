// Whole calls whose files or arguments are hostile: a configuration on a read-only mount, a log
// that is a FIFO, a configuration with NUL bytes, the deadline handed to the job, and a group
// name that swallowed an address.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <regex>
#include <thread>

#include "entry/ActivityLog.h"
#include "entry/EntryPoint.h"
#include "entry/TestProcess.h"
#include "support/ScriptedSmtpServer.h"
#include "support/TempDir.h"

namespace korvalo {
namespace {

using namespace std::string_literals;
using test::AcceptingScript;
using test::ReadFile;
using test::ScriptedSmtpServer;
using test::TempDir;
using test::WriteFile;

std::string Normalised(int port, int log_level) {
    return "[Korvalo]\nsmtp_host=127.0.0.1\nsmtp_port=" + std::to_string(port) +
           "\nlog_level=" + std::to_string(log_level) +
           "\nsmtp_username=\nsmtp_password=\nbcc=\n\n";
}

std::string WithoutStamps(const std::string& log) {
    static const std::regex stamp("(^|\n)\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d - ");
    return std::regex_replace(log, stamp, "$1");
}

class FileSafetyTest : public testing::Test {
  protected:
    void SetUp() override {
        paths_.ConfigFile = dir_.File("Korvalo.conf");
        paths_.LogFile = dir_.File("Korvalo.log");
    }
    void TearDown() override { LogLevel.store(0); }

    std::string LogEntries() const {
        if (access(paths_.LogFile.c_str(), F_OK) != 0) return "<no log>";
        return WithoutStamps(ReadFile(paths_.LogFile));
    }

    TempDir dir_;
    TEntryPaths paths_;
};

// A complete configuration on a read-only file system: the call reads it, delivers, and logs to
// a log elsewhere; the file stays as it was.
TEST_F(FileSafetyTest, CompleteConfigurationOnAReadOnlyMountDelivers) {
    ScriptedSmtpServer server(AcceptingScript(1));
    const std::string etc = dir_.File("etc");
    ASSERT_EQ(mkdir(etc.c_str(), 0755), 0);
    paths_.ConfigFile = etc + "/Korvalo.conf";
    const std::string config = Normalised(server.Port(), 2);
    WriteFile(paths_.ConfigFile, config);
    struct stat before {};
    ASSERT_EQ(stat(paths_.ConfigFile.c_str(), &before), 0);

    const test::ChildOutcome outcome = test::RunInChild(
        [&]() -> std::string {
            if (test::MountReadOnly(etc) != 0) return "cannot mount";
            // The mount really is read-only: a write is refused.
            if (open((etc + "/probe").c_str(), O_WRONLY | O_CREAT, 0600) >= 0 || errno != EROFS) {
                return "mount is writable";
            }
            return std::to_string(
                SendMailWith(paths_, "db@example.org", "a@example.org", "s", "b"));
        },
        /*unprivileged=*/false);
    ASSERT_TRUE(outcome.exited);
    if (outcome.output == "cannot mount") GTEST_SKIP() << "no right to mount here";
    EXPECT_EQ(outcome.output, "1");
    ASSERT_TRUE(server.WaitForClosed(1));
    EXPECT_NE(server.Data(0).find("\r\n\r\nb\r\n"), std::string::npos) << server.Data(0);
    EXPECT_EQ(LogEntries(), "          OK -  To: a@example.org\n");
    EXPECT_EQ(ReadFile(paths_.ConfigFile), config);
    struct stat after {};
    ASSERT_EQ(stat(paths_.ConfigFile.c_str(), &after), 0);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

// A FIFO in the log's place: without a reader the open would wait for one for ever; with a
// reader the lines would go to whoever reads. Either way the call delivers and writes nothing
// into it. Run in a child, so that a call that hangs fails the test instead of holding it.
TEST_F(FileSafetyTest, FifoLogIsSkipped) {
    ASSERT_EQ(mkfifo(paths_.LogFile.c_str(), 0600), 0);
    for (const bool reader : {false, true}) {
        SCOPED_TRACE(reader ? "a reader is waiting" : "no reader");
        ScriptedSmtpServer server(AcceptingScript(1));
        WriteFile(paths_.ConfigFile, Normalised(server.Port(), 4));
        const int fifo =
            reader ? open(paths_.LogFile.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
        const test::ChildOutcome outcome = test::RunInChild(
            [&] {
                return std::to_string(
                    SendMailWith(paths_, "db@example.org", "a@example.org", "s", "b"));
            },
            /*unprivileged=*/false, /*timeout_ms=*/20000);
        EXPECT_TRUE(outcome.exited) << "the call did not return";
        EXPECT_EQ(outcome.output, "1");
        EXPECT_TRUE(server.WaitForClosed(1));
        EXPECT_EQ(server.ConnectionCount(), 1);
        if (fifo >= 0) {
            // Nothing to read: 0 (the call opened and closed its end) or EAGAIN (it did not).
            char byte;
            EXPECT_LE(read(fifo, &byte, 1), 0) << "a log line went into the FIFO";
            close(fifo);
        }
    }
}

// A configuration with a NUL byte ends the call with -1 and a line that says why; the job never
// runs and the file keeps its bytes.
TEST_F(FileSafetyTest, ConfigurationWithANulByteFailsTheCall) {
    const std::string content = "\0[Korvalo]\nsmtp_host=relay.example.org\n"s;
    WriteFile(paths_.ConfigFile, content);
    bool ran = false;
    EXPECT_EQ(RunEntry(paths_, {"s@x", "r@x", "t", "b"},
                       [&](const TConfiguration&, const MailRequest&, const std::string&) {
                           ran = true;
                       }),
              -1);
    EXPECT_FALSE(ran);
    EXPECT_EQ(LogEntries(), "#ERROR (-1)# - Cannot read file \"" + paths_.ConfigFile +
                                "\": it holds a NUL byte at offset 0; it is left as it is\n");
    EXPECT_EQ(ReadFile(paths_.ConfigFile), content);
}

// The job gets the call's deadline: the file's smtp_timeout, else 120 s, counted from the start
// of the call. A bad smtp_timeout or port ends the call with -1 before the job.
TEST_F(FileSafetyTest, DeadlineHandedToTheJob) {
    struct Case {
        const char* more;
        int32_t result;
        int32_t low_ms;  // the time left the job sees lies in (low, high]
        int32_t high_ms;
        std::string log;
    };
    const Case cases[] = {
        {"", 1, 119000, 120000, "<no log>"},
        {"smtp_timeout=2\n", 1, 1000, 2000, "<no log>"},
        {"smtp_timeout=3600\n", 1, 3599000, 3600000, "<no log>"},
        {"smtp_timeout=0\n", -1, 0, 0,
         "#ERROR (-1)# - Invalid value \"0\" of smtp_timeout in [Korvalo]: whole seconds from 1 "
         "to 3600 expected\n"},
        {"smtp_port=70000\n", -1, 0, 0,
         "#ERROR (-1)# - Invalid value \"70000\" of smtp_port in [Korvalo]: not a TCP port (1 to "
         "65535)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.more);
        TempDir dir;
        paths_.ConfigFile = dir.File("Korvalo.conf");
        paths_.LogFile = dir.File("Korvalo.log");
        WriteFile(paths_.ConfigFile, Normalised(25, 0) + c.more);
        int32_t left = -7;
        const int32_t result =
            RunEntry(paths_, {"s@x", "r@x", "t", "b"},
                     [&](const TConfiguration&, const MailRequest&, const std::string&,
                         const DeliveryDeadline& deadline) { left = deadline.RemainingMs(); });
        EXPECT_EQ(result, c.result);
        if (c.result == 1) {
            EXPECT_GT(left, c.low_ms);
            EXPECT_LE(left, c.high_ms);
        } else {
            EXPECT_EQ(left, -7) << "the job ran";
        }
        EXPECT_EQ(LogEntries(), c.log);
    }
}

// The wait for the configuration file's lock is part of the call: a holder that keeps the lock
// for 400 ms leaves the job of a 2 s call at most 1.6 s, and the call goes on once it is free.
TEST_F(FileSafetyTest, LockWaitCountsTowardTheDeadline) {
    WriteFile(paths_.ConfigFile, Normalised(25, 0) + "smtp_timeout=2\n");
    const int held = open(paths_.ConfigFile.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    std::thread release([held] {
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        close(held);
    });
    int32_t left = -7;
    EXPECT_EQ(RunEntry(paths_, {"s@x", "r@x", "t", "b"},
                       [&](const TConfiguration&, const MailRequest&, const std::string&,
                           const DeliveryDeadline& deadline) { left = deadline.RemainingMs(); }),
              1);
    release.join();
    EXPECT_GT(left, 0);
    EXPECT_LE(left, 1600);
}

// "b@y.org Bcc: evil@x.org" reads as a group named "b@y.org Bcc" holding evil@x.org: the call
// refuses it before it connects, instead of mailing only evil@x.org.
TEST_F(FileSafetyTest, GroupNameWithAnAtSignFailsTheCall) {
    ScriptedSmtpServer server(AcceptingScript(1));
    WriteFile(paths_.ConfigFile, Normalised(server.Port(), 4));
    EXPECT_EQ(SendMailWith(paths_, "db@example.org", "b@y.org Bcc: evil@x.org", "s", "b"), -2);
    EXPECT_EQ(LogEntries(),
              "    NOT SENT -  To: b@y.org Bcc: evil@x.org\n"
              "    NOT SENT - From: db@example.org Subject: s\n"
              "    NOT SENT - SMTP: 127.0.0.1: " +
                  std::to_string(server.Port()) +
                  "\n#ERROR (-2)# - Group name \"b@y.org Bcc\" holds an @\n");
    EXPECT_EQ(server.ConnectionCount(), 0) << "nothing may be sent";
}

// A FIFO named by smtp_oauth2_token_file or smtp_tls_ca: open() would wait for a writer, read()
// for data, past any deadline. The call refuses what is not a regular file (a CA directory is
// fine) within a second of a 5 s budget, with or without a writer on the FIFO, and sends nothing.
TEST_F(FileSafetyTest, FifoNamedBySettingIsRefusedAtOnce) {
    struct Case {
        const char* key;
        bool writer;
        int32_t result;
        std::string log;
    };
    const std::string fifo = dir_.File("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const Case cases[] = {
        {"smtp_oauth2_token_file", false, -2,
         "#ERROR (-2)# - Cannot read the OAuth 2.0 token file named by smtp_oauth2_token_file: " +
             fifo + ": not a regular file\n"},
        {"smtp_oauth2_token_file", true, -2,
         "#ERROR (-2)# - Cannot read the OAuth 2.0 token file named by smtp_oauth2_token_file: " +
             fifo + ": not a regular file\n"},
        {"smtp_tls_ca", false, -1,
         "#ERROR (-1)# - Invalid value \"" + fifo +
             "\" for smtp_tls_ca in [Korvalo]: expected an existing CA file or directory\n"},
        {"smtp_tls_ca", true, -1,
         "#ERROR (-1)# - Invalid value \"" + fifo +
             "\" for smtp_tls_ca in [Korvalo]: expected an existing CA file or directory\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + (c.writer ? ", a writer holds the FIFO" : ""));
        ScriptedSmtpServer server(AcceptingScript(1));
        ::unlink(paths_.LogFile.c_str());
        WriteFile(paths_.ConfigFile,
                  "[Korvalo]\nsmtp_host=127.0.0.1\nsmtp_port=" + std::to_string(server.Port()) +
                      "\nlog_level=0\nsmtp_username=u\nsmtp_password=p\nbcc=\n"
                      "smtp_timeout=5\nsmtp_security=none\n" +
                      c.key + "=" + fifo + "\n");
        // O_RDWR keeps a FIFO open at both ends without waiting: a writer that never writes.
        const int held = c.writer ? open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC) : -1;
        const auto start = std::chrono::steady_clock::now();
        const test::ChildOutcome outcome = test::RunInChild(
            [&] {
                return std::to_string(
                    SendMailWith(paths_, "db@example.org", "a@example.org", "s", "b"));
            },
            /*unprivileged=*/false, /*timeout_ms=*/12000);
        const auto took = std::chrono::steady_clock::now() - start;
        if (held >= 0) close(held);
        EXPECT_TRUE(outcome.exited) << "the call did not return";
        EXPECT_LT(took, std::chrono::seconds(1));
        EXPECT_EQ(outcome.output, std::to_string(c.result));
        EXPECT_EQ(LogEntries(), c.log);
        EXPECT_EQ(server.ConnectionCount(), 0) << "nothing may be sent";
    }
}

// A configuration file far over any real one (a sparse 100 MB file) is -1 with an entry that says
// so, and is neither read whole nor rewritten.
TEST_F(FileSafetyTest, HugeConfigurationIsRefusedBeforeItIsRead) {
    WriteFile(paths_.ConfigFile, "[Korvalo]\nsmtp_port=2525\n");
    ASSERT_EQ(truncate(paths_.ConfigFile.c_str(), 100 * 1024 * 1024), 0);
    bool ran = false;
    EXPECT_EQ(RunEntry(paths_, {"s@x", "r@x", "t", "b"},
                       [&](const TConfiguration&, const MailRequest&, const std::string&) {
                           ran = true;
                       }),
              -1);
    EXPECT_FALSE(ran);
    EXPECT_EQ(LogEntries(), "#ERROR (-1)# - Cannot read file \"" + paths_.ConfigFile +
                                "\": it is larger than 1 MiB (104857600 bytes); it is left as "
                                "it is\n");
    struct stat st {};
    ASSERT_EQ(stat(paths_.ConfigFile.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 100 * 1024 * 1024);
}

// Symbolic links at the two fixed paths: a link to a regular file is read and rewritten in place
// through the link (the link stays); a dangling link never makes the call create its target.
TEST_F(FileSafetyTest, SymbolicLinksAtTheFixedPaths) {
    ScriptedSmtpServer server(AcceptingScript(1));
    const std::string real = dir_.File("real.conf");
    WriteFile(real, "; comment\n[Korvalo]\nsmtp_port=" + std::to_string(server.Port()) +
                        "\nlog_level=4\n");
    ASSERT_EQ(symlink(real.c_str(), paths_.ConfigFile.c_str()), 0);
    const std::string missing_log = dir_.File("nowhere.log");
    ASSERT_EQ(symlink(missing_log.c_str(), paths_.LogFile.c_str()), 0);
    EXPECT_EQ(SendMailWith(paths_, "db@example.org", "a@example.org", "s", "b"), 1);
    struct stat st {};
    ASSERT_EQ(lstat(paths_.ConfigFile.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link was replaced";
    EXPECT_EQ(ReadFile(real), "[Korvalo]\nsmtp_port=" + std::to_string(server.Port()) +
                                  "\nlog_level=4\nsmtp_host=127.0.0.1\nsmtp_username=\n"
                                  "smtp_password=\nbcc=\n\n");
    EXPECT_NE(access(missing_log.c_str(), F_OK), 0) << "the log link's target was created";

    // A dangling link in the configuration's place: -1, and its target stays absent.
    const std::string missing_conf = dir_.File("nowhere.conf");
    ASSERT_EQ(unlink(paths_.ConfigFile.c_str()), 0);
    ASSERT_EQ(unlink(paths_.LogFile.c_str()), 0);
    ASSERT_EQ(symlink(missing_conf.c_str(), paths_.ConfigFile.c_str()), 0);
    bool ran = false;
    EXPECT_EQ(RunEntry(paths_, {"s@x", "r@x", "t", "b"},
                       [&](const TConfiguration&, const MailRequest&, const std::string&) {
                           ran = true;
                       }),
              -1);
    EXPECT_FALSE(ran);
    EXPECT_NE(access(missing_conf.c_str(), F_OK), 0)
        << "the configuration link's target was created";
    EXPECT_EQ(LogEntries(), "#ERROR (-1)# - Cannot create file \"" + paths_.ConfigFile +
                                "\". It is a symbolic link to a file that does not exist\n");
}

// A holder that keeps the lock past the file's own smtp_timeout: the call says so (-1) instead of
// starting a job whose time is already gone.
TEST_F(FileSafetyTest, LockHeldPastTheBudgetSaysSo) {
    WriteFile(paths_.ConfigFile, Normalised(25, 0) + "smtp_timeout=1\n");
    const int held = open(paths_.ConfigFile.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    std::thread release([held] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1300));
        close(held);
    });
    bool ran = false;
    EXPECT_EQ(RunEntry(paths_, {"s@x", "r@x", "t", "b"},
                       [&](const TConfiguration&, const MailRequest&, const std::string&) {
                           ran = true;
                       }),
              -1);
    release.join();
    EXPECT_FALSE(ran);
    EXPECT_EQ(LogEntries(), "#ERROR (-1)# - Lock Timeout: the configuration file \"" +
                                paths_.ConfigFile +
                                "\" stayed locked by another process past smtp_timeout (1 s)\n");
}

// An administrator rewrites the file in place while calls run (truncate, 100 bytes, 2 ms, the
// rest), taking no lock, as `cat >` and many editors do. No call runs its job with anything but
// the administrator's settings (never the defaults of a half-written file), a call that found no
// quiet file in its budget says so, and the file ends as the administrator wrote it, normalised.
TEST_F(FileSafetyTest, ConfigurationEditedInPlaceWhileCallsRun) {
    const std::string admin =
        "; written by the administrator\n[Korvalo]\nsmtp_host=relay.example.org\n"
        "smtp_port=2525\nlog_level=0\nsmtp_username=mailer\nsmtp_password=secret-password\n"
        "bcc=\nsmtp_timeout=3\n";
    const std::string normalised =
        "[Korvalo]\nsmtp_host=relay.example.org\nsmtp_port=2525\nlog_level=0\n"
        "smtp_username=mailer\nsmtp_password=secret-password\nbcc=\nsmtp_timeout=3\n\n";
    WriteFile(paths_.ConfigFile, admin);
    std::atomic<int> wrong{0}, sent{0}, refused{0}, other{0};
    std::thread writer([&] {
        for (int i = 0; i < 20; ++i) {
            const int fd = open(paths_.ConfigFile.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
            if (fd < 0) break;
            EXPECT_EQ(write(fd, admin.data(), 100), 100);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            EXPECT_EQ(write(fd, admin.data() + 100, admin.size() - 100),
                      static_cast<ssize_t>(admin.size() - 100));
            close(fd);
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        }
    });
    std::vector<std::thread> callers;
    for (int t = 0; t < 4; ++t) {
        callers.emplace_back([&] {
            for (int i = 0; i < 6; ++i) {
                const int32_t result = RunEntry(
                    paths_, {"s@x", "r@x", "t", "b"},
                    [&](const TConfiguration& config, const MailRequest&, const std::string&) {
                        if (config.SmtpHost != "relay.example.org" || config.SmtpPort != 2525 ||
                            config.SmtpPassword != "secret-password") {
                            ++wrong;
                        }
                    });
                (result == 1 ? sent : result == -1 ? refused : other)++;
            }
        });
    }
    writer.join();
    for (std::thread& caller : callers) caller.join();
    EXPECT_EQ(wrong.load(), 0) << "a job ran with settings of a half-written file";
    EXPECT_EQ(other.load(), 0);
    EXPECT_GT(sent.load(), 0);
    // One more call once the file is quiet brings it into the written form.
    EXPECT_EQ(RunEntry(paths_, {"s@x", "r@x", "t", "b"},
                       [](const TConfiguration&, const MailRequest&, const std::string&) {}),
              1);
    EXPECT_EQ(ReadFile(paths_.ConfigFile), normalised);
    // Every refusal is one entry that says why: the file kept changing, or other calls held its
    // lock (while they waited for it to be quiet) past the budget.
    const std::string log = LogEntries();
    if (refused.load() == 0) {
        EXPECT_EQ(log, "<no log>");
    } else {
        const std::regex entry(
            "#ERROR \\(-1\\)# - (Cannot read file \"[^\"\n]+\": the configuration file kept "
            "changing while it was read|Lock Timeout: the configuration file \"[^\"\n]+\" stayed "
            "locked by another process past smtp_timeout \\(3 s\\))\n");
        EXPECT_EQ(std::regex_replace(log, entry, ""), "");
        EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), refused.load());
    }
}

// A rewrite of a call is a whole, locked write: the calls right after it run at once instead of
// waiting for the file to be quiet. A write of anybody else after it is not trusted that way: a
// half-written file is refused, never read as settings.
TEST_F(FileSafetyTest, OwnRewriteIsTrustedAtOnceAWriteAfterItIsNot) {
    const std::string admin =
        "; written by the administrator\n[Korvalo]\n smtp_host = relay.example.org\n"
        "smtp_port=2525\nlog_level=0\nsmtp_timeout=1\n";
    WriteFile(paths_.ConfigFile, admin);
    const struct timespec past[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, paths_.ConfigFile.c_str(), past, 0), 0);
    int ran = 0;
    const auto job = [&](const TConfiguration& config, const MailRequest&, const std::string&) {
        if (config.SmtpHost == "relay.example.org" && config.SmtpPort == 2525) ++ran;
    };
    ASSERT_EQ(RunEntry(paths_, {"s@x", "r@x", "t", "b"}, job), 1);
    const std::string normalised = ReadFile(paths_.ConfigFile);
    ASSERT_NE(normalised, admin) << "the file was not rewritten";

    // Within the quiet time of that rewrite, with a budget of 1 s: waiting for quiet would end -1.
    for (int i = 0; i < 5; ++i) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(RunEntry(paths_, {"s@x", "r@x", "t", "b"}, job), 1);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
    }
    EXPECT_EQ(ran, 6);

    // Somebody truncates it and writes the first 40 bytes, taking no lock, then the rest: a call
    // meanwhile waits for the file to be quiet; it never runs its job with the first 40 bytes.
    const int fd = open(paths_.ConfigFile.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, normalised.data(), 40), 40);
    std::atomic<bool> done{false};
    int32_t result = 0;
    std::thread call([&] {
        result = RunEntry(paths_, {"s@x", "r@x", "t", "b"}, job);
        done.store(true);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_FALSE(done.load()) << "a half-written file was trusted";
    EXPECT_EQ(write(fd, normalised.data() + 40, normalised.size() - 40),
              static_cast<ssize_t>(normalised.size() - 40));
    close(fd);
    call.join();
    // Either the call ran with the whole file, or its budget ended first and it said why.
    if (result == 1) {
        EXPECT_EQ(ran, 7);
        EXPECT_EQ(LogEntries(), "<no log>");
    } else {
        EXPECT_EQ(result, -1);
        EXPECT_EQ(ran, 6);
        EXPECT_EQ(LogEntries(), "#ERROR (-1)# - Cannot read file \"" + paths_.ConfigFile +
                                    "\": the configuration file kept changing while it was read\n");
    }
    EXPECT_EQ(ReadFile(paths_.ConfigFile), normalised);
}

// A writer that has just emptied the file (open with O_TRUNC) and not yet written: some kernels
// leave the modification time as it was until the first write, staged here by setting it back.
// The call does not take the empty file for a quiet one (and run with the defaults): it waits,
// and runs with what the writer then writes.
TEST_F(FileSafetyTest, AFileJustEmptiedIsNotTakenForQuiet) {
    const std::string admin = "[Korvalo]\nsmtp_host=relay.example.org\nsmtp_port=2525\n";
    WriteFile(paths_.ConfigFile, admin);
    const int fd = open(paths_.ConfigFile.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const struct timespec past[2] = {{0, UTIME_OMIT}, {1000000000, 0}};
    ASSERT_EQ(futimens(fd, past), 0);
    std::string seen;
    std::atomic<bool> done{false};
    int32_t result = 0;
    std::thread call([&] {
        result =
            RunEntry(paths_, {"s@x", "r@x", "t", "b"},
                     [&](const TConfiguration& config, const MailRequest&, const std::string&) {
                         seen = config.SmtpHost + ":" + std::to_string(config.SmtpPort);
                     });
        done.store(true);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(done.load()) << "an emptied file was read as quiet: " << seen;
    ASSERT_EQ(write(fd, admin.data(), admin.size()), static_cast<ssize_t>(admin.size()));
    close(fd);
    call.join();
    if (result == 1) {
        EXPECT_EQ(seen, "relay.example.org:2525");
    } else {
        EXPECT_EQ(result, -1);
        EXPECT_EQ(seen, "");
        EXPECT_EQ(LogEntries(), "#ERROR (-1)# - Cannot read file \"" + paths_.ConfigFile +
                                    "\": the configuration file kept changing while it was read\n");
    }
}

}  // namespace
}  // namespace korvalo
