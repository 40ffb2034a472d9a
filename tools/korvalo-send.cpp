// korvalo-send: loads libKorvalo.so with dlopen, as the database server does, calls SendMail with
// the four texts of the command line and prints its result. Lets an administrator try
// /etc/Korvalo.conf without a database.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

using SendMailFunction = int (*)(const char*, const char*, const char*, const char*);

constexpr int kExitSent = 0;
constexpr int kExitNotSent = 1;
constexpr int kExitUsage = 2;
constexpr int kExitNoLibrary = 3;

void Usage(const char* program) {
    std::fprintf(stderr,
                 "usage: %s [--library PATH] SENDER RECIPIENTS SUBJECT BODY\n"
                 "Calls SendMail of libKorvalo.so (by default the one next to this program) and\n"
                 "prints its result: 1 sent, -1 configuration failed, -2 sending failed (see\n"
                 "/var/log/Korvalo.log). Exits with 0 only when the result is 1.\n",
                 program);
}

// libKorvalo.so in the directory of this program.
std::string LibraryBesideProgram() {
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return "./libKorvalo.so";
    std::string path(self, static_cast<size_t>(n));
    const size_t slash = path.rfind('/');
    return (slash == std::string::npos ? std::string(".") : path.substr(0, slash)) +
           "/libKorvalo.so";
}

}  // namespace

int main(int argc, char** argv) {
    std::string library;
    int first = 1;
    if (argc > 1 && std::strcmp(argv[1], "--library") == 0) {
        if (argc < 3) {
            Usage(argv[0]);
            return kExitUsage;
        }
        library = argv[2];
        first = 3;
    } else if (argc > 1 && std::strncmp(argv[1], "--library=", 10) == 0) {
        library = argv[1] + 10;
        first = 2;
    }
    if (argc - first != 4) {
        Usage(argv[0]);
        return kExitUsage;
    }
    if (library.empty()) library = LibraryBesideProgram();

    void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        std::fprintf(stderr, "korvalo-send: %s\n", dlerror());
        return kExitNoLibrary;
    }
    auto send_mail = reinterpret_cast<SendMailFunction>(dlsym(handle, "SendMail"));
    if (send_mail == nullptr) {
        std::fprintf(stderr, "korvalo-send: %s\n", dlerror());
        dlclose(handle);
        return kExitNoLibrary;
    }
    const int result = send_mail(argv[first], argv[first + 1], argv[first + 2], argv[first + 3]);
    std::printf("%d\n", result);
    std::fflush(stdout);
    dlclose(handle);
    return result == 1 ? kExitSent : kExitNotSent;
}
