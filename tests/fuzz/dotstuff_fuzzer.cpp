// Feeds arbitrary call bodies through the body road of a call (the escapes, the split into
// lines, the line-start dot rule) and through the streaming stuffer in arbitrary pieces, and
// checks what RFC 5321 4.5.2 asks: no line that starts with "." leaves unstuffed, so no body can
// end the data early, and removing the added dots gives back exactly what went in.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "entry/MailJob.h"
#include "message/IdTCPStream.h"
#include "runtime/StringList.h"

using namespace korvalo;

namespace {

[[noreturn]] void Fail(const char* what) {
    __builtin_printf("dotstuff_fuzzer: %s\n", what);
    std::abort();
}

// The rule spelled out byte by byte: a line starts at the beginning, after LF, and after a CR
// that no LF follows.
std::string Reference(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        const bool line_start =
            i == 0 || text[i - 1] == '\n' || (text[i - 1] == '\r' && text[i] != '\n');
        if (line_start && text[i] == '.') out += '.';
        out += text[i];
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // The first byte chooses the piece size of the streaming pass.
    const size_t piece = static_cast<size_t>(data[0] % 17) + 1;
    const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

    // The body road: escapes, lines, each line stuffed and sent with CR LF.
    TStringList lines;
    lines.SetText(SubstituteBodyBreaks(input));
    std::string wire;
    for (int32_t i = 0; i < lines.Count(); ++i) {
        const std::string& line = lines[i];
        if (line.find_first_of("\r\n") != std::string::npos) Fail("a body line holds CR or LF");
        const std::string sent = StuffDots(line);
        if (sent != (!line.empty() && line[0] == '.' ? "." + line : line)) {
            Fail("a line was stuffed wrongly");
        }
        wire += sent;
        wire += "\r\n";
    }
    if (wire.size() > 2 * input.size() + 2 * static_cast<size_t>(lines.Count()) + 2) {
        Fail("the wire text grew beyond its bound");
    }
    // On the wire no line is "." alone and every line that starts with "." starts with "..".
    for (size_t start = 0; start < wire.size();) {
        const size_t end = wire.find("\r\n", start);
        const std::string_view line(wire.data() + start, end - start);
        if (!line.empty() && line[0] == '.' && (line.size() < 2 || line[1] != '.')) {
            Fail("a line that starts with \".\" left unstuffed");
        }
        start = end + 2;
    }

    // The streaming stuffer over the raw bytes, in pieces: the same as the rule at once.
    TIdDotStuffer stuffer;
    std::string streamed;
    for (size_t at = 0; at < input.size(); at += piece) {
        streamed += stuffer.Apply(input.substr(at, piece));
    }
    if (streamed != Reference(input)) Fail("the streaming stuffer broke the rule");
    if (streamed != StuffDots(input)) Fail("pieces and the whole text differ");
    return 0;
}
