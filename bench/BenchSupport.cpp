// Measurement helpers of the benchmarks (see BenchSupport.h).
#include "BenchSupport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>

// Supplies the benchmarks with clocks, statistics, child processes, file access and a small SMTP
// server, all on the loopback interface. A sink is spawned, entered in a table of pids and polled
// until it greets; the signal handler reads that table, so a pid has to stay in it until the
// process is reaped. The capture server runs its single session on its own thread, which fills the
// transcript and the error text. Wait() joins that thread before reading either of them, and the
// join is their only synchronisation.
extern char** environ;

namespace korvalo::bench {
namespace {

// Takes its text from errno, so it fits calls that report failure there. posix_spawn returns its
// error code instead, which is why the callers of posix_spawn format rc themselves.
std::runtime_error SystemError(const std::string& what) {
    return std::runtime_error(what + ": " + std::strerror(errno));
}

// Port 0 makes a later bind pick a free port, which getsockname then reports. Port and address are
// stored in network byte order.
sockaddr_in Loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// True when something on 127.0.0.1:port answers a connect with a line starting "220".
bool Greets(int port) {
    // Each probe uses a fresh connection, because a socket whose connect failed is not reused for
    // another attempt.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in address = Loopback(port);
    bool ok = false;
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        pollfd p{fd, POLLIN, 0};
        char buffer[256];
        // Waits up to 1000 ms for the greeting, so a process that accepts but stays silent counts
        // as not ready instead of blocking the caller.
        if (poll(&p, 1, 1000) == 1) {
            // One recv has to bring at least the three digits; a shorter first piece counts as no
            // greeting and the probe gives false.
            ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            ok = n >= 3 && std::memcmp(buffer, "220", 3) == 0;
        }
        // Ends the session politely whether or not the greeting came. The result is ignored
        // because the answer is already in ok.
        send(fd, "QUIT\r\n", 6, MSG_NOSIGNAL);
    }
    close(fd);
    return ok;
}

bool SendAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        // send may take only part of the bytes, so the loop goes on from done. MSG_NOSIGNAL turns
        // a closed peer into an error return; without it SIGPIPE would end the whole benchmark.
        ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Sinks still running, for the signal handler: an interrupted run leaves no process behind.
constexpr int kMaxSinks = 64;
// A zero marks a free slot. The type lets the handler read a slot that the main program may be
// changing without seeing half a value.
volatile sig_atomic_t sinkPids[kMaxSinks];

void StopSinksAndExit(int signal) {
    // All sinks get SIGTERM before the first wait, so they shut down side by side and not one
    // after another.
    for (int i = 0; i < kMaxSinks; ++i) {
        if (sinkPids[i] > 0) kill(sinkPids[i], SIGTERM);
    }
    // Reap them (at most about a second each), so none is left behind as a zombie either.
    for (int i = 0; i < kMaxSinks; ++i) {
        if (sinkPids[i] <= 0) continue;
        int tries = 0;
        // Polls every 10 ms, up to 100 times. tries reaches 100 only when the process was still
        // running at the last look; a reaped one leaves the loop with a smaller count and skips
        // the SIGKILL below.
        while (waitpid(sinkPids[i], nullptr, WNOHANG) == 0 && ++tries < 100) {
            timespec pause{0, 10000000};
            nanosleep(&pause, nullptr);
        }
        if (tries == 100) {
            kill(sinkPids[i], SIGKILL);
            waitpid(sinkPids[i], nullptr, 0);
        }
    }
    // _exit runs no destructors or atexit handlers, so the sinks must have been dealt with above.
    // The status follows the shell convention: SIGINT, signal 2, gives 130.
    _exit(128 + signal);
}

// Replaces the first slot holding pid. Track(0, pid) therefore claims a free slot and Track(pid,
// 0) gives it back. The handlers are installed at the first call, so a program that starts no sink
// keeps its default signal handling.
void Track(pid_t pid, pid_t replacement) {
    static bool installed = false;
    if (!installed) {
        installed = true;
        for (int s : {SIGINT, SIGTERM, SIGHUP}) signal(s, StopSinksAndExit);
    }
    for (int i = 0; i < kMaxSinks; ++i) {
        if (sinkPids[i] == pid) {
            sinkPids[i] = replacement;
            return;
        }
    }
}

}  // namespace

// The steady clock has an arbitrary zero and does not follow changes of the wall clock, so only
// differences between two calls mean something.
double Now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Works on its own copy, so sorting leaves the caller's order alone. An empty sample gives zeros.
// For 3, 1, 2, 10 the sorted values are 1, 2, 3, 10: the median is (2 + 3) / 2 = 2.5, the minimum
// 1 and the maximum 10.
Summary Summarize(std::vector<double> values) {
    if (values.empty()) return {};
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    double median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    return {median, values.front(), values.back()};
}

int FreeLoopbackPort() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw SystemError("socket");
    sockaddr_in address = Loopback(0);
    socklen_t length = sizeof address;
    // Binding to port 0 makes the system choose, and getsockname overwrites address with the
    // choice. The socket never listens, so closing it frees the port at once.
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        close(fd);
        throw SystemError("bind");
    }
    close(fd);
    return ntohs(address.sin_port);
}

SmtpSink::SmtpSink(const std::string& program, int port) : port_(port) {
    // Root must name an unprivileged user; the sink drops to it after binding.
    std::vector<std::string> args{program};
    if (geteuid() == 0) args.insert(args.end(), {"-u", "nobody"});
    args.insert(args.end(), {"127.0.0.1:" + std::to_string(port), "256"});
    std::vector<char*> argv;
    // The pointers lead into the strings of args, so args must be complete before this loop and
    // stay unchanged until the spawn: growing the vector could move the strings.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard input and output go to /dev/null, while standard error stays that of the benchmark,
    // so messages of the sink remain visible.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        pid_ = -1;
        throw std::runtime_error("cannot start " + program + ": " + std::strerror(rc));
    }
    // Entered before the wait for readiness, so an interrupt during the start also finds the
    // process.
    Track(0, pid_);
    for (int i = 0; i < 100; ++i) {  // ready within 5 s or given up
        if (Greets(port)) return;
        int status = 0;
        // Notices a process that ended early, for instance because it could not bind the port,
        // without waiting out the remaining attempts. waitpid has reaped it by then, so only the
        // slot has to be cleared.
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            Track(pid_, 0);
            pid_ = -1;
            throw std::runtime_error(program + " exited at start (port " + std::to_string(port) +
                                     ")");
        }
        usleep(50000);
    }
    // The destructor does not run for an object whose constructor throws, so the process is
    // killed, reaped and removed from the table here.
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    Track(pid_, 0);
    throw std::runtime_error(program + " did not greet on port " + std::to_string(port));
}

SmtpSink::~SmtpSink() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    bool ended = false;
    // Allows about 2 s (100 polls, 20 ms apart) for a normal end before SIGKILL. The blocking
    // waitpid after SIGKILL keeps a zombie from staying behind.
    for (int i = 0; i < 100 && !ended; ++i) {
        ended = waitpid(pid_, nullptr, WNOHANG) == pid_;
        if (!ended) usleep(20000);
    }
    if (!ended) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    Track(pid_, 0);
}

CaptureServer::CaptureServer() {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) throw SystemError("socket");
    sockaddr_in address = Loopback(0);
    socklen_t length = sizeof address;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener_, 4) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        close(listener_);
        throw SystemError("capture server");
    }
    port_ = ntohs(address.sin_port);
    // Started last: the socket already listens and port_ is set, so a client may connect as soon
    // as the constructor returns, even before Serve() reaches accept.
    thread_ = std::thread([this] { Serve(); });
}

CaptureServer::~CaptureServer() {
    if (thread_.joinable()) {
        // Wakes a Serve() that still waits for a client, so the join need not sit out the 60 s
        // poll. A session already accepted has its own descriptor and runs to its end first. The
        // listener is closed only after the join, when the thread can no longer use its number.
        shutdown(listener_, SHUT_RDWR);
        thread_.join();
    }
    close(listener_);
}

void CaptureServer::Serve() {
    pollfd p{listener_, POLLIN, 0};
    if (poll(&p, 1, 60000) != 1) {
        error_ = "no client connected";
        done_ = true;
        return;
    }
    int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
        error_ = "accept failed";
        done_ = true;
        return;
    }
    SendAll(fd, "220 capture ESMTP\r\n");
    std::string buffer;
    bool inData = false;
    // One limit for the whole session, counted from the accept; data that arrives does not extend
    // it.
    double deadline = Now() + 60;
    char chunk[65536];
    for (;;) {
        // Commands: one line at a time; data: up to the line "." (RFC 5321 section 4.1.1.4).
        if (inData) {
            size_t end = std::string::npos;
            // An empty message has its "." line right at the start of the buffer, with no CR LF
            // before it for the general search to find.
            if (buffer.compare(0, 3, ".\r\n") == 0) {
                end = 0;
            } else {
                size_t at = buffer.find("\r\n.\r\n");
                // Keeps the CR LF that ends the last data line. With "Hi\r\n.\r\n" the match is at
                // 2 and end is 4: the data is "Hi\r\n", and erasing 4 + 3 bytes also removes the
                // "." line.
                if (at != std::string::npos) end = at + 2;
            }
            if (end != std::string::npos) {
                transcript_.data = buffer.substr(0, end);
                buffer.erase(0, end + 3);
                inData = false;
                SendAll(fd, "250 accepted\r\n");
                // Looks at the buffer again before reading more, since a client may have sent
                // further commands in the same packet; polling first could wait for bytes that are
                // already here.
                continue;
            }
        } else {
            size_t at = buffer.find("\r\n");
            if (at != std::string::npos) {
                std::string line = buffer.substr(0, at);
                buffer.erase(0, at + 2);
                transcript_.commands.push_back(line);
                std::string verb = line.substr(0, 4);
                // SMTP verbs are case-insensitive. Only this copy is raised, so the recorded line
                // keeps the client's spelling.
                for (auto& c : verb) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
                if (verb == "DATA") {
                    inData = true;
                    SendAll(fd, "354 go ahead\r\n");
                } else if (verb == "QUIT") {
                    SendAll(fd, "221 bye\r\n");
                    break;
                } else {
                    SendAll(fd, "250 ok\r\n");
                }
                continue;
            }
        }
        pollfd c{fd, POLLIN, 0};
        // Milliseconds left until the deadline, so 59.5 s gives 59500. Without the check for zero
        // or less, a negative value would make poll wait without limit.
        int left = static_cast<int>((deadline - Now()) * 1000);
        if (left <= 0 || poll(&c, 1, left) != 1) {
            error_ = "client went silent";
            break;
        }
        ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) break;  // the client closed (a QUIT without waiting for the reply)
        buffer.append(chunk, static_cast<size_t>(n));
    }
    close(fd);
    done_ = true;
}

Transcript CaptureServer::Wait() {
    // After the join the thread's writes are visible here without a lock. A second call skips the
    // join and returns the same transcript.
    if (thread_.joinable()) thread_.join();
    if (!error_.empty()) throw std::runtime_error("capture: " + error_);
    return transcript_;
}

int RunChild(const std::vector<std::string>& args, double* seconds, long* maxRssKiB) {
    std::vector<char*> argv;
    // posix_spawn wants writable char pointers, so they point into a copy that lives until the
    // child has started.
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    double start = Now();
    // argv[0] is used as a path with no search through PATH, so args needs at least one element.
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot run " + args[0] + ": " + std::strerror(rc));
    int status = 0;
    rusage usage{};
    // wait4 reports the usage of this one child, where getrusage would give the largest of all
    // children so far. A signal may interrupt the wait, which is then repeated.
    while (wait4(pid, &status, 0, &usage) < 0) {
        if (errno != EINTR) throw SystemError("wait4");
    }
    // The time includes the spawn itself. Either output pointer may be null when the figure is not
    // wanted.
    if (seconds) *seconds = Now() - start;
    if (maxRssKiB) *maxRssKiB = usage.ru_maxrss;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::ostringstream out;
    // For an empty file this sets the fail bit of out, but str() still returns the empty string,
    // so the result is right.
    out << in.rdbuf();
    return out.str();
}

void WriteFile(const std::string& path, const std::string& bytes) {
    // The mode counts only when the file is created; an existing file is emptied and keeps its
    // permissions.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw SystemError("cannot create " + path);
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            close(fd);
            throw SystemError("cannot write " + path);
        }
        done += static_cast<size_t>(n);
    }
    close(fd);
}

}  // namespace korvalo::bench
