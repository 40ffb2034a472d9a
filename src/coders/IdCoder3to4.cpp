// 3-to-4 encoding.
#include "coders/IdCoder3to4.h"

#include "runtime/IdException.h"

namespace korvalo {

// Reads the wanted bytes into memory in one go, then maps each 6 bits through the table a derived
// class has set.
std::string TIdEncoder3to4::EncodeStream(TStream& source, int32_t limit) {
    // With a multiple of 3, padding can appear only where the source itself ends.
    if (limit != kNoLimit && limit % 3 != 0) throw EIdException("Uneven size in Encode.");
    int64_t n = source.Size() - source.Position();
    if (n > limit) n = limit;
    if (n <= 0) return {};

    std::string input(static_cast<size_t>(n), '\0');
    source.ReadBuffer(input.data(), input.size());

    // Rounds up to whole groups: 4 bytes give 6 / 3 * 4 = 8 characters.
    std::string out(static_cast<size_t>((n + 2) / 3 * 4), '\0');
    const auto* in = reinterpret_cast<const unsigned char*>(input.data());
    const char* table = coding_table_.data();
    size_t o = 0;
    for (size_t i = 0; i < input.size(); i += 3) {
        const size_t group = std::min<size_t>(3, input.size() - i);
        const unsigned b1 = in[i];
        const unsigned b2 = group > 1 ? in[i + 1] : 0;
        const unsigned b3 = group > 2 ? in[i + 2] : 0;
        out[o++] = table[b1 >> 2];
        // The mask drops bits already written: a lone byte 77 gives indexes 19 and 16, then two
        // fill characters.
        out[o++] = table[((b1 << 4) | (b2 >> 4)) & 63];
        out[o++] = group > 1 ? table[((b2 << 2) | (b3 >> 6)) & 63] : fill_char_;
        out[o++] = group > 2 ? table[b3 & 63] : fill_char_;
    }
    return out;
}

}  // namespace korvalo
