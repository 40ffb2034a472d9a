// Child processes for tests, started with posix_spawn and always reaped.
#include "support/Subprocess.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

// Both StartProcess and RunProcess launch through one posix_spawn helper, and the file actions
// they pass decide what the child's standard descriptors become. StartProcess hands the pid to its
// caller, who must later end or reap it through StopProcess or WaitProcess, while RunProcess moves
// the pipe traffic and reaps the child itself. Waiting for a child's end comes down to
// WaitProcess, which polls waitpid against a steady-clock deadline, and StopProcess wraps two such
// waits around its signals.
extern char** environ;

namespace korvalo::test {

namespace {

std::vector<std::string> ChildEnvironment() {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        // The match is on the prefix, so PYTHONPATH and PYTHONHOME both go, as does any other
        // variable whose name begins with these six letters.
        if (std::strncmp(*e, "PYTHON", 6) == 0) continue;
        env.emplace_back(*e);
    }
    return env;
}

// The pointers lead into the strings' own buffers, so `texts` must outlive the result and stay
// unchanged while it is used. The closing null marks the end of the list for posix_spawn.
std::vector<char*> Pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (std::string& t : texts) out.push_back(t.data());
    out.push_back(nullptr);
    return out;
}

pid_t Spawn(const std::vector<std::string>& argv, posix_spawn_file_actions_t* actions) {
    std::vector<std::string> args = argv;
    std::vector<std::string> env = ChildEnvironment();
    std::vector<char*> argp = Pointers(args);
    std::vector<char*> envp = Pointers(env);
    pid_t pid = -1;
    // posix_spawn returns its error number instead of setting errno, hence strerror(rc) below.
    // `argv` must hold at least the program's path.
    int rc = posix_spawn(&pid, args[0].c_str(), actions, nullptr, argp.data(), envp.data());
    if (rc != 0) {
        ADD_FAILURE() << "cannot start " << args[0] << ": " << std::strerror(rc);
        return -1;
    }
    return pid;
}

}  // namespace

pid_t StartProcess(const std::vector<std::string>& argv, const std::string& logPath) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    const char* log = logPath.empty() ? "/dev/null" : logPath.c_str();
    posix_spawn_file_actions_addopen(&actions, 1, log, O_WRONLY | O_CREAT | O_APPEND, 0600);
    // File actions run in the order they were added, so descriptor 1 is already the log when it is
    // copied to 2.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = Spawn(argv, &actions);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

bool WaitProcess(pid_t pid, int timeoutMs, int* status) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int st = 0;
        pid_t r = ::waitpid(pid, &st, WNOHANG);
        if (r == pid) {
            if (status != nullptr) *status = st;
            return true;
        }
        if (r < 0 && errno != EINTR) return true;  // not our child any more
        // The clock is read after waitpid, so a timeout of 0 still makes one check; the start-up
        // loops of the test servers use that to notice an early exit.
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void StopProcess(pid_t pid, int graceMs) {
    // kill() takes 0 and negative numbers as process groups or every process, so a pid of -1 from
    // a failed start must not get through.
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    if (WaitProcess(pid, graceMs)) return;
    ::kill(pid, SIGKILL);
    WaitProcess(pid, 10000);
}

int RunProcess(const std::vector<std::string>& argv, const std::string& input, std::string* output,
               int timeoutMs) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return -1;
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        return -1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // dup2 clears close-on-exec on the copies 0 and 1 only. The other pipe ends close at exec; a
    // child that kept in[1] open would never see the end of its own input.
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    pid_t pid = Spawn(argv, &actions);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    if (pid < 0) {
        ::close(in[1]);
        ::close(out[0]);
        return -1;
    }
    // Feed stdin and drain stdout together, so neither pipe can fill up and block the child.
    ::fcntl(in[1], F_SETFL, O_NONBLOCK);
    size_t fed = 0;
    if (input.empty()) {
        ::close(in[1]);
        in[1] = -1;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    bool timedOut = false;
    char buf[65536];
    for (;;) {
        pollfd p[2] = {{out[0], POLLIN, 0}, {in[1], POLLOUT, 0}};
        int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        deadline - std::chrono::steady_clock::now())
                                        .count());
        if (left <= 0) {
            timedOut = true;
            break;
        }
        int r = ::poll(p, in[1] >= 0 ? 2 : 1, left);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) break;
        if (in[1] >= 0 && (p[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t n = ::write(in[1], input.data() + fed, input.size() - fed);
            if (n > 0) fed += static_cast<size_t>(n);
            // A child that stopped reading gives an error such as EPIPE. The rest of the input is
            // then given up as if fed, and its output is still collected. This needs SIGPIPE
            // ignored, which the test main arranges.
            if (n < 0 && errno != EAGAIN && errno != EINTR) fed = input.size();
            if (fed >= input.size()) {
                ::close(in[1]);
                in[1] = -1;
            }
        }
        if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            ssize_t n = ::read(out[0], buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            // Zero means that no write end is open any more, which can happen because the parent
            // closed its own copy of out[1] after the spawn.
            if (n <= 0) break;
            if (output != nullptr) output->append(buf, static_cast<size_t>(n));
        }
    }
    if (in[1] >= 0) ::close(in[1]);
    ::close(out[0]);
    if (timedOut) {
        StopProcess(pid, 1000);
        ADD_FAILURE() << argv[0] << " did not finish within " << timeoutMs << " ms";
        return -1;
    }
    int status = 0;
    // A child may close stdout before it exits, so the end of output is followed by a separate
    // bounded wait.
    if (!WaitProcess(pid, 10000, &status)) {
        StopProcess(pid, 1000);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace korvalo::test
