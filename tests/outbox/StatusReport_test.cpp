// The --status report: what makes it exit 1, and texts of the table that cannot forge its lines.
#include "outbox/StatusReport.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <sstream>

#include "outbox/OutboxOptions.h"
#include "support/TempDir.h"

namespace korvalo {
namespace {

TEST(StatusReport, ExitsOneForFailedStuckOrOldQueuedRows) {
    struct Case {
        const char* name;
        TOutboxStatus status;
        int exit;
        const char* line;  // a line the report holds
    } cases[] = {
        {"all sent", {0, 0, 5, 0, 0, -1, 0, {}, {}}, 0, "oldest queued: none\n"},
        {"a failed row", {0, 0, 5, 1, 0, -1, 0, {}, {}}, 1, "failed   1\n"},
        // A worker died holding it and none is running: 'sending' with the lease run out.
        {"a stuck row",
         {0, 1, 0, 0, 1, -1, 0, {}, {}},
         1,
         "stuck    1 (sending, lease run out: no worker holds them)\n"},
        {"queued for long",
         {1, 0, 0, 0, 0, 3601, 7, {}, {}},
         1,
         "oldest queued: row 7, 3601 s old\n"},
        {"queued a while", {1, 0, 0, 0, 0, 3600, 7, {}, {}}, 0, "queued   1\n"},
    };
    for (const Case& c : cases) {
        std::ostringstream out;
        EXPECT_EQ(WriteStatusReport(c.status, out), c.exit) << c.name;
        EXPECT_NE(out.str().find(c.line), std::string::npos) << c.name << ":\n" << out.str();
    }
}

TEST(StatusReport, ALastErrorCannotWriteALineOfItsOwn) {
    TOutboxStatus s;
    s.Failed = 1;
    s.LastErrors.push_back(
        {3, "failed", 1, "x\r\n  row 9 failed attempts 1: fake\nfailed   0\x1B[2J\x7F end"});
    std::ostringstream out;
    WriteStatusReport(s, out);
    std::istringstream lines(out.str());
    std::string line;
    std::vector<std::string> errors;
    bool in_errors = false;
    while (std::getline(lines, line)) {
        if (line == "last errors:") {
            in_errors = true;
        } else if (in_errors) {
            errors.push_back(line);
        }
        EXPECT_EQ(line.find('\x1B'), std::string::npos) << line;
        EXPECT_EQ(line.find('\x7F'), std::string::npos) << line;
        EXPECT_NE(line, "failed   0");
    }
    ASSERT_EQ(errors.size(), 3u) << out.str();
    EXPECT_EQ(errors[0], "  row 3 failed attempts 1: x");
    // Continuation lines go deeper than any line of the report's own form.
    EXPECT_EQ(errors[1], "        row 9 failed attempts 1: fake");
    EXPECT_EQ(errors[2], "      failed   0\\x1B[2J\\x7F end");
}

TEST(PasswordFile, AFifoIsRefusedAtOnceAndARegularFileRead) {
    test::TempDir dir;
    const std::string fifo = dir.File("pw.fifo"), file = dir.File("pw");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    test::WriteFile(file, "s3cret\r\nsecond line\n");
    EXPECT_EQ(ReadPasswordFile(file), "s3cret");
    // No writer ever opens the FIFO: a blocking open would wait for ever.
    auto read = std::async(std::launch::async, [&] {
        try {
            ReadPasswordFile(fifo);
            return std::string("read");
        } catch (const EPasswordFileError& e) {
            return e.Message();
        }
    });
    if (read.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
        // Release the blocked reader (a writer's open ends its wait), then fail.
        const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
        FAIL() << "blocked on the FIFO";
    }
    EXPECT_EQ(read.get(), "cannot read password file \"" + fifo + "\": not a regular file");
    EXPECT_THROW(ReadPasswordFile(dir.File("missing")), EPasswordFileError);
}

}  // namespace
}  // namespace korvalo
