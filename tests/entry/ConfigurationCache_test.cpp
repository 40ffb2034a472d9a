// The configuration kept from the last step: whatever changed since is still seen.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <string>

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

}  // namespace
}  // namespace korvalo
