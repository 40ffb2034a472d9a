// The process-wide socket stack, its share count, and the stack operations that do not depend
// on the operating system: error texts, error checks, host-to-address and dotted-quad tests.
#include "transport/IdStack.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "runtime/IdException.h"
#include "runtime/Text.h"
#include "transport/IdStackLinux.h"

namespace korvalo {

namespace {
std::mutex& StackLock() {
    static std::mutex lock;  // constructed on first use, before any share can be taken
    return lock;
}
// The default is set at compile time and refers to the Linux stack, so linking this file always
// links the stack it creates.
TIdStackClass g_stack_class = &NewStackLinux;  // guarded by StackLock()
int g_stack_users = 0;                         // guarded by StackLock()
std::unique_ptr<TIdStack> g_stack;             // guarded by StackLock()
std::atomic<TIdStack*> g_stack_view{nullptr};

// The stack is shared by all threads, so the last error number is kept per thread.
thread_local int32_t t_last_error_number = 0;

// Resolver error numbers (h_errno) and their texts.
const char* ResolverErrorText(int32_t error_number) {
    switch (error_number) {
        case 1:
            return "Host not found.";
        case 2:
            return "Non-authoritative response (try again or check DNS setup).";
        case 3:
            return "Non-recoverable errors: FORMERR, REFUSED, NOTIMP.";
        case 4:
            return "Valid name, no data record (check DNS setup).";
        default:
            return nullptr;
    }
}

// Socket error numbers (Linux errno values) and their texts.
struct SocketErrorEntry {
    int32_t number;
    const char* text;
};
constexpr SocketErrorEntry kSocketErrorTexts[] = {
    {9, "Bad file number."},
    {11, "Operation would block. "},
    {13, "Access denied."},
    {14, "Bad address."},
    {22, "Invalid argument."},
    {24, "Too many open files."},
    {36, "File name too long."},
    {39, "Directory not empty"},
    {40, "Too many levels of symbolic links."},
    {88, "Socket operation on non-socket."},
    {89, "Destination address required."},
    {90, "Message too long."},
    {91, "Protocol wrong type for socket."},
    {92, "Bad protocol option."},
    {93, "Protocol not supported."},
    {94, "Socket type not supported."},
    {95, "Operation not supported on socket."},
    {96, "Protocol family not supported."},
    {97, "Address family not supported by protocol family."},
    {98, "Address already in use."},
    {99, "Cannot assign requested address."},
    {100, "Network is down."},
    {101, "Network is unreachable."},
    {102, "Net dropped connection or reset."},
    {103, "Software caused connection abort."},
    {104, "Connection reset by peer."},
    {105, "No buffer space available."},
    {106, "Socket is already connected."},
    {107, "Socket is not connected."},
    {108, "Cannot send or receive after socket is closed."},
    {109, "Too many references, cannot splice."},
    {110, "Connection timed out."},
    {111, "Connection refused."},
    {112, "Host is down."},
    {113, "No route to host."},
    {114, "Operation already in progress."},
    {115, "Operation now in progress."},
};

// The text of a socket error number; empty for an unlisted number.
const char* SocketErrorTableText(int32_t error_number) {
    for (const SocketErrorEntry& entry : kSocketErrorTexts) {
        if (entry.number == error_number) return entry.text;
    }
    return "";
}

// Splits off the text up to the next "." (all of it when there is none), as a view.
std::string_view TakeUpToDot(std::string_view& rest) noexcept {
    const size_t dot = rest.find('.');
    std::string_view part = rest.substr(0, dot);
    rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
    return part;
}
}  // namespace

std::string TIdStack::SocketErrorText(int32_t error_number) {
    if (const char* resolver = ResolverErrorText(error_number)) return resolver;
    return Format("Socket Error # %d\r\n%s",
                  {int64_t{error_number}, SocketErrorTableText(error_number)});
}

bool TIdStack::CheckSocketResult(int32_t result, std::initializer_list<int32_t> ignored) {
    if (result != Id_SOCKET_ERROR) return false;
    const int32_t error_number = ReadErrorNumber();
    SetLastErrorNumber(error_number);
    if (std::find(ignored.begin(), ignored.end(), error_number) != ignored.end()) return true;
    RaiseSocketError(error_number);
}

void TIdStack::RaiseSocketError(int32_t error_number) {
    throw EIdSocketError(error_number, SocketErrorText(error_number));
}

std::string TIdStack::SocketErrorReason(int32_t error_number) {
    if (const char* resolver = ResolverErrorText(error_number)) return resolver;
    const std::string text = SocketErrorTableText(error_number);
    return text.empty() ? Format("error %d", {int64_t{error_number}}) : text;
}

int32_t TIdStack::NewSocketHandle(int32_t type, int32_t protocol, int32_t family) {
    const int32_t handle = CreateSocket(family, type, protocol);
    if (handle == Id_INVALID_SOCKET) throw EIdInvalidSocket();
    return handle;
}

std::string TIdStack::HostToAddress(const std::string& host) {
    if (SameText(host, "LOCALHOST")) return "127.0.0.1";
    if (IsDottedQuad(host)) return host;
    return LookupHost(host);
}

std::vector<std::string> TIdStack::HostToAddresses(const std::string& host) {
    if (SameText(host, "LOCALHOST")) return {"127.0.0.1"};
    if (IsDottedQuad(host) || IsIPv6Address(host)) return {host};
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        std::string inner = host.substr(1, host.size() - 2);
        if (IsIPv6Address(inner)) return {inner};
    }
    return LookupAddresses(host);
}

bool TIdStack::IsIPv6Address(const std::string& text) {
    in6_addr bytes;
    return text.find(':') != std::string::npos && ::inet_pton(AF_INET6, text.c_str(), &bytes) == 1;
}

bool TIdStack::IsDottedQuad(const std::string& text) {
    // Three parts up to a dot each, the rest the fourth.
    std::string_view rest = text;
    for (int i = 0; i < 4; ++i) {
        const std::string_view part = i < 3 ? TakeUpToDot(rest) : rest;
        int32_t value = 0;
        if (!TryStrToInt(part, value) || value < 0 || value > 255) return false;
    }
    return true;
}

int32_t TIdStack::LastErrorNumber() const noexcept { return t_last_error_number; }

void TIdStack::SetLastErrorNumber(int32_t error_number) noexcept {
    t_last_error_number = error_number;
}

int32_t AddressFamily(const std::string& address) {
    return address.find(':') != std::string::npos ? Id_PF_INET6 : Id_PF_INET;
}

std::string AddressWithPort(const std::string& address, int32_t port) {
    const std::string shown = AddressFamily(address) == Id_PF_INET6 ? "[" + address + "]" : address;
    return shown + ":" + IntToStr(port);
}

std::vector<std::string> InterleaveFamilies(const std::vector<std::string>& addresses) {
    if (addresses.empty()) return {};
    const int32_t first = AddressFamily(addresses.front());
    std::vector<const std::string*> own, other;
    for (const std::string& address : addresses) {
        (AddressFamily(address) == first ? own : other).push_back(&address);
    }
    std::vector<std::string> order;
    order.reserve(addresses.size());
    for (size_t i = 0; i < own.size() || i < other.size(); ++i) {
        if (i < own.size()) order.push_back(*own[i]);
        if (i < other.size()) order.push_back(*other[i]);
    }
    return order;
}

TIdStackClass StackClass() {
    std::lock_guard<std::mutex> guard(StackLock());
    return g_stack_class;
}

void SetStackClass(TIdStackClass factory) {
    std::lock_guard<std::mutex> guard(StackLock());
    g_stack_class = factory;
}

TIdStack* GlobalStack() noexcept { return g_stack_view.load(std::memory_order_acquire); }

int StackUsers() {
    std::lock_guard<std::mutex> guard(StackLock());
    return g_stack_users;
}

void TakeStackShare() {
    std::lock_guard<std::mutex> guard(StackLock());
    if (g_stack_users == 0 && g_stack_class != nullptr) {
        g_stack = g_stack_class();  // may throw: then no share is taken
        g_stack_view.store(g_stack.get(), std::memory_order_release);
    }
    ++g_stack_users;
}

void ReleaseStackShare() noexcept {
    std::lock_guard<std::mutex> guard(StackLock());
    if (g_stack_users > 0 && --g_stack_users == 0) {
        g_stack_view.store(nullptr, std::memory_order_release);
        g_stack.reset();
    }
}

}  // namespace korvalo
