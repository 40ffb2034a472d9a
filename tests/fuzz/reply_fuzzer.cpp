// Feeds arbitrary bytes, as a peer would send them in pieces of arbitrary size, to the reply
// reader of the connection and to the opening of an SMTP session (greeting, EHLO, the AUTH
// list). Nothing may crash or hang; every reply read stays within the reply bounds; an error
// text made from a reply keeps every line after the first indented, so it stays one log entry.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "runtime/Exception.h"
#include "smtp/IdSMTP.h"
#include "transport/IdIOHandler.h"
#include "transport/IdTCPConnection.h"

using namespace korvalo;

namespace {

// A transport over a byte string: each receive hands on at most `piece` bytes, the end of the
// string is the peer's close, and what is sent is dropped.
class ByteStreamIOHandler : public TIdIOHandler {
  public:
    ByteStreamIOHandler(std::string_view bytes, size_t piece) : bytes_(bytes), piece_(piece) {}
    void Close() override { open_ = false; }
    bool IsConnected() override { return open_; }
    bool WaitReadable(int32_t) override { return true; }
    int32_t Receive(void* buffer, int32_t length) override {
        const size_t n = std::min({bytes_.size(), piece_, static_cast<size_t>(length)});
        std::copy_n(bytes_.data(), n, static_cast<char*>(buffer));
        bytes_.remove_prefix(n);
        return static_cast<int32_t>(n);
    }
    int32_t Send(const void*, int32_t length) override { return length; }

  private:
    std::string_view bytes_;
    size_t piece_;
    bool open_ = true;
};

void Check(bool condition) {
    if (!condition) std::abort();
}

void CheckReply(const TIdRFCReply& reply) {
    Check(reply.Text().Count() <= TIdTCPConnection::kMaxReplyLines);
    size_t bytes = 0;
    for (const std::string& line : reply.Text()) bytes += line.size();
    Check(bytes <= TIdTCPConnection::kMaxReplyBytes);
    const std::string text = reply.ErrorText();
    for (size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1)) {
        Check(at + 1 == text.size() || text.compare(at + 1, 2, "  ") == 0);
    }
    Check(text.find('\r') == std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const size_t piece = 1 + data[1] % 64 * (data[1] >= 128 ? 512 : 1);
    const std::string_view input(reinterpret_cast<const char*>(data) + 2, size - 2);
    if (data[0] % 2 == 0) {
        TIdTCPConnection conn;
        conn.SetIOHandler(new ByteStreamIOHandler(input, piece));
        conn.SetOwnsIOHandler(true);
        try {
            for (;;) {
                conn.ReadReply({});
                CheckReply(conn.LastReply());
            }
        } catch (const Exception&) {
        }
    } else {
        TIdSMTP smtp;
        smtp.SetIOHandler(new ByteStreamIOHandler(input, piece));
        smtp.SetOwnsIOHandler(true);
        smtp.SetHeloName("fuzz.example");
        try {
            smtp.Connect();
            CheckReply(smtp.LastReply());
            (void)smtp.IsAuthSchemeAvailable(atLogin);
            Check(smtp.AuthSchemes().Count() <= 64 * 1024);
        } catch (const Exception&) {
        }
    }
    return 0;
}
