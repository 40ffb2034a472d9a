// The built libKorvalo.so and korvalo-send: the export table, and the program's exits.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <utility>

#include "entry/TestProcess.h"
#include "support/TempDir.h"

namespace korvalo {
namespace {

const std::string kLibrary = std::string(KORVALO_BINARY_DIR) + "/libKorvalo.so";
const std::string kSendTool = std::string(KORVALO_BINARY_DIR) + "/korvalo-send";

// Runs a shell command line, returns its standard output and sets *status to the exit code.
std::string RunCommand(const std::string& command, int* status) {
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        *status = -1;
        return output;
    }
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    const int raw = pclose(pipe);
    *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return output;
}

TEST(SharedLibraryTest, ExportsOnlySendMail) {
    ASSERT_EQ(access(kLibrary.c_str(), R_OK), 0) << kLibrary << " is not built";
    int status = 0;
    const std::string symbols = RunCommand("nm -D --defined-only '" + kLibrary + "'", &status);
    ASSERT_EQ(status, 0);
    std::istringstream lines(symbols);
    std::vector<std::string> names;
    for (std::string line; std::getline(lines, line);) {
        // "<address> <type> <name>[@@version]"
        const size_t name = line.rfind(' ');
        names.push_back(line.substr(name + 1));
    }
    EXPECT_EQ(names, std::vector<std::string>{"SendMail"}) << symbols;
}

// Neither module names OpenSSL or libidn2 (nor libunistring, which libidn2 brings) as a
// dependency, and neither has an undefined reference into them: they are loaded by SONAME the
// first time a call needs them, so a plain ASCII mail never pays for their loading.
TEST(SharedLibraryTest, ModulesNeedNeitherOpenSslNorIdn2AtLoad) {
    for (const std::string& module :
         {kLibrary, std::string(KORVALO_BINARY_DIR) + "/libKorvaloUdr.so"}) {
        SCOPED_TRACE(module);
        ASSERT_EQ(access(module.c_str(), R_OK), 0) << module << " is not built";
        int status = 0;
        const std::string dynamic = RunCommand("readelf -d '" + module + "'", &status);
        ASSERT_EQ(status, 0);
        ASSERT_NE(dynamic.find("(NEEDED)"), std::string::npos) << dynamic;
        const std::string undefined =
            RunCommand("nm -D --undefined-only '" + module + "'", &status);
        ASSERT_EQ(status, 0);
        for (const char* library : {"libssl", "libcrypto", "libidn2", "libunistring"}) {
            EXPECT_EQ(dynamic.find(std::string("[") + library), std::string::npos)
                << library << " is NEEDED:\n"
                << dynamic;
        }
        for (const char* prefix :
             {" SSL_", " TLS_", " ERR_", " BIO_", " X509_", " OPENSSL_", " PEM_", " idn2_"}) {
            EXPECT_EQ(undefined.find(prefix), std::string::npos)
                << "an undefined" << prefix << " reference:\n"
                << undefined;
        }
    }
}

TEST(SharedLibraryTest, SendToolExits) {
    ASSERT_EQ(access(kSendTool.c_str(), X_OK), 0) << kSendTool << " is not built";
    int status = 0;
    RunCommand("'" + kSendTool + "' only three args 2>/dev/null", &status);
    EXPECT_EQ(status, 2) << "usage";
    RunCommand("'" + kSendTool + "' --library /nonexistent/libKorvalo.so a b c d 2>/dev/null",
               &status);
    EXPECT_EQ(status, 3) << "library not found";

    // --help on standard output with exit 0; a wrong command line gives it on standard error.
    const std::string help = RunCommand("'" + kSendTool + "' --help 2>/dev/null", &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(help.rfind("usage: ", 0), 0u) << help;
    EXPECT_NE(help.find("--library PATH"), std::string::npos) << help;
    EXPECT_EQ(RunCommand("'" + kSendTool + "' a b c 2>/dev/null", &status), "");
    EXPECT_EQ(RunCommand("'" + kSendTool + "' a b c 2>&1", &status).rfind("usage: ", 0), 0u);
    EXPECT_EQ(RunCommand("'" + kSendTool + "' --version", &status), "korvalo-send 2.0.0\n");
    EXPECT_EQ(status, 0);
    // An empty module path names no module: a usage error, not the default one.
    for (const char* empty : {"--library=", "--library ''"}) {
        SCOPED_TRACE(empty);
        const std::string said =
            RunCommand("'" + kSendTool + "' " + empty + " a@x b@x s b 2>&1 >/dev/null", &status);
        EXPECT_EQ(status, 2);
        EXPECT_NE(said.find("--library needs a path"), std::string::npos) << said;
    }
}

// korvalo-outbox's errors that end the program reach standard error too, not only the log (which
// may be the one thing that is wrong).
TEST(SharedLibraryTest, OutboxToolSaysWhyItStopsOnStandardError) {
    const std::string outbox = std::string(KORVALO_BINARY_DIR) + "/korvalo-outbox";
    ASSERT_EQ(access(outbox.c_str(), X_OK), 0) << outbox << " is not built";
    test::TempDir dir;
    int status = 0;
    const std::string said =
        RunCommand("'" + outbox + "' --config " + dir.File("missing.conf") + " --log " +
                       dir.File("log") + " --database 127.0.0.1/1:/x.fdb --once 2>&1 >/dev/null",
                   &status);
    EXPECT_EQ(status, 2);
    EXPECT_EQ(said, "korvalo-outbox: Cannot open file \"" + dir.File("missing.conf") +
                        "\". No such file or directory\n");
    EXPECT_NE(test::ReadFile(dir.File("log")).find(" - #ERROR (-1)# - korvalo-outbox: Cannot open"),
              std::string::npos);
}

// Every tool names the one release number, the one X-Library carries.
TEST(SharedLibraryTest, ToolsNameTheRelease) {
    int status = 0;
    const std::string outbox = std::string(KORVALO_BINARY_DIR) + "/korvalo-outbox";
    ASSERT_EQ(access(outbox.c_str(), X_OK), 0) << outbox << " is not built";
    EXPECT_EQ(RunCommand("'" + outbox + "' --version", &status), "korvalo-outbox 2.0.0\n");
    EXPECT_EQ(status, 0);
}

// Under an account that may not write /etc, the library's configuration step fails: the tool
// prints -1 and exits non-zero, and /etc/Korvalo.conf (if any) is left as it was.
TEST(SharedLibraryTest, SendToolReportsAConfigurationFailure) {
    ASSERT_EQ(access(kSendTool.c_str(), X_OK), 0) << kSendTool << " is not built";
    int status = 0;
    const bool root = geteuid() == 0;
    if (!root && (access("/etc", W_OK) == 0 || access("/etc/Korvalo.conf", W_OK) == 0)) {
        GTEST_SKIP() << "this account may write /etc/Korvalo.conf";
    }
    // The unprivileged account may not reach the build tree (a checkout under /root is 0700):
    // it runs copies of the tool and the module it loads from beside it.
    test::TempDir reachable;
    ASSERT_EQ(chmod(reachable.Path().c_str(), 0755), 0);
    const std::string tool = reachable.File("korvalo-send");
    for (const auto& [from, to] :
         {std::pair{kSendTool, tool}, std::pair{kLibrary, reachable.File("libKorvalo.so")}}) {
        ASSERT_EQ(RunCommand("cp '" + from + "' '" + to + "' && chmod 0755 '" + to + "'", &status),
                  "");
        ASSERT_EQ(status, 0) << "copying " << from;
    }
    struct stat before {};
    const bool existed = stat("/etc/Korvalo.conf", &before) == 0;
    const test::ChildOutcome outcome = test::RunInChild(
        [&tool] {
            int status = 0;
            const std::string out = RunCommand("'" + tool +
                                                   "' db@example.org admin@example.org Test Body "
                                                   "2>&1",
                                               &status);
            return out + "|" + std::to_string(status);
        },
        /*unprivileged=*/true);
    EXPECT_TRUE(outcome.exited);
    EXPECT_EQ(outcome.output, "-1\n|1");
    struct stat after {};
    EXPECT_EQ(stat("/etc/Korvalo.conf", &after) == 0, existed);
    if (existed) {
        EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
        EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    }
}

}  // namespace
}  // namespace korvalo
