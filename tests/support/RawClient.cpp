// The raw loopback client used by the fixture tests.
#include "support/RawClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace korvalo::test {

RawClient::RawClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    // A refused connect ends with fd_ at -1, the same state as a failed socket call, so
    // Connected() covers both.
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) Close();
}

RawClient::~RawClient() { Close(); }

// May be called repeatedly. Lines already in buffer_ can still be read afterwards.
void RawClient::Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool RawClient::Send(const std::string& bytes) {
    size_t done = 0;
    while (fd_ >= 0 && done < bytes.size()) {
        ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        // A signal before any byte was sent is no failure; the same range is tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return fd_ >= 0;
}

// Serves buffered lines first and touches the socket only when none is complete. The time limit
// applies to each wait for more bytes, not to the line as a whole. An unfinished line stays in
// buffer_ for the next call.
std::string RawClient::ReadLine(int timeoutMs) {
    for (;;) {
        size_t lf = buffer_.find('\n');
        if (lf != std::string::npos) {
            std::string line = buffer_.substr(0, lf + 1);
            buffer_.erase(0, lf + 1);
            return line;
        }
        if (fd_ < 0) return {};
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0) return {};
        char buf[4096];
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) return {};
        buffer_.append(buf, static_cast<size_t>(n));
    }
}

std::string RawClient::ReadReply(int timeoutMs) {
    std::string reply;
    for (;;) {
        std::string line = ReadLine(timeoutMs);
        if (line.empty()) return {};
        reply += line;
        // The fourth character decides: "250-SIZE" is followed by more, "250 OK" ends the reply,
        // and so does a line too short to have one.
        if (line.size() < 4 || line[3] != '-') return reply;
    }
}

bool RawClient::AtEnd(int timeoutMs) {
    // Unread buffered bytes mean the stream is not at its end yet; a client closed on this side
    // counts as at the end.
    if (fd_ < 0 || !buffer_.empty()) return fd_ < 0;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return false;
    char c;
    // MSG_PEEK leaves a waiting byte in place for ReadLine. Only an orderly close gives 0; a reset
    // gives -1 and so false.
    return ::recv(fd_, &c, 1, MSG_PEEK) == 0;
}

}  // namespace korvalo::test
