// A byte stream over a connection for the message text after DATA: what is written goes out
// through the connection with the SMTP line-transparency rule applied (RFC 5321 4.5.2).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/Streams.h"

namespace korvalo {

class TIdTCPConnection;

// Doubles a "." that starts a line (RFC 5321 4.5.2), remembering across calls where the
// previous text ended. A line starts at the beginning, after LF, and after a CR that no LF
// follows, so no line ending a receiving server may accept can let a lone "." through and end
// the data early.
class TIdDotStuffer {
  public:
    // The text with a "." inserted before every "." at a line start.
    std::string Apply(std::string_view text);
    // True, with the text taken as written, when it holds no "." at all and so needs no
    // change; false, with nothing taken, when it does (Apply it then).
    bool PassesUnchanged(std::string_view text) noexcept;
    // Starts over at the beginning of a line.
    void Reset() noexcept {
        at_line_start_ = true;
        after_cr_ = false;
    }
    bool AtLineStart() const noexcept { return at_line_start_ && !after_cr_; }

  private:
    bool at_line_start_ = true;
    bool after_cr_ = false;
};

// Stand-alone form for a text that starts at a line start.
std::string StuffDots(std::string_view text);

class TIdTCPStream : public TStream {
  public:
    // The connection must outlive the stream. The first byte written is taken as a line start.
    explicit TIdTCPStream(TIdTCPConnection& connection) : connection_(connection) {}

    // Waits for data when none is buffered and returns up to `count` bytes of it.
    size_t Read(void* buffer, size_t count) override;
    // One WriteBytes of the bytes (with doubled line-start dots); returns `count`.
    size_t Write(const void* buffer, size_t count) override;
    // A connection has no positions: the result is the number of bytes written so far.
    int64_t Seek(int64_t offset, SeekOrigin origin) override;
    int64_t Size() override { return written_; }

  private:
    TIdTCPConnection& connection_;
    TIdDotStuffer stuffer_;
    int64_t written_ = 0;
};

}  // namespace korvalo
