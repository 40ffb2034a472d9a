// The configuration kept from the last step: whatever changed since is still seen.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "entry/ActivityLog.h"
#include "entry/Configuration.h"
#include "support/ExpectThrow.h"
#include "support/TempDir.h"

namespace korvalo {
namespace {

using test::ReadFile;
using test::TempDir;
using test::WriteFile;

// The file in the written form (no rewrite), dated back so that no step waits for it to be quiet.
void WriteSettled(const std::string& path, const std::string& text) {
    WriteFile(path, text);
    struct timespec times[2] = {{0, UTIME_OMIT}, {std::time(nullptr) - 60, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

std::string Form(const std::string& host, int level, const std::string& extra = "") {
    return "[Korvalo]\nsmtp_host=" + host + "\nsmtp_port=25\nlog_level=" + std::to_string(level) +
           "\nsmtp_username=\nsmtp_password=\nbcc=\n" + extra + "\n";
}

TEST(ConfigurationCacheTest, ChangedBytesTheLevelAndAVanishedCaAreSeenOnEveryStep) {
    TempDir dir;
    const std::string path = dir.File("Korvalo.conf");
    const std::string ca = dir.File("ca.pem");
    WriteFile(ca, "not read by the configuration step\n");
    WriteSettled(path, Form("relay-a.example.org", 4));
    EXPECT_EQ(ReadConfiguration(path).SmtpHost, "relay-a.example.org");
    EXPECT_EQ(ReadFile(path), Form("relay-a.example.org", 4));
    // The same bytes again: the same settings, and log_level is in force again.
    LogLevel.store(0);
    EXPECT_EQ(ReadConfiguration(path).SmtpHost, "relay-a.example.org");
    EXPECT_EQ(LogLevel.load(), 4);
    // Other bytes of the same size, with the same time stamp: the new settings.
    WriteSettled(path, Form("relay-b.example.org", 3));
    EXPECT_EQ(ReadConfiguration(path).SmtpHost, "relay-b.example.org");
    EXPECT_EQ(LogLevel.load(), 3);
    // A CA path that was good when parsed and is gone now fails the step as it did.
    const std::string with_ca = Form("relay-c.example.org", 2, "smtp_tls_ca=" + ca + "\n");
    WriteSettled(path, with_ca);
    EXPECT_EQ(ReadConfiguration(path).SmtpTlsCa, ca);
    EXPECT_EQ(ReadConfiguration(path).SmtpTlsCa, ca);
    ASSERT_EQ(std::remove(ca.c_str()), 0);
    EXPECT_THROW(ReadConfiguration(path), ConfigurationError);
    // Nor does a file that needs its rewrite lose it.
    WriteSettled(path, "[Korvalo]\nsmtp_host=relay-d.example.org\n");
    EXPECT_EQ(ReadConfiguration(path).SmtpHost, "relay-d.example.org");
    EXPECT_EQ(ReadFile(path), Form("relay-d.example.org", 0));
}

// Calls on several files in turns: each file's configuration is kept for its own path, so that
// turns among a few files parse each file once, and more files than are kept still each give
// their own settings; a file changed to other bytes of the same size and time stamp is parsed
// again, once, among the others.
TEST(ConfigurationCacheTest, EachFileKeepsItsOwnConfigurationAmongOthers) {
    TempDir dir;
    constexpr int kFiles = 20;
    auto host = [](int i, char generation) {
        return "relay-" + std::string(1, generation) + std::to_string(100 + i) + ".example.org";
    };
    std::vector<std::string> paths;
    for (int i = 0; i < kFiles; ++i) {
        paths.push_back(dir.File("Korvalo" + std::to_string(i) + ".conf"));
        WriteSettled(paths.back(), Form(host(i, 'a'), i % 5));
    }
    auto read = [&](int i, char generation) {
        SCOPED_TRACE(paths[i]);
        EXPECT_EQ(ReadConfiguration(paths[i]).SmtpHost, host(i, generation));
        EXPECT_EQ(LogLevel.load(), i % 5);
    };
    const int32_t before = ConfigurationParses();
    for (int i : {0, 1, 0, 1, 2, 0, 2, 1, 3, 0}) read(i, 'a');
    EXPECT_EQ(ConfigurationParses() - before, 4);
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < kFiles; ++i) read(i, 'a');
    }
    // The last files read are kept: of them, only the changed one is parsed again.
    WriteSettled(paths[18], Form(host(18, 'b'), 18 % 5));
    const int32_t changed = ConfigurationParses();
    for (int i : {18, 17, 18, 19, 18}) read(i, i == 18 ? 'b' : 'a');
    EXPECT_EQ(ConfigurationParses() - changed, 1);
}

}  // namespace
}  // namespace korvalo
