// Buffered connection over a connected socket pair (AF_UNIX and loopback TCP): line reads with
// their terminators and limits, peer close, time-outs, socket errors, coalesced writes and the
// transport's lifetime.
#include "transport/IdTCPConnection.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "runtime/IdException.h"
#include "runtime/Streams.h"
#include "support/ExpectThrow.h"
#include "support/FdIOHandler.h"
#include "support/SocketPair.h"
#include "support/TempDir.h"

namespace korvalo {
namespace {

using test::FdIOHandler;
using test::SocketPair;
using Clock = std::chrono::steady_clock;

// Steady clock, so a change of the system time cannot bend a measurement. The cast drops the
// fraction: 140.9 ms reads as 140, which matters for lower bounds.
int64_t MsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// A connection that owns a descriptor transport on the local end of a socket pair; the test
// drives the peer end. Every wait is bounded by the read time-out.
class ConnectionTest : public testing::TestWithParam<SocketPair::Kind> {
  protected:
    // Runs before each test, on a fresh fixture object, so the counters start at zero.
    // ReleaseLocal() hands the local descriptor to the handler, and pair_ goes on serving the peer
    // end.
    void SetUp() override {
        pair_ = std::make_unique<SocketPair>(GetParam());
        io_ = new FdIOHandler(pair_->ReleaseLocal());
        conn_ = std::make_unique<TIdTCPConnection>();
        conn_->SetIOHandler(io_);
        // Must follow SetIOHandler(): assigning a handler turns ownership off again, so the
        // opposite order would leave the handler unowned.
        conn_->SetOwnsIOHandler(true);
        conn_->SetReadTimeout(5000);
        conn_->OnStatus = [this](TIdComponent*, TIdStatus, const std::string& text) {
            statuses_.push_back(text);
        };
        // The sender is compared with conn_.get(), so this handler suits events raised while conn_
        // still holds the connection; unique_ptr::reset() clears the pointer before it runs the
        // destructor.
        conn_->OnDisconnected = [this](TComponent* sender) {
            EXPECT_EQ(sender, conn_.get());
            ++disconnected_events_;
        };
    }
    // The connection goes first, while the rest of the fixture is alive. Its callbacks write to
    // statuses_ and disconnected_events_, which are declared after conn_ and would otherwise be
    // destroyed before it.
    void TearDown() override { conn_.reset(); }

    std::unique_ptr<SocketPair> pair_;
    // Tests use it while conn_ still holds the handler, which is why close counts are read before
    // Disconnect() and not after it.
    FdIOHandler* io_ = nullptr;  // owned by conn_
    std::unique_ptr<TIdTCPConnection> conn_;
    std::vector<std::string> statuses_;
    int disconnected_events_ = 0;
};

// Each TEST_P of the fixture runs twice, once per socket kind. The lambda supplies the test name
// suffix, which has to be unique within the suite and made of characters GoogleTest accepts in
// names.
INSTANTIATE_TEST_SUITE_P(Pairs, ConnectionTest,
                         testing::Values(SocketPair::kUnix, SocketPair::kLoopback),
                         [](const testing::TestParamInfo<SocketPair::Kind>& info) {
                             return info.param == SocketPair::kUnix ? "Unix" : "Loopback";
                         });

TEST_P(ConnectionTest, ReadLineStripsTheLineEnd) {
    struct Case {
        std::string wire;
        std::string line;
    };
    // One CR directly before the LF belongs to the line end and is dropped with it. A second CR
    // stays, so "text\r\r\n" gives "text\r", and a CR inside a line ends nothing.
    const std::vector<Case> cases = {
        {"text\r\n", "text"}, {"text\n", "text"}, {"text\r\r\n", "text\r"},
        {"\r\n", ""},         {"\n", ""},         {"a\rb\n", "a\rb"}};
    std::string wire;
    for (const Case& c : cases) wire += c.wire;
    pair_->Send(wire + "tail");
    for (const Case& c : cases) EXPECT_EQ(conn_->ReadLine(), c.line);
    // The tail has no line end. Finding it intact shows that the last ReadLine() took its own line
    // and terminator and nothing beyond.
    EXPECT_EQ(std::string(conn_->InputBuffer().Bytes()), "tail");
}

TEST_P(ConnectionTest, OtherTerminatorsKeepCarriageReturns) {
    // With "." as terminator the first read stops at index 1 and leaves "b\r.c". The second
    // returns "b\r": the CR before the terminator is data here, since it is stripped for LF line
    // ends and not for this one.
    pair_->Send("a.b\r.c");
    EXPECT_EQ(conn_->ReadLine("."), "a");
    EXPECT_EQ(std::string(conn_->InputBuffer().Bytes()), "b\r.c");
    EXPECT_EQ(conn_->ReadLine("."), "b\r");
}

TEST_P(ConnectionTest, TerminatorSplitAcrossReceivesIsFound) {
    // Four-byte receives cut the five-byte terminator in every possible place over the lines.
    conn_->SetRecvBufferSize(4);
    // With full four-byte receives the chunks are "abc\r", "\n.\r\n", "de\r\n", ".\r\nf",
    // "\r\n.\r" and "\n". The terminators are thus cut 1+4, 2+3 and 4+1, and a search confined to
    // the newest chunk would miss them.
    pair_->Send("abc\r\n.\r\nde\r\n.\r\nf\r\n.\r\n");
    EXPECT_EQ(conn_->ReadLine("\r\n.\r\n"), "abc");
    EXPECT_EQ(conn_->ReadLine("\r\n.\r\n"), "de");
    EXPECT_EQ(conn_->ReadLine("\r\n.\r\n"), "f");
}

TEST_P(ConnectionTest, ManyShortLinesReportConsumedBytesAsReadProgress) {
    std::string wire;
    // Each line has 11 fixed bytes plus its digits, 73890 bytes in total. That is more than twice
    // the 32768 consumed bytes at which the managed buffer compacts, so line reads also cross
    // compactions.
    for (int i = 0; i < 5000; ++i) wire += "250-line " + std::to_string(i) + "\r\n";
    int64_t progress = 0;
    conn_->OnWork = [&](TIdComponent*, TWorkMode mode, int64_t count) {
        // The count is a running total for the bracket, not a step, so the latest value replaces
        // the earlier one.
        if (mode == wmRead) progress = count;
    };
    // Sending from a second thread lets the reads below drain the socket meanwhile. On one thread
    // Send() could block on a full socket buffer before the first read.
    std::thread writer([&] { pair_->Send(wire); });
    conn_->BeginWork(wmRead);
    for (int i = 0; i < 5000; ++i) ASSERT_EQ(conn_->ReadLine(), "250-line " + std::to_string(i));
    conn_->EndWork(wmRead);
    writer.join();
    EXPECT_EQ(progress, static_cast<int64_t>(wire.size()));
    EXPECT_TRUE(conn_->InputBuffer().Empty());
    // Taking the last line empties the buffer, and that resets the consumed count even when it is
    // far below the compaction threshold.
    EXPECT_EQ(conn_->InputBuffer().ConsumedCount(), 0);
}

struct LimitCase {
    size_t visible;        // bytes before the line end
    std::string line_end;  // "\n" or "\r\n"
    bool accepted;         // within the default limit of 16384
};

TEST_P(ConnectionTest, LineLimitsWithBothActions) {
    // The limit counts every byte before the LF, the CR included. So 16383 bytes plus CR make
    // 16384 and pass, while 16384 plus CR make 16385 and fail, although the visible text is within
    // the limit.
    const std::vector<LimitCase> cases = {
        {16384, "\n", true}, {16385, "\n", false}, {16383, "\r\n", true}, {16384, "\r\n", false}};
    for (const LimitCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.visible) + (c.line_end == "\n" ? " LF" : " CR LF"));
        const std::string text(c.visible, 'x');
        // Exception: the line stays buffered, so the next read can still take it.
        conn_->SetMaxLineAction(maException);
        // The extra line shows that the stream is still in step after each case: a read that took
        // too much or too little would spoil "next".
        pair_->Send(text + c.line_end + "next\n");
        if (c.accepted) {
            EXPECT_EQ(conn_->ReadLine(), text);
        } else {
            test::ExpectThrowMessage<EIdReadLnMaxLineLengthExceeded>([&] { conn_->ReadLine(); },
                                                                     "Max line length exceeded.");
            // Split: the first 16384 bytes, then the rest of the line.
            conn_->SetMaxLineAction(maSplit);
            // No new data was sent, so this succeeds only because the exception above left the
            // whole line in the buffer.
            EXPECT_EQ(conn_->ReadLine(), std::string(16384, 'x'));
            EXPECT_TRUE(conn_->LineWasSplit());
            // Works out what a split leaves. For 16385 bytes with LF, "x\n" loses its LF and gives
            // "x". For 16384 with CR LF, only the line end is left, so the next read returns an
            // empty line.
            std::string rest = text.substr(16384) + c.line_end;
            rest.resize(rest.size() - 1);
            if (!rest.empty() && rest.back() == '\r') rest.pop_back();
            EXPECT_EQ(conn_->ReadLine(), rest);
            // The flag describes the latest read: the piece that reaches the line end clears it.
            EXPECT_FALSE(conn_->LineWasSplit());
        }
        EXPECT_EQ(conn_->ReadLine(), "next");
    }
}

TEST_P(ConnectionTest, UnterminatedStreamRaisesAsSoonAsTheLimitIsPassed) {
    pair_->Send(std::string(16385, 'a'));  // and nothing more: a read that waited would time out
    conn_->SetReadTimeout(3000);
    auto start = Clock::now();
    EXPECT_THROW(conn_->ReadLine(), EIdReadLnMaxLineLengthExceeded);
    // The time-out is 3000 ms, so finishing under 2000 ms shows that the limit ended the read and
    // not the wait. The clock starts after Send(), so sending is not measured.
    EXPECT_LT(MsSince(start), 2000);
    EXPECT_GE(conn_->InputBuffer().LogicalSize(), 16385u);

    conn_->SetMaxLineAction(maSplit);
    // Split mode needs no line end once the limit is passed. It hands out 16384 bytes from the
    // buffer and leaves one.
    EXPECT_EQ(conn_->ReadLine(), std::string(16384, 'a'));
    EXPECT_TRUE(conn_->LineWasSplit());
}

TEST_P(ConnectionTest, NoLimitAcceptsLongLines) {
    // Zero switches the length check off; 200000 bytes would otherwise exceed the default of
    // 16384.
    conn_->SetMaxLineLength(0);
    const std::string text(200000, 'q');
    std::thread writer([&] { pair_->Send(text + "\r\n"); });
    EXPECT_EQ(conn_->ReadLine(), text);
    writer.join();
    // An explicit limit overrides the property.
    pair_->Send("abcdef\n");
    // Six bytes stand before the LF and the limit passed is 5, so the read raises although the
    // property still says unlimited.
    EXPECT_THROW(conn_->ReadLine("\n", TimeoutDefault, 5), EIdReadLnMaxLineLengthExceeded);
}

TEST_P(ConnectionTest, PeerCloseAfterPartialLine) {
    pair_->Send("25");
    pair_->ClosePeer();
    // The first read after the close returns an empty string, marked by LineReadEmpty(), because
    // unread bytes are buffered. The next one raises. The disconnect event fires at the first and
    // is not repeated.
    EXPECT_EQ(conn_->ReadLine(), "");
    EXPECT_TRUE(conn_->LineReadEmpty());
    EXPECT_EQ(disconnected_events_, 1);
    test::ExpectThrowMessage<EIdConnClosedGracefully>([&] { conn_->ReadLine(); },
                                                      "Connection Closed Gracefully.");
    EXPECT_FALSE(conn_->IsConnected());
    EXPECT_EQ(disconnected_events_, 1);
    // The partial line is still there for a byte-level reader.
    EXPECT_EQ(conn_->TakeAvailable(), "25");
}

TEST_P(ConnectionTest, PeerCloseWithNothingBuffered) {
    pair_->Send("220 last\r\n");
    pair_->ClosePeer();
    // The peer has already closed, yet the complete line is still delivered. The close surfaces at
    // the next read, which finds nothing buffered.
    EXPECT_EQ(conn_->ReadLine(), "220 last");
    EXPECT_THROW(conn_->ReadLine(), EIdConnClosedGracefully);
    EXPECT_EQ(disconnected_events_, 1);
    EXPECT_EQ(statuses_, std::vector<std::string>{"Disconnected."});
    EXPECT_FALSE(conn_->IsConnected());
    EXPECT_THROW(conn_->ReadLine(), EIdConnClosedGracefully);
    // Reading again raises again, but the event and the handler's close belong to the moment the
    // close was noticed and happen once.
    EXPECT_EQ(disconnected_events_, 1);
    EXPECT_EQ(io_->CloseCount(), 1);
    // Disconnect runs all its steps once more.
    conn_->Disconnect();
    // An explicit Disconnect() raises the event even though the peer's close already did, so a
    // handler of OnDisconnected must stand being called twice for one connection.
    EXPECT_EQ(disconnected_events_, 2);
    EXPECT_EQ(statuses_,
              (std::vector<std::string>{"Disconnected.", "Disconnecting.", "Disconnected."}));
    EXPECT_EQ(conn_->IOHandler(), nullptr);
}

TEST_P(ConnectionTest, ReadTimeoutBoundsADefaultRead) {
    conn_->SetReadTimeout(150);
    pair_->Send("partial");
    auto start = Clock::now();
    test::ExpectThrowMessage<EIdReadTimeout>([&] { conn_->ReadLine(); }, "Read Timeout");
    int64_t elapsed = MsSince(start);
    // The lower bound sits 10 ms below the time-out to allow for timer granularity and for the
    // fraction MsSince() drops. The upper bound is loose so that a busy machine does not fail the
    // test.
    EXPECT_GE(elapsed, 140);
    EXPECT_LT(elapsed, 2000);
    // The connection stays usable and keeps what arrived.
    pair_->Send(" line\n");
    // The time-out consumed nothing: "partial" stayed in the buffer and the new bytes complete the
    // line.
    EXPECT_EQ(conn_->ReadLine(), "partial line");
}

TEST_P(ConnectionTest, ExplicitTimeoutKeepsWaiting) {
    std::thread writer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        pair_->Send("late\n");
    });
    // The data comes after about ten periods of 20 ms. An explicit time-out does not end
    // ReadLine() when it expires, whereas the default one raises EIdReadTimeout.
    EXPECT_EQ(conn_->ReadLine("\n", 20), "late");
    writer.join();
    // FillInputBuffer() returns the number of bytes received, 0 for a closed connection and -1 for
    // an expired wait. OnTimeout::Raise turns the -1 into an exception.
    EXPECT_EQ(conn_->FillInputBuffer(OnClose::Raise, 20, OnTimeout::Report), -1);
    EXPECT_THROW(conn_->FillInputBuffer(OnClose::Raise, 20, OnTimeout::Raise), EIdReadTimeout);
}

TEST_P(ConnectionTest, PollPeerClosedLooksBriefly) {
    EXPECT_EQ(conn_->PollPeerClosed(OnClose::Report), -1);  // silent peer: nothing within 1 ms
    pair_->ClosePeer();
    // A close may take a moment to reach this end, so the poll is repeated up to 100 times. It
    // stops at 0, the value for a closed peer; -1 means nothing was seen yet.
    for (int i = 0; i < 100 && conn_->PollPeerClosed(OnClose::Report) != 0; ++i) {
    }
    EXPECT_FALSE(conn_->IsConnected());
    EXPECT_EQ(disconnected_events_, 1);
    // The close was consumed by an earlier poll, so this exception comes from the state the
    // connection keeps.
    EXPECT_THROW(conn_->PollPeerClosed(OnClose::Raise), EIdConnClosedGracefully);
}

TEST_P(ConnectionTest, ASCIIFilterClearsBitSeven) {
    conn_->SetASCIIFilter(true);
    pair_->Send(std::string("caf\xE9\xFF\x80\n"));
    // Each byte is masked with 0x7F: E9 becomes 69, FF becomes 7F and 80 becomes 00. The explicit
    // length 6 keeps the final NUL, at which a plain literal would end.
    EXPECT_EQ(conn_->ReadLine(), std::string("caf\x69\x7F\x00", 6));
    conn_->SetASCIIFilter(false);
    pair_->Send(std::string("\xE9\n"));
    EXPECT_EQ(conn_->ReadLine(), "\xE9");
}

TEST_P(ConnectionTest, ReadBytesTakeAvailableAndReadAll) {
    std::thread writer([&] {
        pair_->Send("ab");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        pair_->Send("cdef");
    });
    char bytes[5] = {};
    // Two bytes are not enough, so the call waits for the second send, takes three of its four
    // bytes and leaves "f" in the buffer.
    conn_->ReadBytes(bytes, 5);
    writer.join();
    EXPECT_EQ(std::string(bytes, 5), "abcde");
    // A zero-length read takes nothing, not even the buffered "f", which TakeAvailable() returns
    // first below.
    conn_->ReadBytes(bytes, 0);
    // One fill, then everything buffered.
    pair_->Send("gh");
    EXPECT_EQ(conn_->TakeAvailable(), "fgh");

    const std::string body(100000, 'z');
    std::thread sender([&] {
        pair_->Send(body);
        pair_->ClosePeer();
    });
    conn_->BeginWork(wmRead);  // ReadAll nests inside
    // Reads until the peer closes. Here the close is the normal end of the data and raises
    // nothing, though it still fires the disconnect event. The outer bracket checks that nested
    // work is allowed.
    EXPECT_EQ(conn_->ReadAll(), body);
    conn_->EndWork(wmRead);
    sender.join();
    EXPECT_FALSE(conn_->IsConnected());
    EXPECT_EQ(disconnected_events_, 1);
}

TEST_P(ConnectionTest, CaptureLinesUntilTheDelimiter) {
    pair_->Send("one\r\n..dot\r\n.\r\nlist two\r\n.\r\n");
    TMemoryStream stream;
    int32_t count = -1;
    // With true, a doubled leading dot loses one dot, so "..dot" is stored as ".dot". The
    // delimiter line is neither stored nor counted, and lines go to the stream with a bare LF.
    conn_->CaptureLines(&stream, count, ".", true);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(stream.DataString(), "one\n.dot\n");
    TStringList lines;
    // The count covers this call alone, while a string list is appended to: the next capture adds
    // its line behind "list two".
    conn_->CaptureLines(&lines, count, ".", false);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(lines, TStringList{"list two"});
    pair_->Send("..kept\r\nEND\r\n");
    conn_->CaptureLines(&lines, count, "END", false);
    EXPECT_EQ(lines, (TStringList{"list two", "..kept"}));
    pair_->Send("x\r\ny\r\n.\r\n");
    // A null list discards the lines but still reads up to the delimiter and counts them. The cast
    // picks the string list overload, as a bare nullptr would not say which pointer type is meant.
    conn_->CaptureLines(static_cast<TStringList*>(nullptr), count);
    EXPECT_EQ(count, 2);
}

TEST_P(ConnectionTest, ReceiveErrorsDropOrKeepTheSocket) {
    // 103 and 108 drop the socket; with data buffered the error waits until it is consumed.
    pair_->Send("25");
    EXPECT_EQ(conn_->FillInputBuffer(OnClose::Raise), 2);
    io_->FailNextReceive(108);
    // With "25" buffered the failure is reported as 0, like a close, instead of raising. The
    // handler is closed at once and the buffered bytes stay readable.
    EXPECT_EQ(conn_->FillInputBuffer(OnClose::Raise), 0);
    EXPECT_FALSE(conn_->IsConnected());
    EXPECT_EQ(io_->CloseCount(), 1);
    EXPECT_EQ(conn_->TakeAvailable(), "25");
}

TEST_P(ConnectionTest, ReceiveErrorWithEmptyBufferRaisesItsNumber) {
    // The counterpart to the test above: nothing is buffered, so there is no data to protect and
    // the error is raised from the read itself.
    io_->FailNextReceive(103);
    test::ExpectThrowAs<EIdSocketError>(
        [&] { conn_->ReadLine(); },
        [&](const EIdSocketError& e) {
            EXPECT_EQ(e.ErrorNumber(), 103);
            EXPECT_EQ(e.Message(), "Socket Error # 103\r\nSoftware caused connection abort.");
        });
    EXPECT_FALSE(conn_->IsConnected());
}

TEST_P(ConnectionTest, OtherReceiveErrorsRaiseAndLeaveTheSocketOpen) {
    pair_->Send("buffered");
    EXPECT_EQ(conn_->FillInputBuffer(OnClose::Raise), 8);
    // ReadLine() reaches this failure because "buffered" has no line end and another receive is
    // needed. Unlike 103 and 108, number 104 on a receive raises despite the buffered data and
    // leaves the handler open.
    io_->FailNextReceive(104);  // even with data buffered
    test::ExpectThrowAs<EIdSocketError>(
        [&] { conn_->ReadLine(); },
        [&](const EIdSocketError& e) {
            EXPECT_EQ(e.ErrorNumber(), 104);
            EXPECT_EQ(e.Message(), "Socket Error # 104\r\nConnection reset by peer.");
        });
    EXPECT_TRUE(conn_->IsConnected());
    EXPECT_EQ(io_->CloseCount(), 0);
}

TEST(ConnectionResetTest, ResetByPeerOnLoopback) {
    SocketPair pair(SocketPair::kLoopback);
    TIdTCPConnection conn;
    conn.SetIOHandler(new FdIOHandler(pair.ReleaseLocal()));
    conn.SetOwnsIOHandler(true);
    conn.SetReadTimeout(5000);
    pair.Send("x");
    EXPECT_EQ(conn.FillInputBuffer(OnClose::Raise), 1);
    pair.ResetPeer();
    // Gives the reset time to arrive. The buffered "x" has no line end, so ReadLine() must go back
    // to the socket, where it meets the real error.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    test::ExpectThrowAs<EIdSocketError>(
        [&] { conn.ReadLine(); },
        [&](const EIdSocketError& e) { EXPECT_EQ(e.ErrorNumber(), 104); });
}

TEST_P(ConnectionTest, NotConnectedWithoutTransport) {
    TIdTCPConnection bare;
    bare.WriteText("");  // an empty text checks nothing
    // Text writes, reads and binary writes each check for a transport on their own, so one of each
    // is tried. The connection never had a handler.
    for (auto action : std::vector<std::function<void()>>{[&] { bare.WriteLine("NOOP"); },
                                                          [&] { bare.ReadLine(); },
                                                          [&] { bare.WriteInt32(1); }}) {
        test::ExpectThrowMessage<EIdNotConnected>([&] { action(); }, "Not Connected");
    }
    EXPECT_FALSE(bare.IsConnected());
    EXPECT_EQ(bare.TakeAvailable(), "");

    // A transport destroyed elsewhere is forgotten.
    conn_->SetOwnsIOHandler(false);
    // Ownership was given up first, so this delete is the only one. The handler's destruction
    // clears the connection's pointer, which would otherwise dangle.
    delete io_;
    io_ = nullptr;
    EXPECT_EQ(conn_->IOHandler(), nullptr);
    EXPECT_THROW(conn_->WriteLine("NOOP"), EIdNotConnected);
}

TEST_P(ConnectionTest, WritesAfterPeerCloseRaiseAtTheWrite) {
    pair_->ClosePeer();
    EXPECT_THROW(conn_->ReadLine(), EIdConnClosedGracefully);
    // Once a read has noticed the close, a write raises before anything is buffered, so no bytes
    // are left pending for a later flush.
    EXPECT_THROW(conn_->WriteLine("MAIL FROM:<a@example.org>"), EIdConnClosedGracefully);
    EXPECT_EQ(conn_->PendingWriteSize(), 0u);
}

// --- Coalesced writes ---------------------------------------------------------------------

TEST_P(ConnectionTest, WritesAreCoalescedAndFlushedBeforeAReadWaits) {
    conn_->WriteText("");
    // An empty line still writes its CR LF, while the empty text above adds nothing. That is why
    // the expected bytes start with a line end.
    conn_->WriteLine("");
    conn_->WriteLine("EHLO client.example.org");
    conn_->WriteLines(TStringList{"a", "b"});
    EXPECT_TRUE(io_->SendSizes().empty());
    const std::string expected = "\r\nEHLO client.example.org\r\na\r\nb\r\n";
    // The peer answers only after it has seen the whole command: a read that did not flush
    // would wait for the time-out.
    conn_->SetReadTimeout(3000);
    std::thread peer([&] {
        EXPECT_EQ(pair_->Receive(expected.size(), 3000), expected);
        pair_->Send("250 ok\r\n");
    });
    EXPECT_EQ(conn_->ReadLine(), "250 ok");
    peer.join();
    // Four calls led to a single send of 33 bytes: 2 for the empty line, 25 for the greeting and 3
    // for each list line.
    EXPECT_EQ(io_->SendSizes(), std::vector<int32_t>{static_cast<int32_t>(expected.size())});
}

TEST_P(ConnectionTest, BufferFlushesWhenFullAndLongWritesGoOutWhole) {
    conn_->SetSendBufferSize(1000);
    const std::string big(4321, 'B');
    conn_->WriteText("head ");
    // With "head " there are 5 + 4321 + 2 = 4328 bytes. The first 1000 fill the buffer and are
    // sent; the remaining 3328, line end included, follow in one send.
    conn_->WriteLine(big);  // fills the buffer, then the rest goes out directly
    conn_->WriteText(std::string(999, 'c'));
    conn_->WriteText("d");  // exactly full: sent
    conn_->WriteText("tail");
    int64_t written = 0;
    // Attached after the earlier sends, so the flush of "tail" is the only send the bracket sees
    // and the total is 4.
    conn_->OnWork = [&](TIdComponent*, TWorkMode mode, int64_t count) {
        if (mode == wmWrite) written = count;
    };
    conn_->BeginWork(wmWrite);
    conn_->FlushWriteBuffer();
    conn_->EndWork(wmWrite);
    const std::string expected = "head " + big + "\r\n" + std::string(999, 'c') + "d" + "tail";
    EXPECT_EQ(pair_->Receive(expected.size()), expected);
    std::vector<int32_t> sizes = io_->SendSizes();
    ASSERT_EQ(sizes.size(), 4u);
    EXPECT_EQ(sizes[0], 1000);
    EXPECT_EQ(sizes[1], static_cast<int32_t>(5 + big.size() + 2 - 1000));
    EXPECT_EQ(sizes[2], 1000);
    EXPECT_EQ(sizes[3], 4);
    EXPECT_EQ(written, 4) << "progress counts only the sends inside the bracket";
}

TEST_P(ConnectionTest, CapturedWritesStayOutOfTheBufferUntilWritten) {
    // The captured text has 40 + 2 + 1 = 43 bytes, far above 16, so on the normal path it would
    // force a send. "held " stays pending with its 5 bytes.
    conn_->SetSendBufferSize(16);
    conn_->WriteText("held ");
    // Larger than the buffer and still neither flushed nor sent: it is only laid out.
    const std::string captured = conn_->CaptureWrites([&] {
        conn_->WriteLine(std::string(40, 'x'));
        conn_->WriteText("y");
    });
    EXPECT_EQ(captured, std::string(40, 'x') + "\r\ny");
    EXPECT_TRUE(io_->SendSizes().empty());
    EXPECT_EQ(conn_->PendingWriteSize(), 5u);
    // A write that throws ends the capture as well: what follows goes the usual way.
    EXPECT_THROW(conn_->CaptureWrites([&] {
        // These bytes are discarded with the capture. The last Receive() below waits 100 ms and
        // gets nothing, which shows that they never reached the peer.
        conn_->WriteText("lost");
        throw EIdException("layout failed");
    }),
                 EIdException);
    conn_->WriteText(captured);
    conn_->FlushWriteBuffer();
    const std::string expected = "held " + captured;
    EXPECT_EQ(pair_->Receive(expected.size()), expected);
    EXPECT_EQ(pair_->Receive(1, 100), "");
}

TEST_P(ConnectionTest, PartialSendsCompleteAndReportProgressPerSend) {
    // The handler takes at most 700 bytes per call. The text has 1890 bytes and the "!" makes
    // 1891, so at least three sends are needed and the connection must go on from where each one
    // stopped.
    io_->SetSendLimit(700);
    std::string text;
    for (int i = 0; i < 200; ++i) text += "line " + std::to_string(i) + "\r\n";
    std::vector<int64_t> progress;
    conn_->OnWork = [&](TIdComponent*, TWorkMode mode, int64_t count) {
        if (mode == wmWrite) progress.push_back(count);
    };
    conn_->BeginWork(wmWrite);
    conn_->WriteText(text);
    conn_->WriteBytes("!", 1, true);  // write_now sends at once
    conn_->EndWork(wmWrite);
    EXPECT_EQ(pair_->Receive(text.size() + 1), text + "!");
    // One progress event per send, each with the total so far, so the last value equals everything
    // written.
    ASSERT_EQ(progress.size(), io_->SendSizes().size());
    EXPECT_EQ(progress.back(), static_cast<int64_t>(text.size() + 1));
    for (int32_t size : io_->SendSizes()) EXPECT_LE(size, 700);
}

TEST_P(ConnectionTest, DisconnectSendsHeldBytesBeforeTheClose) {
    conn_->WriteLine("QUIT");
    // The flush comes before the close; in the opposite order "QUIT" would be lost. ReceiveAll()
    // can return because the close ends the peer's stream.
    conn_->Disconnect();
    EXPECT_EQ(pair_->ReceiveAll(), "QUIT\r\n");
    EXPECT_EQ(conn_->IOHandler(), nullptr);
    EXPECT_EQ(statuses_, (std::vector<std::string>{"Disconnecting.", "Disconnected."}));
    EXPECT_EQ(disconnected_events_, 1);
    // A second Disconnect runs on a connection without transport.
    conn_->Disconnect();
    // The event fires even with no transport left, so its count follows the calls to Disconnect()
    // and not the number of real closes.
    EXPECT_EQ(disconnected_events_, 2);
}

TEST_P(ConnectionTest, DestructionSendsHeldBytes) {
    conn_->WriteLine("partial message line");
    // The destructor flushes as Disconnect() does, so a caller that forgets to flush does not lose
    // its last line.
    conn_.reset();
    EXPECT_EQ(pair_->ReceiveAll(), "partial message line\r\n");
}

TEST_P(ConnectionTest, TolerableSendErrorSurfacesAtTheFlushAndStillCloses) {
    // 108, 103 and 104 drop the socket; the error carries the send's own number.
    for (int number : {108, 103, 104}) {
        SCOPED_TRACE(number);
        SocketPair pair(GetParam());
        TIdTCPConnection conn;
        auto* io = new FdIOHandler(pair.ReleaseLocal());
        conn.SetIOHandler(io);
        conn.SetOwnsIOHandler(true);
        conn.WriteLine("QUIT");  // held: no error yet
        // Armed after WriteLine() because that call only buffers; the failure strikes when
        // Disconnect() flushes. A failed flush must not stop the teardown: the handler is let go,
        // the event fires once and the peer sees the close, with the error still reaching the
        // caller.
        io->FailNextSend(number);
        int events = 0;
        conn.OnDisconnected = [&](TComponent*) { ++events; };
        test::ExpectThrowAs<EIdSocketError>(
            [&] { conn.Disconnect(); },
            [&](const EIdSocketError& e) {
                EXPECT_EQ(e.ErrorNumber(), number);
                // rfind() with position 0 tests for a prefix, so the number is checked exactly and
                // the text that differs between the three errors is not.
                EXPECT_EQ(e.Message().rfind("Socket Error # " + std::to_string(number) + "\r\n", 0),
                          0u);
            });
        EXPECT_EQ(conn.IOHandler(), nullptr);
        EXPECT_EQ(events, 1);
        EXPECT_TRUE(pair.PeerSeesClose());
    }
}

TEST_P(ConnectionTest, OtherSendErrorsLeaveTheSocketOpen) {
    conn_->WriteLine("RSET");
    // The read flushes the held line before it waits, so a send error can come out of ReadLine().
    io_->FailNextSend(22);
    test::ExpectThrowAs<EIdSocketError>([&] { conn_->ReadLine(); },
                                        [&](const EIdSocketError& e) {
                                            EXPECT_EQ(e.ErrorNumber(), 22);
                                            EXPECT_EQ(e.Message(),
                                                      "Socket Error # 22\r\nInvalid argument.");
                                        });
    EXPECT_TRUE(conn_->IsConnected());
    // The failed bytes are dropped from the buffer. The peer therefore receives "NOOP" alone,
    // without "RSET" in front.
    EXPECT_EQ(conn_->PendingWriteSize(), 0u) << "nothing is retried";
    conn_->WriteLine("NOOP");
    conn_->FlushWriteBuffer();
    EXPECT_EQ(pair_->Receive(6), "NOOP\r\n");
}

TEST(ConnectionPipeTest, SendToClosedPeerReportsConnectionReset) {
    SocketPair pair(SocketPair::kUnix);
    TIdTCPConnection conn;
    conn.SetIOHandler(new FdIOHandler(pair.ReleaseLocal()));
    conn.SetOwnsIOHandler(true);
    pair.ClosePeer();
    conn.WriteLine("DATA");  // checks pass: the close is not seen yet
    // The write passed because no read has noticed the close, so the flush is the first to meet
    // it. The system's broken pipe error is reported under number 104, and the connection is
    // dropped.
    test::ExpectThrowAs<EIdSocketError>(
        [&] { conn.FlushWriteBuffer(); },
        [&](const EIdSocketError& e) {
            EXPECT_EQ(e.ErrorNumber(), 104);  // broken pipe reads as a reset
            EXPECT_EQ(e.Message(), "Socket Error # 104\r\nConnection reset by peer.");
        });
    EXPECT_FALSE(conn.IsConnected());
}

TEST_P(ConnectionTest, WriteInt32StreamsAndFiles) {
    conn_->WriteInt32(0x01020304, true);
    // True writes the most significant byte first and false uses the host's own order. The
    // expected text copies a host integer from memory, so the test holds on either kind of
    // machine.
    conn_->WriteInt32(0x01020304, false);
    conn_->WriteLines(TStringList{"x"}, true);
    TMemoryStream stream(std::string("0123456789"));
    stream.Seek(2, SeekOrigin::Beginning);
    // Starts at the stream's position, 2, and takes three bytes. The next call ignores where this
    // one stopped: it writes the count 10 as four bytes and then the stream from its beginning.
    conn_->WriteFromStream(stream, false, false, 3);  // "234"
    conn_->WriteFromStream(stream, true, true, 0);    // count, then all ten
    test::TempDir dir;
    test::WriteFile(dir.File("a.txt"), "file body");
    EXPECT_EQ(conn_->SendFileContents(dir.File("a.txt")), 9);
    // The missing file raises before anything is written, so the expected bytes hold nothing
    // between "file body" and the end.
    test::ExpectThrowMessage<EIdFileNotFound>(
        [&] { conn_->SendFileContents(dir.File("missing.txt")); },
        "File \"" + dir.File("missing.txt") + "\" not found");
    conn_->FlushWriteBuffer();
    uint32_t host = 0x01020304;
    std::string expected = std::string("\x01\x02\x03\x04", 4) +
                           std::string(reinterpret_cast<const char*>(&host), 4) +
                           std::string("\0\0\0\x01", 4) + "x\r\n" + "234" +
                           std::string("\0\0\0\x0A", 4) + "0123456789" + "file body";
    EXPECT_EQ(pair_->Receive(expected.size()), expected);
}

// A stream that claims more bytes than it delivers.
class ShortStream : public TMemoryStream {
  public:
    using TMemoryStream::TMemoryStream;
    // For "abc" it reports 13 while 3 bytes can be read, so a copy that relies on the size runs
    // out of data midway.
    int64_t Size() override { return TMemoryStream::Size() + 10; }
};

TEST_P(ConnectionTest, StreamThatRunsDryRaises) {
    ShortStream stream(std::string("abc"));
    int ends = 0;
    conn_->OnWorkEnd = [&](TIdComponent*, TWorkMode) { ++ends; };
    test::ExpectThrowMessage<EIdNoDataToRead>([&] { conn_->WriteFromStream(stream); },
                                              "No data to read.");
    // The work bracket is closed even though the copy throws, and exactly once; a progress display
    // is not left open.
    EXPECT_EQ(ends, 1);
}

// --- Transport lifetime ---------------------------------------------------------------------

class CountingIOHandler : public FdIOHandler {
  public:
    CountingIOHandler(int fd, int* destroyed) : FdIOHandler(fd), destroyed_(destroyed) {}
    // Makes destruction visible from outside. The counter belongs to the test and has to outlive
    // the handler.
    ~CountingIOHandler() override { ++*destroyed_; }

  private:
    int* destroyed_;
};

TEST(ConnectionTransportTest, OwnedTransportIsDestroyedWhenReplacedOrWithTheConnection) {
    SocketPair first, second;
    int destroyed_first = 0, destroyed_second = 0;
    {
        TIdTCPConnection conn;
        conn.SetIOHandler(new CountingIOHandler(first.ReleaseLocal(), &destroyed_first));
        conn.SetOwnsIOHandler(true);
        EXPECT_EQ(conn.SocketTransport(), nullptr);  // not a socket transport
        conn.WriteLine("held for the first transport");
        // Replacing an owned handler first flushes the held line to it, then destroys it.
        // Ownership does not pass to the new one: it is off again until set below.
        conn.SetIOHandler(new CountingIOHandler(second.ReleaseLocal(), &destroyed_second));
        EXPECT_EQ(destroyed_first, 1);
        EXPECT_FALSE(conn.OwnsIOHandler());
        EXPECT_EQ(first.ReceiveAll(), "held for the first transport\r\n");
        conn.SetOwnsIOHandler(true);
        EXPECT_EQ(destroyed_second, 0);
    }
    EXPECT_EQ(destroyed_second, 1);
}

TEST(ConnectionTransportTest, UnownedTransportOutlivesTheConnection) {
    SocketPair pair;
    FdIOHandler io(pair.ReleaseLocal());
    {
        TIdTCPConnection conn;
        conn.SetIOHandler(&io);
        conn.WriteLine("bye");
    }
    // The destructor flushed the held line but left the handler open, because the connection does
    // not own it.
    EXPECT_TRUE(io.IsConnected());  // destruction drops without closing a transport it uses
    EXPECT_EQ(pair.Receive(5), "bye\r\n");
}

TEST(ConnectionTransportTest, ResetConnectionStateClearsInputAndCloseFlag) {
    SocketPair pair;
    TIdTCPConnection conn;
    FdIOHandler io(pair.ReleaseLocal());
    conn.SetIOHandler(&io);
    conn.SetReadTimeout(5000);
    pair.Send("left over");
    conn.FillInputBuffer(OnClose::Raise);
    // Closes the handler and sets the graceful-close flag, though the peer closed nothing. The
    // flag stays until ResetConnectionState(), which also clears the input.
    conn.DropConnection();
    EXPECT_TRUE(conn.ClosedGracefully());
    EXPECT_FALSE(io.IsConnected());
    conn.ResetConnectionState();
    EXPECT_FALSE(conn.ClosedGracefully());
    EXPECT_TRUE(conn.InputBuffer().Empty());
    // The handler is declared after the connection and is therefore destroyed first; detaching it
    // here leaves no link by then.
    conn.SetIOHandler(nullptr);
}

// --- Buffers ----------------------------------------------------------------------------------

TEST(ManagedBufferTest, CompactsOnlyAtTheThreshold) {
    TIdManagedBuffer buffer;
    std::vector<int32_t> removed;
    buffer.BytesRemoved = [&](TIdSimpleBuffer* sender, int32_t count) {
        EXPECT_EQ(sender, &buffer);
        removed.push_back(count);
    };
    std::string data;
    for (int i = 0; i < 50000; ++i) data += static_cast<char>('a' + i % 26);
    buffer.Append(data);
    const char* physical_start = buffer.Memory();

    // 32767 consumed bytes stay in place.
    size_t taken = 0;
    // Stops at 32700, since another 100 would pass the threshold. The 67 bytes removed after the
    // loop bring the count to 32767, one short of it.
    while (taken + 100 < 32768) {
        ASSERT_EQ(buffer.Extract(100), data.substr(taken, 100));
        taken += 100;
        EXPECT_EQ(buffer.ConsumedCount(), static_cast<int32_t>(taken));
    }
    // Consumed bytes are skipped, not moved: Memory() points at the first unread byte inside the
    // same block.
    EXPECT_EQ(buffer.Memory(), physical_start + taken);
    buffer.Remove(static_cast<int32_t>(32767 - taken));
    EXPECT_EQ(buffer.ConsumedCount(), 32767);
    EXPECT_EQ(buffer.Bytes(), std::string_view(data).substr(32767));

    // One more byte reaches the threshold: one compaction.
    buffer.Remove(1);
    EXPECT_EQ(buffer.ConsumedCount(), 0);
    EXPECT_EQ(buffer.Bytes(), std::string_view(data).substr(32768));
    EXPECT_EQ(buffer.Size(), 50000 - 32768);
    // The callback reports the bytes the caller removed, not the 32768 that the compaction gave
    // back.
    EXPECT_EQ(removed.back(), 1);

    // Removing everything clears without compacting.
    buffer.Remove(10);
    EXPECT_EQ(buffer.ConsumedCount(), 10);
    // Only 17232 bytes were left after the compaction, so this stays below the threshold; the
    // count returns to zero because the buffer is empty.
    buffer.Remove(static_cast<int32_t>(buffer.LogicalSize()));
    EXPECT_EQ(buffer.ConsumedCount(), 0);
    EXPECT_TRUE(buffer.Empty());

    buffer.Append("abc");
    test::ExpectThrowMessage<EIdNotEnoughDataInBuffer>([&] { buffer.Extract(4); },
                                                       "Not enough data in buffer.");
    EXPECT_THROW(buffer.Remove(4), EIdNotEnoughDataInBuffer);
    // Neither failed call took anything: asking for too much raises and leaves the three bytes in
    // place.
    EXPECT_EQ(buffer.Extract(3), "abc");
}

TEST(ManagedBufferTest, StreamAccessIsLogical) {
    TIdManagedBuffer buffer;
    buffer.Append("0123456789");
    buffer.Remove(4);
    EXPECT_EQ(buffer.Size(), 6);
    EXPECT_EQ(buffer.Seek(0, SeekOrigin::End), 6);
    // Positions count from the first unread byte. After four removed bytes, position 0 is "4" and
    // position 1 is "5", so the read yields "56".
    buffer.Seek(1, SeekOrigin::Beginning);
    char two[2];
    EXPECT_EQ(buffer.Read(two, 2), 2u);
    EXPECT_EQ(std::string(two, 2), "56");
    buffer.Seek(0, SeekOrigin::End);
    buffer.WriteString("ab");
    EXPECT_EQ(buffer.Bytes(), "456789ab");
}

TEST(SimpleBufferTest, RemoveMovesTheRestAtOnce) {
    TIdSimpleBuffer buffer;
    int32_t removed = 0;
    buffer.BytesRemoved = [&](TIdSimpleBuffer*, int32_t count) { removed += count; };
    buffer.Append("hello world");
    EXPECT_EQ(buffer.Extract(6), "hello ");
    EXPECT_EQ(buffer.Bytes(), "world");
    // Here the rest moves to the front on every removal, with no consumed gap kept before it as in
    // the managed buffer.
    EXPECT_EQ(buffer.Memory()[0], 'w');
    EXPECT_THROW(buffer.Extract(6), EIdNotEnoughDataInBuffer);
    buffer.Remove(5);
    EXPECT_TRUE(buffer.Empty());
    // The sum is 6 + 5; the failed Extract() reported no removal.
    EXPECT_EQ(removed, 11);
}

}  // namespace
}  // namespace korvalo
