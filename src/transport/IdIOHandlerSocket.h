// The socket transport: a TCP socket that resolves, binds, connects (optionally within a time
// limit), waits, receives, sends and closes. The socket is non-blocking from its creation on:
// the connect is started and then waited for with poll, a send that finds no room reports it
// instead of blocking, and a receive with nothing to read waits for data by itself. A long wait
// for data (ReceiveWithin) is made in the receive itself, with the kernel's receive limit, so
// that a reply costs one system call instead of a poll and a receive; sends and the other
// receives pass MSG_DONTWAIT and so never wait, whatever the socket's mode.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "transport/IdIOHandler.h"
#include "transport/IdSocketHandle.h"

namespace korvalo {

// Thread-compatible: one transport belongs to one thread at a time; it starts no thread.
class TIdIOHandlerSocket : public TIdIOHandler {
  public:
    explicit TIdIOHandlerSocket(TComponent* owner = nullptr) : TIdIOHandler(owner) {}
    // Closes the socket, then frees the binding.
    ~TIdIOHandlerSocket() override;

    // Closes the socket if one is open.
    void Close() override;
    // Resolves the host to all its addresses, then for each, in RFC 8305 order (the families
    // in turn), allocates, binds (only when an address, a port or a port range is configured)
    // and starts a connect, the next one kAttemptDelayMs after the last or as soon as the last
    // failed, all in the calling thread; the first connect to end well wins and the others are
    // closed. With more than one address an error names every address tried. Time-outs
    // TimeoutDefault and 0 set no limit of their own and a failure raises EIdSocketError;
    // TimeoutInfinite and positive counts are a timed connect: a failure raises EIdConnectException
    // with the same text, and a connect not done within the limit closes the socket and raises
    // EIdConnectTimeout ("Connect timed out."). The Deadline, when set, bounds every form.
    void ConnectClient(const std::string& host, int32_t port, const std::string& bound_ip,
                       int32_t bound_port, int32_t bound_port_min, int32_t bound_port_max,
                       int32_t timeout) override;
    bool IsConnected() override;
    // Creates the binding, or closes and resets the one there is.
    void Open() override;
    bool WaitReadable(int32_t milliseconds) override;
    bool WaitWritable(int32_t milliseconds) override;
    // Raise EIdClosedSocket ("Disconnected.") when no socket is open.
    int32_t Receive(void* buffer, int32_t length) override;
    // Never waits: -1 with error number 11 when the socket has no room.
    int32_t Send(const void* buffer, int32_t length) override;
    // Waits of kKernelWaitMs and more (and unlimited ones) wait in the receive, with a kernel
    // limit shorter than the wait by a margin for the kernel's timer; when that limit passes
    // first, what is left of the wait is waited for again. Shorter waits, the last part of a
    // long one included, poll and then receive as WaitReadable and Receive do, so a wait ends
    // when it did before.
    int32_t ReceiveWithin(void* buffer, int32_t length, int32_t milliseconds,
                          bool& timed_out) override;
    static constexpr int32_t kKernelWaitMs = 250;
    // RFC 8305 5: the recommended Connection Attempt Delay.
    static constexpr int32_t kAttemptDelayMs = 250;

    TIdSocketHandle* Binding() const noexcept { return binding_.get(); }

  protected:
    // ReceiveWithin on the socket itself, never through an override of WaitReadable or
    // Receive: for a transport that reads its socket from inside its own Receive (TLS).
    int32_t SocketReceiveWithin(void* buffer, int32_t length, int32_t milliseconds,
                                bool& timed_out);

  public:
    bool UseNagle() const noexcept { return use_nagle_; }
    void SetUseNagle(bool use_nagle) noexcept { use_nagle_ = use_nagle; }

  private:
    int32_t ReceiveWithinImpl(void* buffer, int32_t length, int32_t milliseconds, bool& timed_out,
                              bool socket_only);
    // A poll and then a receive, through the overrides unless `socket_only`.
    int32_t WaitThenReceive(void* buffer, int32_t length, int32_t milliseconds, bool& timed_out,
                            bool socket_only);
    // What a connect binds to.
    struct LocalEnd {
        std::string ip;
        int32_t port;
        int32_t min;
        int32_t max;
    };
    // An address whose attempt failed, with its error number (-1: no answer in time).
    struct FailedAttempt {
        size_t Index;  // in the order of attempts
        std::string Address;
        int32_t Error;
    };
    // Connects to the first of `addresses` that answers within `limit` ms (TimeoutInfinite: no
    // limit); the winner becomes the binding. Returns 0 when connected, -1 when the limit
    // passed first, else the error number of the first address (every attempt failed).
    int32_t ConnectFirst(const std::vector<std::string>& addresses, int32_t port,
                         const LocalEnd& local, int32_t limit,
                         std::vector<FailedAttempt>& failures);

    std::unique_ptr<TIdSocketHandle> binding_;
    bool use_nagle_ = true;
};

}  // namespace korvalo
