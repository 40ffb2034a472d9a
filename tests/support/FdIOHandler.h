// A transport over a raw stream socket descriptor, so connection tests need no listener and no
// connect. It owns the descriptor, records the size of every send and can stage send and
// receive failures with a chosen error number.
#pragma once

#include <cstdint>
#include <vector>

#include "transport/IdIOHandler.h"

namespace korvalo::test {

class FdIOHandler : public TIdIOHandler {
  public:
    explicit FdIOHandler(int fd, TComponent* owner = nullptr) : TIdIOHandler(owner), fd_(fd) {}
    ~FdIOHandler() override { Close(); }

    void Close() override;
    bool IsConnected() override { return fd_ >= 0; }
    bool WaitReadable(int32_t milliseconds) override;
    // Raise EIdClosedSocket ("Disconnected.") once closed, like the socket transport.
    int32_t Receive(void* buffer, int32_t length) override;
    int32_t Send(const void* buffer, int32_t length) override;

    int Fd() const noexcept { return fd_; }
    // Sizes of the sends that reached the descriptor, in order.
    const std::vector<int32_t>& SendSizes() const noexcept { return send_sizes_; }
    int CloseCount() const noexcept { return close_count_; }
    // Largest number of bytes one Send hands on (0 = all), to stage partial sends.
    void SetSendLimit(int32_t limit) noexcept { send_limit_ = limit; }
    // The next Send or Receive fails with -1 and this error number (0 = none staged).
    void FailNextSend(int error_number) noexcept { send_error_ = error_number; }
    void FailNextReceive(int error_number) noexcept { receive_error_ = error_number; }

  private:
    int fd_;
    int close_count_ = 0;
    int32_t send_limit_ = 0;
    int send_error_ = 0;
    int receive_error_ = 0;
    std::vector<int32_t> send_sizes_;
};

}  // namespace korvalo::test
