// The socket stack over the Linux IPv4 and IPv6 socket and resolver calls.
#include "transport/IdStackLinux.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "runtime/Exception.h"
#include "runtime/IdException.h"
#include "runtime/SystemCall.h"
#include "runtime/Text.h"

namespace korvalo {

namespace {

// Most space a single host lookup may take for its answer.
constexpr size_t kMaxLookupBuffer = 1 << 20;

// select() counts a socket as readable on data, end of stream or a pending error, as writable
// when it has room or a pending error, and as exceptional with out-of-band data.
constexpr short kReadEvents = POLLIN | POLLRDNORM | POLLRDBAND | POLLHUP | POLLERR;
constexpr short kWriteEvents = POLLOUT | POLLWRNORM | POLLWRBAND | POLLERR;
constexpr short kErrorEvents = POLLPRI;

// Error numbers and flags cross between this stack and its callers as Id_ values, so a mismatch
// has to stop the build. A single Id_WSAEWOULDBLOCK can serve for EAGAIN and EWOULDBLOCK because
// Linux gives both the same number.
static_assert(Id_SOCK_NONBLOCK == SOCK_NONBLOCK && Id_SOL_SOCKET == SOL_SOCKET &&
              Id_SO_ERROR == SO_ERROR && Id_SO_RCVTIMEO == SO_RCVTIMEO &&
              Id_MSG_DONTWAIT == MSG_DONTWAIT && Id_WSAEWOULDBLOCK == EAGAIN &&
              Id_WSAEWOULDBLOCK == EWOULDBLOCK && Id_WSAEINTR == EINTR &&
              Id_WSAEINPROGRESS == EINPROGRESS);

// A receive or send that a signal interrupted has moved no data: it is simply made again.
template <class Call>
int32_t RetryInterrupted(Call call) {
    // The callers ask for at most an int32_t length, so a count within it survives the narrowing,
    // and so does -1.
    return static_cast<int32_t>(RetryOnInterrupt(call));
}

// A socket address of either family; `size` is the part of `record` the family uses.
struct SocketAddress {
    // sockaddr_storage is large and aligned enough for either family, which the casts to
    // sockaddr_in and sockaddr_in6 rely on.
    sockaddr_storage record;
    socklen_t size;
    const sockaddr* Get() const { return reinterpret_cast<const sockaddr*>(&record); }
};

// Address text that cannot be converted throws EConvertError before any system call is made, so
// callers see an exception there and not -1 with errno. Any family other than AF_INET6 is laid out
// as an IPv4 record.
SocketAddress MakeAddress(TIdStack& stack, int32_t family, const std::string& address,
                          int32_t port) {
    SocketAddress made;
    // The zeros matter: an empty address is never written below, and all zero bytes are the
    // wildcard address in both families.
    std::memset(&made.record, 0, sizeof made.record);
    if (family == AF_INET6) {
        auto& record = reinterpret_cast<sockaddr_in6&>(made.record);
        record.sin6_family = AF_INET6;
        record.sin6_port = htons(static_cast<uint16_t>(port));
        // inet_pton returns 1 only for a complete, valid address; 0 means malformed text.
        if (!address.empty() && ::inet_pton(AF_INET6, address.c_str(), &record.sin6_addr) != 1) {
            throw EConvertError(Format("'%s' is not a valid IPv6 address", {address}));
        }
        made.size = sizeof record;
        return made;
    }
    auto& record = reinterpret_cast<sockaddr_in&>(made.record);
    record.sin_family = static_cast<sa_family_t>(family);
    record.sin_port = htons(static_cast<uint16_t>(port));
    if (!address.empty()) {
        const TIdIn4Addr bytes = stack.TextToAddress(address);
        std::memcpy(&record.sin_addr.s_addr, bytes.data(), bytes.size());
    }
    made.size = sizeof record;
    return made;
}

// The reverse of MakeAddress: the family is passed on as stored, and the port comes back in host
// order.
void ReadAddress(TIdStack& stack, const sockaddr_storage& stored, int32_t& family,
                 std::string& address, int32_t& port) {
    family = stored.ss_family;
    if (stored.ss_family == AF_INET6) {
        const auto& record = reinterpret_cast<const sockaddr_in6&>(stored);
        // Starting from an empty string means a failed conversion yields an empty address and not
        // stray bytes.
        char text[INET6_ADDRSTRLEN] = "";
        ::inet_ntop(AF_INET6, &record.sin6_addr, text, sizeof text);
        address = text;
        port = ntohs(record.sin6_port);
        return;
    }
    const auto& record = reinterpret_cast<const sockaddr_in&>(stored);
    TIdIn4Addr bytes;
    std::memcpy(bytes.data(), &record.sin_addr.s_addr, bytes.size());
    address = stack.AddressToText(bytes);
    port = ntohs(record.sin_port);
}

// The resolver error number (h_errno, 1 to 4) for a getaddrinfo failure.
int32_t ResolverErrorNumber(int code) {
    switch (code) {
        case EAI_NONAME:
            return HOST_NOT_FOUND;
        case EAI_AGAIN:
            return TRY_AGAIN;
        // Both codes mean the name is known but has no usable address, unlike HOST_NOT_FOUND.
        case EAI_NODATA:
        case EAI_ADDRFAMILY:
            return NO_DATA;
        default:
            return NO_RECOVERY;
    }
}

}  // namespace

std::unique_ptr<TIdStack> NewStackLinux() { return std::make_unique<TIdStackLinux>(); }

// Returns bind's own result, 0 or -1 with errno set. With port 0 the kernel picks a free port,
// which LocalSocketAddress can then report.
int32_t TIdStackLinux::BindSocket(int32_t handle, int32_t family, const std::string& address,
                                  int32_t port) {
    const SocketAddress record = MakeAddress(*this, family, address, port);
    return ::bind(handle, record.Get(), record.size);
}

// Not repeated on EINTR: Linux has released the descriptor by then, and a second close could hit a
// handle that another thread has just opened under the same number.
int32_t TIdStackLinux::CloseDescriptor(int32_t handle) { return ::close(handle); }

// Called once, without RetryInterrupted: after EINTR the connection attempt goes on in the
// background, and a second connect would fail with EALREADY. On a non-blocking socket, -1 with
// EINPROGRESS means the attempt has started.
int32_t TIdStackLinux::ConnectSocket(int32_t handle, int32_t family, const std::string& address,
                                     int32_t port) {
    const SocketAddress record = MakeAddress(*this, family, address, port);
    return ::connect(handle, record.Get(), record.size);
}

std::string TIdStackLinux::LookupHost(const std::string& host) {
    hostent entry;
    hostent* answer = nullptr;
    int resolver_error = 0;
    std::vector<char> buffer(2048);
    int rc;
    // ERANGE means the answer did not fit. The buffer doubles from 2048 bytes, reaching the limit
    // of 1048576 after nine doublings; if that is still too small, the loop ends with rc set and
    // the next check raises.
    while ((rc = ::gethostbyname_r(host.c_str(), &entry, buffer.data(), buffer.size(), &answer,
                                   &resolver_error)) == ERANGE &&
           buffer.size() < kMaxLookupBuffer) {
        buffer.resize(buffer.size() * 2);
    }
    // A zero rc is not enough, since a name without a result can also leave answer null.
    if (rc != 0 || answer == nullptr) RaiseSocketError(resolver_error);
    // The copy below takes exactly four bytes from the first entry, so the type, the length and
    // the presence of that entry are checked first.
    if (answer->h_addrtype != AF_INET || answer->h_length != 4 ||
        answer->h_addr_list[0] == nullptr) {
        RaiseSocketError(NO_DATA);
    }
    TIdIn4Addr bytes;
    std::memcpy(bytes.data(), answer->h_addr_list[0], bytes.size());
    return AddressToText(bytes);
}

std::vector<std::string> TIdStackLinux::LookupAddresses(const std::string& host) {
    // getaddrinfo calls an empty name unknown (1); the host lookup's answer to it is 3, the
    // error an empty smtp_host has always given.
    if (host.empty()) return {LookupHost(host)};
    addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    // Without a socket type, getaddrinfo would list each address once for every type it supports.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    // No AI_ADDRCONFIG: on a host whose only IPv6 address is ::1 it would hide ::1 of a name
    // that has it; an address the host cannot reach fails its attempt, and the next is tried.
    addrinfo* answer = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &answer);
    if (rc != 0) RaiseSocketError(ResolverErrorNumber(rc));
    std::vector<std::string> addresses;
    for (const addrinfo* entry = answer; entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_family != AF_INET && entry->ai_family != AF_INET6) continue;
        sockaddr_storage stored;
        std::memset(&stored, 0, sizeof stored);
        // The copy is bounded by both sizes; bytes the record does not supply stay zero.
        std::memcpy(&stored, entry->ai_addr, std::min<size_t>(entry->ai_addrlen, sizeof stored));
        int32_t family = 0;
        int32_t port = 0;
        std::string address;
        // Only the text is kept. The family and port are discarded, and the port is 0 anyway
        // because no service was asked for.
        ReadAddress(*this, stored, family, address, port);
        // A linear search drops repeats while keeping the resolver's order, which sorting or a set
        // would lose.
        if (std::find(addresses.begin(), addresses.end(), address) == addresses.end()) {
            addresses.push_back(std::move(address));
        }
    }
    ::freeaddrinfo(answer);
    // The resolver's list is already freed here, so raising leaves nothing behind.
    if (addresses.empty()) RaiseSocketError(NO_DATA);
    return addresses;
}

std::string TIdStackLinux::LocalHostName() {
    char name[250];
    if (::gethostname(name, sizeof name) != 0) name[0] = '\0';
    // A name that is cut short may arrive without a terminator, so the last byte is forced to
    // zero. A failed call returns an empty string.
    name[sizeof name - 1] = '\0';
    return name;
}

// On a little-endian machine 0x0019 (25) becomes 0x1900; on a big-endian one the value is
// unchanged.
uint16_t TIdStackLinux::HostToNet16(uint16_t value) { return htons(value); }
uint16_t TIdStackLinux::NetToHost16(uint16_t value) { return ntohs(value); }
uint32_t TIdStackLinux::HostToNet32(uint32_t value) { return htonl(value); }
uint32_t TIdStackLinux::NetToHost32(uint32_t value) { return ntohl(value); }

int32_t TIdStackLinux::ReceiveBytes(int32_t handle, void* buffer, int32_t length, int32_t flags) {
    // A negative length would turn into a huge size_t. It is refused in the form of a failed
    // system call, -1 with errno, so callers need only one error path.
    if (length < 0) {
        errno = EINVAL;
        return Id_SOCKET_ERROR;
    }
    return RetryInterrupted([&] {
        return ::recv(handle, buffer, static_cast<size_t>(length), flags | Id_MSG_NOSIGNAL);
    });
}

// Unlike ReceiveBytes, an interrupted call comes back as -1 with EINTR, leaving the caller to
// decide whether to go on.
int32_t TIdStackLinux::ReceiveOnce(int32_t handle, void* buffer, int32_t length, int32_t flags) {
    if (length < 0) {
        errno = EINVAL;
        return Id_SOCKET_ERROR;
    }
    return static_cast<int32_t>(
        ::recv(handle, buffer, static_cast<size_t>(length), flags | Id_MSG_NOSIGNAL));
}

int32_t TIdStackLinux::SetSocketBlocking(int32_t handle, bool blocking) {
    // F_SETFL replaces all the changeable status flags and does not add to them.
    return ::fcntl(handle, F_SETFL, blocking ? 0 : O_NONBLOCK);
}

// Follows select(): a null list is skipped, each list is cut down to its ready handles, and the
// result is the total over the lists, 0 on time-out. A handle ready for both reading and writing
// counts twice.
int32_t TIdStackLinux::SelectSockets(TIdSocketHandles* read, TIdSocketHandles* write,
                                     TIdSocketHandles* error, int32_t timeout) {
    TIdSocketHandles* lists[3] = {read, write, error};
    // Narrower than the masks in events because poll reports POLLERR, POLLHUP and POLLNVAL without
    // being asked.
    const short requested[3] = {POLLIN, POLLOUT, POLLPRI};
    const short events[3] = {kReadEvents, kWriteEvents, kErrorEvents};
    size_t count = 0;
    for (TIdSocketHandles* list : lists) {
        if (list == nullptr) continue;
        // The limit holds for each list, not for the total, and is checked before any list is
        // changed.
        if (list->size() > static_cast<size_t>(IdFdSetSize)) throw EIdSetSizeExceeded();
        count += list->size();
    }
    // The usual wait is for one socket: its entries stay on the stack, without an allocation.
    constexpr size_t kInline = 4;
    std::array<pollfd, kInline> inline_polled;
    std::vector<pollfd> heap_polled;
    pollfd* polled = inline_polled.data();
    if (count > kInline) {
        heap_polled.resize(count);
        polled = heap_polled.data();
    }
    // Entries are laid out as read, write, then error handles; the result pass below walks them in
    // the same order.
    size_t fill = 0;
    for (int i = 0; i < 3; ++i) {
        if (lists[i] == nullptr) continue;
        for (int32_t handle : *lists[i]) polled[fill++] = pollfd{handle, requested[i], 0};
    }
    int wait_ms;
    if (timeout == TimeoutInfinite) {
        wait_ms = -1;
    } else if (timeout < 0) {
        errno = EINVAL;  // as select() does with a negative time limit
        return Id_SOCKET_ERROR;
    } else {
        wait_ms = timeout;
    }
    // A signal delivered to the calling thread (a database server has its own handlers) ends
    // poll() early with EINTR; that is no time-out, so wait again for what is left of the limit.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    int rc;
    for (;;) {
        rc = ::poll(polled, count, wait_ms);
        if (rc >= 0 || errno != EINTR) break;
        // An endless wait (-1) and an immediate check (0) are repeated unchanged. For a limit of
        // 1000 ms interrupted after 300 ms, about 700 ms remain; once nothing is left, a last poll
        // with 0 still picks up sockets that are ready.
        if (wait_ms > 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            wait_ms = left.count() > 0 ? static_cast<int>(left.count()) : 0;
        }
    }
    if (rc < 0) return Id_SOCKET_ERROR;
    for (size_t k = 0; k < count; ++k) {
        // poll succeeds even with a closed handle and only marks its entry. All entries are
        // checked before any list is rewritten, so on this error the lists are still as the caller
        // passed them.
        if (polled[k].revents & POLLNVAL) {
            errno = EBADF;  // as select() does with a handle that is not open
            return Id_SOCKET_ERROR;
        }
    }
    int32_t ready = 0;
    // Runs on across the lists and advances for handles that are not ready too; otherwise later
    // handles would be matched with the wrong entries.
    size_t next = 0;
    for (int i = 0; i < 3; ++i) {
        if (lists[i] == nullptr) continue;
        // The marked handles are kept in the list itself, in place of the ones polled.
        TIdSocketHandles& marked = *lists[i];
        size_t kept = 0;
        for (size_t k = 0; k < marked.size(); ++k, ++next) {
            // kept never exceeds k, so a write cannot overtake the handles still to be visited.
            if (polled[next].revents & events[i]) marked[kept++] = polled[next].fd;
        }
        marked.resize(kept);
        // unique removes only neighbouring repeats, hence the sort: 7, 5, 7, all ready, becomes 5,
        // 7 and counts as two, as in a set of handles.
        std::sort(marked.begin(), marked.end());
        marked.erase(std::unique(marked.begin(), marked.end()), marked.end());
        ready += static_cast<int32_t>(marked.size());
    }
    return ready;
}

int32_t TIdStackLinux::SendBytes(int32_t handle, const void* buffer, int32_t length,
                                 int32_t flags) {
    if (length < 0) {
        errno = EINVAL;
        return Id_SOCKET_ERROR;
    }
    return RetryInterrupted([&] {
        // Without the no-signal flag, sending to a closed connection would raise SIGPIPE, which
        // ends the process by default. The result may be less than length, so the caller must send
        // the rest itself.
        return ::send(handle, buffer, static_cast<size_t>(length), flags | Id_MSG_NOSIGNAL);
    });
}

int32_t TIdStackLinux::SetSocketOption(int32_t handle, int32_t level, int32_t option,
                                       const void* value, int32_t length) {
    return ::setsockopt(handle, level, option, value, static_cast<socklen_t>(length));
}

int32_t TIdStackLinux::GetSocketOption(int32_t handle, int32_t level, int32_t option, void* value,
                                       int32_t& length) {
    // length is the room in value on entry and the size written on return; it changes only on
    // success.
    socklen_t size = static_cast<socklen_t>(length < 0 ? 0 : length);
    const int rc = ::getsockopt(handle, level, option, value, &size);
    if (rc == 0) length = static_cast<int32_t>(size);
    return rc;
}

int32_t TIdStackLinux::CreateSocket(int32_t family, int32_t type, int32_t protocol) {
    // Setting close-on-exec in the same call leaves no gap in which another thread could start a
    // child that inherits the socket.
    return ::socket(family, type | SOCK_CLOEXEC, protocol);
}

int32_t TIdStackLinux::ShutdownSocket(int32_t handle, int32_t how) {
    return ::shutdown(handle, how);
}

// Must be read straight after the failed call, since later library calls may overwrite errno.
int32_t TIdStackLinux::ReadErrorNumber() {
    const int error_number = errno;
    // A send to a connection the peer has closed is treated like a reset.
    return error_number == EPIPE ? ECONNRESET : error_number;
}

void TIdStackLinux::PeerAddress(int32_t handle, int32_t& family, std::string& address,
                                int32_t& port) {
    sockaddr_storage record;
    std::memset(&record, 0, sizeof record);
    socklen_t size = sizeof record;
    // A failure, such as a socket that is not connected, raises here, before the output arguments
    // are touched.
    CheckSocketResult(::getpeername(handle, reinterpret_cast<sockaddr*>(&record), &size));
    ReadAddress(*this, record, family, address, port);
}

void TIdStackLinux::LocalSocketAddress(int32_t handle, int32_t& family, std::string& address,
                                       int32_t& port) {
    sockaddr_storage record;
    std::memset(&record, 0, sizeof record);
    socklen_t size = sizeof record;
    CheckSocketResult(::getsockname(handle, reinterpret_cast<sockaddr*>(&record), &size));
    ReadAddress(*this, record, family, address, port);
}

std::string TIdStackLinux::AddressToText(const TIdIn4Addr& address) {
    // "%d.%d.%d.%d", each byte in decimal.
    std::string text;
    // 15 characters hold the longest form, 255.255.255.255.
    text.reserve(15);
    for (size_t i = 0; i < address.size(); ++i) {
        if (i > 0) text += '.';
        const unsigned value = address[i];
        if (value >= 100) text += static_cast<char>('0' + value / 100);
        // The test is on the whole value, so an inner zero is kept: 105 gives 1, 0, 5, while 7
        // gives only its last digit.
        if (value >= 10) text += static_cast<char>('0' + value / 10 % 10);
        text += static_cast<char>('0' + value % 10);
    }
    return text;
}

TIdIn4Addr TIdStackLinux::TextToAddress(const std::string& text) {
    TIdIn4Addr bytes{};
    std::string_view rest = text;
    for (uint8_t& byte : bytes) {
        const size_t dot = rest.find('.');
        const std::string_view part = rest.substr(0, dot);
        rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
        int32_t value = 0;
        if (!TryStrToInt(part, value)) {
            throw EConvertError(Format("'%s' is not a valid integer value", {part}));
        }
        byte = static_cast<uint8_t>(value & 0xFF);
    }
    return bytes;
}

}  // namespace korvalo
