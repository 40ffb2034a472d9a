// korvalo-send: loads libKorvalo.so with dlopen, as the database server does, calls SendMail with
// the four texts of the command line and prints its result. Lets an administrator try
// /etc/Korvalo.conf without a database.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

using SendMailFunction = int (*)(const char*, const char*, const char*, const char*);

// Usage spells out these four statuses in its text, so a change here needs the same change there.
constexpr int kExitSent = 0;
constexpr int kExitNotSent = 1;
constexpr int kExitUsage = 2;
constexpr int kExitNoLibrary = 3;

#ifndef KORVALO_INSTALLED_MODULE
// With no slash in it, dlopen looks this name up along the loader's search path, not in the
// current directory.
#define KORVALO_INSTALLED_MODULE "libKorvalo.so"
#endif
#ifndef KORVALO_VERSION
#define KORVALO_VERSION "unknown"
#endif

void Usage(const char* program, std::FILE* out) {
    std::fprintf(out,
                 "usage: %s [--library PATH] SENDER RECIPIENTS SUBJECT BODY\n"
                 "       %s --help | --version\n"
                 "Loads libKorvalo.so the way the Firebird server does, calls SendMail with the\n"
                 "four texts and prints its result: 1 sent, -1 configuration failed, -2 sending\n"
                 "failed (the reason is in /var/log/Korvalo.log). Reads and rewrites\n"
                 "/etc/Korvalo.conf: run it as the account the server runs under.\n"
                 "\n"
                 "  --library PATH  the module to load; by default libKorvalo.so next to this\n"
                 "                  program, else %s\n"
                 "  --help          this text\n"
                 "  --version       the version of korvalo-send\n"
                 "\n"
                 "In BODY, \\n, \\N, <br> and <BR> end a line. Exit status: 0 when the result\n"
                 "is 1, 1 for -1 or -2, 2 for a wrong command line, 3 when the module cannot be\n"
                 "loaded.\n",
                 program, program, KORVALO_INSTALLED_MODULE);
}

// libKorvalo.so in the directory of this program (a build directory), else the installed module.
// Plain C buffers: the program links no C++ runtime (the module brings its own).
const char* DefaultLibrary(char (&path)[4096]) {
    static constexpr char kName[] = "/libKorvalo.so";
    // readlink adds no terminating zero and may fill all it is given. Holding back the 15 bytes of
    // kName leaves room for the zero below and for the name, even if the last slash is the last
    // byte read.
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - sizeof kName);
    if (n <= 0) return "./libKorvalo.so";
    path[n] = '\0';
    char* slash = std::strrchr(path, '/');
    // Without a slash the path becomes "./libKorvalo.so".
    if (slash == nullptr) {
        path[0] = '.';
        slash = path + 1;
    }
    // The copy includes the terminating zero, which cuts off the program's own name:
    // /opt/build/korvalo-send becomes /opt/build/libKorvalo.so.
    std::memcpy(slash, kName, sizeof kName);
    struct stat status {};
    // Only existence is tested: a module that is here but does not load is reported by main, with
    // no second try at the installed one.
    if (stat(path, &status) != 0) return KORVALO_INSTALLED_MODULE;
    return path;
}

}  // namespace

int main(int argc, char** argv) {
    const char* library = nullptr;
    // Index of SENDER in argv: 1 without the option, 2 after --library=PATH, 3 after --library
    // PATH.
    int first = 1;
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        Usage(argv[0], stdout);
        return kExitSent;
    }
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("korvalo-send %s\n", KORVALO_VERSION);
        return kExitSent;
    }
    if (argc > 1 && std::strcmp(argv[1], "--library") == 0) {
        if (argc < 3) {
            Usage(argv[0], stderr);
            return kExitUsage;
        }
        library = argv[2];
        first = 3;
    } else if (argc > 1 && std::strncmp(argv[1], "--library=", 10) == 0) {
        library = argv[1] + 10;
        first = 2;
    }
    // first > 1 must be tested first, since library is still null when the option is absent.
    if (first > 1 && *library == '\0') {
        // An empty path would load the default module: not what was asked for.
        std::fprintf(stderr, "korvalo-send: --library needs a path\n");
        Usage(argv[0], stderr);
        return kExitUsage;
    }
    if (argc - first != 4) {
        Usage(argv[0], stderr);
        return kExitUsage;
    }
    // DefaultLibrary may return a pointer into this buffer, so it has to live until dlopen has
    // read the path.
    char own[4096];
    if (library == nullptr) library = DefaultLibrary(own);

    // RTLD_NOW resolves the module's functions here, so a missing one ends in status 3 and not in
    // the middle of SendMail.
    void* handle = dlopen(library, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        std::fprintf(stderr, "korvalo-send: %s\n", dlerror());
        return kExitNoLibrary;
    }
    // The cast checks nothing: SendMailFunction must match the module's function, exported under
    // its plain C name.
    auto send_mail = reinterpret_cast<SendMailFunction>(dlsym(handle, "SendMail"));
    if (send_mail == nullptr) {
        std::fprintf(stderr, "korvalo-send: %s\n", dlerror());
        dlclose(handle);
        return kExitNoLibrary;
    }
    const int result = send_mail(argv[first], argv[first + 1], argv[first + 2], argv[first + 3]);
    std::printf("%d\n", result);
    // Puts the result out before dlclose runs the module's unloading code.
    std::fflush(stdout);
    dlclose(handle);
    return result == 1 ? kExitSent : kExitNotSent;
}
