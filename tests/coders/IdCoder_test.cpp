// Content encoders: base64 and quoted-printable, their limits, and decoding random data back
// with Python's base64 and quopri modules.
#include "coders/IdCoder.h"

#include <gtest/gtest.h>

#include <random>

#include "ExternalTool.h"
#include "coders/IdCoderMIME.h"
#include "coders/IdCoderQuotedPrintable.h"
#include "runtime/Exception.h"
#include "runtime/IdException.h"
#include "runtime/StringList.h"
#include "support/ExpectThrow.h"

namespace korvalo {
namespace {

// Both helpers go through EncodeWith, which makes an encoder for the one call and destroys it
// afterwards, so no setting carries over from one call to the next.
std::string Base64(std::string_view text) { return TIdEncoder::EncodeWith<TIdEncoderMIME>(text); }
std::string QuotedPrintable(std::string_view text) {
    return TIdEncoder::EncodeWith<TIdEncoderQuotedPrintable>(text);
}

TEST(EncoderMIME, PadsTheLastGroup) {
    // A last group of one byte gives two characters and two fills, one of two bytes gives three
    // and one fill. "M" is 0x4D, bits 010011 01, which pad to the values 19 and 16, hence "TQ==".
    // The zero bytes need an explicit length, since a plain literal would end at the first of
    // them.
    const std::pair<std::string, std::string> cases[] = {{"", ""},
                                                         {"M", "TQ=="},
                                                         {"Ma", "TWE="},
                                                         {"Man", "TWFu"},
                                                         {"Man!", "TWFuIQ=="},
                                                         {"\xFF\xFE\xFD", "//79"},
                                                         {std::string("\0\0\0\0", 4), "AAAAAA=="}};
    for (const auto& [in, out] : cases) EXPECT_EQ(Base64(in), out) << in;

    TIdEncoderMIME encoder;
    EXPECT_EQ(encoder.CodingTable(), kBase64CodeTable);
    EXPECT_EQ(encoder.FillChar(), '=');
    encoder.SetFillChar('*');
    // The fill character is read from the encoder at encoding time, and both pad positions use it.
    EXPECT_EQ(encoder.EncodeText("M"), "TQ**");
}

TEST(EncoderMIME, LimitReadsFromThePositionAndMustBeAMultipleOf3) {
    std::string data;
    // 100 distinct byte values, so reading from a wrong offset changes the output.
    for (int i = 0; i < 100; ++i) data += static_cast<char>(i);
    TReadOnlyMemoryStream source(data);
    TIdEncoderMIME encoder;
    // 57 bytes are 19 groups of 3, so the piece ends without padding and the next one can follow
    // it directly.
    EXPECT_EQ(encoder.EncodeStream(source, 57), Base64(data.substr(0, 57)));
    EXPECT_EQ(source.Position(), 57);
    // 58 leaves one byte over after 19 groups. The limit is checked before the stream is touched,
    // although only 43 bytes remain at this point.
    test::ExpectThrowMessage<EIdException>([&] { encoder.EncodeStream(source, 58); },
                                           "Uneven size in Encode.");
    EXPECT_EQ(source.Position(), 57);  // nothing read
    EXPECT_EQ(encoder.EncodeStream(source, TIdEncoder::kNoLimit), Base64(data.substr(57)));
    // At the end of the source a valid limit gives an empty result, not an error.
    EXPECT_EQ(encoder.EncodeStream(source, 57), "");
}

// A stream that announces more bytes than it can deliver.
class ShortStream : public TReadOnlyMemoryStream {
  public:
    using TReadOnlyMemoryStream::TReadOnlyMemoryStream;
    // For "abc" this reports 13 while reads still deliver 3 bytes, so an encoder that trusts the
    // size runs short.
    int64_t Size() override { return TReadOnlyMemoryStream::Size() + 10; }
};

TEST(EncoderMIME, AShortSourceIsAReadError) {
    ShortStream source("abc");
    TIdEncoderMIME encoder;
    EXPECT_THROW(encoder.EncodeStream(source, TIdEncoder::kNoLimit), EReadError);
}

TEST(EncoderQuotedPrintable, MapsEveryByte) {
    for (int b = 0; b < 256; ++b) {
        // The count-and-character constructor keeps byte 0 as a string of length one.
        const std::string in(1, static_cast<char>(b));
        const std::string out = QuotedPrintable(in);
        // Tab and space count as literal here because each is encoded alone: they are escaped only
        // when a line break follows.
        const bool literal =
            (b >= 33 && b <= 126 && b != '=') || b == 9 || b == 32 || b == 10 || b == 13;
        if (literal) {
            EXPECT_EQ(out, in) << b;
        } else {
            // Room for "=", two hex digits and the terminator; b stays below 256, so two digits
            // are enough.
            char hex[4];
            std::snprintf(hex, sizeof hex, "=%02X", b);
            EXPECT_EQ(out, hex) << b;
        }
    }
}

TEST(EncoderQuotedPrintable, CutsLongLinesAndEscapesBlanksBeforeLineBreaks) {
    const std::string l70(70, 'a'), l71(71, 'b'), l72(72, 'c'), l100(100, 'd');
    // A soft break is written as soon as a line has passed 71 characters, without looking at what
    // follows. That is why 71 characters plus CR LF stay as they are, while 72 get "=" and a break
    // even though their own CR LF comes next. In the last case 70 characters plus "=E9" make 73,
    // so the break falls before the second escape.
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {l100, std::string(72, 'd') + "=\r\n" + std::string(28, 'd')},
        {l70 + "\r\n", l70 + "\r\n"},
        {l71 + "\r\n", l71 + "\r\n"},
        {l72 + "\r\n", l72 + "=\r\n\r\n"},
        {"a b \r\n", "a b=20\r\n"},
        {"tab\t\r\n", "tab=09\r\n"},
        {"x \n", "x=20\n"},
        {"end ", "end "},  // a blank at the very end stays
        {"1+1=2\r\n", "1+1=3D2\r\n"},
        // An escape is never cut: the line passes 71 with a 3-byte piece.
        {std::string(70, 'e') + "\xE9\xE9", std::string(70, 'e') + "=E9=\r\n=E9"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(QuotedPrintable(in), out) << in;
}

TEST(EncoderQuotedPrintable, BlankBeforeALineBreakIsEscapedAcrossTheReadBlocks) {
    // The blank is the last byte of the first 8192-byte block, the CR the first of the next.
    std::string line;
    while (line.size() < 8191) line += "abcdefg ";
    // The loop stops at 8192 characters, the last of them a blank. Cutting that one off leaves a
    // "g" at the end, so the blank added next is the only one before the line break and sits at
    // index 8191.
    line.resize(8191);
    line += " \r\n";
    const std::string out = QuotedPrintable(line);
    EXPECT_EQ(out.find(" \r\n"), std::string::npos);
    // "=20" and CR LF take 5 bytes, or 8 with a soft break between them, so the escape has to
    // start within the last 10.
    EXPECT_GT(out.rfind("=20"), out.size() - 10);
}

TEST(EncoderQuotedPrintable, LimitStopsEarly) {
    TReadOnlyMemoryStream source("a=b=c");
    TIdEncoderQuotedPrintable encoder;
    // The limit counts source bytes, not output: "a=b" is 3 bytes and becomes 5 characters. The
    // next call goes on from position 3.
    EXPECT_EQ(encoder.EncodeStream(source, 3), "a=3Db");
    EXPECT_EQ(encoder.EncodeStream(source, TIdEncoder::kNoLimit), "=3Dc");
}

std::string RandomBytes(std::mt19937& rng, size_t n) {
    std::string s(n, '\0');
    // Keeps the low byte of each 32-bit draw, so all 256 values can occur.
    for (char& c : s) c = static_cast<char>(rng());
    return s;
}

TEST(EncoderMIME, RandomDataDecodesBackWithPython) {
    // A fixed seed gives the same data in every run, so a failure can be repeated.
    std::mt19937 rng(4648);
    std::string data;
    for (int i = 0; i < 200; ++i) data += RandomBytes(rng, rng() % 300);
    // validate=True makes Python raise an error on characters outside the alphabet; by default it
    // would skip them and hide stray output.
    const std::string decoded = test::RunPython(
        "import base64, sys\n"
        "t = open(sys.argv[1], 'rb').read()\n"
        "open(sys.argv[2], 'wb').write(base64.b64decode(t, validate=True))\n",
        Base64(data));
    EXPECT_TRUE(decoded == data);
}

TEST(EncoderQuotedPrintable, RandomLinesDecodeBackWithPython) {
    // Lines as the message writer hands them over: one line and CR LF at a time. Blanks and
    // "=" are frequent so that line ends, escapes and soft breaks meet often.
    std::mt19937 rng(2045);
    const std::string common = "  \t\t==abc.";
    std::string encoded;
    std::string expected;
    for (int i = 0; i < 2000; ++i) {
        std::string line;
        const size_t length = rng() % 200;
        for (size_t k = 0; k < length; ++k) {
            const char c = rng() % 2 ? static_cast<char>(rng()) : common[rng() % common.size()];
            // Dropping CR and LF leaves the appended pair as the only line break in the input. The
            // line can therefore be shorter than the drawn length.
            if (c != '\r' && c != '\n') line += c;
        }
        const std::string piece = QuotedPrintable(line + "\r\n");
        // Every encoded line fits RFC 2045's 76 characters and carries no trailing blank.
        for (const auto& out_line : SplitLines(piece)) {
            EXPECT_LE(out_line.size(), 76u);
            // Calling back() on an empty string is undefined, and empty lines do occur, for
            // example when a soft break comes right before the line's own CR LF.
            if (!out_line.empty()) {
                EXPECT_NE(out_line.back(), ' ');
                EXPECT_NE(out_line.back(), '\t');
            }
        }
        encoded += piece;
        expected += line + "\r\n";
    }
    const std::string decoded = test::RunPython(
        "import quopri, sys\n"
        "t = open(sys.argv[1], 'rb').read()\n"
        "open(sys.argv[2], 'wb').write(quopri.decodestring(t))\n",
        encoded);
    // Stops at a length mismatch and shows both sizes, before the contents are compared without
    // printing them.
    ASSERT_EQ(decoded.size(), expected.size());
    EXPECT_TRUE(decoded == expected);
}

// Constructor and destructor keep this count in step, so 0 after a call means that each encoder
// made was also destroyed.
int failing_encoders_alive = 0;

struct FailingEncoder : TIdEncoder {
    explicit FailingEncoder(TComponent* owner) : TIdEncoder(owner) { ++failing_encoders_alive; }
    ~FailingEncoder() override { --failing_encoders_alive; }
    std::string EncodeStream(TStream&, int32_t) override { throw EIdException("boom"); }
};

// EncodeWith constructs the encoder, which raises the count to 1. EncodeStream then throws, and
// the count is back at 0 only if unwinding destroys the encoder before the exception reaches the
// test.
TEST(Encoder, EncodeWithDestroysItsEncoderAlsoOnError) {
    EXPECT_THROW(TIdEncoder::EncodeWith<FailingEncoder>("x"), EIdException);
    EXPECT_EQ(failing_encoders_alive, 0);
}

}  // namespace
}  // namespace korvalo
