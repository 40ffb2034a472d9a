// The stream the message writer hands to attachment encoders.
#include "message/IdTCPStream.h"

#include <algorithm>
#include <cstring>

#include "transport/IdTCPConnection.h"

namespace korvalo {

std::string TIdDotStuffer::Apply(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 8);
    for (char c : text) {
        if (after_cr_ && c != '\n') at_line_start_ = true;  // a bare CR ended a line
        if (at_line_start_ && c == '.') out += '.';
        out += c;
        at_line_start_ = c == '\n';
        after_cr_ = c == '\r';
    }
    return out;
}

std::string StuffDots(std::string_view text) {
    TIdDotStuffer stuffer;
    return stuffer.Apply(text);
}

size_t TIdTCPStream::Read(void* buffer, size_t count) {
    if (count == 0) return 0;
    TIdManagedBuffer& input = connection_.InputBuffer();
    if (input.Size() == 0) connection_.FillInputBuffer(true);
    size_t n = std::min(count, static_cast<size_t>(input.Size()));
    if (n == 0) return 0;
    std::string bytes = input.Extract(static_cast<int32_t>(n));
    std::memcpy(buffer, bytes.data(), bytes.size());
    return bytes.size();
}

size_t TIdTCPStream::Write(const void* buffer, size_t count) {
    if (count == 0) return 0;
    std::string bytes = stuffer_.Apply(std::string_view(static_cast<const char*>(buffer), count));
    connection_.WriteBytes(bytes.data(), static_cast<int32_t>(bytes.size()));
    written_ += static_cast<int64_t>(count);
    return count;
}

int64_t TIdTCPStream::Seek(int64_t, SeekOrigin) { return written_; }

}  // namespace korvalo
