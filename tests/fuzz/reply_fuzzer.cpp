// Feeds arbitrary bytes, as a peer would send them in pieces of arbitrary size, to the reply
// assembler directly (as the connection feeds it: used bytes dropped from the front of a
// buffer) and to the opening of an SMTP session (greeting, EHLO, the AUTH list). Nothing may
// crash or hang; every reply stays within the reply bounds and uses no byte past its last line
// end; an error text made from a reply keeps every line after the first indented, so it stays
// one log entry.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "runtime/Exception.h"
#include "smtp/IdSMTP.h"
#include "support/ByteStreamIOHandler.h"
#include "transport/IdIOHandler.h"
#include "transport/IdRFCReply.h"
#include "transport/IdTCPConnection.h"
#include "transport/ReplyAssembler.h"

using namespace korvalo;

namespace {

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
        const int32_t max_line = data[0] % 4 == 0 ? TIdTCPConnection::kDefaultMaxLineLength : 64;
        const bool split = data[0] % 8 >= 4;
        std::string buffer;
        size_t at = 0;
        try {
            while (at < input.size()) {
                ReplyAssembler assembler(max_line, split);
                while (!assembler.Complete() && at < input.size()) {
                    const size_t n = std::min(piece, input.size() - at);
                    buffer.append(input.substr(at, n));
                    at += n;
                    const size_t used = assembler.Feed(buffer);
                    Check(used <= buffer.size());
                    // A complete reply ends at a line end or at a split of a long line.
                    Check(!assembler.Complete() || split || buffer[used - 1] == '\n');
                    buffer.erase(0, used);
                }
                if (!assembler.Complete()) break;
                TIdRFCReply reply;
                reply.ParseReplyLines(assembler.Lines());
                CheckReply(reply);
                // The reply taken over from the assembler's block, as the connection takes it,
                // is the reply made from the list of its lines.
                std::string block = assembler.Block();
                TIdRFCReply taken;
                taken.TakeReplyBlock(block);
                Check(taken.NumericCode() == reply.NumericCode() &&
                      taken.TextCode() == reply.TextCode() &&
                      taken.ErrorText() == reply.ErrorText() && taken.Text() == reply.Text());
            }
        } catch (const Exception&) {
        }
    } else {
        TIdSMTP smtp;
        smtp.SetIOHandler(new test::ByteStreamIOHandler(std::string(input), piece));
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
