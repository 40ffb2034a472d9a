// Retrying a system call that a signal interrupted before it did anything (errno EINTR).
#pragma once

#include <cerrno>
#include <utility>

namespace korvalo {

// Calls `call` again for as long as it fails with EINTR; returns its first other result. Only
// for calls whose EINTR failure moved no data and changed nothing (read, write, send, recv,
// flock, open, fcntl locks); never for close(), which must not be repeated on Linux.
template <class Call>
auto RetryOnInterrupt(Call&& call) -> decltype(call()) {
    for (;;) {
        auto result = call();
        if (!(result < 0 && errno == EINTR)) return result;
    }
}

}  // namespace korvalo
