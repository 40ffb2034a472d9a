// The abstract transport under a connection: it opens, waits, receives, sends and closes.
// Receive and Send return the byte count, 0 when the peer has closed, or -1 on error (the
// caller reads the error number from the socket stack). A Send that finds no room may fail with
// Id_WSAEWOULDBLOCK (11) instead of waiting: the caller then waits with WaitWritable.
#pragma once

#include <cstdint>
#include <string>

#include "runtime/DeliveryDeadline.h"
#include "runtime/IdComponent.h"
#include "transport/IdStack.h"

namespace korvalo {

// A network object: the stack share is the first base, so the process-wide socket stack is
// taken before the component exists and released after it is gone.
class TIdIOHandler : private TIdStackShare, public TIdComponent {
  public:
    explicit TIdIOHandler(TComponent* owner = nullptr) : TIdComponent(owner) {}
    // A derived transport that holds a resource closes it in its own destructor.
    ~TIdIOHandler() override = default;

    virtual void AfterAccept() {}
    virtual void Close() {}
    virtual void ConnectClient(const std::string& host, int32_t port, const std::string& bound_ip,
                               int32_t bound_port, int32_t bound_port_min, int32_t bound_port_max,
                               int32_t timeout) {
        (void)host, (void)port, (void)bound_ip, (void)bound_port, (void)bound_port_min,
            (void)bound_port_max, (void)timeout;
    }
    virtual bool IsConnected() = 0;
    virtual void Open() {}
    // True when data can be read or the peer has closed, within `milliseconds`
    // (TimeoutInfinite = no limit, 0 = poll once).
    virtual bool WaitReadable(int32_t milliseconds) = 0;
    // True when a Send can make progress within `milliseconds` (same conventions); a
    // transport whose Send always waits by itself needs no override.
    virtual bool WaitWritable(int32_t milliseconds) {
        (void)milliseconds;
        return true;
    }
    virtual int32_t Receive(void* buffer, int32_t length) = 0;
    virtual int32_t Send(const void* buffer, int32_t length) = 0;
    // A wait of up to `milliseconds` (the WaitReadable conventions) and then a Receive: the
    // Receive's result, or -1 with `timed_out` set when nothing came within the wait. A
    // transport that can wait and receive in one step overrides it.
    virtual int32_t ReceiveWithin(void* buffer, int32_t length, int32_t milliseconds,
                                  bool& timed_out) {
        timed_out = !WaitReadable(milliseconds);
        return timed_out ? -1 : Receive(buffer, length);
    }

    // The time budget of the call this transport works for (not owned; null = none). A connect
    // ends when it runs out, whatever its own time-out.
    const DeliveryDeadline* Deadline() const noexcept { return deadline_; }
    void SetDeadline(const DeliveryDeadline* deadline) noexcept { deadline_ = deadline; }

  private:
    const DeliveryDeadline* deadline_ = nullptr;
};

}  // namespace korvalo
