// OpenSSL and libidn2 are mapped only when a call needs them: a plain ASCII mail leaves the
// process without them, an international address brings libidn2, TLS brings OpenSSL. Each
// delivery goes to aiosmtpd and must succeed.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace korvalo
