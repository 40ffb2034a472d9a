// The uuencode and xxencode part encoders.
#include "coders/IdMessageCoderUUE.h"

#include "runtime/Text.h"

namespace korvalo {

namespace {

// Each encoded line carries 45 input bytes: one length character and 60 data characters.
constexpr size_t kLineInput = 45;

// Reads up to `count` bytes; fewer only at the end of the source.
size_t ReadUpTo(TStream& source, unsigned char* buffer, size_t count) {
    size_t total = 0;
    while (total < count) {
        const size_t n = source.Read(buffer + total, count - total);
        if (n == 0) break;
        total += n;
    }
    return total;
}

// The "begin" line must stay one line whatever the file name holds.
std::string OneLine(std::string_view name) {
    std::string out(name);
    for (char& c : out) {
        if (c == '\r' || c == '\n') c = '_';
    }
    return out;
}

}  // namespace

void TIdMessageEncoderUUEBase::EncodeToStream(TStream& source, TStream& dest) {
    source.SetPosition(0);
    std::string line = "begin " + IntToStr(PermissionCode()) + " " + OneLine(Filename()) + "\r\n";
    dest.WriteBuffer(line.data(), line.size());

    unsigned char buffer[kLineInput];
    for (;;) {
        const size_t n = ReadUpTo(source, buffer, kLineInput);
        if (n == 0) break;
        line.clear();
        line += table_[n];
        for (size_t i = 0; i < n; i += 3) {
            // A last group of one or two bytes is padded with zero bytes.
            const unsigned b1 = buffer[i];
            const unsigned b2 = i + 1 < n ? buffer[i + 1] : 0;
            const unsigned b3 = i + 2 < n ? buffer[i + 2] : 0;
            line += table_[b1 >> 2];
            line += table_[((b1 << 4) | (b2 >> 4)) & 63];
            line += table_[((b2 << 2) | (b3 >> 6)) & 63];
            line += table_[b3 & 63];
        }
        line += "\r\n";
        dest.WriteBuffer(line.data(), line.size());
        if (n < kLineInput) break;
    }

    line.clear();
    line += table_[0];
    line += "\r\n";
    dest.WriteBuffer(line.data(), line.size());
    dest.WriteBuffer("end\r\n", 5);
}

}  // namespace korvalo
