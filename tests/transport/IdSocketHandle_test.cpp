// Socket handle: allocation, the bind policy with its client port range, connect, readiness
// wait on any descriptor number, and the single close.
#include "transport/IdSocketHandle.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "runtime/Exception.h"
#include "runtime/IdComponent.h"
#include "runtime/IdException.h"
#include "support/ExpectThrow.h"
#include "support/SocketTestKit.h"
#include "transport/IdStack.h"

namespace korvalo {
namespace {

using test::PortBlocker;
using test::RecordingStack;
using test::UseRecordingStack;

// Picks the bind attempts out of the recorded stack calls, in call order, so a test can compare
// them without the create, shutdown and close calls around them. An empty result means no bind was
// tried.
std::vector<std::string> Binds() {
    std::vector<std::string> binds;
    for (const std::string& call : RecordingStack::Calls()) {
        // rfind with start position 0 can match only at the front, so this is a prefix test.
        if (call.rfind("bind ", 0) == 0) binds.push_back(call);
    }
    return binds;
}

class SocketHandleTest : public ::testing::Test {
  protected:
    // Must stay above the share. Members are built in this order and destroyed in reverse, so the
    // stack the share brings up is the recording one, and it is released before the recording
    // ends.
    UseRecordingStack recording;
    TIdStackShare share;  // holds the stack for the handles of the test
};

TEST_F(SocketHandleTest, PortRangeIsTriedFromTheTopDown) {
    // A free run of three ports is needed so that the blockers below alone decide which binds
    // fail. A result of 0 means no such run was found.
    const int p = test::FreePortRun(3);
    ASSERT_NE(p, 0);
    const std::string any = ":";
    {
        // Held only for this block. The second block occupies all three ports itself and needs
        // this one free again.
        PortBlocker top(p + 2);
        ASSERT_TRUE(top.Ok());
        TIdSocketHandle handle;
        handle.AllocateSocket(Id_SOCK_STREAM, Id_IPPROTO_IP);
        handle.SetClientPortMin(p);
        handle.SetClientPortMax(p + 2);
        handle.BindLocal();
        // With p = 40000 the blocker holds 40002, so the first bind fails, 40001 succeeds and
        // 40000 is not tried.
        EXPECT_EQ(handle.Port(), p + 1);
        // No local address was set. The bind call therefore shows nothing before the colon, and
        // the address read back is the wildcard.
        EXPECT_EQ(handle.IP(), "0.0.0.0");
        EXPECT_EQ(Binds(), (std::vector<std::string>{"bind :" + std::to_string(p + 2),
                                                     "bind :" + std::to_string(p + 1)}));
    }
    // Drops the calls of the first block, so that the count of three below belongs to this handle
    // alone.
    RecordingStack::Reset();
    {
        PortBlocker a(p), b(p + 1), c(p + 2);
        ASSERT_TRUE(a.Ok() && b.Ok() && c.Ok());
        TIdSocketHandle handle;
        handle.AllocateSocket(Id_SOCK_STREAM, Id_IPPROTO_IP);
        handle.SetClientPortMin(p);
        handle.SetClientPortMax(p + 2);
        test::ExpectThrowMessage<EIdCanNotBindPortInRange>(
            [&] { handle.BindLocal(); }, "Can not bind in port range (" + std::to_string(p) +
                                             " - " + std::to_string(p + 2) + ")");
        // After a failed range the port stays at the last one tried, which is the minimum because
        // the search runs downwards.
        EXPECT_EQ(handle.Port(), p);
        EXPECT_EQ(Binds().size(), 3u);
    }
}

TEST_F(SocketHandleTest, BindErrors) {
    // One allocated socket goes through all the failures: a failed bind leaves it usable for the
    // next attempt with other settings.
    TIdSocketHandle handle;
    handle.AllocateSocket(Id_SOCK_STREAM, Id_IPPROTO_IP);

    // A minimum above the maximum fails before any bind.
    handle.SetClientPortMin(5000);
    handle.SetClientPortMax(4000);
    test::ExpectThrowMessage<EIdInvalidPortRange>([&] { handle.BindLocal(); },
                                                  "Invalid Port Range (5000 - 4000)");
    EXPECT_TRUE(Binds().empty());

    // A port in use.
    PortBlocker taken(test::UnusedLoopbackPort());
    ASSERT_TRUE(taken.Ok());
    // The port is read back from the blocker's own socket. It arrives in network byte order, hence
    // the ntohs below.
    sockaddr_in at{};
    socklen_t size = sizeof at;
    ::getsockname(taken.Fd(), reinterpret_cast<sockaddr*>(&at), &size);
    // A minimum of 0 switches the range off although the maximum is still 4000, so the single port
    // set next is the one bound.
    handle.SetClientPortMin(0);
    handle.SetPort(ntohs(at.sin_port));
    test::ExpectThrowMessage<EIdCouldNotBindSocket>(
        [&] { handle.BindLocal(); }, "Could not bind socket. Address and port are already in use.");

    // Any other failure is a socket error: an address that is not this machine's.
    handle.SetIP("192.0.2.1");
    // With port 0 the system picks a free port, so only the foreign address can make this bind
    // fail.
    handle.SetPort(0);
    test::ExpectThrowAs<EIdSocketError>(
        [&] { handle.BindLocal(); },
        [&](const EIdSocketError& e) {
            EXPECT_EQ(e.ErrorNumber(), 99);
            EXPECT_EQ(e.Message(), "Socket Error # 99\r\nCannot assign requested address.");
        });

    // A local address that is not a dotted quad fails in the conversion.
    handle.SetIP("mail.example.org");
    // The local address is converted, not looked up, so a host name here is an error even if it
    // could be resolved.
    EXPECT_THROW(handle.BindLocal(), EConvertError);
}

TEST_F(SocketHandleTest, HalfARangeIsIgnored) {
    for (const auto& [min, max] : {std::pair{0, 30000}, std::pair{30000, 0}}) {
        // The bind list is compared as a whole in both rounds, so the calls of the previous round
        // must go first.
        RecordingStack::Reset();
        TIdSocketHandle handle;
        handle.AllocateSocket(Id_SOCK_STREAM, Id_IPPROTO_IP);
        handle.SetIP("127.0.0.1");
        handle.SetClientPortMin(min);
        handle.SetClientPortMax(max);
        handle.BindLocal();
        // One end of the range is 0, so the range is skipped and the handle's own port, still 0,
        // goes into a single bind.
        EXPECT_EQ(Binds(), (std::vector<std::string>{"bind 127.0.0.1:0"}));
        EXPECT_EQ(handle.IP(), "127.0.0.1");
        EXPECT_GT(handle.Port(), 0);  // the system's choice, read back
    }
}

TEST_F(SocketHandleTest, ConnectRefreshesBothAddresses) {
    test::LoopbackListener listener;
    TIdSocketHandle handle;
    handle.AllocateSocket(Id_SOCK_STREAM, Id_IPPROTO_IP);
    handle.BindLocal();
    handle.SetPeer("127.0.0.1", listener.Port());
    ASSERT_NE(handle.ConnectToPeer(Id_PF_INET), -1);
    // The handle was bound to the wildcard address. The connect settles which local address is
    // used, and the handle reads it back afterwards.
    EXPECT_EQ(handle.IP(), "127.0.0.1");
    EXPECT_GT(handle.Port(), 0);
    EXPECT_EQ(handle.PeerIP(), "127.0.0.1");
    EXPECT_EQ(handle.PeerPort(), listener.Port());

    // Refused: the result is returned unchecked and the error number is still readable.
    TIdSocketHandle refused;
    // No bind is made here: a connect on an unbound socket lets the system choose the local
    // address and port.
    refused.AllocateSocket(Id_SOCK_STREAM, Id_IPPROTO_IP);
    refused.SetPeer("127.0.0.1", test::UnusedLoopbackPort());
    const int32_t result = refused.ConnectToPeer(Id_PF_INET);
    EXPECT_EQ(result, -1);
    // The check takes the number from the thread's errno, so it has to follow the connect before
    // another failing system call overwrites it.
    test::ExpectThrowAs<EIdSocketError>([&] { GlobalStack()->CheckSocketResult(result); },
                                        [&](const EIdSocketError& e) {
                                            EXPECT_EQ(e.ErrorNumber(), 111);
                                            EXPECT_EQ(e.Message(),
                                                      "Socket Error # 111\r\nConnection refused.");
                                        });
}

TEST_F(SocketHandleTest, CloseHappensOnceAndKeepsTheNumber) {
    TIdSocketHandle handle;
    handle.CloseSocket();  // nothing allocated: nothing happens
    handle.AllocateSocket(Id_SOCK_STREAM, Id_IPPROTO_IP);
    const int32_t fd = handle.Handle();
    ASSERT_TRUE(handle.HandleAllocated());
    RecordingStack::Reset();
    handle.CloseSocket();
    // The second close must not reach the stack. The system may already have given the same number
    // to another descriptor, which would then be closed by mistake.
    handle.CloseSocket();
    EXPECT_FALSE(handle.HandleAllocated());
    // The old number survives the close, so HandleAllocated, not the number, tells whether the
    // socket is open.
    EXPECT_EQ(handle.Handle(), fd);
    const std::string n = std::to_string(fd);
    EXPECT_EQ(RecordingStack::Calls(),
              (std::vector<std::string>{"shutdown " + n + " 2", "close " + n}));

    handle.SetIP("127.0.0.1");
    handle.SetPort(25);
    handle.SetPeer("10.0.0.1", 587);
    // With false the handle number and the peer are cleared but the local address and port stay;
    // with true those are cleared as well.
    handle.ResetHandle(false);
    EXPECT_EQ(handle.Handle(), -1);
    EXPECT_EQ(handle.PeerIP(), "");
    EXPECT_EQ(handle.PeerPort(), 0);
    EXPECT_EQ(handle.IP(), "127.0.0.1");
    EXPECT_EQ(handle.Port(), 25);
    handle.ResetHandle(true);
    EXPECT_EQ(handle.IP(), "");
    EXPECT_EQ(handle.Port(), 0);

    // Allocating again closes the open socket first; destruction closes the last one.
    RecordingStack::Reset();
    {
        TIdSocketHandle owner;
        owner.AllocateSocket(Id_SOCK_STREAM, Id_IPPROTO_IP);
        const std::string first = std::to_string(owner.Handle());
        owner.AllocateSocket(Id_SOCK_STREAM, Id_IPPROTO_IP);
        const std::string second = std::to_string(owner.Handle());
        const auto calls = RecordingStack::Calls();
        // The four calls are the first creation, its shutdown and close, then the second creation.
        // The check is fatal because the lines below index into the list.
        ASSERT_EQ(calls.size(), 4u);
        EXPECT_EQ(calls[1], "shutdown " + first + " 2");
        EXPECT_EQ(calls[2], "close " + first);
        RecordingStack::Reset();
        (void)second;
    }
    // Leaving the block destroyed the owner, which shut down and closed its second socket.
    EXPECT_EQ(RecordingStack::Calls().size(), 2u);
}

TEST_F(SocketHandleTest, WaitReadable) {
    TIdSocketHandle handle;
    // A handle without a socket raises at once, even with a limit of 0, and does not report "not
    // readable".
    EXPECT_THROW(handle.WaitReadable(0), EIdConnClosedGracefully);

    test::LoopbackListener listener;
    handle.AllocateSocket(Id_SOCK_STREAM, Id_IPPROTO_IP);
    handle.BindLocal();
    handle.SetPeer("127.0.0.1", listener.Port());
    ASSERT_EQ(handle.ConnectToPeer(Id_PF_INET), 0);
    const int peer = listener.Accept();
    ASSERT_GE(peer, 0);

    EXPECT_FALSE(handle.WaitReadable(0));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(handle.WaitReadable(300));
    // The bound is 10 ms below the limit to allow for timer rounding.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(290));

    // The delay lets the wait below start before the data arrives, so it has to wake up from
    // blocking.
    std::thread writer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_EQ(::write(peer, "220 ok\r\n", 8), 8);
    });
    EXPECT_TRUE(handle.WaitReadable(TimeoutInfinite));
    writer.join();
    char buffer[16];
    EXPECT_EQ(handle.Receive(buffer, sizeof buffer, 0), 8);
    EXPECT_EQ(std::string(buffer, 8), "220 ok\r\n");
    EXPECT_EQ(handle.Send("QUIT\r\n", 6, 0), 6);

    char got[8];
    ASSERT_EQ(::read(peer, got, sizeof got), 6);  // read all, so the close is a FIN, not a reset
    ::close(peer);  // the peer's close is readiness too, and reads as 0
    EXPECT_TRUE(handle.WaitReadable(2000));
    EXPECT_EQ(handle.Receive(buffer, sizeof buffer, 0), 0);
}

TEST_F(SocketHandleTest, DescriptorNumbersAbove1024Work) {
    // With the lower numbers occupied, new sockets get numbers of 1024 and above, which do not fit
    // the fd_set of select(). The wait must work without one.
    test::DescriptorFiller filler(1100);
    if (!filler.Ok()) GTEST_SKIP() << "cannot raise the descriptor limit above 1100";
    test::LoopbackListener listener;
    TIdSocketHandle handle;
    handle.AllocateSocket(Id_SOCK_STREAM, Id_IPPROTO_IP);
    ASSERT_GE(handle.Handle(), 1024);
    handle.BindLocal();
    handle.SetPeer("127.0.0.1", listener.Port());
    ASSERT_EQ(handle.ConnectToPeer(Id_PF_INET), 0);
    const int peer = listener.Accept();
    ASSERT_GE(peer, 0);
    EXPECT_FALSE(handle.WaitReadable(50));
    ASSERT_EQ(::write(peer, "250 fine\r\n", 10), 10);
    ASSERT_TRUE(handle.WaitReadable(2000));
    char buffer[16];
    EXPECT_EQ(handle.Receive(buffer, sizeof buffer, 0), 10);
    EXPECT_EQ(std::string(buffer, 10), "250 fine\r\n");
    ::close(peer);
}

TEST_F(SocketHandleTest, AssignCopiesTheAddresses) {
    TIdSocketHandle source;
    source.SetIP("127.0.0.1");
    source.SetPort(2525);
    source.SetPeer("10.1.1.1", 25);
    source.SetClientPortMin(7);
    TIdSocketHandle copy;
    copy.Assign(source);
    EXPECT_EQ(copy.IP(), "127.0.0.1");
    EXPECT_EQ(copy.Port(), 2525);
    EXPECT_EQ(copy.PeerIP(), "10.1.1.1");
    EXPECT_EQ(copy.PeerPort(), 25);
    // The client port range is not part of the copy: the source has 7 here and the copy keeps its
    // 0.
    EXPECT_EQ(copy.ClientPortMin(), 0);
    // The copy gets no descriptor, so the two objects cannot both close the same socket.
    EXPECT_FALSE(copy.HandleAllocated());
}

}  // namespace
}  // namespace korvalo
