// The access checks, made with the account's own identity.
#include "check/AccountAccess.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>

#include "runtime/SystemCall.h"

namespace korvalo {

namespace {

// The child's answer may take this long (it opens a few files; an NFS mount may be slow).
constexpr std::chrono::milliseconds kChildLimit{10 * 1000};
constexpr int kFieldsPerResult = 4;

// 0 when the account may open `path` so, else the errno. The open creates, truncates and
// writes nothing, and O_NONBLOCK keeps a FIFO from holding it.
int OpenError(const std::string& path, int flags) {
    const int fd = RetryOnInterrupt(
        [&] { return ::open(path.c_str(), flags | O_CLOEXEC | O_NOCTTY | O_NONBLOCK); });
    if (fd < 0) return errno;
    ::close(fd);
    return 0;
}

std::string Directory(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

AccessResult CheckOne(const AccessNeed& need) {
    AccessResult result;
    struct stat info {};
    if (::stat(need.Path.c_str(), &info) != 0) {
        const int error = errno;
        if (error == ENOENT && need.Creatable) {
            // The library creates the file: it needs to write and search its directory.
            result.CreateError =
                ::access(Directory(need.Path).c_str(), W_OK | X_OK) == 0 ? 0 : errno;
            return result;
        }
        // Missing, or a directory on the way that the account cannot search.
        result.Exists = error != ENOENT;
        if (need.Read || need.Directory) result.ReadError = error;
        if (need.Write) result.WriteError = error;
        return result;
    }
    result.Exists = true;
    if (need.Directory) {
        result.ReadError = OpenError(need.Path, O_RDONLY | O_DIRECTORY);
        // The files in it are opened by name: the directory must be searchable too.
        if (result.ReadError == 0 && ::access(need.Path.c_str(), X_OK) != 0)
            result.ReadError = errno;
        return result;
    }
    if (need.Read) result.ReadError = OpenError(need.Path, O_RDONLY);
    if (need.Write) result.WriteError = OpenError(need.Path, O_WRONLY | O_APPEND);
    return result;
}

bool WriteAll(int fd, const void* data, size_t size) {
    const char* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = RetryOnInterrupt([&] { return ::write(fd, bytes, size); });
        if (n <= 0) return false;
        bytes += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// The child: takes the account's identity (groups first, then group, then user, all three ids
// of each, so that nothing of root's is left) and writes its status and the results.
[[noreturn]] void RunChild(int out, const Account& account, const std::vector<AccessNeed>& needs) {
    int32_t status = 0;
    if (::initgroups(account.Name.c_str(), account.Gid) != 0 ||
        ::setresgid(account.Gid, account.Gid, account.Gid) != 0 ||
        ::setresuid(account.Uid, account.Uid, account.Uid) != 0) {
        status = errno;
    } else if (::geteuid() != account.Uid || ::getuid() != account.Uid) {
        status = EPERM;
    }
    std::vector<int32_t> fields{status};
    if (status == 0) {
        for (const AccessNeed& need : needs) {
            const AccessResult r = CheckOne(need);
            fields.insert(fields.end(),
                          {r.Exists ? 1 : 0, r.ReadError, r.WriteError, r.CreateError});
        }
    }
    const bool written = WriteAll(out, fields.data(), fields.size() * sizeof(int32_t));
    ::_exit(written ? 0 : 1);
}

std::string ReadChild(int in, pid_t child) {
    std::string data;
    const auto end = std::chrono::steady_clock::now() + kChildLimit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            ::kill(child, SIGKILL);
            break;
        }
        pollfd p{in, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) continue;
        char buffer[4096];
        const ssize_t n = RetryOnInterrupt([&] { return ::read(in, buffer, sizeof buffer); });
        if (n <= 0) break;
        data.append(buffer, static_cast<size_t>(n));
    }
    int wait_status = 0;
    RetryOnInterrupt([&] { return ::waitpid(child, &wait_status, 0); });
    return data;
}

}  // namespace

std::optional<Account> FindAccount(const std::string& name) {
    struct passwd entry {};
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
        found == nullptr) {
        return std::nullopt;
    }
    return Account{found->pw_name, found->pw_uid, found->pw_gid};
}

AccessMethod AccessMethodFor(const Account& account) {
    if (::geteuid() == account.Uid && ::getuid() == account.Uid)
        return AccessMethod::AlreadyAccount;
    if (::geteuid() == 0) return AccessMethod::SwitchUser;
    return AccessMethod::Impossible;
}

std::vector<AccessResult> CheckAccess(const Account& account,
                                      const std::vector<AccessNeed>& needs) {
    std::vector<AccessResult> results;
    switch (AccessMethodFor(account)) {
        case AccessMethod::Impossible:
            throw AccessCheckError("cannot check as " + account.Name +
                                   ": this process is neither root nor " + account.Name +
                                   " (run korvalo-check as root)");
        case AccessMethod::AlreadyAccount:
            for (const AccessNeed& need : needs) results.push_back(CheckOne(need));
            return results;
        case AccessMethod::SwitchUser:
            break;
    }
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0)
        throw AccessCheckError(std::string("cannot make a pipe: ") + std::strerror(errno));
    const pid_t child = ::fork();
    if (child < 0) {
        const int error = errno;
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);
        throw AccessCheckError(std::string("cannot start a process: ") + std::strerror(error));
    }
    if (child == 0) {
        ::close(pipe_fds[0]);
        RunChild(pipe_fds[1], account, needs);
    }
    ::close(pipe_fds[1]);
    const std::string data = ReadChild(pipe_fds[0], child);
    ::close(pipe_fds[0]);
    const size_t expected = (1 + needs.size() * kFieldsPerResult) * sizeof(int32_t);
    std::vector<int32_t> fields(data.size() / sizeof(int32_t));
    std::memcpy(fields.data(), data.data(), fields.size() * sizeof(int32_t));
    if (!fields.empty() && fields[0] != 0) {
        throw AccessCheckError("cannot take the identity of " + account.Name + ": " +
                               std::strerror(fields[0]));
    }
    if (data.size() != expected)
        throw AccessCheckError("the check as " + account.Name + " gave no answer");
    for (size_t i = 0; i < needs.size(); ++i) {
        const int32_t* f = &fields[1 + i * kFieldsPerResult];
        results.push_back(AccessResult{f[0] != 0, f[1], f[2], f[3]});
    }
    return results;
}

}  // namespace korvalo
