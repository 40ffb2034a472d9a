// No header line over 998 octets (RFC 5322 2.1.1), whatever the caller's text: double quotes
// that never close, long words, long names.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "message/MailComposer.h"

namespace korvalo {
namespace {

// Composes messages from texts that are hard to fold and measures the longest line of the header
// list built from each. This helper adds whole copies until the size is reached, so it may
// overshoot: 1500 bytes of the 24-byte "monitor for the office, " become 63 copies, 1512 bytes. An
// empty text would never get there and loop forever.
std::string Repeat(const std::string& text, size_t bytes) {
    std::string out;
    while (out.size() < bytes) out += text;
    return out;
}

TEST(HeaderLineLength, NoLineIsOver998Octets) {
    const struct {
        const char* what;
        std::string sender, to, subject;
    } cases[] = {
        {"an unbalanced quote in an 8-bit subject", "db@example.org", "a@example.org",
         "Monitor 27\" für Müller, Größe XL, " + Repeat("Lieferung nach Köln, ", 1000)},
        {"an unbalanced quote in an ASCII subject", "db@example.org", "a@example.org",
         "27\" " + Repeat("monitor for the office, ", 1500)},
        {"quotes that close only at the end", "db@example.org", "a@example.org",
         "\"" + Repeat("quoted words of a subject ", 1200) + "\""},
        {"a long display name with an unbalanced quote", "db@example.org",
         "\"" + Repeat("Team \\\" North ", 1100) + "\" <a@example.org>", "s"},
        {"one word of 2,000 bytes", "db@example.org", "a@example.org", std::string(2000, 'x')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        MailRequest request;
        request.Sender = c.sender;
        request.To = c.to;
        request.Subject = c.subject;
        request.Text = "body";
        // A new message for each case, so no field of an earlier one can add to the lines
        // measured.
        TIdMessage message;
        ComposeMessage(message, request, ComposeSettings{});
        const auto headers = message.BuildHeaders();
        size_t longest = 0;
        for (int32_t i = 0; i < headers->Count(); ++i) {
            // The size counts bytes, not characters, so each "ü" left as UTF-8 weighs two, and a
            // folded field passes only if its pieces are separate entries.
            const std::string& line = (*headers)[i];
            longest = std::max(longest, line.size());
            // An empty line ends the header block on the wire, so a fold that left one would turn
            // the remaining fields into body text.
            EXPECT_FALSE(line.empty());
        }
        EXPECT_LE(longest, 998u);
    }
}

}  // namespace
}  // namespace korvalo
