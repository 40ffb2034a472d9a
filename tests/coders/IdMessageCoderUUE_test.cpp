// The uuencode and xxencode part encoders, checked against sharutils' uuencode and uudecode and
// an xxdecode written in Python.
#include "coders/IdMessageCoderUUE.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <random>

#include "ExternalTool.h"
#include "RecordingStream.h"
#include "coders/IdMessageCoderXXE.h"
#include "runtime/StringList.h"
#include "support/TempDir.h"

namespace korvalo {
namespace {

using LineRecorder = test::RecordingStream;

std::string RandomBytes(size_t n) {
    std::mt19937 rng(static_cast<uint32_t>(n) + 7);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(rng());
    return s;
}

std::string WithoutCR(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c != '\r') out += c;
    }
    return out;
}

const size_t kSizes[] = {0, 1, 2, 3, 44, 45, 46, 90, 1000, 100000};

TEST(MessageEncoderUUE, MatchesSharutilsAndDecodesBack) {
    for (size_t size : kSizes) {
        const std::string data = RandomBytes(size);
        test::TempDir dir;
        const std::string path = dir.File("report.bin");
        test::WriteFile(path, data);
        ASSERT_EQ(chmod(path.c_str(), 0660), 0);

        TIdMessageEncoderUUE encoder;
        encoder.SetFilename("report.bin");
        LineRecorder dest;
        encoder.EncodeFile(path, dest);

        // One write per line, each ending in CR LF.
        for (const auto& w : dest.writes) {
            ASSERT_GE(w.size(), 2u);
            EXPECT_EQ(w.substr(w.size() - 2), "\r\n");
            EXPECT_EQ(w.find('\n'), w.size() - 1);
        }
        EXPECT_EQ(dest.writes.front(), "begin 660 report.bin\r\n");
        EXPECT_EQ(dest.writes.back(), "end\r\n");

        // Byte for byte what sharutils writes (it takes the mode from the file).
        const std::string reference = test::RunTool(
            "cd \"$(dirname \"$IN\")\" && cp \"$IN\" report.bin && chmod 660 report.bin && "
            "uuencode report.bin report.bin > \"$OUT\"",
            data);
        EXPECT_EQ(WithoutCR(dest.All()), reference) << size;

        // And uudecode, given the CR LF lines of a message, gives the file back.
        const std::string decoded = test::RunTool("uudecode -o \"$OUT\" \"$IN\"", dest.All());
        EXPECT_TRUE(decoded == data) << size;
    }
}

// xxdecode: map the xx alphabet onto the uu one and let binascii decode the lines.
constexpr const char* kXXDecode = R"PY(
import binascii, sys
xx = b'+-0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz'
uu = bytes(range(32, 96))
table = bytes.maketrans(xx, uu)
lines = open(sys.argv[1], 'rb').read().split(b'\r\n')
assert lines[0].startswith(b'begin 660 '), lines[0]
out = bytearray()
for line in lines[1:]:
    if line == b'end':
        break
    out += binascii.a2b_uu(line.translate(table))
else:
    sys.exit('no end line')
open(sys.argv[2], 'wb').write(out)
)PY";

TEST(MessageEncoderXXE, DecodesBackWithAnIndependentXXDecoder) {
    for (size_t size : kSizes) {
        const std::string data = RandomBytes(size);
        TMemoryStream source(data);
        TIdMessageEncoderXXE encoder;
        encoder.SetFilename("x.bin");
        LineRecorder dest;
        encoder.Encode(source, dest);
        EXPECT_EQ(dest.writes.front(), "begin 660 x.bin\r\n");
        EXPECT_EQ(dest.writes[dest.writes.size() - 2], "+\r\n");
        const std::string all = dest.All();
        // Between the begin and end lines only the alphabet and line ends appear.
        const size_t body = all.find('\n') + 1;
        const std::string lines = all.substr(body, all.size() - body - 5);
        EXPECT_EQ(lines.find_first_not_of(std::string(kXXECodeTable) + "\r\n"), std::string::npos)
            << size;
        EXPECT_TRUE(test::RunPython(kXXDecode, all) == data) << size;
    }
}

TEST(MessageEncoderUUE, BeginLineStaysOneLine) {
    TMemoryStream source(std::string("abc"));
    TIdMessageEncoderUUE encoder;
    encoder.SetFilename("a\r\nb.txt");
    encoder.SetPermissionCode(644);
    LineRecorder dest;
    encoder.Encode(source, dest);
    EXPECT_EQ(dest.writes.front(), "begin 644 a__b.txt\r\n");
}

}  // namespace
}  // namespace korvalo
