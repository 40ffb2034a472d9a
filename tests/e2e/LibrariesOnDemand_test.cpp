// OpenSSL and libidn2 are mapped only when a call needs them: a plain ASCII mail leaves the
// process without them, an international address brings libidn2, TLS brings OpenSSL. Each
// delivery goes to aiosmtpd and must succeed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "entry/ActivityLog.h"
#include "entry/EntryPoint.h"
#include "entry/TestProcess.h"
#include "support/Subprocess.h"
#include "support/TempDir.h"
#include "support/TlsPeers.h"

namespace korvalo {
namespace {

using test::ReadFile;
using test::WriteFile;

// Which of OpenSSL's and libidn2's libraries this process has mapped, by SONAME, in a fixed order
// ("-" for none).
std::string MappedLibraries() {
    const std::string maps = ReadFile("/proc/self/maps");
    std::string mapped;
    for (const char* soname : {"libidn2.so.0", "libssl.so.3", "libcrypto.so.3"}) {
        if (maps.find(std::string("/") + soname) == std::string::npos) continue;
        if (!mapped.empty()) mapped += ",";
        mapped += soname;
    }
    return mapped.empty() ? "-" : mapped;
}

TEST(LibrariesOnDemandTest, EachLibraryIsMappedByTheFirstCallThatNeedsIt) {
    if (!test::TlsSmtpdAvailable()) GTEST_SKIP() << "python3-aiosmtpd or openssl missing";
    // What the process holds before the calls counts only when no earlier test ran in it (ctest
    // runs each test in a process of its own).
    if (testing::UnitTest::GetInstance()->test_to_run_count() > 1) {
        GTEST_SKIP() << "needs a process of its own: run it alone (--gtest_filter)";
    }
    test::TestPki pki;
    ASSERT_TRUE(pki.Ok());
    test::TlsSmtpdOptions plainOptions;
    plainOptions.mode = "plain";
    test::TlsSmtpServer plain(plainOptions);
    ASSERT_TRUE(plain.Running()) << plain.LogText();
    test::TlsSmtpdOptions tlsOptions;  // STARTTLS required
    tlsOptions.certificate = pki.Issue("good", "localhost", "DNS:localhost,IP:127.0.0.1");
    test::TlsSmtpServer tls(tlsOptions);
    ASSERT_TRUE(tls.Running()) << tls.LogText();
    test::TempDir dir;
    TEntryPaths paths;
    paths.ConfigFile = dir.File("Korvalo.conf");
    paths.LogFile = dir.File("Korvalo.log");

    struct Step {
        const char* name;
        std::string recipient;
        std::string extra;  // further [Korvalo] lines
        int port;
    };
    const std::vector<Step> steps = {
        {"plain", "a@example.org", "", plain.Port()},
        {"idn",
         "a@b\xC3\xBC"
         "cher.example",
         "", plain.Port()},
        {"tls", "a@example.org", "smtp_security=starttls\nsmtp_tls_ca=" + pki.CaFile(), tls.Port()},
    };
    // In a child of its own, so that the libraries this test loads stay out of the test program.
    const test::ChildOutcome outcome = test::RunInChild(
        [&] {
            std::string seen = "start " + MappedLibraries();
            for (const Step& step : steps) {
                WriteFile(paths.ConfigFile,
                          "[Korvalo]\nsmtp_host=localhost\nsmtp_port=" + std::to_string(step.port) +
                              "\nlog_level=4\nsmtp_username=\nsmtp_password=\n"
                              "bcc=\n" +
                              step.extra + "\n");
                const int rc = SendMailWith(paths, "db@example.org", step.recipient.c_str(),
                                            "On demand", "body");
                seen += std::string("|") + step.name + " " + std::to_string(rc) + " " +
                        MappedLibraries();
            }
            return seen;
        },
        /*unprivileged=*/false);
    EXPECT_TRUE(outcome.exited);
    EXPECT_EQ(outcome.output,
              "start -|plain 1 -|idn 1 libidn2.so.0"
              "|tls 1 libidn2.so.0,libssl.so.3,libcrypto.so.3")
        << ReadFile(paths.LogFile);
    EXPECT_TRUE(plain.WaitForMessages(2)) << plain.LogText();
    EXPECT_TRUE(tls.WaitForMessages(1)) << tls.LogText();
}

// The path of a library this process has mapped, by file name, or "".
std::string MappedPath(const std::string& name) {
    const std::string maps = ReadFile("/proc/self/maps");
    const size_t at = maps.find("/" + name + "\n");
    if (at == std::string::npos) return {};
    const size_t start = maps.rfind(' ', at) + 1;
    return maps.substr(start, at + 1 + name.size() - start);
}

// The half of the case below that runs in a fresh process whose dynamic linker finds the broken
// libraries first; the environment names its directory and the two servers' ports.
TEST(LibrariesOnDemandTest, DISABLED_BrokenLibrariesChild) {
    const char* dir = std::getenv("KORVALO_TEST_ON_DEMAND_DIR");
    const char* libs = std::getenv("LD_LIBRARY_PATH");
    const char* plain = std::getenv("KORVALO_TEST_ON_DEMAND_PLAIN");
    const char* starttls = std::getenv("KORVALO_TEST_ON_DEMAND_STARTTLS");
    ASSERT_TRUE(dir != nullptr && libs != nullptr && plain != nullptr && starttls != nullptr);
    TEntryPaths paths;
    paths.ConfigFile = std::string(dir) + "/Korvalo.conf";
    paths.LogFile = std::string(dir) + "/Korvalo.log";
    struct Case {
        std::string recipient;
        std::string port;
        std::string extra;  // further [Korvalo] lines
        int result;
        std::string logged;  // what the call's log entry holds
    };
    const std::string idn =
        "a@b\xC3\xBC"
        "cher.example";
    const std::vector<Case> cases = {
        {idn, plain, "", -2, "libidn2 cannot be loaded: libidn2.so.0 has no idn2_to_ascii_8z"},
        {"a@example.org", plain, "smtp_security=tls", -2,
         "OpenSSL cannot be loaded: libssl.so.3: " + std::string(libs) + "/libssl.so.3: "},
        {"a@example.org", starttls, "smtp_security=starttls", -2,
         "OpenSSL cannot be loaded: libssl.so.3: "},
        {"a@example.org", plain, "", 1, "OK -  To: a@example.org"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.recipient + " " + c.extra);
        WriteFile(paths.LogFile, "");
        WriteFile(paths.ConfigFile, "[Korvalo]\nsmtp_host=localhost\nsmtp_port=" + c.port +
                                        "\nlog_level=4\nsmtp_username=\nsmtp_password=\nbcc=\n" +
                                        c.extra + "\n");
        EXPECT_EQ(SendMailWith(paths, "db@example.org", c.recipient.c_str(), "Broken", "body"),
                  c.result);
        EXPECT_NE(ReadFile(paths.LogFile).find(c.logged), std::string::npos)
            << ReadFile(paths.LogFile);
    }
}

// A library that cannot be loaded fails the call that needs it with -2 and a log entry that names
// it and the dynamic linker's reason; the process lives on and plain mail still goes. The
// dynamic linker's own search order puts the broken files first: an empty libssl.so.3 (it does
// not load) and, as libidn2.so.0, a copy of a library that lacks libidn2's functions.
TEST(LibrariesOnDemandTest, ALibraryThatCannotBeLoadedFailsOnlyTheCallThatNeedsIt) {
    if (!test::TlsSmtpdAvailable()) GTEST_SKIP() << "python3-aiosmtpd or openssl missing";
    const std::string other = MappedPath("libgcc_s.so.1");
    ASSERT_FALSE(other.empty()) << "libgcc_s.so.1 is not mapped";
    test::TempDir libs;
    WriteFile(libs.File("libssl.so.3"), "");
    std::filesystem::copy_file(other, libs.File("libidn2.so.0"));
    test::TestPki pki;
    ASSERT_TRUE(pki.Ok());
    test::TlsSmtpdOptions plainOptions;
    plainOptions.mode = "plain";
    test::TlsSmtpServer plain(plainOptions);
    ASSERT_TRUE(plain.Running()) << plain.LogText();
    test::TlsSmtpdOptions tlsOptions;
    tlsOptions.certificate = pki.Issue("good", "localhost", "DNS:localhost,IP:127.0.0.1");
    test::TlsSmtpServer tls(tlsOptions);
    ASSERT_TRUE(tls.Running()) << tls.LogText();
    test::TempDir dir;
    const std::string self = std::filesystem::read_symlink("/proc/self/exe");
    const test::ChildOutcome outcome = test::RunInChild(
        [&]() -> std::string {
            setenv("LD_LIBRARY_PATH", libs.Path().c_str(), 1);
            setenv("KORVALO_TEST_ON_DEMAND_DIR", dir.Path().c_str(), 1);
            setenv("KORVALO_TEST_ON_DEMAND_PLAIN", std::to_string(plain.Port()).c_str(), 1);
            setenv("KORVALO_TEST_ON_DEMAND_STARTTLS", std::to_string(tls.Port()).c_str(), 1);
            execl(self.c_str(), self.c_str(),
                  "--gtest_filter=LibrariesOnDemandTest.DISABLED_BrokenLibrariesChild",
                  "--gtest_also_run_disabled_tests", static_cast<char*>(nullptr));
            return "exec failed";
        },
        /*unprivileged=*/false);
    EXPECT_TRUE(outcome.exited) << "the child failed; its output is above";
    EXPECT_EQ(outcome.output, "");
    EXPECT_TRUE(plain.WaitForMessages(1)) << plain.LogText();
}

}  // namespace
}  // namespace korvalo
