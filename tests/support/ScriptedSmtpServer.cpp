// The scripted loopback SMTP peer: one listener thread, one connection at a time.
#include "support/ScriptedSmtpServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace korvalo::test {

namespace {

// Adds a CR only where an LF lacks one, then ends the text with CR LF if needed: "250-a\n250 b"
// becomes "250-a\r\n250 b\r\n". Empty text becomes a bare CR LF.
std::string WithCrLf(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\n' && (out.empty() || out.back() != '\r')) out += '\r';
        out += c;
    }
    if (out.size() < 2 || out.compare(out.size() - 2, 2, "\r\n") != 0) out += "\r\n";
    return out;
}

bool SendAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL turns a send to a closed peer into an error return; SIGPIPE would by
        // default end the whole test program.
        ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Takes a copy because it strips the line end and changes the case. The match is exact otherwise:
// "data\r\n" passes, "DATA \r\n" does not.
bool IsDataCommand(std::string line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (line.size() != 4) return false;
    for (char& c : line) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return line == "DATA";
}

// Compares the whole line, so "..\r\n" is still message data.
bool IsEndOfData(const std::string& line) { return line == ".\r\n" || line == ".\n"; }

}  // namespace

SmtpStep Reply(const std::string& text) { return SmtpStep{WithCrLf(text)}; }
// Sends the bytes as given, with no line end added, so a test can stage incomplete or malformed
// replies.
SmtpStep Raw(const std::string& bytes) { return SmtpStep{bytes}; }
SmtpStep Drop() {
    SmtpStep s;
    s.close = true;
    return s;
}
SmtpStep ReplyThenDrop(const std::string& text) {
    SmtpStep s = Reply(text);
    s.close = true;
    return s;
}
// Replaces the delay of `then` and keeps its other settings; Act waits before it replies or
// closes.
SmtpStep Stall(int delayMs, SmtpStep then) {
    then.delayMs = delayMs;
    return then;
}
// Uses up one command without an answer and leaves the connection open.
SmtpStep Silent() {
    SmtpStep s;
    s.noReply = true;
    return s;
}

// Steps are taken by position, not by the command received, so the client must send exactly this
// sequence. Two recipients give nine steps: greeting, EHLO, RSET, MAIL, two RCPT, DATA, end of
// data and QUIT.
SmtpScript AcceptingScript(int recipients, const std::vector<std::string>& ehloLines) {
    SmtpScript script{Reply("220 test.example ESMTP ready")};
    std::string ehlo = "250";
    // A hyphen after the code announces another line and a space marks the last. With SIZE and
    // 8BITMIME the reply is "250-test.example greets you", "250-SIZE", "250 8BITMIME".
    ehlo += ehloLines.empty() ? " " : "-";
    ehlo += "test.example greets you";
    for (size_t i = 0; i < ehloLines.size(); ++i) {
        ehlo += "\r\n250";
        ehlo += (i + 1 == ehloLines.size()) ? " " : "-";
        ehlo += ehloLines[i];
    }
    script.push_back(Reply(ehlo));
    script.push_back(Reply("250 2.0.0 Reset state"));  // RSET
    script.push_back(Reply("250 2.1.0 Sender ok"));    // MAIL FROM
    for (int i = 0; i < recipients; ++i) script.push_back(Reply("250 2.1.5 Recipient ok"));
    script.push_back(Reply("354 End data with <CR><LF>.<CR><LF>"));
    script.push_back(Reply("250 2.0.0 Ok: queued"));
    script.push_back(Reply("221 2.0.0 Bye"));
    return script;
}

ScriptedSmtpServer::ScriptedSmtpServer(std::vector<SmtpScript> scripts)
    : scripts_(std::move(scripts)) {
    // Serve falls back on the last script, so there must be one. An empty script closes each
    // connection without a greeting.
    if (scripts_.empty()) scripts_.push_back({});
    if (::pipe2(stopPipe_, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe2: " << std::strerror(errno);
        return;
    }
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listenFd_, 16) != 0 ||
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ADD_FAILURE() << "scripted server cannot listen: " << std::strerror(errno);
        return;
    }
    port_ = ntohs(addr.sin_port);
    // Started last, once the scripts, the pipe and the listening socket that Serve uses are in
    // place.
    thread_ = std::thread([this] { Serve(); });
    // A test may fork next (a call in a child process). A thread still starting up can hold the
    // allocator's or the sanitizer runtime's locks at that instant, and the child would then
    // wait for them for ever: the constructor returns once the thread is about to wait in poll.
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate also covers a thread that set serving_ and notified before this wait began.
    changed_.wait(lock, [this] { return serving_; });
}

ScriptedSmtpServer::~ScriptedSmtpServer() {
    // The byte is never read back, so the pipe stays readable and every later poll on it sees the
    // stop as well, whether in Serve, RunConnection or WaitStopped. The descriptors are closed
    // only after the join, when the thread can no longer use them.
    if (stopPipe_[1] >= 0) {
        char b = 'x';
        ssize_t ignored = ::write(stopPipe_[1], &b, 1);
        (void)ignored;
    }
    if (thread_.joinable()) thread_.join();
    if (listenFd_ >= 0) ::close(listenFd_);
    for (int fd : stopPipe_)
        if (fd >= 0) ::close(fd);
}

// A delay that the destructor can cut short: true means stop, false means the time has passed.
bool ScriptedSmtpServer::WaitStopped(int ms) {
    pollfd p{stopPipe_[0], POLLIN, 0};
    int r;
    do {
        r = ::poll(&p, 1, ms);
    } while (r < 0 && errno == EINTR);
    return r > 0;
}

void ScriptedSmtpServer::Serve() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        serving_ = true;
    }
    changed_.notify_all();
    for (;;) {
        pollfd p[2] = {{listenFd_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
        int r = ::poll(p, 2, -1);
        if (r < 0 && errno == EINTR) continue;
        // Stopping takes precedence over a connection that is waiting at the same moment.
        if (r < 0 || (p[1].revents & POLLIN)) return;
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        int index;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // The record is added before the conversation starts, since Append and the
            // end-of-connection mark use this index.
            index = static_cast<int>(connections_.size());
            connections_.emplace_back();
        }
        // With two scripts, the first connection gets the first, and the second and all later ones
        // get the last.
        const SmtpScript& script = scripts_[std::min<size_t>(index, scripts_.size() - 1)];
        // Runs on the listener thread, so another client waits in the listen queue until this
        // conversation ends.
        RunConnection(fd, script, index);
        ::close(fd);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Set after the descriptor is closed, so WaitForClosed never counts a connection that
            // the server still holds open.
            connections_[index].closed = true;
        }
        changed_.notify_all();
    }
}

// Data goes to the latest DATA phase, which RunConnection must have added before.
void ScriptedSmtpServer::Append(int index, const std::string& bytes, bool toData) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (toData)
        connections_[index].data.back() += bytes;
    else
        connections_[index].received += bytes;
}

// Performs one step; false when the connection is to end.
bool ScriptedSmtpServer::Act(int fd, const SmtpStep& step) {
    // The delay comes first, so it holds for silent and closing steps too. A stop during it ends
    // the connection.
    if (step.delayMs > 0 && WaitStopped(step.delayMs)) return false;
    // Returns before the bytes and the close flag are looked at.
    if (step.noReply) return true;
    if (!step.bytes.empty() && !SendAll(fd, step.bytes)) return false;
    return !step.close;
}

void ScriptedSmtpServer::RunConnection(int fd, const SmtpScript& script, int index) {
    size_t next = 0;
    // The first step is the greeting, performed before anything is read.
    if (next >= script.size() || !Act(fd, script[next++])) return;
    bool inData = false;
    std::string pending;  // bytes of the current, unfinished line
    char buf[65536];
    for (;;) {
        pollfd p[2] = {{fd, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
        int r = ::poll(p, 2, kIdleLimitMs);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0 || (p[1].revents & POLLIN)) return;  // idle too long, or stopping
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // peer closed (or reset)
        // Records all input as it arrives, message data and its end mark included; the data
        // entries hold the message lines alone.
        Append(index, std::string(buf, static_cast<size_t>(n)), false);
        pending.append(buf, static_cast<size_t>(n));
        size_t lf;
        // One receive may bring several commands, and each gets its own step; half a line waits in
        // `pending` for the rest.
        while ((lf = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, lf + 1);
            pending.erase(0, lf + 1);
            if (inData) {
                if (!IsEndOfData(line)) {
                    // Stored as sent, so a line that the client began with a doubled dot keeps
                    // both dots.
                    Append(index, line, true);
                    continue;
                }
                // The end mark falls through and uses up a step like a command, which gives the
                // reply to the message.
                inData = false;
            }
            // A command (or the end of the data) without a step left ends the connection.
            if (next >= script.size()) return;
            const SmtpStep& step = script[next++];
            if (!Act(fd, step)) return;
            // Data mode needs a scripted 354. After a refusal such as 550 the client goes on with
            // commands, which would otherwise be swallowed as message text.
            if (IsDataCommand(line) && step.bytes.compare(0, 3, "354") == 0) {
                inData = true;
                std::lock_guard<std::mutex> lock(mutex_);
                connections_[index].data.emplace_back();
            }
        }
    }
}

// Waits for at least `count` closed connections, including those closed before the call; false on
// time-out.
bool ScriptedSmtpServer::WaitForClosed(int count, int timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        int closed = 0;
        for (const Connection& c : connections_) closed += c.closed ? 1 : 0;
        return closed >= count;
    });
}

int ScriptedSmtpServer::ConnectionCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(connections_.size());
}

// Returns a copy made under the lock, because the serving thread may still be appending. An index
// out of range gives "".
std::string ScriptedSmtpServer::Received(int index) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (index < 0 || index >= static_cast<int>(connections_.size())) return {};
    return connections_[index].received;
}

// `phase` counts the DATA commands answered with 354 on this connection, from 0. An empty result
// can mean no such phase or no data lines yet.
std::string ScriptedSmtpServer::Data(int index, int phase) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (index < 0 || index >= static_cast<int>(connections_.size())) return {};
    const auto& data = connections_[index].data;
    if (phase < 0 || phase >= static_cast<int>(data.size())) return {};
    return data[phase];
}

}  // namespace korvalo::test
