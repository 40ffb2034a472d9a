// Helpers for the socket-layer tests: a loopback listener, a stack that records the calls it
// passes on, and a run of code in a child process whose resolver only knows a local responder.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/LoopbackPorts.h"
#include "support/TempDir.h"
#include "transport/IdStackLinux.h"

namespace korvalo::test {

// A TCP listener on 127.0.0.1 with a system-chosen port; closed by the destructor.
class LoopbackListener {
  public:
    explicit LoopbackListener(int backlog = 16);
    ~LoopbackListener();
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    int Port() const noexcept { return port_; }
    int Fd() const noexcept { return fd_; }
    // The next accepted connection, or -1 when none arrives within `timeout_ms`.
    int Accept(int timeout_ms = 5000);

  private:
    int fd_ = -1;
    int port_ = 0;
};

// A loopback server: a thread that accepts connections and runs `serve` on each (then closes
// it) until the server is destroyed.
class LoopbackServer {
  public:
    explicit LoopbackServer(std::function<void(int fd)> serve);
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;
    int Port() const noexcept { return listener_.Port(); }
    int Served() const noexcept { return served_.load(); }

  private:
    LoopbackListener listener_{128};
    std::function<void(int fd)> serve_;
    std::atomic<bool> stop_{false};
    std::atomic<int> served_{0};
    std::thread thread_;
};

// Writes all of `text`; reads one line up to LF (bounded wait). For scripted peers.
bool WriteAll(int fd, const std::string& text);
std::string ReadLineFrom(int fd, int timeout_ms = 5000);

// A listener on 127.0.0.1 whose accept queue is full, so a new connect is never answered
// (its SYN is dropped) and stays pending until it is given up.
class FullBacklogListener {
  public:
    FullBacklogListener();
    ~FullBacklogListener();
    FullBacklogListener(const FullBacklogListener&) = delete;
    FullBacklogListener& operator=(const FullBacklogListener&) = delete;
    int Port() const noexcept { return listener_.Port(); }
    bool Ok() const noexcept { return ok_; }

  private:
    LoopbackListener listener_{0};
    std::vector<int> fillers_;
    bool ok_ = false;
};

// A TCP listener on ::1 or 127.0.0.1 at `port` (0: any). With `silent` its accept queue is
// full, so a connect to it is never answered (its SYN is dropped): a black hole on loopback.
class LoopbackPeer {
  public:
    LoopbackPeer(int family, int port, bool silent) {
        fd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_storage at{};
        socklen_t size = 0;
        if (family == AF_INET6) {
            auto& a = reinterpret_cast<sockaddr_in6&>(at);
            a.sin6_family = AF_INET6;
            a.sin6_addr = in6addr_loopback;
            a.sin6_port = htons(static_cast<uint16_t>(port));
            size = sizeof a;
            const int on = 1;
            ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
        } else {
            auto& a = reinterpret_cast<sockaddr_in&>(at);
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(static_cast<uint16_t>(port));
            size = sizeof a;
        }
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&at), size) != 0 ||
            ::listen(fd_, silent ? 0 : 16) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &size) != 0) {
            return;
        }
        port_ = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(at).sin6_port
                                         : reinterpret_cast<sockaddr_in&>(at).sin_port);
        if (silent) {
            // A backlog of 0 queues one connection: fill it.
            filler_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (filler_ < 0 || ::connect(filler_, reinterpret_cast<sockaddr*>(&at), size) != 0) {
                return;
            }
        }
        ok_ = true;
    }
    ~LoopbackPeer() {
        if (filler_ >= 0) ::close(filler_);
        if (fd_ >= 0) ::close(fd_);
    }
    LoopbackPeer(const LoopbackPeer&) = delete;
    LoopbackPeer& operator=(const LoopbackPeer&) = delete;
    bool Ok() const { return ok_; }
    int Port() const { return port_; }
    // The next accepted connection, or -1 when none arrives within `timeout_ms`.
    int Accept(int timeout_ms = 5000) {
        pollfd entry{fd_, POLLIN, 0};
        if (::poll(&entry, 1, timeout_ms) != 1) return -1;
        return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    }

  private:
    int fd_ = -1;
    int filler_ = -1;
    int port_ = 0;
    bool ok_ = false;
};

// The number of threads of the process.
int ThreadCount();
// The same, after one thread has been started and joined, so helper threads that a runtime
// (a sanitizer) starts with the first thread are already counted.
int BaselineThreadCount();

// Opens /dev/null until the next descriptor is at least `minimum`; closes them again on
// destruction. Raises the soft descriptor limit when it is lower.
class DescriptorFiller {
  public:
    explicit DescriptorFiller(int minimum);
    ~DescriptorFiller();
    DescriptorFiller(const DescriptorFiller&) = delete;
    DescriptorFiller& operator=(const DescriptorFiller&) = delete;
    bool Ok() const noexcept { return ok_; }

  private:
    std::vector<int> fds_;
    bool ok_ = false;
};

// The number of descriptors the process holds open.
int OpenDescriptorCount();

// The real Linux stack with a log of the primitives it is asked to run and optional failures.
struct RecordingStack : TIdStackLinux {
    static inline std::mutex lock;
    static inline std::vector<std::string> calls;   // guarded by lock
    static inline std::atomic<int> fail_create{0};  // CreateSocket fails when set
    // When not negative: how many more sockets CreateSocket makes before it fails.
    static inline std::atomic<int> creates_left{-1};
    static inline std::function<std::string(const std::string&)> lookup;  // replaces LookupHost
    // Replaces LookupAddresses (when not set, `lookup` gives its one address, if set).
    static inline std::function<std::vector<std::string>(const std::string&)> lookup_all;
    static inline std::vector<std::thread::id> connect_threads;  // guarded by lock
    // A wait for writability (the connect's wait) reports a time-out at once when set.
    static inline std::atomic<bool> stage_write_timeout{false};
    // The socket's pending error reads as this number when not 0.
    static inline std::atomic<int> stage_pending_error{0};

    static void Reset();
    static std::vector<std::string> Calls();
    static void Record(std::string call);

    int32_t BindSocket(int32_t handle, int32_t family, const std::string& address,
                       int32_t port) override;
    int32_t ConnectSocket(int32_t handle, int32_t family, const std::string& address,
                          int32_t port) override;
    int32_t CloseDescriptor(int32_t handle) override;
    int32_t ShutdownSocket(int32_t handle, int32_t how) override;
    int32_t CreateSocket(int32_t family, int32_t type, int32_t protocol) override;
    int32_t SetSocketOption(int32_t handle, int32_t level, int32_t option, const void* value,
                            int32_t length) override;
    std::string LookupHost(const std::string& host) override;
    // Records "lookup <host>" as LookupHost does.
    std::vector<std::string> LookupAddresses(const std::string& host) override;
    // Records waits that include a write list: "wait-write <timeout>".
    int32_t SelectSockets(TIdSocketHandles* read, TIdSocketHandles* write, TIdSocketHandles* error,
                          int32_t timeout) override;
    // Records "get-option <level> <option>".
    int32_t GetSocketOption(int32_t handle, int32_t level, int32_t option, void* value,
                            int32_t& length) override;
};

// Installs RecordingStack as StackClass for its lifetime (no share may be held meanwhile).
class UseRecordingStack {
  public:
    UseRecordingStack();
    ~UseRecordingStack();
    UseRecordingStack(const UseRecordingStack&) = delete;
    UseRecordingStack& operator=(const UseRecordingStack&) = delete;

  private:
    TIdStackClass saved_;
};

// Runs `body` in a child process with a private mount namespace whose /etc/resolv.conf names a
// responder on loopback that answers every query with "no such name". Returns the text `body`
// returned, or nullopt with `why` set when the sandbox cannot be built here.
// `queries` receives the number of queries the responder answered. A non-empty `hosts` becomes
// the child's /etc/hosts, so names can resolve to chosen loopback addresses.
std::optional<std::string> RunWithPrivateResolver(const std::function<std::string()>& body,
                                                  std::string& why, int* queries = nullptr,
                                                  const std::string& hosts = "");

// ---- implementation ----

inline LoopbackListener::LoopbackListener(int backlog) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(fd_, backlog) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        std::perror("loopback listener");
        std::abort();
    }
    port_ = ntohs(address.sin_port);
}

inline LoopbackListener::~LoopbackListener() {
    if (fd_ >= 0) ::close(fd_);
}

inline int LoopbackListener::Accept(int timeout_ms) {
    pollfd entry{fd_, POLLIN, 0};
    if (::poll(&entry, 1, timeout_ms) != 1) return -1;
    return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
}

inline LoopbackServer::LoopbackServer(std::function<void(int fd)> serve)
    : serve_(std::move(serve)) {
    thread_ = std::thread([this] {
        while (!stop_) {
            const int fd = listener_.Accept(20);
            if (fd < 0) continue;
            serve_(fd);
            ::close(fd);
            ++served_;
        }
    });
}

inline LoopbackServer::~LoopbackServer() {
    stop_ = true;
    thread_.join();
}

inline bool WriteAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

inline std::string ReadLineFrom(int fd, int timeout_ms) {
    std::string line;
    char c = 0;
    while (c != '\n') {
        pollfd entry{fd, POLLIN, 0};
        if (::poll(&entry, 1, timeout_ms) != 1 || ::recv(fd, &c, 1, 0) != 1) break;
        line += c;
    }
    return line;
}

inline FullBacklogListener::FullBacklogListener() {
    // A backlog of 0 queues one connection; fill it and wait until the handshake is done.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    at.sin_port = htons(static_cast<uint16_t>(listener_.Port()));
    if (fd < 0) return;
    fillers_.push_back(fd);
    ok_ = ::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
}

inline FullBacklogListener::~FullBacklogListener() {
    for (int fd : fillers_) ::close(fd);
}

inline int ThreadCount() {
    int count = 0;
    DIR* dir = ::opendir("/proc/self/task");
    if (dir == nullptr) return -1;
    while (dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] != '.') ++count;
    }
    ::closedir(dir);
    return count;
}

inline int BaselineThreadCount() {
    std::thread([] {}).join();
    return ThreadCount();
}

inline DescriptorFiller::DescriptorFiller(int minimum) {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    const rlim_t wanted = static_cast<rlim_t>(minimum) + 64;
    if (limit.rlim_cur < wanted) {
        if (limit.rlim_max < wanted) return;
        limit.rlim_cur = wanted;
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    }
    for (;;) {
        const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0) return;
        if (fd >= minimum) {
            ::close(fd);
            break;
        }
        fds_.push_back(fd);
    }
    ok_ = true;
}

inline DescriptorFiller::~DescriptorFiller() {
    for (int fd : fds_) ::close(fd);
}

inline int OpenDescriptorCount() {
    int count = 0;
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return -1;
    while (dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] != '.') ++count;
    }
    ::closedir(dir);
    return count - 1;  // the directory stream itself
}

inline void RecordingStack::Reset() {
    std::lock_guard<std::mutex> guard(lock);
    calls.clear();
    connect_threads.clear();
    fail_create = 0;
    creates_left = -1;
    stage_write_timeout = false;
    stage_pending_error = 0;
    lookup = nullptr;
    lookup_all = nullptr;
}

inline std::vector<std::string> RecordingStack::Calls() {
    std::lock_guard<std::mutex> guard(lock);
    return calls;
}

inline void RecordingStack::Record(std::string call) {
    std::lock_guard<std::mutex> guard(lock);
    calls.push_back(std::move(call));
}

inline int32_t RecordingStack::BindSocket(int32_t handle, int32_t family,
                                          const std::string& address, int32_t port) {
    Record("bind " + address + ":" + std::to_string(port));
    return TIdStackLinux::BindSocket(handle, family, address, port);
}

inline int32_t RecordingStack::ConnectSocket(int32_t handle, int32_t family,
                                             const std::string& address, int32_t port) {
    Record("connect " + address + ":" + std::to_string(port));
    {
        std::lock_guard<std::mutex> guard(lock);
        connect_threads.push_back(std::this_thread::get_id());
    }
    return TIdStackLinux::ConnectSocket(handle, family, address, port);
}

inline int32_t RecordingStack::CloseDescriptor(int32_t handle) {
    Record("close " + std::to_string(handle));
    return TIdStackLinux::CloseDescriptor(handle);
}

inline int32_t RecordingStack::ShutdownSocket(int32_t handle, int32_t how) {
    Record("shutdown " + std::to_string(handle) + " " + std::to_string(how));
    return TIdStackLinux::ShutdownSocket(handle, how);
}

inline int32_t RecordingStack::CreateSocket(int32_t family, int32_t type, int32_t protocol) {
    if (fail_create.load() || creates_left.load() == 0) {
        errno = EMFILE;
        return -1;
    }
    if (creates_left.load() > 0) --creates_left;
    const int32_t handle = TIdStackLinux::CreateSocket(family, type, protocol);
    Record("socket " + std::to_string(handle));
    return handle;
}

inline int32_t RecordingStack::SetSocketOption(int32_t handle, int32_t level, int32_t option,
                                               const void* value, int32_t length) {
    int32_t v = 0;
    if (length == 4) std::memcpy(&v, value, 4);
    Record("option " + std::to_string(level) + " " + std::to_string(option) + " " +
           std::to_string(v));
    return TIdStackLinux::SetSocketOption(handle, level, option, value, length);
}

inline std::string RecordingStack::LookupHost(const std::string& host) {
    Record("lookup " + host);
    std::function<std::string(const std::string&)> replacement;
    {
        std::lock_guard<std::mutex> guard(lock);
        replacement = lookup;
    }
    return replacement ? replacement(host) : TIdStackLinux::LookupHost(host);
}

inline std::vector<std::string> RecordingStack::LookupAddresses(const std::string& host) {
    Record("lookup " + host);
    std::function<std::string(const std::string&)> one;
    std::function<std::vector<std::string>(const std::string&)> all;
    {
        std::lock_guard<std::mutex> guard(lock);
        one = lookup;
        all = lookup_all;
    }
    if (all) return all(host);
    if (one) return {one(host)};
    return TIdStackLinux::LookupAddresses(host);
}

inline int32_t RecordingStack::SelectSockets(TIdSocketHandles* read, TIdSocketHandles* write,
                                             TIdSocketHandles* error, int32_t timeout) {
    if (write != nullptr) {
        Record("wait-write " + std::to_string(timeout));
        if (stage_write_timeout.load()) {
            write->clear();
            if (read != nullptr) read->clear();
            if (error != nullptr) error->clear();
            return 0;
        }
    }
    return TIdStackLinux::SelectSockets(read, write, error, timeout);
}

inline int32_t RecordingStack::GetSocketOption(int32_t handle, int32_t level, int32_t option,
                                               void* value, int32_t& length) {
    Record("get-option " + std::to_string(level) + " " + std::to_string(option));
    const int32_t rc = TIdStackLinux::GetSocketOption(handle, level, option, value, length);
    const int staged = stage_pending_error.load();
    if (rc == 0 && staged != 0 && length == 4) std::memcpy(value, &staged, 4);
    return rc;
}

inline UseRecordingStack::UseRecordingStack() : saved_(StackClass()) {
    RecordingStack::Reset();
    SetStackClass([]() -> std::unique_ptr<TIdStack> { return std::make_unique<RecordingStack>(); });
}

inline UseRecordingStack::~UseRecordingStack() {
    SetStackClass(saved_);
    RecordingStack::Reset();
}

namespace detail {
// Answers every DNS query (RFC 1035 section 4.1.1) with RCODE 3, name error, until stopped.
class NameErrorResponder {
  public:
    bool Start(std::string& address) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        for (int host = 2; host < 250 && fd_ >= 0; ++host) {
            sockaddr_in at{};
            at.sin_family = AF_INET;
            at.sin_port = htons(53);
            at.sin_addr.s_addr = htonl((127u << 24) | (83u << 16) | (17u << 8) | host);
            if (::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0) {
                address = "127.83.17." + std::to_string(host);
                thread_ = std::thread([this] { Serve(); });
                return true;
            }
        }
        return false;
    }
    ~NameErrorResponder() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    int Queries() const { return queries_.load(); }

  private:
    void Serve() {
        while (!stop_) {
            pollfd entry{fd_, POLLIN, 0};
            if (::poll(&entry, 1, 50) != 1) continue;
            unsigned char packet[512];
            sockaddr_in from{};
            socklen_t size = sizeof from;
            const ssize_t n = ::recvfrom(fd_, packet, sizeof packet, 0,
                                         reinterpret_cast<sockaddr*>(&from), &size);
            if (n < 12) continue;
            ++queries_;
            packet[2] = static_cast<unsigned char>(0x80 | (packet[2] & 0x01));  // QR, keep RD
            packet[3] = 0x80 | 3;                                               // RA, NXDOMAIN
            std::memset(packet + 6, 0, 6);  // no answer, authority or additional records
            ::sendto(fd_, packet, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from),
                     size);
        }
    }
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<int> queries_{0};
    std::thread thread_;
};
}  // namespace detail

inline std::optional<std::string> RunWithPrivateResolver(const std::function<std::string()>& body,
                                                         std::string& why, int* queries,
                                                         const std::string& hosts) {
    detail::NameErrorResponder responder;
    std::string address;
    if (!responder.Start(address)) {
        why = "no loopback address for a DNS responder on port 53";
        return std::nullopt;
    }
    TempDir dir;
    const std::string conf = dir.File("resolv.conf");
    WriteFile(conf, "nameserver " + address + "\noptions timeout:2 attempts:1\n");
    const std::string hosts_file = dir.File("hosts");
    if (!hosts.empty()) WriteFile(hosts_file, hosts);
    int channel[2];
    if (::pipe2(channel, O_CLOEXEC) != 0) {
        why = "no pipe";
        return std::nullopt;
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(channel[0]);
        std::string out;
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount(conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0 ||
            (!hosts.empty() &&
             ::mount(hosts_file.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0)) {
            out = std::string("\x01") + std::strerror(errno);
        } else {
            try {
                out = body();
            } catch (const std::exception& e) {
                out = std::string("uncaught: ") + e.what();
            }
        }
        size_t done = 0;
        while (done < out.size()) {
            const ssize_t n = ::write(channel[1], out.data() + done, out.size() - done);
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        ::_exit(0);
    }
    ::close(channel[1]);
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        pollfd entry{channel[0], POLLIN, 0};
        if (left <= 0 || ::poll(&entry, 1, static_cast<int>(left)) != 1) {
            ::kill(child, SIGKILL);
            out = "child timed out";
            break;
        }
        char chunk[4096];
        const ssize_t n = ::read(channel[0], chunk, sizeof chunk);
        if (n <= 0) break;
        out.append(chunk, static_cast<size_t>(n));
    }
    ::close(channel[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (queries != nullptr) *queries = responder.Queries();
    if (!out.empty() && out[0] == '\x01') {
        why = "no private mount namespace: " + out.substr(1);
        return std::nullopt;
    }
    return out;
}

}  // namespace korvalo::test
