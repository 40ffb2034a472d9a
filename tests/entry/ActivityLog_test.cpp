// The activity log: line format, the level filter, file handling and concurrent writers.
#include "entry/ActivityLog.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "entry/TestProcess.h"
#include "support/ScopedLogLevel.h"
#include "support/TempDir.h"

namespace korvalo {
namespace {

using test::ReadFile;
using test::TempDir;
using test::WriteFile;

// Sets TZ for the scope of a test and puts the previous value back.
class ScopedTimeZone {
  public:
    explicit ScopedTimeZone(const char* zone) {
        if (const char* old = std::getenv("TZ")) previous_ = old;
        setenv("TZ", zone, 1);
        tzset();
    }
    ~ScopedTimeZone() {
        if (previous_.empty()) {
            unsetenv("TZ");
        } else {
            setenv("TZ", previous_.c_str(), 1);
        }
        tzset();
    }

  private:
    std::string previous_;
};

TEST(ActivityLogTest, LineFormatIsLocalTime) {
    {
        ScopedTimeZone zone("UTC0");
        EXPECT_EQ(FormatLogLine(1700000000, "text"), "2023-11-14 22:13:20 - text\n");
        EXPECT_EQ(FormatLogLine(946684800 + 3600 * 9 + 60 * 5 + 7, "a"),
                  "2000-01-01 09:05:07 - a\n");
    }
    {
        ScopedTimeZone zone("XYZ-3");  // three hours east of UTC
        EXPECT_EQ(FormatLogLine(1700000000, "#ERROR (-1)# - x\r\ny\n"),
                  "2023-11-15 01:13:20 - #ERROR (-1)# - x\r\n  y\n\n");
    }
}

// The time stamp of any instant from the year 1000 to 9999, every 7 days and 37 minutes (every
// month, day, hour and minute come up), is the local time as "%04d-%02d-%02d %02d:%02d:%02d"
// writes it.
TEST(ActivityLogTest, StampIsTheLocalTimeOfAnyInstant) {
    ScopedTimeZone zone("XYZ-3");
    constexpr int64_t kStep = 7 * 86400 + 37 * 60 + 11;
    for (int64_t instant = -30610224000; instant < 253402300800; instant += kStep) {
        const auto t = static_cast<time_t>(instant);
        struct tm local {};
        ASSERT_NE(localtime_r(&t, &local), nullptr);
        char expected[80];
        std::snprintf(expected, sizeof expected, "%04d-%02d-%02d %02d:%02d:%02d - x\n",
                      local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                      local.tm_min, local.tm_sec);
        ASSERT_EQ(FormatLogLine(t, "x"), expected) << instant;
    }
}

// Inside an entry every line after the first starts with two blanks (lines that already do are
// left so), a line break at the very end stays an empty line, and control bytes other than TAB
// and the line breaks are shown as a backslash and two hex digits.
TEST(ActivityLogTest, EntryTextIsContinuedAndEscaped) {
    ScopedTimeZone zone("UTC0");
    const std::string stamp = "2023-11-14 22:13:20 - ";
    const struct {
        std::string text;
        std::string line;
    } cases[] = {
        {"a\nb", "a\n  b\n"},
        {"a\r\nb\r\nc", "a\r\n  b\r\n  c\n"},
        {"a\n  b", "a\n  b\n"},
        {"a\n", "a\n\n"},
        {"a\n\nb", "a\n  \n  b\n"},
        {"a\rb", "a\\0Db\n"},
        {std::string("a\0b", 3), "a\\00b\n"},
        {"\x1b[31mred\x1b[0m", "\\1B[31mred\\1B[0m\n"},
        {"tab\there\x7f\x0b\x0c", "tab\there\\7F\\0B\\0C\n"},
        {"\xd0\x90 UTF-8", "\xd0\x90 UTF-8\n"},
        {"x\n2023-11-14 22:13:20 - #ERROR (-2)# - forged",
         "x\n  2023-11-14 22:13:20 - #ERROR (-2)# - forged\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(FormatLogLine(1700000000, c.text), stamp + c.line);
    }
}

TEST(ActivityLogTest, LevelFilter) {
    struct Case {
        int32_t threshold;
        const char* written;  // which of the levels 0, 1, 2, 3, 4 produce a line
    };
    const Case cases[] = {{0, "0"},     {1, "01"},      {2, "012"}, {3, "0123"},
                          {4, "01234"}, {100, "01234"}, {-5, ""},   {-1, ""}};
    test::ScopedLogLevel level;
    for (const Case& c : cases) {
        TempDir dir;
        const std::string path = dir.File("Korvalo.log");
        level.Set(c.threshold);
        for (int level = 0; level <= 4; ++level) WriteLog(path, level, std::to_string(level));
        std::string written;
        std::istringstream lines(access(path.c_str(), F_OK) == 0 ? ReadFile(path) : "");
        for (std::string line; std::getline(lines, line);) written += line.substr(line.size() - 1);
        EXPECT_EQ(written, c.written) << "LogLevel " << c.threshold;
    }
}

TEST(ActivityLogTest, AppendsCreatesAndStaysSilent) {
    TempDir dir;
    test::ScopedLogLevel level(0);
    const std::string path = dir.File("Korvalo.log");
    WriteFile(path, "old line\n");
    WriteLog(path, 0, "first");
    WriteLog(path, 0, "reply\n");
    const std::string text = ReadFile(path);
    const std::regex expected(
        "old line\n"
        "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d - first\n"
        "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d - reply\n\n");
    EXPECT_TRUE(std::regex_match(text, expected)) << text;

    // A new file gets mode 0640 (less what the umask takes away).
    const std::string fresh = dir.File("new.log");
    const mode_t mask = umask(022);
    WriteLog(fresh, 0, "x");
    umask(mask);
    struct stat st {};
    ASSERT_EQ(stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    // A directory that does not exist, or a directory in the file's place: nothing, no error.
    const std::string lost = dir.File("missing/Korvalo.log");
    WriteLog(lost, 0, "lost");
    EXPECT_NE(access(lost.c_str(), F_OK), 0);
    WriteLog(dir.Path(), 0, "lost");

    // Nothing stays open between lines.
    const int before = test::CountOpenDescriptors();
    WriteLog(path, 0, "y");
    EXPECT_EQ(test::CountOpenDescriptors(), before) << "a descriptor stayed open";
}

// Threads of two processes append long lines at once; every line must come out whole.
TEST(ActivityLogTest, ConcurrentLinesStayWhole) {
    TempDir dir;
    const std::string path = dir.File("Korvalo.log");
    test::ScopedLogLevel level(4);
    constexpr int kProcesses = 2;
    constexpr int kThreads = 8;
    constexpr int kLines = 300;
    constexpr size_t kPayload = 5000;  // beyond a pipe buffer, so a torn write would show

    auto write_lines = [&](int writer) {
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                const char fill = static_cast<char>('a' + (writer * kThreads + t) % 26);
                for (int i = 0; i < kLines; ++i) {
                    std::string line = "w";
                    line.append(std::to_string(writer)).append("t").append(std::to_string(t));
                    line.append(" ").append(kPayload, fill).append(" end");
                    WriteLog(path, 2, line);
                }
            });
        }
        for (std::thread& thread : threads) thread.join();
    };

    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            write_lines(p + 1);
            _exit(0);
        }
        children.push_back(pid);
    }
    write_lines(0);
    for (pid_t pid : children) {
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }

    // "yyyy-mm-dd hh:nn:ss - w<p>t<t> " + kPayload times one letter + " end"
    const std::regex stamp("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d - w\\dt\\d ");
    constexpr size_t kPrefix = 19 + 3 + 5;
    auto whole = [&](const std::string& line) {
        if (line.size() != kPrefix + kPayload + 4 ||
            line.compare(line.size() - 4, 4, " end") != 0 ||
            !std::regex_match(line.substr(0, kPrefix), stamp)) {
            return false;
        }
        return line.find_first_not_of(line[kPrefix], kPrefix) == kPrefix + kPayload;
    };
    std::istringstream lines(ReadFile(path));
    int count = 0;
    int torn = 0;
    for (std::string line; std::getline(lines, line); ++count) {
        if (!whole(line)) ++torn;
    }
    EXPECT_EQ(torn, 0);
    EXPECT_EQ(count, (kProcesses + 1) * kThreads * kLines);
}

}  // namespace
}  // namespace korvalo
