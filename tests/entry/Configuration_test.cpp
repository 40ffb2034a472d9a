// The configuration step on real files: round trips, defaults, failures and concurrent steps.
#include "entry/Configuration.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "entry/ActivityLog.h"
#include "entry/IniFile.h"
#include "entry/TestProcess.h"
#include "runtime/Exception.h"
#include "support/ExpectThrow.h"
#include "support/TempDir.h"

namespace korvalo {
namespace {

using namespace std::string_literals;
using test::ReadFile;
using test::RunInChild;
using test::TempDir;
using test::WriteFile;

constexpr char kDefaults[] =
    "[Korvalo]\n"
    "smtp_host=127.0.0.1\n"
    "smtp_port=25\n"
    "log_level=0\n"
    "smtp_username=\n"
    "smtp_password=\n"
    "bcc=\n"
    "\n";

std::string Describe(const TConfiguration& c) {
    return c.SmtpHost + "|" + std::to_string(c.SmtpPort) + "|" + std::to_string(c.LogLevel) + "|" +
           c.SmtpUsername + "|" + c.SmtpPassword + "|" + c.Bcc;
}

mode_t ModeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0);
    return st.st_mode & 07777;
}

TEST(ConfigurationTest, MissingFileIsCreatedWithDefaultsAndOwnerOnlyMode) {
    TempDir dir;
    const std::string path = dir.File("Korvalo.conf");
    LogLevel.store(9);
    EXPECT_EQ(Describe(ReadConfiguration(path)), "127.0.0.1|25|0|||");
    EXPECT_EQ(LogLevel.load(), 0);
    EXPECT_EQ(ReadFile(path), kDefaults);
    EXPECT_EQ(ModeOf(path), 0600u);
    // A second step finds nothing to add and writes the same text again.
    EXPECT_EQ(Describe(ReadConfiguration(path)), "127.0.0.1|25|0|||");
    EXPECT_EQ(ReadFile(path), kDefaults);
}

TEST(ConfigurationTest, RoundTrips) {
    struct Case {
        const char* name;
        std::string input;
        const char* settings;  // host|port|log level|user|password|bcc
        std::string output;
    };
    const Case cases[] = {
        {"comments, blank lines, stray lines, spaces around '='",
         "; settings\nstray=1\n\n[Korvalo]\n  smtp_host = mail.example.org  \n# kept\n"
         "smtp_port = 2525\n; gone\n\nlog_level=4\nsmtp_username=u\nsmtp_password=p=w\n"
         "bcc=b@example.org\n",
         "mail.example.org|2525|4|u|p=w|b@example.org",
         "[Korvalo]\nsmtp_host=mail.example.org\n# kept\nsmtp_port=2525\nlog_level=4\n"
         "smtp_username=u\nsmtp_password=p=w\nbcc=b@example.org\n\n"},
        {"CR LF and bare CR line ends; missing keys appended in order",
         "[Korvalo]\r\nsmtp_host=h\r\nbcc=x@y\rsmtp_port=26\r\n", "h|26|0|||x@y",
         "[Korvalo]\nsmtp_host=h\nbcc=x@y\nsmtp_port=26\nlog_level=0\nsmtp_username=\n"
         "smtp_password=\n\n"},
        {"the word empty is absent, an empty value is not, Empty is a value",
         "[Korvalo]\nsmtp_host=empty\nsmtp_port=25\nlog_level=0\nsmtp_username=Empty\n"
         "smtp_password=\nbcc=empty\n",
         "127.0.0.1|25|0|Empty||",
         "[Korvalo]\nsmtp_host=127.0.0.1\nsmtp_port=25\nlog_level=0\nsmtp_username=Empty\n"
         "smtp_password=\nbcc=\n\n"},
        {"the outbox's pace and quota keys are kept as written, in [Korvalo] and a relay group, "
         "and never added",
         "[Korvalo]\nsmtp_host=h\nmax_messages_per_minute = 30\nmax_recipients_per_day=10000\n"
         "\n[relay spare]\nsmtp_host=s\nmax_recipients_per_day=5\n",
         "h|25|0|||",
         "[Korvalo]\nsmtp_host=h\nmax_messages_per_minute=30\nmax_recipients_per_day=10000\n"
         "smtp_port=25\nlog_level=0\nsmtp_username=\nsmtp_password=\nbcc=\n\n"
         "[relay spare]\nsmtp_host=s\nmax_recipients_per_day=5\n\n"},
        {"empty host stays empty", "[Korvalo]\nsmtp_host=\n", "|25|0|||",
         "[Korvalo]\nsmtp_host=\nsmtp_port=25\nlog_level=0\nsmtp_username=\nsmtp_password=\nbcc="
         "\n\n"},
        {"log level -1 becomes 0, hex port is kept as written",
         "[Korvalo]\nsmtp_port=0x1A\nlog_level=-1\n", "127.0.0.1|26|0|||",
         "[Korvalo]\nsmtp_port=0x1A\nlog_level=0\nsmtp_host=127.0.0.1\nsmtp_username=\n"
         "smtp_password=\nbcc=\n\n"},
        {"other negative log level is kept, $ hex port",
         "[Korvalo]\nsmtp_port=$24B\nlog_level=-5\n", "127.0.0.1|587|-5|||",
         "[Korvalo]\nsmtp_port=$24B\nlog_level=-5\nsmtp_host=127.0.0.1\nsmtp_username=\n"
         "smtp_password=\nbcc=\n\n"},
        {"invalid port replaced by 25 in place",
         "[Korvalo]\nsmtp_port=smtp\nlog_level=2x\nsmtp_host=a\n", "a|25|0|||",
         "[Korvalo]\nsmtp_port=25\nlog_level=0\nsmtp_host=a\nsmtp_username=\nsmtp_password=\n"
         "bcc=\n\n"},
        {"out-of-range and -1 ports replaced", "[Korvalo]\nsmtp_port=4294967321\nlog_level=3\n",
         "127.0.0.1|25|3|||",
         "[Korvalo]\nsmtp_port=25\nlog_level=3\nsmtp_host=127.0.0.1\nsmtp_username=\n"
         "smtp_password=\nbcc=\n\n"},
        {"section in another letter case is kept, a new one appended",
         "[korvalo]\nsmtp_host=other\n", "127.0.0.1|25|0|||",
         "[korvalo]\nsmtp_host=other\n\n" + std::string(kDefaults)},
        {"key in another letter case stays and the lower-case key is added",
         "[Korvalo]\nSMTP_HOST=other\n", "127.0.0.1|25|0|||",
         "[Korvalo]\nSMTP_HOST=other\nsmtp_host=127.0.0.1\nsmtp_port=25\nlog_level=0\n"
         "smtp_username=\nsmtp_password=\nbcc=\n\n"},
        {"last section and last key of a name win; the last key is the one replaced",
         "[Korvalo]\nsmtp_host=first\n[Other]\na=1\n[Korvalo]\nsmtp_host=second\nsmtp_port=1\n"
         "smtp_port=bad\n",
         "second|25|0|||",
         "[Korvalo]\nsmtp_host=first\n\n[Other]\na=1\n\n[Korvalo]\nsmtp_host=second\nsmtp_port=1\n"
         "smtp_port=25\nlog_level=0\nsmtp_username=\nsmtp_password=\nbcc=\n\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir.File("Korvalo.conf");
        WriteFile(path, c.input);
        ASSERT_EQ(chmod(path.c_str(), 0640), 0);
        // An administrator's file of another owner keeps that owner (root can hand it over).
        if (geteuid() == 0) {
            ASSERT_EQ(chown(path.c_str(), test::kNobody, test::kNobody), 0);
        }
        struct stat before {};
        ASSERT_EQ(stat(path.c_str(), &before), 0);
        const TConfiguration config = ReadConfiguration(path);
        EXPECT_EQ(Describe(config), c.settings);
        EXPECT_EQ(LogLevel.load(), config.LogLevel);
        EXPECT_EQ(ReadFile(path), c.output);
        struct stat after {};
        ASSERT_EQ(stat(path.c_str(), &after), 0);
        EXPECT_EQ(after.st_mode & 07777, 0640u) << "an existing file keeps its permissions";
        EXPECT_EQ(after.st_uid, before.st_uid);
        EXPECT_EQ(after.st_gid, before.st_gid);
        EXPECT_EQ(after.st_ino, before.st_ino) << "rewritten in place";
    }
}

// Runs the step in a child under an unprivileged user id, so that permissions apply even when
// the tests run as root, and reports "error text|LogLevel".
std::string StepAsNobody(const std::string& path) {
    const test::ChildOutcome outcome = RunInChild(
        [&path] {
            LogLevel.store(77);
            try {
                ReadConfiguration(path);
                return "no error|" + std::to_string(LogLevel.load());
            } catch (const Exception& e) {
                return e.Message() + "|" + std::to_string(LogLevel.load());
            }
        },
        /*unprivileged=*/true);
    EXPECT_TRUE(outcome.exited);
    return outcome.output;
}

// Only the configuration step of a call sets the process-wide threshold, even when a later check
// of the same file fails; a reader that only looks at the file leaves it as it is.
TEST(ConfigurationTest, OnlyTheCallsStepSetsTheProcessWideLogLevel) {
    TempDir dir;
    const std::string path = dir.File("Korvalo.conf");
    const std::string bad_port = "[Korvalo]\nsmtp_port=70000\nlog_level=3\n";
    const struct {
        const char* name;
        std::string file;
        std::function<void()> read;
        int32_t expected;
    } cases[] = {
        {"the call's step", "[Korvalo]\nlog_level=3\n", [&] { ReadConfiguration(path); }, 3},
        {"the call's step, port refused after log_level", bad_port,
         [&] { EXPECT_THROW(ReadConfiguration(path), ConfigurationError); }, 3},
        {"a read-only reader", "[Korvalo]\nlog_level=3\n", [&] { LoadConfiguration(path); }, 9},
        {"the step on a form, no target", "[Korvalo]\nlog_level=3\n",
         [&] {
             TIniFile ini(path, TIniFile::ReadOnly{});
             EXPECT_EQ(ApplyConfiguration(ini).LogLevel, 3);
         },
         9},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(path, c.file);
        LogLevel.store(9);
        c.read();
        EXPECT_EQ(LogLevel.load(), c.expected);
    }
    LogLevel.store(0);
}

TEST(ConfigurationTest, FileErrors) {
    TempDir dir;
    ASSERT_EQ(chmod(dir.Path().c_str(), 0755), 0);  // searchable, not writable, for others
    const std::string path = dir.File("Korvalo.conf");
    const std::string content = "; admin's comment\n[Korvalo]\nlog_level=3\n";

    // Readable but not writable: LogLevel is set from the file, then the rewrite fails.
    WriteFile(path, content);
    ASSERT_EQ(chmod(path.c_str(), 0444), 0);
    EXPECT_EQ(StepAsNobody(path), "Cannot create file \"" + path + "\". Permission denied|3");
    EXPECT_EQ(ReadFile(path), content);

    // Not readable: the step fails before LogLevel is touched and leaves the file alone.
    ASSERT_EQ(chmod(path.c_str(), 0), 0);
    EXPECT_EQ(StepAsNobody(path), "Cannot open file \"" + path + "\". Permission denied|77");
    ASSERT_EQ(chmod(path.c_str(), 0644), 0);
    EXPECT_EQ(ReadFile(path), content);

    // Missing, in a directory the account cannot write: defaults (LogLevel 0), then the error.
    ASSERT_EQ(unlink(path.c_str()), 0);
    EXPECT_EQ(StepAsNobody(path), "Cannot create file \"" + path + "\". Permission denied|0");
    EXPECT_NE(access(path.c_str(), F_OK), 0);

    // A missing directory.
    const std::string lost = dir.File("missing/Korvalo.conf");
    LogLevel.store(5);
    test::ExpectThrowMessage<EFCreateError>(
        [&] { ReadConfiguration(lost); },
        "Cannot create file \"" + lost + "\". No such file or directory");
    EXPECT_EQ(LogLevel.load(), 0);

    // A directory in the file's place.
    const std::string sub = dir.File("sub");
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    EXPECT_THROW(ReadConfiguration(sub), EFCreateError);
}

// On a full disk the rewrite fails before it touches the old content: the administrator's file
// stays whole. Runs in a private mount namespace on a small tmpfs (needs the right to mount).
TEST(ConfigurationTest, FullDiskLeavesTheFileWhole) {
    TempDir dir;
    const std::string mount_point = dir.File("small");
    ASSERT_EQ(mkdir(mount_point.c_str(), 0755), 0);
    const std::string path = mount_point + "/Korvalo.conf";
    // Just under one 4 KiB page; the rewrite adds the missing keys and needs a second one.
    const std::string content =
        "[Korvalo]\nsmtp_host=mail.example.org\nnote=" + std::string(4000, 'n') + "\n";
    const test::ChildOutcome outcome = RunInChild(
        [&]() -> std::string {
            if (unshare(CLONE_NEWNS) != 0 ||
                mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=64k") != 0) {
                return "cannot mount";
            }
            WriteFile(path, content);
            // Fill what is left, so that the longer rewritten text does not fit.
            const int fill = open((mount_point + "/fill").c_str(), O_WRONLY | O_CREAT, 0600);
            const std::string block(512, 'x');
            while (write(fill, block.data(), block.size()) > 0) {
            }
            while (write(fill, "x", 1) > 0) {
            }
            close(fill);
            std::string result;
            try {
                ReadConfiguration(path);
                result = "no error";
            } catch (const Exception& e) {
                result = e.Message();
            }
            return result + "|" + ReadFile(path);
        },
        /*unprivileged=*/false);
    ASSERT_TRUE(outcome.exited);
    if (outcome.output == "cannot mount") GTEST_SKIP() << "no right to mount a tmpfs here";
    EXPECT_EQ(outcome.output, "Stream write error. No space left on device|" + content);
}

TEST(ConfigurationTest, RelativePathIsReportedInFull) {
    TempDir dir;
    ASSERT_EQ(mkdir(dir.File("d").c_str(), 0755), 0);
    char previous[4096];
    ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
    ASSERT_EQ(chdir(dir.Path().c_str()), 0);
    std::string message;
    try {
        ReadConfiguration("d/missing/Korvalo.conf");
    } catch (const EFCreateError& e) {
        message = e.Message();
    }
    ASSERT_EQ(chdir(previous), 0);
    EXPECT_EQ(message, "Cannot create file \"" + dir.Path() +
                           "/d/missing/Korvalo.conf\". No such file or directory");
}

// While another holder has the lock the step waits with its descriptor open; that descriptor
// is close-on-exec, and it is closed when the step ends.
TEST(ConfigurationTest, StepWaitsForTheLockOnACloseOnExecDescriptor) {
    TempDir dir;
    const std::string path = dir.File("Korvalo.conf");
    WriteFile(path, kDefaults);
    const int before = test::CountOpenDescriptors();
    const int held = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);

    std::atomic<bool> finished{false};
    std::thread step([&] {
        ReadConfiguration(path);
        finished.store(true);
    });
    int theirs = -1;
    for (int i = 0; i < 500 && theirs < 0; ++i) {
        for (int fd = 0; fd < 1024; ++fd) {
            char link[64];
            char target[4096];
            snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
            const ssize_t n = readlink(link, target, sizeof target - 1);
            if (fd != held && n > 0 && std::string(target, static_cast<size_t>(n)) == path) {
                theirs = fd;
            }
        }
        if (theirs < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(finished.load()) << "the step did not wait for the lock";
    EXPECT_GE(theirs, 0);
    if (theirs >= 0) {
        EXPECT_NE(fcntl(theirs, F_GETFD) & FD_CLOEXEC, 0);
    }
    close(held);
    step.join();
    EXPECT_TRUE(finished.load());
    EXPECT_EQ(test::CountOpenDescriptors(), before) << "a descriptor stayed open";
}

// Many threads and two processes run the step on one file at once, while a third party that
// honours the lock keeps putting the administrator's long original text back. A step that read
// the file while it was being rewritten would see a cut-off file, miss the section at its end and
// come back with defaults.
TEST(ConfigurationTest, ConcurrentStepsNeverSeeAPartialFile) {
    TempDir dir;
    const std::string path = dir.File("Korvalo.conf");
    std::string original = "; written by the administrator\r\n[Filler]\r\n";
    std::string canonical = "[Filler]\n";
    for (int i = 0; i < 1500; ++i) {
        const std::string line = "key" + std::to_string(i) + "=" + std::string(12, 'v');
        original += " " + line + " \r\n";
        canonical += line + "\n";
    }
    original +=
        "\r\n[Korvalo]\r\nsmtp_host=mail.example.org\r\nsmtp_port=2525\r\nlog_level=4\r\n"
        "smtp_username=user\r\nsmtp_password=secret\r\nbcc=audit@example.org\r\n";
    canonical +=
        "\n[Korvalo]\nsmtp_host=mail.example.org\nsmtp_port=2525\nlog_level=4\n"
        "smtp_username=user\nsmtp_password=secret\nbcc=audit@example.org\n\n";
    const std::string expected = "mail.example.org|2525|4|user|secret|audit@example.org";
    WriteFile(path, original);

    constexpr int kProcesses = 2;
    constexpr int kProcessCalls = 100;
    constexpr int kThreads = 16;
    constexpr int kThreadCalls = 25;

    auto run_steps = [&](int calls) {
        std::string bad;
        for (int i = 0; i < calls; ++i) {
            std::string seen;
            try {
                seen = Describe(ReadConfiguration(path));
            } catch (const Exception& e) {
                seen = e.Message();
            }
            if (seen != expected) bad += seen + "\n";
        }
        return bad;
    };

    // The processes are forked before any thread starts; each reports what went wrong.
    std::vector<pid_t> children;
    std::vector<int> pipes;
    for (int p = 0; p < kProcesses; ++p) {
        int fds[2];
        ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(fds[0]);
            const std::string bad = run_steps(kProcessCalls);
            const ssize_t n = write(fds[1], bad.data(), bad.size());
            _exit(n == static_cast<ssize_t>(bad.size()) ? 0 : 1);
        }
        close(fds[1]);
        children.push_back(pid);
        pipes.push_back(fds[0]);
    }

    std::atomic<bool> done{false};
    std::thread restorer([&] {
        while (!done.load()) {
            const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
            if (fd < 0) break;
            flock(fd, LOCK_EX);
            const bool ok = ftruncate(fd, 0) == 0 && write(fd, original.data(), original.size()) ==
                                                         static_cast<ssize_t>(original.size());
            // A writer that holds the lock writes the file whole; dated back, its writes do not
            // also make every step wait for the file to be quiet, and the lock alone must keep
            // a partial file from every step.
            timespec times[2] = {};
            clock_gettime(CLOCK_REALTIME, &times[0]);
            times[0].tv_sec -= 60;
            times[1] = times[0];
            futimens(fd, times);
            close(fd);
            if (!ok) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    std::vector<std::string> thread_bad(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back(
            [&, t] { thread_bad[static_cast<size_t>(t)] = run_steps(kThreadCalls); });
    }
    for (std::thread& t : threads) t.join();

    for (size_t p = 0; p < children.size(); ++p) {
        std::string bad;
        char buffer[4096];
        ssize_t n;
        while ((n = read(pipes[p], buffer, sizeof buffer)) > 0)
            bad.append(buffer, static_cast<size_t>(n));
        close(pipes[p]);
        int status = 0;
        waitpid(children[p], &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        EXPECT_EQ(bad.substr(0, 500), "") << "process " << p;
    }
    done.store(true);
    restorer.join();
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(thread_bad[static_cast<size_t>(t)].substr(0, 500), "") << "thread " << t;
    }

    EXPECT_EQ(Describe(ReadConfiguration(path)), expected);
    EXPECT_EQ(ReadFile(path), canonical);
}

// What a step leaves of a file it refused: the very bytes, and no write at all (the time stamps
// are set into the past first, so that any write would show).
struct FileSnapshot {
    std::string bytes;
    struct stat st {};
};

FileSnapshot Snapshot(const std::string& path) {
    FileSnapshot shot;
    shot.bytes = ReadFile(path);
    EXPECT_EQ(stat(path.c_str(), &shot.st), 0);
    return shot;
}

void AgeFile(const std::string& path) {
    const struct timespec past[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), past, 0), 0);
}

void ExpectUntouched(const std::string& path, const FileSnapshot& before) {
    const FileSnapshot after = Snapshot(path);
    EXPECT_EQ(after.bytes, before.bytes);
    EXPECT_EQ(after.st.st_mtim.tv_sec, before.st.st_mtim.tv_sec) << "the file was written";
    EXPECT_EQ(after.st.st_mtim.tv_nsec, before.st.st_mtim.tv_nsec) << "the file was written";
    EXPECT_EQ(after.st.st_ino, before.st.st_ino);
}

// A NUL byte anywhere refuses the file: the step fails before LogLevel is read and the file keeps
// every byte (a zero block after a crash must not turn the administrator's relay into defaults).
TEST(ConfigurationTest, FileWithNulBytesIsRefusedAndKept) {
    const std::string settings =
        "[Korvalo]\nsmtp_host=mail.example.org\nsmtp_port=2525\nlog_level=4\n";
    struct Case {
        const char* name;
        std::string content;
        size_t offset;
    };
    const Case cases[] = {
        {"a leading NUL", "\0"s + settings, 0},
        {"a zero block where the file began", std::string(4096, '\0') + settings, 0},
        {"a NUL inside a value", "[Korvalo]\nsmtp_host=mail.exa\0mple.org\nsmtp_port=2525\n"s, 28},
        {"a NUL as the last byte", settings + "\0"s, settings.size()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir.File("Korvalo.conf");
        WriteFile(path, c.content);
        AgeFile(path);
        const FileSnapshot before = Snapshot(path);
        LogLevel.store(7);
        test::ExpectThrowAs<EReadError>(
            [&] { ReadConfiguration(path); },
            [&](const EReadError& e) {
                EXPECT_EQ(e.Message(), "Cannot read file \"" + path +
                                           "\": it holds a NUL byte at offset " +
                                           std::to_string(c.offset) + "; it is left as it is");
            });
        EXPECT_EQ(LogLevel.load(), 7) << "log_level was not read from a refused file";
        ExpectUntouched(path, before);
    }
    LogLevel.store(0);
}

// A value that reads but cannot be used fails the step and leaves the file alone, also when the
// step would have added keys; log_level is in force by then. smtp_timeout is read only when
// present and never added; where present it stays as the administrator wrote it.
TEST(ConfigurationTest, ValueChecksAndTheOptionalTimeout) {
    const std::string port_error = "\" of smtp_port in [Korvalo]: not a TCP port (1 to 65535)";
    const std::string timeout_error =
        "\" of smtp_timeout in [Korvalo]: whole seconds from 1 to 3600 expected";
    struct Case {
        const char* name;
        std::string input;
        std::string outcome;  // "error text" or "port|timeout seconds or -"
        std::string output;   // the file afterwards; empty: unchanged
    };
    const Case cases[] = {
        {"port above 65535", "[Korvalo]\nsmtp_port=70000\nlog_level=3\n",
         "Invalid value \"70000" + port_error, ""},
        {"port 0", "[Korvalo]\nsmtp_port=0\n", "Invalid value \"0" + port_error, ""},
        {"port 65536 in hex", "[Korvalo]\nsmtp_port=0x10000\n",
         "Invalid value \"0x10000" + port_error, ""},
        {"negative port other than -1", "[Korvalo]\nsmtp_port=-25\n",
         "Invalid value \"-25" + port_error, ""},
        // The blind copy goes verbatim into RCPT TO: only a control byte is refused.
        {"bcc with a control byte", "[Korvalo]\nbcc=a@example.org\x1b[2J\n",
         "Invalid value of bcc in [Korvalo]: it holds a control character", ""},
        {"bcc with two addresses is kept verbatim",
         "[Korvalo]\nsmtp_host=127.0.0.1\nsmtp_port=25\nlog_level=0\nsmtp_username=\n"
         "smtp_password=\nbcc=a@example.org, b@example.org\n\n",
         "25|-", ""},
        {"highest port", "[Korvalo]\nsmtp_port=65535\n", "65535|-",
         "[Korvalo]\nsmtp_port=65535\nsmtp_host=127.0.0.1\nlog_level=0\nsmtp_username=\n"
         "smtp_password=\nbcc=\n\n"},
        {"port -1 and an empty port still mean 25, written back",
         "[Korvalo]\nsmtp_port=-1\n[Korvalo]\nsmtp_port=\n", "25|-",
         "[Korvalo]\nsmtp_port=-1\n\n[Korvalo]\nsmtp_port=25\nsmtp_host=127.0.0.1\nlog_level=0\n"
         "smtp_username=\nsmtp_password=\nbcc=\n\n"},
        {"timeout 1, kept where it stands in a rewritten file",
         "[Korvalo]\n smtp_timeout = 1 \nsmtp_host=h\n", "25|1",
         "[Korvalo]\nsmtp_timeout=1\nsmtp_host=h\nsmtp_port=25\nlog_level=0\nsmtp_username=\n"
         "smtp_password=\nbcc=\n\n"},
        {"timeout 3600", std::string(kDefaults).insert(10, "smtp_timeout=3600\n"), "25|3600", ""},
        {"timeout in hex", std::string(kDefaults).insert(10, "smtp_timeout=0x3C\n"), "25|60", ""},
        {"timeout 0", "[Korvalo]\nsmtp_timeout=0\n", "Invalid value \"0" + timeout_error, ""},
        {"timeout 3601", "[Korvalo]\nsmtp_timeout=3601\n", "Invalid value \"3601" + timeout_error,
         ""},
        {"timeout -1 is no absent marker", "[Korvalo]\nsmtp_timeout=-1\n",
         "Invalid value \"-1" + timeout_error, ""},
        {"timeout with a unit", "[Korvalo]\nsmtp_timeout=30s\n",
         "Invalid value \"30s" + timeout_error, ""},
        {"timeout present but empty", "[Korvalo]\nsmtp_timeout=\n",
         "Invalid value \"" + timeout_error, ""},
        {"timeout the word empty", "[Korvalo]\nsmtp_timeout=empty\n",
         "Invalid value \"empty" + timeout_error, ""},
        {"timeout in another section is not ours", "[Other]\nsmtp_timeout=0\n", "25|-",
         "[Other]\nsmtp_timeout=0\n\n" + std::string(kDefaults)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir.File("Korvalo.conf");
        WriteFile(path, c.input);
        AgeFile(path);
        const FileSnapshot before = Snapshot(path);
        LogLevel.store(9);
        std::string outcome;
        try {
            const TConfiguration config = ReadConfiguration(path);
            outcome =
                std::to_string(config.SmtpPort) + "|" +
                (config.SmtpTimeoutSeconds ? std::to_string(*config.SmtpTimeoutSeconds) : "-");
        } catch (const ConfigurationError& e) {
            outcome = e.Message();
            EXPECT_EQ(LogLevel.load(), c.input.find("log_level=3") != std::string::npos ? 3 : 0)
                << "the error comes after log_level is in force";
        }
        EXPECT_EQ(outcome, c.outcome);
        if (c.output.empty()) {
            ExpectUntouched(path, before);
        } else {
            EXPECT_EQ(ReadFile(path), c.output);
        }
    }
    LogLevel.store(0);
}

// A file already in its written form is read and left alone: not rewritten, not even opened for
// writing, so an account that may only read it (an immutable /etc) runs the step.
TEST(ConfigurationTest, NormalisedFileIsNeitherWrittenNorNeedsWriteAccess) {
    TempDir dir;
    ASSERT_EQ(chmod(dir.Path().c_str(), 0755), 0);
    const std::string path = dir.File("Korvalo.conf");
    WriteFile(path, "; comment\n[Korvalo]\nlog_level = 3\n");
    EXPECT_EQ(ReadConfiguration(path).LogLevel, 3);
    const std::string normalised = ReadFile(path);
    ASSERT_EQ(normalised,
              "[Korvalo]\nlog_level=3\nsmtp_host=127.0.0.1\nsmtp_port=25\nsmtp_username=\n"
              "smtp_password=\nbcc=\n\n");
    AgeFile(path);
    const FileSnapshot before = Snapshot(path);
    EXPECT_EQ(Describe(ReadConfiguration(path)), "127.0.0.1|25|3|||");
    ExpectUntouched(path, before);

    ASSERT_EQ(chmod(path.c_str(), 0444), 0);
    EXPECT_EQ(StepAsNobody(path), "no error|3");
    ExpectUntouched(path, before);
}

// The same on a read-only mount (a private mount namespace; needs the right to mount): a
// normalised file works, one that needs a rewrite fails with the file system's word for it.
TEST(ConfigurationTest, ReadOnlyMount) {
    TempDir dir;
    const std::string ro = dir.File("ro");
    ASSERT_EQ(mkdir(ro.c_str(), 0755), 0);
    const std::string normalised = ro + "/normalised.conf";
    const std::string commented = ro + "/commented.conf";
    WriteFile(normalised, std::string(kDefaults).insert(10, "smtp_timeout=5\n"));
    WriteFile(commented, "; comment\n" + std::string(kDefaults));
    const FileSnapshot before_normalised = Snapshot(normalised);
    const FileSnapshot before_commented = Snapshot(commented);
    const test::ChildOutcome outcome = RunInChild(
        [&]() -> std::string {
            if (test::MountReadOnly(ro) != 0) return "cannot mount";
            std::string result;
            try {
                const TConfiguration config = ReadConfiguration(normalised);
                result = Describe(config) + "|" + std::to_string(*config.SmtpTimeoutSeconds);
            } catch (const Exception& e) {
                result = e.Message();
            }
            try {
                ReadConfiguration(commented);
                result += "\nno error";
            } catch (const Exception& e) {
                result += "\n" + e.Message();
            }
            return result;
        },
        /*unprivileged=*/false);
    ASSERT_TRUE(outcome.exited);
    if (outcome.output == "cannot mount") GTEST_SKIP() << "no right to mount here";
    EXPECT_EQ(outcome.output, "127.0.0.1|25|0||||5\nCannot create file \"" + commented +
                                  "\". Read-only file system");
    ExpectUntouched(normalised, before_normalised);
    ExpectUntouched(commented, before_commented);
}

// A holder that keeps the lock (a backup or configuration tool) holds the step only until its
// deadline; a holder that lets go in time is waited for.
TEST(ConfigurationTest, LockWaitEndsWithTheDeadline) {
    TempDir dir;
    const std::string path = dir.File("Korvalo.conf");
    WriteFile(path, kDefaults);
    const int held = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    const int before = test::CountOpenDescriptors();

    const auto start = std::chrono::steady_clock::now();
    test::ExpectThrowAs<LockTimeoutError>(
        [&] { ReadConfiguration(path, DeliveryDeadline(std::chrono::milliseconds(300))); },
        [&](const LockTimeoutError& e) {
            EXPECT_EQ(e.Message(),
                      "Lock Timeout: file \"" + path + "\" stays locked by another process");
        });
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(300));
    EXPECT_LT(waited, std::chrono::seconds(3));
    EXPECT_EQ(test::CountOpenDescriptors(), before) << "a descriptor stayed open";

    // Released after 100 ms of a 5 s deadline: the step goes on.
    std::thread release([held] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        close(held);
    });
    EXPECT_EQ(Describe(ReadConfiguration(path, DeliveryDeadline(std::chrono::seconds(5)))),
              "127.0.0.1|25|0|||");
    release.join();
}

// A FIFO, a device or a socket in the file's place is refused at once, never read or waited on.
TEST(ConfigurationTest, NoRegularFileIsRefused) {
    TempDir dir;
    const std::string fifo = dir.File("Korvalo.conf");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& path : {fifo, std::string("/dev/zero")}) {
        SCOPED_TRACE(path);
        test::ExpectThrowMessage<EFOpenError>(
            [&] { ReadConfiguration(path, DeliveryDeadline(std::chrono::seconds(5))); },
            "Cannot open file \"" + path + "\". Not a regular file");
    }
}

}  // namespace
}  // namespace korvalo
