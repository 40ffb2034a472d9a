// The abstract transport under a connection: it opens, waits, receives, sends and closes.
// Receive and Send return the byte count, 0 when the peer has closed, or -1 on error (the
// caller reads the error number from the socket stack).
#pragma once

#include <cstdint>
#include <string>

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
    virtual int32_t Receive(void* buffer, int32_t length) = 0;
    virtual int32_t Send(const void* buffer, int32_t length) = 0;
};

}  // namespace korvalo
