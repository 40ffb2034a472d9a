// Header encoding: encoded words, their limits, the header form of addresses, and decoding the
// output back with an independent RFC 2047 decoder.
#include "coders/IdCoderHeader.h"

#include <gtest/gtest.h>

#include <random>

#include "ExternalTool.h"

namespace korvalo {
namespace {

std::string Encode(std::string_view value, char letter = 'Q', const TByteSet& specials = {}) {
    return EncodeHeaderValue(value, specials, letter, bit8, "ISO-8859-1");
}

TEST(HeaderEncoding, Defaults) {
    TTransfer transfer = bit7;
    char letter = 'x';
    std::string charset;
    DefaultHeaderEncoding(transfer, letter, charset);
    EXPECT_EQ(transfer, bit8);
    EXPECT_EQ(letter, 'Q');
    EXPECT_EQ(charset, "ISO-8859-1");
}

struct ValueCase {
    std::string value;
    char letter;
    std::string expected;
};

TEST(HeaderEncoding, EncodesWordsThatNeedIt) {
    const ValueCase cases[] = {
        {"Plain ASCII subject: 100% (ok)?", 'Q', "Plain ASCII subject: 100% (ok)?"},
        {"Plain ASCII subject: 100% (ok)?", 'B', "Plain ASCII subject: 100% (ok)?"},
        {"", 'Q', ""},
        // Two adjacent 8-bit words share one encoded word; the plain word after it stays.
        {"Gr\xFC\xDF"
         "e \xC4rger heute",
         'Q', "=?ISO-8859-1?Q?Gr=FC=DFe_=C4rger?= heute"},
        {"Gr\xFC\xDF"
         "e \xC4rger heute",
         'q', "=?ISO-8859-1?q?Gr=FC=DFe_=C4rger?= heute"},
        {"Gr\xFC\xDF"
         "e \xC4rger heute",
         'B', "=?ISO-8859-1?B?R3L832UgxHJnZXI=?= heute"},
        // Leading and trailing blanks stay outside the encoded words.
        {"  \xE9t\xE9  ", 'Q', "  =?ISO-8859-1?Q?=E9t=E9?=  "},
        {"a \xE9 b \xE9 c", 'Q', "a =?ISO-8859-1?Q?=E9?= b =?ISO-8859-1?Q?=E9?= c"},
        // Blanks inside a run: a space becomes "_", a TAB "=09".
        {"\xE9\t\xE9", 'Q', "=?ISO-8859-1?Q?=E9=09=E9?="},
        // "=", "?" and "_" are escaped inside a run and kept outside one.
        {"a=b?c_d \xE9=?_", 'Q', "a=b?c_d =?ISO-8859-1?Q?=E9=3D=3F=5F?="},
        // A line break is a control byte of its word: the word is encoded.
        {"\xE9\r\nx", 'Q', "=?ISO-8859-1?Q?=E9=0D=0Ax?="},
        {"Hi\r\nBcc: victim@example.org", 'Q', "=?ISO-8859-1?Q?Hi=0D=0ABcc:?= victim@example.org"},
        {"Hi \r\n Bcc: victim@example.org", 'Q',
         "Hi =?ISO-8859-1?Q?=0D=0A?= Bcc: victim@example.org"},
        {"end\n", 'B', "=?ISO-8859-1?B?ZW5kCg==?="},
        // The letter 8 leaves the value as it is, but a line break can only be a fold.
        {"Gr\xFC\xDF"
         "e",
         '8',
         "Gr\xFC\xDF"
         "e"},
        {"Hi\r\nBcc: victim", '8', "Hi\r\n Bcc: victim"},
        {"Hi\n\r\n\tthere\r\n", '8', "Hi\r\n\tthere"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Encode(c.value, c.letter), c.expected) << "value=" << c.value;
    }
}

TEST(HeaderEncoding, SpecialsForceEncoding) {
    // In a display name a word with an RFC 822 special is encoded too.
    EXPECT_EQ(Encode("J\xF6rg W. Smith", 'Q', AddressSpecials()),
              "=?ISO-8859-1?Q?J=F6rg_W=2E?= Smith");
    EXPECT_EQ(Encode("J. Smith", 'Q', AddressSpecials()), "=?ISO-8859-1?Q?J=2E?= Smith");
}

// Splits an encoder output into its encoded words.
std::vector<std::string> EncodedWords(const std::string& text) {
    std::vector<std::string> words;
    size_t pos = 0;
    while ((pos = text.find("=?", pos)) != std::string::npos) {
        const size_t end = text.find("?=", text.find('?', text.find('?', pos + 2) + 1) + 1);
        words.push_back(text.substr(pos, end + 2 - pos));
        pos = end + 2;
    }
    return words;
}

TEST(HeaderEncoding, LongRunsSplitIntoWordsOfAtMost75Characters) {
    const std::string long_q(200, '\xE9');
    const std::string q = Encode(long_q, 'Q');
    const auto q_words = EncodedWords(q);
    ASSERT_GT(q_words.size(), 1u);
    for (const auto& w : q_words) {
        EXPECT_LE(w.size(), 75u) << w;
        EXPECT_EQ((w.size() - 17) % 3, 0u) << "a Q escape was cut: " << w;
    }
    // With the defaults a Q word holds 58 characters of encoded text: 19 escapes.
    EXPECT_EQ(
        q_words[0], "=?ISO-8859-1?Q?" + [] {
            std::string s;
            for (int i = 0; i < 19; ++i) s += "=E9";
            return s;
        }() + "?=");
    EXPECT_NE(q.find("?=\r\n\t=?ISO-8859-1?Q?"), std::string::npos);

    const std::string b = Encode(std::string(100, '\xE9'), 'B');
    const auto b_words = EncodedWords(b);
    ASSERT_EQ(b_words.size(), 3u);  // 42 + 42 + 16 bytes
    EXPECT_EQ(b_words[0].size(), 15u + 56u + 2u);
    EXPECT_EQ(b_words[2], "=?ISO-8859-1?B?6enp6enp6enp6enp6enp6Q==?=");
}

TEST(EncodeMailbox, WritesNameAndAddress) {
    TIdEMailAddressItem item;
    item.SetAddress("js@example.org");
    EXPECT_EQ(EncodeMailbox(item, 'Q', bit8, "ISO-8859-1"), "js@example.org");
    item.SetName("John Smith");
    EXPECT_EQ(EncodeMailbox(item, 'Q', bit8, "ISO-8859-1"), "\"John Smith\" <js@example.org>");
    item.SetName("Say \"hi\" \\o/");
    EXPECT_EQ(EncodeMailbox(item, 'Q', bit8, "ISO-8859-1"),
              "\"Say \\\"hi\\\" \\\\o/\" <js@example.org>");
    item.SetName("J\xF6rg W. Smith");
    EXPECT_EQ(EncodeMailbox(item, 'Q', bit8, "ISO-8859-1"),
              "=?ISO-8859-1?Q?J=F6rg_W=2E?= Smith <js@example.org>");
    item.SetName("Evil\r\nBcc: x@example.org");
    EXPECT_EQ(EncodeMailbox(item, 'Q', bit8, "ISO-8859-1"),
              "=?ISO-8859-1?Q?Evil=0D=0ABcc=3A_x=40example=2Eorg?= <js@example.org>");
}

TEST(EncodeMailboxList, JoinsWithCommaAndSpace) {
    TIdEMailAddressList list;
    EXPECT_EQ(EncodeMailboxList(list, 'Q', bit8, "ISO-8859-1"), "");
    list.Add()->SetAddress("a@example.org");
    EXPECT_EQ(EncodeMailboxList(list, 'Q', bit8, "ISO-8859-1"), "a@example.org");
    list.Add()->SetText("Bea <b@example.org>");
    list.Add()->SetText("\"C\xE9line\" <c@example.org>");
    EXPECT_EQ(EncodeMailboxList(list, 'Q', bit8, "ISO-8859-1"),
              "a@example.org, \"Bea\" <b@example.org>, =?ISO-8859-1?Q?C=E9line?= "
              "<c@example.org>");
}

// An independent RFC 2047 decoder: checks that no CR or LF stands outside the fold between two
// encoded words, that no encoded word is longer than 75 characters, and decodes the words.
// Records are length-prefixed (4 bytes, big-endian) in both directions.
constexpr const char* kDecodeHeaders = R"PY(
import base64, quopri, re, struct, sys
data = open(sys.argv[1], 'rb').read()
word = re.compile(rb'=\?([^?]*)\?([QqBb])\?([^?]*)\?=')
out = bytearray()
i = 0
while i < len(data):
    n = struct.unpack('>I', data[i:i + 4])[0]
    v = data[i + 4:i + 4 + n]
    i += 4 + n
    res = b''
    pos = 0
    after_word = False
    for m in word.finditer(v):
        gap = v[pos:m.start()]
        if after_word and gap == b'\r\n\t':
            gap = b''
        if b'\r' in gap or b'\n' in gap:
            sys.exit('raw line break in %r' % v)
        if len(m.group(0)) > 75:
            sys.exit('encoded word longer than 75: %r' % m.group(0))
        text = m.group(3)
        if m.group(2) in b'Qq':
            res += gap + quopri.decodestring(text, header=True)
        else:
            res += gap + base64.b64decode(text, validate=True)
        pos = m.end()
        after_word = True
    tail = v[pos:]
    if b'\r' in tail or b'\n' in tail:
        sys.exit('raw line break in %r' % v)
    res += tail
    out += struct.pack('>I', len(res)) + res
open(sys.argv[2], 'wb').write(out)
)PY";

std::string Record(const std::string& bytes) {
    const auto n = static_cast<uint32_t>(bytes.size());
    std::string r{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                  static_cast<char>(n)};
    return r + bytes;
}

TEST(HeaderEncoding, RandomValuesDecodeBackWithAnIndependentDecoder) {
    std::mt19937 rng(2047);
    // Mostly letters and blanks, with control, 8-bit and Q-special bytes mixed in.
    const std::string common = "abcXYZ019 .,:;<>@\"()[]\\\t=?_\r\n";
    std::vector<std::string> values;
    std::string input;
    for (int i = 0; i < 600; ++i) {
        const size_t length = rng() % 160;
        std::string v;
        for (size_t k = 0; k < length; ++k) {
            v += rng() % 4 == 0 ? static_cast<char>(rng() % 256) : common[rng() % common.size()];
        }
        // A plain text that looks like an encoded word would be decoded by any reader.
        if (v.find("=?") != std::string::npos) continue;
        for (char letter : {'Q', 'B'}) {
            values.push_back(v);
            const TByteSet specials = i % 2 ? AddressSpecials() : TByteSet{};
            input += Record(Encode(v, letter, specials));
        }
    }
    const std::string decoded = test::RunPython(kDecodeHeaders, input);
    std::string expected;
    for (const auto& v : values) expected += Record(v);
    ASSERT_EQ(decoded.size(), expected.size());
    EXPECT_TRUE(decoded == expected);
}

}  // namespace
}  // namespace korvalo
