// Command exchange over a socket pair: one command line out, one numeric reply in (RFC 5321
// 4.2), checked against the allowed codes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "runtime/DeliveryDeadline.h"
#include "runtime/IdException.h"
#include "support/ExpectThrow.h"
#include "support/FdIOHandler.h"
#include "support/SocketPair.h"
#include "transport/IdTCPConnection.h"

namespace korvalo {
namespace {

using test::FdIOHandler;
using test::SocketPair;

// Each test holds both ends of one connection: conn_ is the client under test, and pair_ plays the
// server. Short replies can be sent before the command they answer, because the socket keeps them
// until conn_ reads.
class CommandExchangeTest : public testing::Test {
  protected:
    CommandExchangeTest() {
        conn_.SetIOHandler(new FdIOHandler(pair_.ReleaseLocal()));
        // The handler is created in place and no pointer to it is kept here, so the connection has
        // to free it.
        conn_.SetOwnsIOHandler(true);
        // With a limit of 5 seconds a reply that never comes fails the test and does not hang it.
        conn_.SetReadTimeout(5000);
    }

    std::vector<std::string> Lines(const TIdRFCReply& reply) {
        return std::vector<std::string>(reply.Text().begin(), reply.Text().end());
    }

    // Members are destroyed in reverse order, so the connection goes before the pair.
    SocketPair pair_;
    TIdTCPConnection conn_;
};

struct ReplyCase {
    std::string name;
    std::string wire;
    int16_t code;
    std::vector<std::string> text;
    std::string after;  // the next line left for the following read
};

// A hyphen after the code of the first line opens a multi-line reply, which ends at a line with
// the same code, letter case ignored, and no hyphen. Lines between lose their first four bytes
// whatever they hold: "some text" leaves " text", and "251 other" is text within a 250 reply.
TEST_F(CommandExchangeTest, ReadsWholeRepliesByTheEndMarkerRule) {
    const std::vector<ReplyCase> cases = {
        {"multi-line",
         "250-first\r\n250-second\r\n250 last\r\n",
         250,
         {"first", "second", "last"},
         ""},
        {"greeting", "220 mail.example.org ESMTP\r\n", 220, {"mail.example.org ESMTP"}, ""},
        {"code only", "250\r\n", 250, {""}, ""},
        {"code and blank ends by length", "250-a\r\n250 \r\n", 250, {"a", ""}, ""},
        {"lower-case end marker", "XYZ-one\r\nxyz two\r\n", 0, {"one", "two"}, ""},
        {"continuation without hyphen",
         "250-a\r\nsome text\r\n251 other\r\n250 end\r\n",
         250,
         {"a", " text", "other", "end"},
         ""},
        {"blank lines skipped", "\r\n  \r\n\t\r\n250-a\r\n\r\n250 b\r\n", 250, {"a", "b"}, ""},
        {"leading blanks ignored", "   354 go ahead\r\n", 354, {"go ahead"}, ""},
        {"LF only", "250-a\n250 b\n", 250, {"a", "b"}, ""},
        {"no read ahead", "250 one\r\n251 two\r\n", 250, {"one"}, "251 two"},
        {"garbage", "hello there\r\n", 0, {"o there"}, ""},
    };
    for (const ReplyCase& c : cases) {
        SCOPED_TRACE(c.name);
        pair_.Send(c.wire);
        // The empty list allows every code, so the rows whose code is no number return 0 and do
        // not raise.
        EXPECT_EQ(conn_.ReadReply({}), c.code);
        EXPECT_EQ(conn_.LastReply().NumericCode(), c.code);
        EXPECT_EQ(Lines(conn_.LastReply()), c.text);
        // Reading the line left over proves it was not swallowed, and also clears the way: the
        // next row would otherwise start with "251 two".
        if (!c.after.empty()) {
            EXPECT_EQ(conn_.ReadLine(), c.after);
        }
    }
    // Left from the last row, "hello there": its first four bytes were taken as the code and "o
    // there" as the text.
    EXPECT_EQ(conn_.LastReply().TextCode(), "hell");
}

// The peer answers only after it has a full command line. A command still held in a write buffer
// would get no reply, and SendCommand would fail.
TEST_F(CommandExchangeTest, CommandIsSentBeforeItsReplyIsAwaited) {
    std::vector<std::string> received;
    std::thread server([&] {
        for (const char* reply : {"250-mail.example.org\r\n250 AUTH LOGIN\r\n", "250 ok\r\n"}) {
            std::string line;
            while (line.size() < 2 || line.compare(line.size() - 2, 2, "\r\n") != 0) {
                std::string byte = pair_.Receive(1, 3000);
                // Nothing arrived in time: the thread ends, so that the join below cannot wait
                // forever.
                if (byte.empty()) return;
                line += byte;
            }
            received.push_back(line);
            pair_.Send(reply);
        }
    });
    EXPECT_EQ(conn_.SendCommand("EHLO client.example.org", 250), 250);
    EXPECT_EQ(Lines(conn_.LastReply()),
              (std::vector<std::string>{"mail.example.org", "AUTH LOGIN"}));
    EXPECT_EQ(conn_.SendCommand("RSET", std::vector<int16_t>{250, 251}), 250);
    // The list is filled by the thread without a lock, so it may be read only after the join.
    server.join();
    EXPECT_EQ(received, (std::vector<std::string>{"EHLO client.example.org\r\n", "RSET\r\n"}));
}

TEST_F(CommandExchangeTest, UnexpectedCodeRaisesWithTheReplyText) {
    pair_.Send("550 5.1.1 mailbox unavailable\r\n");
    test::ExpectThrowAs<EIdProtocolReplyError>(
        [&] { conn_.SendCommand("RCPT TO:<nobody@example.org>", 250); },
        [&](const EIdProtocolReplyError& e) {
            EXPECT_EQ(e.ReplyCode(), 550);
            // The message is the reply text without its code, closed by a line feed.
            EXPECT_EQ(e.Message(), "5.1.1 mailbox unavailable\n");
        });
    // The refused reply is still there after the exception, so a caller can look at it.
    EXPECT_EQ(conn_.LastReply().NumericCode(), 550);
    EXPECT_EQ(Lines(conn_.LastReply()), std::vector<std::string>{"5.1.1 mailbox unavailable"});

    pair_.Send("554-first\r\n554 second\r\n");
    test::ExpectThrowAs<EIdProtocolReplyError>(
        [&] { conn_.SendCommand("DATA", std::vector<int16_t>{354}); },
        [&](const EIdProtocolReplyError& e) {
            EXPECT_EQ(e.ReplyCode(), 554);
            // The lines after the first are indented, so each stays part of one log entry.
            EXPECT_EQ(e.Message(), "first\n  second\n");
        });

    // A garbage reply has code 0, which no list allows.
    pair_.Send("what?\r\n");
    test::ExpectThrowAs<EIdProtocolReplyError>(
        [&] { conn_.SendCommand("NOOP", 250); },
        [&](const EIdProtocolReplyError& e) { EXPECT_EQ(e.ReplyCode(), 0); });
    // The peer has read nothing so far, so all three commands are waiting in order: a refused
    // reply does not stop later commands from going out.
    const std::string sent = "RCPT TO:<nobody@example.org>\r\nDATA\r\nNOOP\r\n";
    EXPECT_EQ(pair_.Receive(sent.size(), 3000), sent);
}

TEST_F(CommandExchangeTest, NoAllowedCodeAcceptsEveryReply) {
    // Four replies wait in the socket and each command takes exactly one. The first three calls
    // allow any code, by no argument, by -1 and by an empty list.
    pair_.Send("550 no\r\n502 not implemented\r\n221 bye\r\n250 ok\r\n");
    EXPECT_EQ(conn_.SendCommand("EHLO x"), 550);
    EXPECT_EQ(conn_.SendCommand("HELO x", -1), 502);
    EXPECT_EQ(conn_.SendCommand("QUIT", {}), 221);  // an empty braced list, not code 0
    EXPECT_EQ(conn_.SendCommand("NOOP", {250}), 250);
    EXPECT_EQ(conn_.CheckReplyCode(421, {}), 421);
    EXPECT_EQ(conn_.CheckReplyCode(250, {221, 250}), 250);
    EXPECT_THROW(conn_.CheckReplyCode(221, {250}), EIdProtocolReplyError);
}

TEST_F(CommandExchangeTest, LineBreakInCommandIsRefusedBeforeAnyByteIsWritten) {
    // The three forms are CR LF, LF alone and CR alone. A break inside a command could make the
    // peer take the rest for a command of its own.
    for (const std::string command : {"RCPT TO:<a@example.org>\r\nRCPT TO:<b@example.org>",
                                      "MAIL FROM:<a\n@b>", "MAIL FROM:<a\r@b>"}) {
        test::ExpectThrowMessage<EIdException>(
            [&] { conn_.SendCommand(command, 250); },
            "Command not sent: it contains a line break (CR or LF).",
            [](const EIdException& e) {
                EXPECT_EQ(dynamic_cast<const EIdProtocolReplyError*>(&e), nullptr)
                    << "a reply was read";
            });
    }
    // Without the flush, bytes left in the write buffer would go unnoticed by the check that the
    // peer received nothing.
    conn_.FlushWriteBuffer();
    EXPECT_EQ(pair_.Receive(1, 200), "");
    EXPECT_TRUE(conn_.IsConnected());
}

TEST_F(CommandExchangeTest, OverLongReplyLineAndPeerCloseRaise) {
    pair_.Send("250-" + std::string(16381, 'x') + "\r\n");  // 16385 bytes before the LF
    test::ExpectThrowMessage<EIdReadLnMaxLineLengthExceeded>([&] { conn_.ReadReply({250}); },
                                                             "Max line length exceeded.");
    // What is still buffered of the over-long line has to go, or the next reply would not start at
    // its own first byte.
    conn_.InputBuffer().Clear();
    pair_.Send("250-" + std::string(16379, 'x') + "\r\n250 end\r\n");  // 16383 + CR: accepted
    EXPECT_EQ(conn_.ReadReply({250}), 250);
    EXPECT_EQ(conn_.LastReply().Text()[0].size(), 16379u);

    // The peer closes in the middle of a continued reply. The lines read so far must not pass for
    // a whole one, although their code is allowed.
    pair_.Send("250-more to come\r\n250-");
    pair_.ClosePeer();
    EXPECT_THROW(conn_.ReadReply({250}), EIdConnClosedGracefully);
}

TEST_F(CommandExchangeTest, RaiseReplyErrorAsUsesTheChosenClass) {
    pair_.Send("421 closing\r\n");
    // With every code allowed, the 421 is stored without an exception; both calls below then raise
    // from that stored reply.
    conn_.ReadReply({});
    test::ExpectThrowMessage<EIdConnectException>(
        [&] { conn_.RaiseReplyErrorAs(ExceptionClass<EIdConnectException>()); }, "closing\n");
    EXPECT_THROW(conn_.RaiseReplyError(), EIdProtocolReplyError);
}

TEST_F(CommandExchangeTest, ReadNonEmptyLineTrimsAndCountsAttempts) {
    // The first three lines are empty after trimming, the third because control bytes are trimmed
    // like blanks. The fourth is returned without its outer blanks.
    pair_.Send("\r\n \t\r\n\x01\x02\r\n  hello world \r\nnext\r\n\r\n\r\n");
    EXPECT_EQ(conn_.ReadNonEmptyLine(), "hello world");
    // With a limit of one attempt the very next line has to hold text.
    EXPECT_EQ(conn_.ReadNonEmptyLine(1), "next");
    EXPECT_EQ(conn_.ReadNonEmptyLine(2), "");  // gives up after two empty lines
}

// The bounds of one reply, each at its edge: what is allowed passes, one more is refused.
TEST_F(CommandExchangeTest, ReplyBoundsHoldAtTheirEdges) {
    // Builds a reply of the given number of lines, the last with a blank for the hyphen; each
    // takes width + 6 bytes. The 513 lines of width 10 are only 8208 bytes, so the line limit
    // alone stops them, and the extra "250-" line of 6 bytes turns 65536 into 65542.
    auto continued = [](int lines, size_t width) {
        std::string wire;
        for (int i = 1; i < lines; ++i) wire += "250-" + std::string(width, 'x') + "\r\n";
        return wire + "250 " + std::string(width, 'x') + "\r\n";
    };
    // 512 lines of 120 bytes: 512 * (4 + 120 + 2) = 64512 bytes, within 65536.
    const struct {
        const char* name;
        std::string wire;
        const char* error;  // nullptr: the reply is read
    } cases[] = {
        {"512 lines", continued(512, 120), nullptr},
        {"513 lines", continued(513, 10), "Reply too long: more than 512 lines."},
        // 64 lines of 4 + 1018 + 2 bytes: 65536 exactly; one short line more is too much.
        {"65536 bytes", continued(64, 1018), nullptr},
        {"65542 bytes", "250-\r\n" + continued(64, 1018), "Reply too long: more than 65536 bytes."},
        {"10 empty lines", std::string("\r\n \r\n\t\r\n") + std::string(7, '\n') + "250 ok\r\n",
         nullptr},
        {"11 empty lines", std::string(11, '\n') + "250 ok\r\n",
         "Reply has more than 10 empty lines in a row."},
        {"10 empty lines twice",
         "250-a\r\n" + std::string(10, '\n') + "250-b\r\n" + std::string(10, '\n') + "250 c\r\n",
         nullptr},
        {"11 empty lines inside", "250-a\r\n" + std::string(11, '\n') + "250 c\r\n",
         "Reply has more than 10 empty lines in a row."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row gets a connection of its own, because a refused reply leaves unread bytes and
        // the peer end is closed afterwards.
        SocketPair pair;
        TIdTCPConnection conn;
        conn.SetIOHandler(new FdIOHandler(pair.ReleaseLocal()));
        conn.SetOwnsIOHandler(true);
        conn.SetReadTimeout(5000);
        // A reply of 64 KB may not fit into the socket's buffers, so it is sent from another
        // thread while this one reads.
        std::thread writer([&] { pair.Send(c.wire); });
        try {
            EXPECT_EQ(conn.ReadReply({}), 250);
            // Reached only when the reply was read, so a row that expects an error fails here.
            EXPECT_EQ(c.error, nullptr);
        } catch (const EIdReplyLimitExceeded& e) {
            ASSERT_NE(c.error, nullptr) << e.Message();
            EXPECT_EQ(e.Message(), c.error);
        }
        pair.ClosePeer();
        conn.InputBuffer().Clear();
        writer.join();
    }
}

// A reply waits for what is left of the deadline in all, not for a fresh limit per receive: a
// peer that sends a byte every 100 ms cannot stretch a reply beyond the deadline.
TEST_F(CommandExchangeTest, TheDeadlineBoundsAReplyAsAWhole) {
    // Replaces the 5000 ms of the fixture, so that the deadline is the limit under test.
    conn_.SetReadTimeout(0);
    const DeliveryDeadline deadline(std::chrono::milliseconds(500));
    conn_.SetDeadline(&deadline);
    // Atomic, because the drip thread reads it while this one sets it.
    std::atomic<bool> stop{false};
    std::thread drip([&] {
        // These 44 bytes take about 4.4 seconds at 100 ms each, far more than the 500 ms of the
        // deadline.
        const std::string greeting = "220 a greeting that arrives far too slowly\r\n";
        for (size_t i = 0; i < greeting.size() && !stop; ++i) {
            pair_.Send(greeting.substr(i, 1));
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(conn_.ReadReply({220}), EIdReadTimeout);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
    stop = true;
    drip.join();
    // The deadline started a little before the measurement, so slightly less than 500 ms may be
    // seen. The upper limit leaves room for a slow machine and still lies well below the 4.4
    // seconds of the whole greeting.
    EXPECT_GE(ms, 450);
    EXPECT_LT(ms, 1500);
    // Past the deadline even a wait of the caller's own that would not raise does. A byte the
    // drip sent after the reply gave up may still be waiting; once it is taken, the next fill
    // has to wait and raises.
    bool raised = false;
    for (int fills = 0; fills < 8 && !raised; ++fills) {
        try {
            // Report asks for a timeout as a return value, but an expired deadline raises all the
            // same. A result of 0 or less ends the loop with raised still false, and the test
            // fails.
            if (conn_.FillInputBuffer(OnClose::Raise, 1, OnTimeout::Report) <= 0) break;
        } catch (const EIdReadTimeout&) {
            raised = true;
        }
    }
    EXPECT_TRUE(raised);
}

}  // namespace
}  // namespace korvalo
