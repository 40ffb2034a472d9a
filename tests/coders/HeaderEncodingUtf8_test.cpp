// Encoded words for UTF-8 text (RFC 2047 5: no character split between two words), words too
// long to fold, the first word behind a field name, and UTF-8 kept as it is (RFC 6532).
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "coders/IdCoderHeader.h"
#include "coders/TextCharset.h"

namespace korvalo {
namespace {

struct Word {
    std::string text;   // the encoded word as written
    std::string bytes;  // what it decodes to
};

int Base64Value(char c) {
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    return static_cast<int>(alphabet.find(c));
}

std::string DecodeWordText(const std::string& text, char letter) {
    std::string out;
    if (letter == 'Q') {
        for (size_t i = 0; i < text.size(); ++i) {
            if (text[i] == '_') {
                out += ' ';
            } else if (text[i] == '=') {
                out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
                i += 2;
            } else {
                out += text[i];
            }
        }
        return out;
    }
    for (size_t i = 0; i + 3 < text.size(); i += 4) {
        const int a = Base64Value(text[i]), b = Base64Value(text[i + 1]);
        out += static_cast<char>((a << 2) | (b >> 4));
        if (text[i + 2] == '=') break;
        const int c = Base64Value(text[i + 2]);
        out += static_cast<char>(((b & 15) << 4) | (c >> 2));
        if (text[i + 3] == '=') break;
        out += static_cast<char>(((c & 3) << 6) | Base64Value(text[i + 3]));
    }
    return out;
}

// The encoded words of `out`, which holds nothing but encoded words and the folds between.
std::vector<Word> Words(const std::string& out, const std::string& prefix, char letter) {
    std::vector<Word> words;
    size_t pos = 0;
    while ((pos = out.find(prefix, pos)) != std::string::npos) {
        const size_t end = out.find("?=", pos + prefix.size());
        if (end == std::string::npos) break;
        const std::string text = out.substr(pos + prefix.size(), end - pos - prefix.size());
        words.push_back({out.substr(pos, end + 2 - pos), DecodeWordText(text, letter)});
        pos = end + 2;
    }
    return words;
}

// Random UTF-8 text of characters of every length, no blanks: one run of encoded words.
std::string RandomUtf8(std::mt19937& random, size_t characters) {
    static const std::vector<std::string> kCharacters = {"a",  "=",  "?", "_", "ä", "ß", "€",
                                                         "日", "한", "🎉", "𝄞", "Ж", "ω"};
    std::string text;
    for (size_t i = 0; i < characters; ++i) text += kCharacters[random() % kCharacters.size()];
    return text;
}

TEST(HeaderEncodingUtf8, NoCharacterIsSplitBetweenTwoEncodedWords) {
    std::mt19937 random(14);
    for (char letter : {'Q', 'B'}) {
        const std::string prefix = std::string("=?UTF-8?") + letter + "?";
        for (int round = 0; round < 300; ++round) {
            const std::string value = "ü" + RandomUtf8(random, 1 + random() % 120);
            const std::string out =
                EncodeHeaderValue(value, TByteSet(), letter, bit8, "UTF-8", false, 9);
            const std::vector<Word> words = Words(out, prefix, letter);
            ASSERT_FALSE(words.empty()) << out;
            std::string joined;
            for (const Word& w : words) {
                EXPECT_LE(w.text.size(), 75u) << w.text;
                EXPECT_TRUE(IsValidUtf8(w.bytes)) << "a split character in " << w.text;
                joined += w.bytes;
            }
            EXPECT_EQ(joined, value) << out;
        }
    }
}

TEST(HeaderEncodingUtf8, OtherCharsetsAreCutByBytesAsBefore) {
    // A single-byte charset cannot split a character; the words stay as long as they can be.
    const std::string value(60, '\xe4');  // 60 x "ä" in ISO-8859-1
    const std::string out = EncodeHeaderValue(value, TByteSet(), 'Q', bit8, "ISO-8859-1");
    const std::vector<Word> words = Words(out, "=?ISO-8859-1?Q?", 'Q');
    ASSERT_EQ(words.size(), 4u) << out;
    EXPECT_EQ(words[0].text.size(), 74u) << out;  // 19 escapes of 3 behind a 17-byte frame
}

TEST(HeaderEncodingUtf8, AnUnbrokenWordTooLongForALineIsEncoded) {
    const std::string word(1000, 'x');
    const std::string out =
        EncodeHeaderValue("see " + word + " end", TByteSet(), 'Q', bit8, "ISO-8859-1");
    EXPECT_EQ(out.rfind("see =?ISO-8859-1?Q?", 0), 0u) << out.substr(0, 80);
    EXPECT_EQ(out.substr(out.size() - 6), "?= end");
    std::string joined;
    for (const Word& w : Words(out, "=?ISO-8859-1?Q?", 'Q')) joined += w.bytes;
    EXPECT_EQ(joined, word);
    // Up to the longest word that still fits, a word stays as it is.
    const std::string fits(968, 'y');
    EXPECT_EQ(EncodeHeaderValue(fits, TByteSet(), 'Q', bit8, "UTF-8"), fits);
    // A display name too long for a quoted-string on one line goes out as words that fold.
    TIdEMailAddressItem item;
    item.SetAddress("a@example.org");
    item.SetName(std::string(970, 'n'));
    EXPECT_EQ(EncodeMailbox(item, 'Q', bit8, "UTF-8").rfind("=?UTF-8?Q?nnn", 0), 0u);
}

TEST(HeaderEncodingUtf8, TheFirstWordFitsBehindTheFieldName) {
    const std::string value = "Καλημέρα κόσμε, Καλημέρα κόσμε";
    const std::string out = EncodeHeaderValue(value, TByteSet(), 'Q', bit8, "UTF-8", false, 9);
    const std::vector<Word> words = Words(out, "=?UTF-8?Q?", 'Q');
    ASSERT_GE(words.size(), 2u) << out;
    EXPECT_LE(9 + words[0].text.size(), 75u) << out;
    // Without a field name in front the words still end between words of the text, each as
    // long as its words make it (the split no longer fills a word to 75 inside a word).
    const std::string plain = EncodeHeaderValue(value, TByteSet(), 'Q', bit8, "UTF-8");
    const std::vector<Word> plain_words = Words(plain, "=?UTF-8?Q?", 'Q');
    ASSERT_GE(plain_words.size(), 2u) << plain;
    EXPECT_EQ(plain_words[0].bytes, "Καλημέρα") << plain;
    for (size_t i = 1; i < plain_words.size(); ++i) {
        EXPECT_EQ(plain_words[i].bytes[0], ' ') << plain;
    }
}

// Where a run of words needs more than one encoded word, each encoded word ends between words
// of the text wherever a word fits in one (75 characters, whole UTF-8 characters), in Q and B.
TEST(HeaderEncodingUtf8, EncodedWordsSplitBetweenWords) {
    const struct {
        std::string value;
        char encoding;
    } cases[] = {
        {"Алиса Иванова", 'Q'},
        {"Алиса Иванова", 'B'},
        {"Ελένη Παππά και Νίκος Ιωάννου και Σοφία Δήμου", 'Q'},
        {"Ελένη Παππά και Νίκος Ιωάννου και Σοφία Δήμου", 'B'},
        {"Größe Müller Übergrößenträger Straße Größe Müller Übergrößenträger Straße", 'Q'},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value + " " + c.encoding);
        const std::string prefix = std::string("=?UTF-8?") + c.encoding + "?";
        const std::string out = EncodeHeaderValue(c.value, TByteSet(), c.encoding, bit8, "UTF-8");
        const std::vector<Word> words = Words(out, prefix, c.encoding);
        std::string joined;
        for (size_t i = 0; i < words.size(); ++i) {
            EXPECT_LE(words[i].text.size(), 75u) << out;
            // Each word starts a word of the text (after the first, with its blank) and ends
            // where the text's word ends.
            if (i > 0) {
                EXPECT_EQ(words[i].bytes[0], ' ') << out;
            }
            joined += words[i].bytes;
        }
        EXPECT_EQ(joined, c.value);
    }
}

TEST(HeaderEncodingUtf8, Rfc6532KeepsUtf8AsItIs) {
    EXPECT_EQ(EncodeHeaderValue("Grüße 🎉 aus Köln", TByteSet(), 'Q', bit8, "UTF-8", true),
              "Grüße 🎉 aus Köln");
    // Control bytes are still no text; a single-byte charset is still encoded.
    EXPECT_EQ(EncodeHeaderValue("Grüße\x01", TByteSet(), 'Q', bit8, "UTF-8", true),
              "=?UTF-8?Q?Gr=C3=BC=C3=9Fe=01?=");
    EXPECT_EQ(EncodeHeaderValue("Gr\xfc\xdf"
                                "e",
                                TByteSet(), 'Q', bit8, "ISO-8859-1", true),
              "=?ISO-8859-1?Q?Gr=FC=DFe?=");
    TIdEMailAddressItem item;
    item.SetAddress("jörg@example.org");
    item.SetName("Jörg \"J\" Müller");
    EXPECT_EQ(EncodeMailbox(item, 'Q', bit8, "UTF-8", true),
              "\"Jörg \\\"J\\\" Müller\" <jörg@example.org>");
}

}  // namespace
}  // namespace korvalo
