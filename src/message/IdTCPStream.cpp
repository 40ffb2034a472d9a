// The stream the message writer hands to attachment encoders.
#include "message/IdTCPStream.h"

#include <algorithm>
#include <cstring>

#include "transport/IdTCPConnection.h"

namespace korvalo {

std::string TIdDotStuffer::Apply(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 8);
    // A line starts only right after a CR or LF, so each run up to the next one has at most
    // its first byte at a line start; the run itself is copied in one piece.
    size_t i = 0;
    while (i < text.size()) {
        if (after_cr_ && text[i] != '\n') at_line_start_ = true;  // a bare CR ended a line
        if (at_line_start_ && text[i] == '.') out += '.';
        // A plain scan: find_first_of looks each byte up in the set with a call of its own.
        size_t end = i;
        while (end < text.size() && text[end] != '\r' && text[end] != '\n') ++end;
        if (end == text.size()) {
            out.append(text.substr(i));
            at_line_start_ = false;
            after_cr_ = false;
            break;
        }
        out.append(text.substr(i, end - i + 1));
        at_line_start_ = text[end] == '\n';
        after_cr_ = text[end] == '\r';
        i = end + 1;
    }
    return out;
}

bool TIdDotStuffer::PassesUnchanged(std::string_view text) noexcept {
    if (text.empty()) return true;
    if (std::memchr(text.data(), '.', text.size()) != nullptr) return false;
    // Where the text leaves off depends on its last byte alone, as in Apply.
    at_line_start_ = text.back() == '\n';
    after_cr_ = text.back() == '\r';
    return true;
}

std::string StuffDots(std::string_view text) {
    TIdDotStuffer stuffer;
    return stuffer.Apply(text);
}

size_t TIdTCPStream::Read(void* buffer, size_t count) {
    if (count == 0) return 0;
    TIdManagedBuffer& input = connection_.InputBuffer();
    if (input.Size() == 0) connection_.FillInputBuffer(OnClose::Raise);
    size_t n = std::min(count, static_cast<size_t>(input.Size()));
    if (n == 0) return 0;
    std::string bytes = input.Extract(static_cast<int32_t>(n));
    std::memcpy(buffer, bytes.data(), bytes.size());
    return bytes.size();
}

size_t TIdTCPStream::Write(const void* buffer, size_t count) {
    if (count == 0) return 0;
    const std::string_view text(static_cast<const char*>(buffer), count);
    // Base64 blocks, the bulk of a message with files, hold no "." and go out as they are.
    if (stuffer_.PassesUnchanged(text)) {
        connection_.WriteBytes(text.data(), static_cast<int32_t>(text.size()));
    } else {
        std::string bytes = stuffer_.Apply(text);
        connection_.WriteBytes(bytes.data(), static_cast<int32_t>(bytes.size()));
    }
    written_ += static_cast<int64_t>(count);
    return count;
}

int64_t TIdTCPStream::Seek(int64_t, SeekOrigin) { return written_; }

}  // namespace korvalo
