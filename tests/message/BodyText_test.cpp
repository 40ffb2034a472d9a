// The one-pass body writer against the line-by-line writer it stands in for: the same bytes for
// every body, plain and quoted-printable, and the same decisions from the one scan.
#include "message/BodyText.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "coders/TextCharset.h"
#include "message/IdMessage.h"
#include "message/IdMessageClient.h"
#include "message/MailComposer.h"
#include "runtime/StringList.h"
#include "runtime/Text.h"

namespace korvalo::test {
namespace {

std::string Repeat(const std::string& piece, size_t times) {
    std::string out;
    for (size_t i = 0; i < times; ++i) out += piece;
    return out;
}

// Bodies a writer gets wrong: dots at line starts, every kind of line break, lines at and
// around the 998-octet limit and the encoder's 71-character cut, 8-bit bytes, NUL, blanks
// before breaks, no final break, sizes around the 16-byte blocks and the writer's pieces.
std::vector<std::string> NastyBodies() {
    std::vector<std::string> bodies = {
        "",
        ".",
        "..",
        "\n",
        "\r",
        "\r\n",
        "\n\r",
        "\r\r\n",
        ".\r\n.\r\n",
        "a\rb\nc\r\nd",
        ".hidden\n..two\n.\n",
        "end without a break",
        "line\n.",
        "tab\t\nblank \nboth \t\n trailing blank at the end ",
        "= sign == and =\n",
        std::string("nul\0byte\n\0\n", 11),
        "caf\xC3\xA9 na\xC3\xAFve\n\xE4\xF6\xFC latin-1\n\x80\x9F c1\n",
        std::string(998, 'x'),
        std::string(999, 'x'),
        std::string(998, 'x') + "\n" + std::string(999, 'y') + "\r\n.",
        "." + std::string(70, 'a') + "\n." + std::string(71, 'b') + "\n" + std::string(72, 'c') +
            "\n" + std::string(71, 'd') + " \n" + std::string(70, 'e') + "=\n" +
            std::string(71, 'f') + ".\n",
        Repeat(std::string(71, 'g') + ".", 3) + "\n" + Repeat("=\xC3\xA9 ", 40) + "\n",
    };
    for (size_t n : {15, 16, 17, 31, 32, 33, 47, 48, 49, 63, 64, 65, 127, 128, 129, 191, 192}) {
        bodies.push_back(std::string(n, 'k') + "\n." + std::string(n, 'm') + "\r" +
                         std::string(n, '.'));
    }
    // One byte that matters at each place of the wide blocks and windows, in ASCII around it;
    // lines at the limit shifted across the blocks.
    for (size_t at : {0, 15, 16, 31, 32, 33, 63, 64, 95, 96, 127, 128, 200}) {
        for (const char* c : {"\x80", "\\", "<", "\n", "\r", "\r\n"}) {
            bodies.push_back(std::string(at, 'a') + c + "." + std::string(255 - at, 'b'));
        }
        for (size_t longer : {0, 1, 2, 3}) {
            auto line = [&](size_t i, char c) { return std::string(998 + (i == longer), c); };
            bodies.push_back(std::string(at, 's') + "\n" + line(1, 'x') + "\n" + line(2, 'y') +
                             "\r\n\r" + line(3, 'z'));
        }
    }
    // Larger than one piece of the writer, with a line across each piece boundary.
    bodies.push_back(Repeat(".The quick brown fox\r\njumps over\rthe lazy dog\n", 12000));
    bodies.push_back(Repeat(std::string(997, 'z') + "\n", 700));
    // Random texts of the bytes that matter.
    static const char kAlphabet[] = {'.',    '\r',   '\n', ' ', '\t', '=', 'a', 'Z', '\0',
                                     '\xC3', '\xA9', '\\', '<', 'b',  'r', '>', 'n'};
    // And of lines without CR (most blocks then have nothing but LFs to widen), now and then
    // a dot at a line's start.
    static const char kLines[] = {'.', '\n', ' ', 'a', 'Z', '\xC3', '\xA9', 'q', 'w', 'e', 'r',
                                  't', 'y',  'u', 'i', 'o', 'p',    'l',    'k', 'j', 'h'};
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (size_t size : {64, 500, 5000, 300000}) {
        for (bool with_cr : {true, false}) {
            std::string body;
            for (size_t i = 0; i < size; ++i) {
                x ^= x << 13, x ^= x >> 7, x ^= x << 17;
                body += with_cr ? kAlphabet[x % sizeof kAlphabet] : kLines[x % sizeof kLines];
            }
            bodies.push_back(body);
        }
    }
    return bodies;
}

// Empty when equal, else where the bytes part and what each side has there (a large body's
// full text would bury the place).
std::string Difference(const std::string& got, const std::string& expected) {
    if (got == expected) return {};
    size_t at = 0;
    while (at < got.size() && at < expected.size() && got[at] == expected[at]) ++at;
    const size_t from = at < 20 ? 0 : at - 20;
    return "sizes " + std::to_string(got.size()) + " and " + std::to_string(expected.size()) +
           ", first difference at " + std::to_string(at) + ": got \"" + got.substr(from, 60) +
           "\", expected \"" + expected.substr(from, 60) + "\"";
}

// The bytes the writer sends for the body of `message` (no connection: they are captured).
std::string BodyBytes(TIdMessage& message) {
    TIdMessageClient client;
    return client.CaptureWrites([&] { client.WriteBody(message); });
}

TEST(BodyTextTest, SendsWhatTheLineWriterSends) {
    for (const std::string& body : NastyBodies()) {
        for (bool quoted : {false, true}) {
            SCOPED_TRACE(testing::Message()
                         << "body of " << body.size() << " bytes, "
                         << (quoted ? "quoted-printable" : "plain") << ": " << body.substr(0, 40));
            TIdMessage lines;
            lines.Body().SetText(body);
            TIdMessage borrowed;
            borrowed.SetBodyTextView(body);
            TIdMessage owned;
            owned.SetBodyText(body);
            for (TIdMessage* m : {&lines, &borrowed, &owned}) {
                if (quoted) m->SetContentTransferEncoding("quoted-printable");
            }
            const std::string expected = BodyBytes(lines);
            EXPECT_EQ(Difference(BodyBytes(borrowed), expected), "");
            EXPECT_EQ(Difference(BodyBytes(owned), expected), "");
            // Every kernel the processor runs, not only the one in use.
            for (BodyTextKernel kernel : BodyTextKernels()) {
                if (quoted) break;
                std::string sent;
                WriteBodyText(
                    body, [&](const char* bytes, size_t count) { sent.append(bytes, count); },
                    kernel);
                EXPECT_EQ(Difference(sent, expected), "") << "kernel " << static_cast<int>(kernel);
            }
            // The lines are cut from the text when they are asked for.
            ASSERT_TRUE(owned.HasBodyText());
            EXPECT_EQ(owned.Body(), lines.Body());
            EXPECT_FALSE(owned.HasBodyText());
            EXPECT_EQ(Difference(BodyBytes(owned), expected), "");
        }
    }
}

TEST(BodyTextTest, TheOneScanDecidesWhatTheLineChecksDecided) {
    for (const std::string& body : NastyBodies()) {
        SCOPED_TRACE(testing::Message()
                     << "body of " << body.size() << " bytes: " << body.substr(0, 40));
        TStringList lines;
        lines.SetText(body);
        bool long_line = false;
        for (const std::string& line : lines) long_line = long_line || line.size() > 998;
        for (BodyTextKernel kernel : BodyTextKernels()) {
            SCOPED_TRACE(testing::Message() << "kernel " << static_cast<int>(kernel));
            const BodyTextFacts facts = ScanBodyText(body, kernel);
            EXPECT_EQ(facts.EightBit, !IsAscii(body));
            EXPECT_EQ(facts.LongLine, long_line);
            EXPECT_EQ(facts.Escapes, body.find_first_of("\\<") != std::string::npos);
            // Up to the first NUL, with the length found in the same pass, from every
            // alignment of a small text's start.
            const std::string c_text(body.c_str());
            const BodyTextFacts c_facts = ScanBodyText(c_text, BodyTextKernel::Scalar);
            const size_t shifts = body.size() < 4096 ? 64 : 1;
            for (size_t shift = 0; shift < shifts; ++shift) {
                const std::string room = std::string(shift, '.') + c_text;
                const BodyTextScan scan = ScanBodyCString(room.c_str() + shift, kernel);
                ASSERT_EQ(scan.Size, c_text.size()) << "shifted by " << shift;
                EXPECT_EQ(scan.Facts.EightBit, c_facts.EightBit) << "shifted by " << shift;
                EXPECT_EQ(scan.Facts.LongLine, c_facts.LongLine) << "shifted by " << shift;
                EXPECT_EQ(scan.Facts.Escapes, c_facts.Escapes) << "shifted by " << shift;
            }
        }
        EXPECT_EQ(BodyTextLineBytes(body), lines.Text().size());
        // The escapes in place give what one pass after another over a copy gives.
        std::string passes = body;
        for (const auto& [from, to] :
             std::vector<std::pair<std::string, std::string>>{{"\\N", "\r"},
                                                              {"\\R", "\n"},
                                                              {"\\n", "\r"},
                                                              {"\\r", "\n"},
                                                              {"<br>", "\r"},
                                                              {"<BR>", "\r"}}) {
            passes = ReplaceAll(passes, from, to);
        }
        EXPECT_EQ(Difference(SubstituteBodyBreaks(body), passes), "");
    }
}

}  // namespace
}  // namespace korvalo::test
