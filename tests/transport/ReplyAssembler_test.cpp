// Reply framing fed as a connection feeds it: the bytes in pieces of every size, the used bytes
// dropped from the front of the buffer. One table of good and bad inputs.
#include "transport/ReplyAssembler.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/IdException.h"
#include "support/ExpectThrow.h"

namespace korvalo::test {
namespace {

struct Fed {
    std::string lines;     // the reply's lines joined by "|"; "<incomplete>" when none ended
    std::string leftover;  // what stays in the buffer
};

// Feeds `input` in pieces of `piece` bytes through a buffer, as the connection does.
Fed FeedInPieces(const std::string& input, size_t piece, int32_t max_line = 0, bool split = false) {
    ReplyAssembler assembler(max_line, split);
    std::string buffer;
    size_t at = 0;
    // Stops as soon as one reply is complete, so with small pieces the input behind that reply may
    // never enter the buffer.
    while (!assembler.Complete() && at < input.size()) {
        buffer += input.substr(at, piece);
        at += piece;
        // Feed returns how many bytes it used. An unfinished line stays in front and is offered
        // again with the next piece appended: "250-a\r\n250-b" gives up its first line and keeps
        // "250-b".
        buffer.erase(0, assembler.Feed(buffer));
    }
    Fed fed;
    if (!assembler.Complete()) {
        fed.lines = "<incomplete>";
    } else {
        for (const std::string& line : assembler.Lines()) {
            // An empty string can stand for "no line yet" because the framing skips empty lines.
            if (!fed.lines.empty()) fed.lines += '|';
            fed.lines += line;
        }
    }
    // Adding the unfed tail makes the leftover independent of the piece size: for "250 ok\r\n354
    // go\r\n" the second reply is all tail at one byte a piece and all buffer at 1000. The check
    // on at is needed because it grows by whole pieces, and substr throws past the end.
    fed.leftover = buffer + (at < input.size() ? input.substr(at) : "");
    return fed;
}

TEST(ReplyAssemblerTest, TableOfReplies) {
    struct Case {
        const char* name;
        std::string input;
        std::string lines;
        std::string leftover;
        int32_t max_line = 0;
        bool split = false;
    };
    // The limit counts the CR but not the LF, so "250 a\r" is 6 bytes and just fits 6. With split,
    // a line is cut after 5 bytes and ends the reply there.
    const Case cases[] = {
        {"one line", "250 ok\r\n", "250 ok", ""},
        {"LF alone ends a line", "250 ok\n", "250 ok", ""},
        {"continued reply", "250-a\r\n250-b\r\n250 c\r\n", "250-a|250-b|250 c", ""},
        {"the next reply stays in the buffer", "250 ok\r\n354 go\r\n", "250 ok", "354 go\r\n"},
        {"pipelined replies: one at a time", "250-x\r\n250 y\r\n550 no\r\n", "250-x|250 y",
         "550 no\r\n"},
        {"empty and blank lines are skipped", "\r\n  \r\n250 ok \r\n", "250 ok", ""},
        {"a short line ends a continued reply", "250-a\r\nok\r\n", "250-a|ok", ""},
        {"another code does not end it", "250-a\r\n251 b\r\n250 c\r\n", "250-a|251 b|250 c", ""},
        {"a line without a code is a reply", "hello there\r\n", "hello there", ""},
        {"no line end yet", "250 o", "<incomplete>", "250 o"},
        {"continued, the end not yet come", "250-a\r\n250-b", "<incomplete>", "250-b"},
        {"a long line split at the limit", "250 abcdefgh\r\n", "250 a", "bcdefgh\r\n", 5, true},
        {"a line at the limit (its CR counted) is whole", "250 a\r\n", "250 a", "", 6},
    };
    for (const Case& c : cases) {
        // One byte parts CR from LF; 1000 exceeds every input here, so all of it arrives at once.
        for (const size_t piece : {size_t{1}, size_t{3}, size_t{1000}}) {
            SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
            const Fed fed = FeedInPieces(c.input, piece, c.max_line, c.split);
            EXPECT_EQ(fed.lines, c.lines);
            EXPECT_EQ(fed.leftover, c.leftover);
        }
    }
}

TEST(ReplyAssemblerTest, TableOfBoundsExceeded) {
    std::string many_lines;
    for (int i = 0; i < ReplyAssembler::kMaxReplyLines; ++i) many_lines += "250-x\r\n";
    // 1006 bytes a line: 66 lines make 66396 bytes, over the byte bound but far below the line
    // bound.
    std::string many_bytes = "250-" + std::string(1000, 'a') + "\r\n";
    std::string big;
    while (big.size() <= ReplyAssembler::kMaxReplyBytes) big += many_bytes;
    struct Case {
        const char* name;
        std::string input;
        std::string error;
        int32_t max_line = 0;
    };
    const Case cases[] = {
        {"513 lines", many_lines + "250 end\r\n", "Reply too long: more than 512 lines."},
        {"over 64 KiB", big + "250 end\r\n", "Reply too long: more than 65536 bytes."},
        {"eleven empty lines", std::string(11, '\n') + "250 ok\r\n",
         "Reply has more than 10 empty lines in a row."},
        {"a line over the limit", "250 abcdef\r\n", "Max line length exceeded.", 5},
        {"a partial line over the limit", "250 abcdef", "Max line length exceeded.", 5},
    };
    for (const Case& c : cases) {
        for (const size_t piece : {size_t{1}, size_t{4096}}) {
            SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
            // Split stays false, so an overlong line throws instead of being cut.
            ExpectThrowMessage<EIdException>([&] { FeedInPieces(c.input, piece, c.max_line); },
                                             c.error);
        }
    }
}

}  // namespace
}  // namespace korvalo::test
