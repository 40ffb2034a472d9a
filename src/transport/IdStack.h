// The process-wide socket stack: one object shared by every network component of the process,
// wrapping the system's IPv4 and IPv6 socket and resolver calls and turning failures into
// EIdSocketError.
// It exists exactly while at least one component holds a share; the first share creates it
// with the factory in StackClass, the last release frees it.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace korvalo {

// Time-outs are milliseconds as signed 32-bit integers, with two special values.
constexpr int32_t TimeoutDefault = -1;   // use the configured default
constexpr int32_t TimeoutInfinite = -2;  // no limit

// Socket constants (host byte order).
constexpr int32_t Id_PF_INET = 2;            // internet address and protocol family
constexpr int32_t Id_PF_INET6 = 10;          // the same for IPv6 (RFC 3493)
constexpr int32_t Id_SOCK_STREAM = 1;        // TCP
constexpr int32_t Id_SOCK_NONBLOCK = 04000;  // added to a socket type: created non-blocking
constexpr int32_t Id_IPPROTO_IP = 0;         // protocol argument when creating a TCP socket
constexpr int32_t Id_SOL_TCP = 6;            // option level of the no-delay option
constexpr int32_t Id_TCP_NODELAY = 1;       // disables Nagle coalescing (RFC 896); value a 4-byte 1
constexpr int32_t Id_SOL_SOCKET = 1;        // option level of the socket itself
constexpr int32_t Id_SO_ERROR = 4;          // the pending error of a socket (read once)
constexpr int32_t Id_SD_Both = 2;           // shutdown in both directions
constexpr int32_t Id_MSG_NOSIGNAL = 16384;  // no broken-pipe signal on send/receive
constexpr int32_t Id_MSG_DONTWAIT = 64;     // this one send or receive does not wait
constexpr int32_t Id_SO_RCVTIMEO = 20;      // the longest a blocking receive waits (a timeval)
constexpr int32_t Id_SOCKET_ERROR = -1;     // failure result of every socket primitive
constexpr int32_t Id_INVALID_SOCKET = -1;   // descriptor value when no socket is open
constexpr int32_t IdFdSetSize = 1024;       // most handles one readiness list may hold
// Error numbers (Linux errno values) the transport acts on.
constexpr int32_t Id_WSAEWOULDBLOCK = 11;   // a non-blocking call found no data or no room
constexpr int32_t Id_WSAEINTR = 4;          // a signal interrupted the call
constexpr int32_t Id_WSAEINPROGRESS = 115;  // a non-blocking connect is under way

// Four address bytes, most significant first (network order).
using TIdIn4Addr = std::array<uint8_t, 4>;
// A list of socket handles for the readiness wait.
using TIdSocketHandles = std::vector<int32_t>;

// Thread safety: one instance serves every thread; it keeps no state but a per-thread last error.
class TIdStack {
  public:
    TIdStack() = default;
    TIdStack(const TIdStack&) = delete;
    TIdStack& operator=(const TIdStack&) = delete;
    virtual ~TIdStack() = default;

    // Socket primitives: each returns the system call's result, -1 on failure (the error number
    // is then read with ReadErrorNumber, in the same thread, before any other system call).
    // An empty address text binds to the any-address.
    virtual int32_t BindSocket(int32_t handle, int32_t family, const std::string& address,
                               int32_t port) = 0;
    virtual int32_t CloseDescriptor(int32_t handle) = 0;
    virtual int32_t ConnectSocket(int32_t handle, int32_t family, const std::string& address,
                                  int32_t port) = 0;
    // The first IPv4 address of the name as a dotted quad; raises the resolver's error.
    virtual std::string LookupHost(const std::string& host) = 0;
    // Every IPv6 and IPv4 address of the name, in the order the resolver sorts them (RFC 6724),
    // each once; raises the resolver's error (1 to 4). The base asks LookupHost for one.
    virtual std::vector<std::string> LookupAddresses(const std::string& host) {
        return {LookupHost(host)};
    }
    virtual std::string LocalHostName() = 0;
    virtual uint16_t HostToNet16(uint16_t value) = 0;
    virtual uint16_t NetToHost16(uint16_t value) = 0;
    virtual uint32_t HostToNet32(uint32_t value) = 0;
    virtual uint32_t NetToHost32(uint32_t value) = 0;
    // The no-signal flag is added to `flags`.
    virtual int32_t ReceiveBytes(int32_t handle, void* buffer, int32_t length, int32_t flags) = 0;
    // One receive as ReceiveBytes, except that an interrupted call is not made again: it fails
    // with Id_WSAEINTR, so that the caller can measure its wait anew.
    virtual int32_t ReceiveOnce(int32_t handle, void* buffer, int32_t length, int32_t flags) = 0;
    // Makes the socket's calls wait (true) or not (false) when no per-call flag says otherwise.
    // A socket of ours has no other status flag, so the flags become exactly this.
    virtual int32_t SetSocketBlocking(int32_t handle, bool blocking) = 0;
    // Waits until a handle of a given list is ready; each given list is refilled with its ready
    // handles in ascending order. Result: ready count, 0 on time-out, -1 on failure. A list of
    // more than IdFdSetSize handles raises EIdSetSizeExceeded.
    virtual int32_t SelectSockets(TIdSocketHandles* read, TIdSocketHandles* write,
                                  TIdSocketHandles* error, int32_t timeout) = 0;
    virtual int32_t SendBytes(int32_t handle, const void* buffer, int32_t length,
                              int32_t flags) = 0;
    virtual int32_t SetSocketOption(int32_t handle, int32_t level, int32_t option,
                                    const void* value, int32_t length) = 0;
    // Reads a socket option into `value` (at most `length` bytes; `length` becomes the size
    // written).
    virtual int32_t GetSocketOption(int32_t handle, int32_t level, int32_t option, void* value,
                                    int32_t& length) = 0;
    virtual int32_t CreateSocket(int32_t family, int32_t type, int32_t protocol) = 0;
    virtual int32_t ShutdownSocket(int32_t handle, int32_t how) = 0;
    // The message of an error number: the resolver texts for 1 to 4, otherwise
    // "Socket Error # %d\r\n%s" with the socket error text (empty for an unlisted number).
    virtual std::string SocketErrorText(int32_t error_number);
    // The calling thread's error number; broken pipe (32) reads as connection reset (104).
    virtual int32_t ReadErrorNumber() = 0;
    // The addresses of a socket; failures raise through CheckSocketResult.
    virtual void PeerAddress(int32_t handle, int32_t& family, std::string& address,
                             int32_t& port) = 0;
    virtual void LocalSocketAddress(int32_t handle, int32_t& family, std::string& address,
                                    int32_t& port) = 0;
    virtual std::string AddressToText(const TIdIn4Addr& address) = 0;
    // Four parts, each up to the next "."; a part that is not an integer raises EConvertError;
    // each value is kept as its low 8 bits.
    virtual TIdIn4Addr TextToAddress(const std::string& text) = 0;

    // False when `result` is not -1. For -1: LastErrorNumber becomes ReadErrorNumber(); true
    // when that number is in `ignored`, otherwise EIdSocketError is raised.
    bool CheckSocketResult(int32_t result, std::initializer_list<int32_t> ignored = {});
    // Raises EIdSocketError with the number and SocketErrorText(number).
    [[noreturn]] void RaiseSocketError(int32_t error_number);
    // A new socket of `family`; raises EIdInvalidSocket when none can be created.
    int32_t NewSocketHandle(int32_t type, int32_t protocol, int32_t family = Id_PF_INET);
    // The dotted quad to connect to: "127.0.0.1" for LOCALHOST in any letter case, a dotted
    // quad unchanged, anything else through LookupHost.
    std::string HostToAddress(const std::string& host);
    // Every address to try for `host`: "127.0.0.1" for LOCALHOST in any letter case (no lookup,
    // so a relay that trusts only 127.0.0.0/8 keeps working), a dotted quad or an IPv6 address
    // (also in brackets, RFC 3986 3.2.2) unchanged, anything else through LookupAddresses.
    std::vector<std::string> HostToAddresses(const std::string& host);
    // Four "."-separated parts, each an integer from 0 to 255.
    bool IsDottedQuad(const std::string& text);
    // An IPv6 address in its text form (RFC 4291 2.2), without brackets.
    static bool IsIPv6Address(const std::string& text);
    // The condition of an error number alone, without "Socket Error # %d": "Connection
    // refused.", or "error %d" for a number without a text.
    std::string SocketErrorReason(int32_t error_number);

    // The error number of the calling thread's last failed socket call.
    int32_t LastErrorNumber() const noexcept;
    void SetLastErrorNumber(int32_t error_number) noexcept;
};

// The family of an address text of the stack: Id_PF_INET6 when it holds a ":".
int32_t AddressFamily(const std::string& address);

// "192.0.2.1:25", "[2001:db8::1]:25" (RFC 3986 3.2.2).
std::string AddressWithPort(const std::string& address, int32_t port);

// The order of connection attempts (RFC 8305 4): the family of the first address first, then
// the families in turn, each family's addresses in the order given.
std::vector<std::string> InterleaveFamilies(const std::vector<std::string>& addresses);

using TIdStackClass = std::unique_ptr<TIdStack> (*)();

// The factory used by the next share that creates the stack; TIdStackLinux from the start.
// Thread-safe.
TIdStackClass StackClass();
void SetStackClass(TIdStackClass factory);

// The shared stack; null while no share is held (or no StackClass is set). A caller that holds
// a share may keep using the returned object until it releases that share.
TIdStack* GlobalStack() noexcept;

// Number of shares held in the process.
int StackUsers();

// Under one process-wide lock: count a user and create the stack for the first one.
void TakeStackShare();
// Under the same lock: uncount a user and free the stack when the count drops to 0.
void ReleaseStackShare() noexcept;

// Holds one share for its lifetime.
// Thread safety: taking and releasing a share is serialised by the process-wide stack lock.
class TIdStackShare {
  public:
    TIdStackShare() { TakeStackShare(); }
    TIdStackShare(const TIdStackShare&) = delete;
    TIdStackShare& operator=(const TIdStackShare&) = delete;
    ~TIdStackShare() { ReleaseStackShare(); }
};

}  // namespace korvalo
