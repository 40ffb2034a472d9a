// Transport over a raw descriptor for tests.
#include "support/FdIOHandler.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "runtime/IdException.h"
#include "transport/IdStack.h"

namespace korvalo::test {

// Also called by the destructor, so it may run twice. Only a call that finds the descriptor open
// counts, and CloseCount() stays right.
void FdIOHandler::Close() {
    if (fd_ < 0) return;
    ++close_count_;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    fd_ = -1;
}

bool FdIOHandler::WaitReadable(int32_t milliseconds) {
    if (fd_ < 0) return false;
    if (receive_error_ != 0) return true;  // the staged failure is what the next receive meets
    // poll takes a negative timeout as a wait without limit.
    int timeout = milliseconds == TimeoutInfinite ? -1 : milliseconds;
    pollfd p{fd_, POLLIN, 0};
    for (;;) {
        int ready = ::poll(&p, 1, timeout);
        if (ready < 0 && errno == EINTR) continue;
        // Hang-up and error events count as ready too, though only POLLIN is asked for; the peer's
        // close is then met by Receive as 0.
        return ready > 0;
    }
}

int32_t FdIOHandler::Receive(void* buffer, int32_t length) {
    if (fd_ < 0) throw EIdClosedSocket();
    // A staged failure is used up by one call and reads nothing, so waiting bytes are still there
    // for the next Receive.
    if (receive_error_ != 0) {
        errno = receive_error_;
        receive_error_ = 0;
        return -1;
    }
    ssize_t n;
    do {
        n = ::recv(fd_, buffer, static_cast<size_t>(length), MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return static_cast<int32_t>(n);
}

int32_t FdIOHandler::Send(const void* buffer, int32_t length) {
    if (fd_ < 0) throw EIdClosedSocket();
    if (send_error_ != 0) {
        errno = send_error_;
        send_error_ = 0;
        return -1;
    }
    // With a limit of 3, a send of 8 bytes returns at most 3, and the caller has to send the rest.
    if (send_limit_ > 0 && length > send_limit_) length = send_limit_;
    ssize_t n;
    do {
        n = ::send(fd_, buffer, static_cast<size_t>(length), MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    // Staged and real failures leave no entry.
    if (n > 0) send_sizes_.push_back(static_cast<int32_t>(n));
    return static_cast<int32_t>(n);
}

}  // namespace korvalo::test
