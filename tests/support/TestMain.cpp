// Test entry point shared by every test program.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <string>

#include "transport/HeloName.h"

namespace {

// A session without smtp_helo_name names itself after this host; its lookup reads a hosts file
// of the program's own that lists the host's name, and asks no name server, so that no test
// asks the machine's resolver (the lookup itself is tested with files and servers of its own).
class PrivateHostFiles {
  public:
    PrivateHostFiles() : owner_(::getpid()) {
        char dir[] = "/tmp/korvalo-hosts-XXXXXX";
        if (::mkdtemp(dir) == nullptr) return;
        dir_ = dir;
        char name[256] = {};
        ::gethostname(name, sizeof name - 1);
        std::ofstream(dir_ + "/hosts") << "127.0.0.1 " << (name[0] ? name : "localhost") << "\n";
        std::ofstream(dir_ + "/nsswitch.conf") << "hosts: files\n";
        std::ofstream(dir_ + "/resolv.conf") << "";
        korvalo::SetSessionHostLookupFiles(
            {dir_ + "/hosts", dir_ + "/resolv.conf", dir_ + "/nsswitch.conf"});
    }
    ~PrivateHostFiles() {
        // A forked child that exits normally leaves the files to the program that made them.
        if (dir_.empty() || ::getpid() != owner_) return;
        for (const char* file : {"/hosts", "/nsswitch.conf", "/resolv.conf"})
            ::unlink((dir_ + file).c_str());
        ::rmdir(dir_.c_str());
    }

  private:
    pid_t owner_;
    std::string dir_;
};

}  // namespace

int main(int argc, char** argv) {
    // A peer that closes early must surface as an error, never kill the test program.
    std::signal(SIGPIPE, SIG_IGN);
    const PrivateHostFiles host_files;
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
