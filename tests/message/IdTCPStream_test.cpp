// The line-transparency rule on the stream the writer hands to attachment encoders: a "." at
// a line start is doubled wherever the writes of the encoder happen to split the text.
#include "message/IdTCPStream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "support/FdIOHandler.h"
#include "support/SocketPair.h"
#include "transport/IdTCPConnection.h"

namespace korvalo::test {
namespace {

TEST(DotStufferTest, DoublesOnlyADotThatStartsALine) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {".", ".."},
        {"..", "..."},
        {" .", " ."},
        {"a.b", "a.b"},
        {"a\r\n.\r\nb", "a\r\n..\r\nb"},
        {".\r\n.\r\n", "..\r\n..\r\n"},
        {"a\n.b", "a\n..b"},        // a bare LF ends a line for many servers
        {"a\r.b", "a\r..b"},        // so does a bare CR for some
        {"a\r\r\n.", "a\r\r\n.."},  // CR CR LF: the second CR starts no line of its own
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(StuffDots(c.in), c.out) << c.in;
}

TEST(DotStufferTest, KeepsLineStartAcrossCalls) {
    // The same text cut at every position gives the same result as in one piece, also when the
    // pieces without a "." are passed unchanged (as the stream writes them).
    const std::string text = ".a\r\n.\r\nb.\r\n..c\rd\n.\r\nxy\r.z\r\n";
    const std::string whole = StuffDots(text);
    for (const bool pass : {false, true}) {
        for (size_t cut1 = 0; cut1 <= text.size(); ++cut1) {
            for (size_t cut2 = cut1; cut2 <= text.size(); ++cut2) {
                TIdDotStuffer s;
                auto write = [&](std::string_view piece) {
                    if (pass && s.PassesUnchanged(piece)) return std::string(piece);
                    return s.Apply(piece);
                };
                std::string out = write(std::string_view(text).substr(0, cut1));
                out += write(std::string_view(text).substr(cut1, cut2 - cut1));
                out += write(std::string_view(text).substr(cut2));
                ASSERT_EQ(out, whole) << "cuts at " << cut1 << " and " << cut2 << ", " << pass;
            }
        }
    }
}

TEST(TCPStreamTest, EveryWriteGoesToTheConnectionStuffed) {
    SocketPair pair;
    auto handler = std::make_unique<FdIOHandler>(pair.ReleaseLocal());
    TIdTCPConnection connection;
    connection.SetIOHandler(handler.get());
    {
        TIdTCPStream stream(connection);
        for (const char* piece : {".abc\r", "\n.", "\r\n", "x.y\r\n", "."})
            stream.WriteBuffer(piece, std::strlen(piece));
        EXPECT_EQ(stream.Size(), 15);
    }
    connection.FlushWriteBuffer();
    EXPECT_EQ(pair.Receive(18), "..abc\r\n..\r\nx.y\r\n..");
    // Reading takes what the peer sent.
    pair.Send("250 ok\r\n");
    TIdTCPStream stream(connection);
    char buf[16] = {};
    size_t n = stream.Read(buf, 3);
    EXPECT_EQ(std::string(buf, n), "250");
    connection.SetIOHandler(nullptr);
}

}  // namespace
}  // namespace korvalo::test
