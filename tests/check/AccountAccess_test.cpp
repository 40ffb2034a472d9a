// The file checks of korvalo-check as another account: root takes the account's identity in a
// child, so the kernel answers for the account (here "nobody", which owns nothing of ours).
#include "check/AccountAccess.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/Subprocess.h"
#include "support/TempDir.h"

namespace korvalo {
namespace {

using test::TempDir;
using test::WriteFile;

const std::string kTool = std::string(KORVALO_BINARY_DIR) + "/korvalo-check";
// The case with one key missing shows that an absent key makes the tool ask for write access; with
// the keys listed here a read-only file passes. The text ends in an empty line, which the loop
// below relies on when it puts extra lines in front of the last newline.
constexpr char kComplete[] =
    "[Korvalo]\nsmtp_host=127.0.0.1\nsmtp_port=25\nlog_level=0\nsmtp_username=u\n"
    "smtp_password=\nbcc=\n\n";

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The shell takes the word after its script as $0, so "$@" starts with `prefix`, or with the tool
// itself when `prefix` is empty. exec puts the command in the shell's place, which makes the exit
// status the command's own, and 2>&1 joins stderr to the text in `output`.
int RunTool(const std::vector<std::string>& prefix, const std::vector<std::string>& args,
            std::string* output) {
    std::vector<std::string> argv{"/bin/sh", "-c", "exec \"$@\" 2>&1", "sh"};
    argv.insert(argv.end(), prefix.begin(), prefix.end());
    argv.push_back(kTool);
    argv.insert(argv.end(), args.begin(), args.end());
    return test::RunProcess(argv, "", output, 30000);
}

// A file of `text` (or a directory when `directory`) with owner and mode.
void Make(const std::string& path, const char* text, uid_t uid, gid_t gid, mode_t mode,
          bool directory = false) {
    // The mode given to mkdir is reduced by the umask, so the chmod at the end is what makes it
    // exact. `text` is not looked at for a directory, and callers pass nullptr there.
    if (directory) {
        ASSERT_EQ(::mkdir(path.c_str(), mode), 0) << path;
    } else {
        WriteFile(path, text);
    }
    ASSERT_EQ(::chown(path.c_str(), uid, gid), 0) << path;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

TEST(AccountAccessTest, FilesCheckedWithTheAccountsOwnRights) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to take another account's identity";
    const std::optional<Account> nobody = FindAccount("nobody");
    ASSERT_TRUE(nobody.has_value());
    const uid_t u = nobody->Uid;
    const gid_t g = nobody->Gid;
    const struct {
        const char* name;
        const char* config;  // nullptr: no configuration file
        uid_t config_owner;
        mode_t config_mode;
        bool log_dir_ours;  // the log's directory belongs to nobody (it can create the log)
        bool log_exists;
        std::string extra;  // configuration lines
        int code;
        std::vector<std::string> lines;
    } cases[] = {
        {"root's 0600 file",
         kComplete,
         0,
         0600,
         false,
         true,
         "",
         1,
         {"FAIL  DIR/k.conf (configuration): nobody cannot read it: Permission denied",
          "ok    DIR/logs/k.log (activity log): write"}},
        {"owned by nobody",
         kComplete,
         u,
         0600,
         false,
         true,
         "",
         0,
         {"ok    DIR/k.conf (configuration): read, write", "Result: ok (exit 0)"}},
        {"read-only, complete",
         kComplete,
         u,
         0400,
         false,
         true,
         "",
         0,
         {"ok    DIR/k.conf (configuration): read (not writable; needed only when a call "
          "must add a missing key)"}},
        {"read-only, a key missing",
         "[Korvalo]\nsmtp_host=127.0.0.1\n",
         u,
         0400,
         false,
         true,
         "",
         1,
         {"FAIL  DIR/k.conf (configuration): nobody cannot write it: Permission denied"}},
        {"log missing, directory root's",
         kComplete,
         u,
         0600,
         false,
         false,
         "",
         1,
         {"FAIL  DIR/logs/k.log (activity log): missing, and nobody cannot create it in "
          "DIR/logs: Permission denied"}},
        {"log missing, directory nobody's",
         kComplete,
         u,
         0600,
         true,
         false,
         "",
         0,
         {"ok    DIR/logs/k.log (activity log): missing; nobody can create it"}},
        {"configuration missing",
         nullptr,
         0,
         0,
         false,
         true,
         "",
         1,
         {"the file does not exist: these are the defaults",
          "FAIL  DIR/k.conf (configuration): missing, and nobody cannot create it in DIR: "
          "Permission denied"}},
        {"token and CA the account cannot read",
         kComplete,
         u,
         0600,
         false,
         true,
         "smtp_oauth2_token_file=DIR/token\nsmtp_tls_ca=DIR/ca\n",
         1,
         {"FAIL  DIR/token (smtp_oauth2_token_file): nobody cannot read it: Permission denied",
          "FAIL  DIR/ca (smtp_tls_ca): nobody cannot read it: Permission denied"}},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const std::string d = dir.Path();
        // The account needs search permission on this directory to reach the files; without it a
        // case would fail here instead of at the file it is about. Mode 0755 still denies nobody
        // the right to create files, which the case with the configuration missing expects.
        ASSERT_EQ(::chmod(d.c_str(), 0755), 0);
        // Replaces DIR until none is left, searching from the start after each replacement, so the
        // directory's path must not contain DIR itself. With the path /tmp/a, "DIR/logs/k.log"
        // becomes "/tmp/a/logs/k.log".
        auto expand = [&d](std::string text) {
            for (size_t pos; (pos = text.find("DIR")) != std::string::npos;)
                text.replace(pos, 3, d);
            return text;
        };
        // Token and CA exist in each case, closed to everyone but root, but the tool hears of them
        // only through the last case's extra lines.
        Make(d + "/token", "t0k3n", 0, 0, 0600);
        Make(d + "/ca", nullptr, 0, 0, 0700, true);
        // Mode 0755 gives write permission to the owner alone, so the owner decides whether nobody
        // can create a missing log here.
        Make(d + "/logs", nullptr, c.log_dir_ours ? u : 0, c.log_dir_ours ? g : 0, 0755, true);
        // Writing to an existing log needs no write permission on its directory, so this check
        // passes even where root owns logs.
        if (c.log_exists) Make(d + "/logs/k.log", "", u, g, 0640);
        if (c.config != nullptr) {
            std::string text = c.config;
            // Inserting before the last character keeps the empty line at the end: "bcc=\n\n"
            // becomes "bcc=\n", the extra lines, then "\n".
            if (!c.extra.empty()) text.insert(text.size() - 1, expand(c.extra));
            Make(d + "/k.conf", text.c_str(), c.config_owner, c.config_owner == 0 ? 0 : g,
                 c.config_mode);
        }
        std::string output;
        // The tool starts as root here and takes nobody's identity from --user; --no-relay leaves
        // the relay out, so the file checks decide the exit code.
        const int code = RunTool({},
                                 {"--user", "nobody", "--no-relay", "--config", d + "/k.conf",
                                  "--log", d + "/logs/k.log"},
                                 &output);
        EXPECT_EQ(code, c.code) << c.name << "\n" << output;
        for (const std::string& line : c.lines)
            EXPECT_TRUE(Contains(output, expand(line))) << c.name << ": " << line << "\n" << output;
    }
}

// Not root and not the account: the tool says it cannot check rather than guessing; an
// account that does not exist is a failed check.
TEST(AccountAccessTest, WithoutRootOrAnUnknownAccount) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the tool as another account";
    TempDir dir;
    ASSERT_EQ(::chmod(dir.Path().c_str(), 0755), 0);
    Make(dir.File("k.conf"), kComplete, 0, 0, 0644);
    const std::vector<std::string> files{"--no-relay", "--config", dir.File("k.conf"), "--log",
                                         dir.File("k.log")};
    std::string output;
    std::vector<std::string> args{"--user", "daemon"};
    args.insert(args.end(), files.begin(), files.end());
    // setpriv gives up root before the tool starts, so the process runs as nobody and cannot
    // become daemon. A check that cannot be made is reported as a skip and leaves the exit code at
    // 0.
    EXPECT_EQ(RunTool({"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"},
                      args, &output),
              0)
        << output;
    EXPECT_TRUE(
        Contains(output, "skip  cannot check as daemon: this process is neither root nor daemon"))
        << output;
    output.clear();
    args = {"--user", "no-such-account-k7"};
    args.insert(args.end(), files.begin(), files.end());
    // This run keeps root's rights, so the unknown account is what turns the exit code to 1.
    EXPECT_EQ(RunTool({}, args, &output), 1) << output;
    EXPECT_TRUE(Contains(output, "FAIL  there is no account no-such-account-k7 on this host"))
        << output;
}

}  // namespace
}  // namespace korvalo
