// The EHLO name of a host whose name has no dot, against a private Postfix instance that wants
// a fully qualified name or an address literal (reject_non_fqdn_helo_hostname). The calls run in
// a UTS and mount namespace of their own: host name "vm", a hosts file and resolv.conf of the
// test's choosing, a name server on loopback that knows no name.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "entry/EntryPoint.h"
#include "support/LoopbackPorts.h"
#include "support/ScopedLogLevel.h"
#include "support/SocketTestKit.h"
#include "support/Subprocess.h"
#include "support/TempDir.h"
#include "transport/HeloName.h"

namespace korvalo {
namespace {

using test::ReadFile;
using test::TempDir;
using test::WriteFile;

// Starts a throwaway Postfix that refuses unqualified EHLO names, sends mail to it from a process
// whose host name is "vm", and reads from the Postfix log which name was given. The server object
// owns the whole life of the daemons: its constructor writes the configuration, starts them and
// waits for the port, and its destructor stops them. Each case changes only the hosts file that
// the call sees, and so where a usable name can come from. One server and one log serve all cases.
constexpr const char* kPostfix = "/usr/sbin/postfix";

// A Postfix of its own (`postfix -c DIR`): its configuration, spool and log in a temporary
// directory, smtpd on a free loopback port, every message discarded.
class PrivatePostfix {
  public:
    // Nothing is thrown on failure: an early return leaves running_ false, so a caller must ask
    // Running() before using the port and can print Why().
    PrivatePostfix() {
        const passwd* owner = ::getpwnam("postfix");
        port_ = test::UnusedLoopbackPort();
        if (owner == nullptr || port_ == 0) return;
        ::chmod(dir_.Path().c_str(), 0755);  // the daemons run as postfix
        conf_ = dir_.File("conf");
        const std::string spool = dir_.File("spool");
        const std::string data = dir_.File("data");
        for (const std::string& d : {conf_, spool, data}) ::mkdir(d.c_str(), 0755);
        // Postfix wants its data directory to belong to the mail owner, which is why root rights
        // are needed here.
        if (::chown(data.c_str(), owner->pw_uid, owner->pw_gid) != 0) return;
        // The empty local_recipient_maps lets any recipient in example.test through without a
        // lookup, and both transports discard, so no mail leaves the machine. Postfix accepts a
        // log file only below a listed prefix, hence maillog_file_prefixes. The rejecting rule
        // stands before the one that logs, so "ehlo seen" is logged just for names that passed.
        WriteFile(conf_ + "/main.cf",
                  "compatibility_level = 3.6\n"
                  "queue_directory = " +
                      spool +
                      "\n"
                      "data_directory = " +
                      data +
                      "\n"
                      "maillog_file = " +
                      Log() +
                      "\n"
                      "maillog_file_prefixes = " +
                      dir_.Path() +
                      "\n"
                      "mail_owner = postfix\nsetgid_group = postdrop\n"
                      "myhostname = relay.example.test\nmydomain = example.test\n"
                      "mydestination = example.test\nlocal_recipient_maps =\n"
                      "alias_maps =\nalias_database =\n"
                      "local_transport = discard:\ndefault_transport = discard:\n"
                      "inet_interfaces = 127.0.0.1\ninet_protocols = ipv4\n"
                      "mynetworks = 127.0.0.0/8\n"
                      "smtpd_relay_restrictions = permit_mynetworks, reject\n"
                      "smtpd_helo_required = yes\n"
                      // INFO logs the name each session gave (access(5)).
                      "smtpd_helo_restrictions = reject_non_fqdn_helo_hostname, "
                      "check_helo_access static:{INFO ehlo seen}\n"
                      "smtputf8_enable = no\nbiff = no\n");
        // The smtpd line is the only one on a network port; the rest talk through sockets in the
        // private spool and so do not meet a Postfix already on the machine. The chroot column is
        // "n" throughout, so the spool needs no copies of system files. The postlog service is
        // what writes maillog_file.
        WriteFile(conf_ + "/master.cf", "127.0.0.1:" + std::to_string(port_) +
                                            " inet n - n - - smtpd\n" +
                                            "pickup unix n - n 60 1 pickup\n"
                                            "cleanup unix n - n - 0 cleanup\n"
                                            "qmgr unix n - n 300 1 qmgr\n"
                                            "rewrite unix - - n - - trivial-rewrite\n"
                                            "bounce unix - - n - 0 bounce\n"
                                            "defer unix - - n - 0 bounce\n"
                                            "trace unix - - n - 0 bounce\n"
                                            "verify unix - - n - 1 verify\n"
                                            "flush unix n - n 1000? 0 flush\n"
                                            "proxymap unix - - n - - proxymap\n"
                                            "showq unix n - n - - showq\n"
                                            "error unix - - n - - error\n"
                                            "retry unix - - n - - error\n"
                                            "discard unix - - n - - discard\n"
                                            "anvil unix - - n - 1 anvil\n"
                                            "scache unix - - n - 1 scache\n"
                                            "postlog unix-dgram n - n - 1 postlogd\n");
        std::string out;
        if (test::RunProcess({kPostfix, "-c", conf_, "start"}, "", &out, 20000) != 0) {
            why_ = "postfix -c DIR start failed: " + out + ReadLog();
            return;
        }
        // Set before the port is known to answer, so that the destructor also stops a Postfix that
        // started but never listened.
        started_ = true;
        // 200 tries 25 ms apart give about 5 s. The port is asked once more afterwards, because
        // the loop ends both on success and when its tries run out.
        for (int i = 0; i < 200 && !test::LoopbackAccepts(port_); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        running_ = test::LoopbackAccepts(port_);
        if (!running_) why_ = "postfix does not listen: " + ReadLog();
    }
    ~PrivatePostfix() {
        if (!started_) return;
        const std::string pid_file = dir_.File("spool") + "/pid/master.pid";
        // The pid is read before the stop, so that the wait below knows which process to watch. A
        // missing or empty file gives 0, and the "master > 0" tests matter then: kill with pid 0
        // would signal the test's own process group.
        const pid_t master = static_cast<pid_t>(std::atoi(ReadPidFile(pid_file).c_str()));
        std::string out;
        test::RunProcess({kPostfix, "-c", conf_, "stop"}, "", &out, 20000);
        // The master ends its daemons as it goes; it is made sure of, within a bound.
        for (int i = 0; master > 0 && i < 200 && ::kill(master, 0) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        // Signal 0 sends nothing and only asks whether the process exists; SIGKILL is the last
        // step, after about 5 s of waiting.
        if (master > 0 && ::kill(master, 0) == 0) ::kill(master, SIGKILL);
    }
    bool Running() const { return running_; }
    const std::string& Why() const { return why_; }
    int Port() const { return port_; }
    std::string Log() const { return dir_.File("maillog"); }
    // The file is opened anew on each call, so lines added since the last one are seen. A log that
    // does not exist yet reads as empty text.
    std::string ReadLog() const {
        std::ifstream in(Log());
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // Waits (at most 5 s) until the log holds `text`: postlogd writes it a moment later.
    bool LogShows(const std::string& text) const {
        for (int i = 0; i < 200; ++i) {
            if (ReadLog().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        return false;
    }

  private:
    // Extraction with >> skips blanks before the number, and a file that cannot be opened leaves
    // the string empty.
    static std::string ReadPidFile(const std::string& path) {
        std::ifstream in(path);
        std::string pid;
        in >> pid;
        return pid;
    }
    // Members are destroyed after the destructor body and in reverse order, so the directory
    // object outlasts the daemons that write below it.
    TempDir dir_;
    std::string conf_;
    int port_ = 0;
    bool started_ = false;
    bool running_ = false;
    // The text for a return before the start is tried; the later failures replace it with their
    // own.
    std::string why_ = "no postfix user or no free port";
};

TEST(HeloNamePostfix, AHostNameWithoutADotIsSentInAFormPostfixAccepts) {
    if (::geteuid() != 0 || ::access(kPostfix, X_OK) != 0)
        GTEST_SKIP() << "needs root and Debian's postfix";
    PrivatePostfix postfix;
    ASSERT_TRUE(postfix.Running()) << postfix.Why();
    test::ScopedLogLevel log_level;
    // In a hosts line the first name is the canonical one and the rest are aliases, so looking up
    // "vm" in the second case yields "vm.lab.example.test". In the first case nothing matches and
    // only the address is left.
    const struct {
        const char* what;
        std::string hosts;  // the hosts file the call sees
        std::string ehlo;   // the name Postfix logs for the session
    } cases[] = {
        {"the host is in no hosts line and DNS knows no name: the address literal",
         "127.0.0.1 localhost\n", "[127.0.0.1]"},
        {"the hosts file gives the fully qualified name",
         "127.0.0.1 localhost\n127.0.1.1 vm.lab.example.test vm\n", "vm.lab.example.test"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        TEntryPaths paths{dir.File("Korvalo.conf"), dir.File("Korvalo.log")};
        WriteFile(paths.ConfigFile,
                  "[Korvalo]\nsmtp_host=127.0.0.1\nsmtp_port=" + std::to_string(postfix.Port()) +
                      "\nlog_level=0\nsmtp_username=\nsmtp_password=\nbcc=\n\n");
        std::string why;
        const auto out = test::RunWithPrivateResolver(
            [&paths] {
                // The system's own files, private to this child.
                SetSessionHostLookupFiles({});
                // The order matters: the new namespace must exist before the name is set, or the
                // machine itself would be renamed. If unshare fails, "||" skips sethostname. The 2
                // is the length of "vm".
                if (::unshare(CLONE_NEWUTS) != 0 || ::sethostname("vm", 2) != 0)
                    return std::string("no UTS namespace");
                const int result = SendMailWith(paths, "db@example.test", "ops@example.test",
                                                "nightly", "from a host named vm");
                std::ifstream log(paths.LogFile);
                std::stringstream text;
                text << log.rdbuf();
                // The log is sent along with the result, so a failed call can be explained in the
                // test's output.
                return std::to_string(result) + "\n" + text.str();
            },
            why, nullptr, c.hosts);
        if (!out) GTEST_SKIP() << why;
        ASSERT_NE(*out, "no UTS namespace");
        // Comparing with the line break included accepts exactly 1, not a longer number that
        // begins with it.
        EXPECT_EQ(out->substr(0, 2), "1\n") << *out;
        EXPECT_TRUE(postfix.LogShows("helo=<" + c.ehlo + ">")) << postfix.ReadLog();
        // A refusal is logged with the name as well, so finding the name alone would not prove
        // that Postfix accepted it. This looks at the whole log, earlier cases included.
        EXPECT_EQ(postfix.ReadLog().find("Helo command rejected"), std::string::npos)
            << postfix.ReadLog();
    }
}

}  // namespace
}  // namespace korvalo
