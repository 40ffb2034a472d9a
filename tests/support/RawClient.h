// A minimal blocking loopback client on plain sockets, for testing the test servers themselves.
#pragma once

#include <string>

namespace korvalo::test {

class RawClient {
  public:
    explicit RawClient(int port);  // connects to 127.0.0.1:port; Connected() tells the outcome
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;
    ~RawClient();

    bool Connected() const noexcept { return fd_ >= 0; }
    bool Send(const std::string& bytes);
    // Reads one line up to LF (kept) within `timeoutMs`; "" at end of stream or time-out.
    std::string ReadLine(int timeoutMs = 5000);
    // Reads one whole SMTP reply (continuation lines "ddd-"); "" at end of stream or time-out.
    std::string ReadReply(int timeoutMs = 5000);
    bool AtEnd(int timeoutMs = 5000);  // true when the peer closed the connection
    void Close();

  private:
    int fd_ = -1;
    std::string buffer_;
};

}  // namespace korvalo::test
