// Replies read by the connection straight from its input buffer, against a line-by-line model of
// the framing rules (RFC 5321 4.2.1) whose lines go through the list form of the reply record:
// the same code, code text, lines, reply text and error text, whatever the receive boundaries.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/IdException.h"
#include "runtime/Text.h"
#include "support/ByteStreamIOHandler.h"
#include "transport/IdIOHandler.h"
#include "transport/IdRFCReply.h"
#include "transport/IdTCPConnection.h"

namespace korvalo {
namespace {

// The framing, one whole line at a time: LF ends a line, one CR before it goes, the line is
// trimmed, empty lines are skipped; "ddd-" continues up to a line starting "ddd " (any letter
// case) or shorter than 4 bytes.
std::vector<TStringList> ModelReplies(std::string_view input) {
    std::vector<TStringList> replies;
    TStringList current;
    std::string end_marker;
    for (size_t lf = input.find('\n'); lf != std::string_view::npos; lf = input.find('\n')) {
        std::string line(input.substr(0, lf));
        input.remove_prefix(lf + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        line = Trim(line);
        if (line.empty()) continue;
        bool last = false;
        if (current.Empty()) {
            last = !(line.size() > 3 && line[3] == '-');
            end_marker = UpperCase(line.substr(0, 3)) + ' ';
        } else {
            last = line.size() < 4 || UpperCase(line.substr(0, 4)) == end_marker;
        }
        current.Add(line);
        if (last) {
            replies.push_back(current);
            current.Clear();
        }
    }
    return replies;
}

TEST(ReplyReadingTest, TheConnectionReadsWhatTheLineModelReads) {
    const std::string inputs[] = {
        "220 mail.example.org ESMTP ready\r\n",
        "250-mail.example.org greets client.example\r\n250-PIPELINING\r\n250-SIZE 10240000\r\n"
        "250-AUTH PLAIN LOGIN\r\n250-auth=login\r\n250 8BITMIME\r\n",
        // Pipelined replies, one read each.
        "250 2.1.0 Ok\r\n250 2.1.5 Ok\r\n354 End data with <CR><LF>.<CR><LF>\r\n221 Bye\r\n",
        // Odd continuations: another code goes on, a short line ends, letters of any case.
        "250-a\r\n251 b\r\n250-c\r\n250 d\r\n250-x\r\nok\r\n",
        "abc-first\r\nABC last\r\nXyZ-1\r\nxYz 2\r\n",
        "250-\r\n250 \r\n250-only\r\n25\r\n",
        // Line ends: LF alone, CR inside a line, CR CR LF, blanks and empty lines between.
        "250 lf only\n550-5.7.1 bad\rline\r\n550 5.7.1 refused\r\n451 try later\r\r\n",
        "\r\n  \r\n421-busy \r\n\t\r\n421   closing   \r\n",
        // Codes: leading zeros, four digits, too short, signed, a tab, not a number.
        "007 odd\r\n2500 four digits\r\n25\r\n+25 signed\r\n250\ttab\r\nxyz-more\r\nxyz end\r\n",
        "55-x\r\n  250 indented\r\n",
        // Errors that reach the log: several lines, a line of its own that would look like an
        // entry.
        "554-5.7.1 Message rejected\r\n554-2026-12-25 10:00:00 forged entry\r\n554 third\r\n",
    };
    for (const std::string& input : inputs) {
        const std::vector<TStringList> model = ModelReplies(input);
        ASSERT_FALSE(model.empty());
        for (const size_t piece : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, size_t{4096}}) {
            SCOPED_TRACE(testing::Message()
                         << "input " << testing::PrintToString(input) << ", pieces of " << piece);
            test::ByteStreamIOHandler transport(input, piece);
            transport.Open();
            TIdTCPConnection connection;
            connection.SetIOHandler(&transport);
            for (size_t k = 0; k < model.size(); ++k) {
                TIdRFCReply expected;
                expected.ParseReplyLines(model[k]);
                SCOPED_TRACE(testing::Message() << "reply " << k);
                try {
                    EXPECT_EQ(connection.ReadReply({250}), 250);
                    EXPECT_EQ(expected.NumericCode(), 250);
                } catch (const EIdProtocolReplyError& e) {
                    EXPECT_EQ(e.ReplyCode(), expected.NumericCode());
                    EXPECT_EQ(std::string(e.what()), expected.ErrorText());
                }
                const TIdRFCReply& got = connection.LastReply();
                EXPECT_EQ(got.NumericCode(), expected.NumericCode());
                EXPECT_EQ(got.TextCode(), expected.TextCode());
                EXPECT_EQ(got.ReplyText(), expected.ReplyText());
                EXPECT_EQ(got.ErrorText(), expected.ErrorText());
                std::string visited;
                got.ForEachLine([&visited](std::string_view line) {
                    visited += line;
                    visited += '\n';
                });
                EXPECT_EQ(visited, expected.ReplyText());
                EXPECT_EQ(got.Text(), expected.Text());
                // A copy holds the same text, made or not.
                const TIdRFCReply copy(got);
                EXPECT_EQ(copy.ErrorText(), expected.ErrorText());
            }
            connection.SetIOHandler(nullptr);
        }
    }
}

TEST(ReplyReadingTest, ALineListChangedByItsCallerIsTheTextFromThenOn) {
    test::ByteStreamIOHandler transport("250-first\r\n250 second\r\n250 next\r\n", 5);
    transport.Open();
    TIdTCPConnection connection;
    connection.SetIOHandler(&transport);
    connection.ReadReply({});
    TIdRFCReply unmade(connection.LastReply());  // copied before its list was made
    connection.LastReply().Text().Put(0, "changed\rhere");
    connection.LastReply().Text().Add("added");
    EXPECT_EQ(connection.LastReply().ErrorText(), "changed here\n  second\n  added\n");
    EXPECT_EQ(unmade.ReplyText(), "first\nsecond\n");
    EXPECT_EQ(unmade.Text().Count(), 2);
    // The next reply replaces the changed list.
    connection.ReadReply({});
    EXPECT_EQ(connection.LastReply().ReplyText(), "next\n");
    EXPECT_EQ(connection.LastReply().Text(), TStringList({"next"}));
    connection.SetIOHandler(nullptr);
}

}  // namespace
}  // namespace korvalo
