// Socket stack: error texts and numbers, error checks, host-to-address, dotted quads, address
// texts, the readiness wait, the primitives' flags, and the stack's lifetime under its users.
#include "transport/IdStack.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "runtime/Exception.h"
#include "runtime/IdException.h"
#include "support/ExpectThrow.h"
#include "support/SocketTestKit.h"
#include "transport/IdStackLinux.h"
#include "transport/IdTCPConnection.h"

namespace korvalo {
namespace {

using test::RecordingStack;
using test::UseRecordingStack;

TEST(IdStack, DefaultStackClassIsTheLinuxStack) {
    // The global stack exists only while it has a user, so without this share the pointer tested
    // below would be null.
    TIdStackShare share;
    EXPECT_NE(dynamic_cast<TIdStackLinux*>(GlobalStack()), nullptr);
}

TEST(IdStack, SocketErrorTextsAreExact) {
    TIdStackLinux stack;
    // Numbers 1 to 4 are resolver errors and their text stands alone. The others are errno values
    // and get the prefix with the number and CR LF. The blank at the end of 11 and the missing
    // full stop of 39 are part of the expected texts.
    const struct {
        int32_t number;
        const char* text;
    } cases[] = {
        {1, "Host not found."},
        {2, "Non-authoritative response (try again or check DNS setup)."},
        {3, "Non-recoverable errors: FORMERR, REFUSED, NOTIMP."},
        {4, "Valid name, no data record (check DNS setup)."},
        {9, "Socket Error # 9\r\nBad file number."},
        {11, "Socket Error # 11\r\nOperation would block. "},
        {39, "Socket Error # 39\r\nDirectory not empty"},
        {88, "Socket Error # 88\r\nSocket operation on non-socket."},
        {98, "Socket Error # 98\r\nAddress already in use."},
        {104, "Socket Error # 104\r\nConnection reset by peer."},
        {108, "Socket Error # 108\r\nCannot send or receive after socket is closed."},
        {110, "Socket Error # 110\r\nConnection timed out."},
        {111, "Socket Error # 111\r\nConnection refused."},
        {115, "Socket Error # 115\r\nOperation now in progress."},
        // Unlisted numbers: the prefix and CR LF, nothing after.
        {0, "Socket Error # 0\r\n"},
        {12, "Socket Error # 12\r\n"},
        {32, "Socket Error # 32\r\n"},
        {116, "Socket Error # 116\r\n"},
        {-1, "Socket Error # -1\r\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(stack.SocketErrorText(c.number), c.text) << c.number;
}

TEST(IdStack, CheckSocketResultRaisesOrToleratesTheThreadsErrorNumber) {
    TIdStackLinux stack;
    // A result other than -1 is a success and returns false, whatever the list of tolerated
    // numbers holds.
    EXPECT_FALSE(stack.CheckSocketResult(0));
    EXPECT_FALSE(stack.CheckSocketResult(17, {111}));

    // Setting errno by hand stands for a failed system call, so the check can be tested without a
    // socket.
    errno = ECONNREFUSED;
    test::ExpectThrowAs<EIdSocketError>([&] { stack.CheckSocketResult(-1); },
                                        [&](const EIdSocketError& e) {
                                            EXPECT_EQ(e.ErrorNumber(), 111);
                                            EXPECT_EQ(e.Message(),
                                                      "Socket Error # 111\r\nConnection refused.");
                                        });
    EXPECT_EQ(stack.LastErrorNumber(), 111);

    errno = ENOTCONN;
    // True means the call failed with a number from the list, here 107. The caller can so tell a
    // tolerated failure from a success, and the number is still stored.
    EXPECT_TRUE(stack.CheckSocketResult(-1, {108, 107}));
    EXPECT_EQ(stack.LastErrorNumber(), 107);

    // Broken pipe reads as connection reset, so no message ever shows 32.
    errno = EPIPE;
    EXPECT_EQ(stack.ReadErrorNumber(), 104);
    // Set again before each check, because the calls in between may change errno.
    errno = EPIPE;
    EXPECT_TRUE(stack.CheckSocketResult(-1, {104}));
    EXPECT_EQ(stack.LastErrorNumber(), 104);
    errno = EPIPE;
    // The translation from 32 to 104 comes before the list is searched. A list with 32 therefore
    // matches nothing and the error is raised; callers have to list 104.
    test::ExpectThrowAs<EIdSocketError>(
        [&] { stack.CheckSocketResult(-1, {32}); },
        [&](const EIdSocketError& e) {
            EXPECT_EQ(e.ErrorNumber(), 104);
            EXPECT_EQ(e.Message(), "Socket Error # 104\r\nConnection reset by peer.");
        });

    // Each thread keeps its own last error number.
    std::thread other([&] {
        errno = EBADF;
        stack.CheckSocketResult(-1, {9});
        EXPECT_EQ(stack.LastErrorNumber(), 9);
    });
    other.join();
    // The other thread stored 9 for itself, and this thread still sees the 104 of its own last
    // failure.
    EXPECT_EQ(stack.LastErrorNumber(), 104);
}

TEST(IdStack, NewSocketHandleRaisesCannotAllocate) {
    UseRecordingStack recording;
    TIdStackShare share;
    // Makes the recording stack refuse to create a socket. It is set back to 0 before the second
    // call, which has to succeed.
    RecordingStack::fail_create = 1;
    test::ExpectThrowMessage<EIdInvalidSocket>(
        [&] { GlobalStack()->NewSocketHandle(Id_SOCK_STREAM, Id_IPPROTO_IP); },
        "Cannot allocate socket.");
    RecordingStack::fail_create = 0;
    // The result is a bare descriptor number with no owner object, so the test has to close it
    // itself.
    const int32_t handle = GlobalStack()->NewSocketHandle(Id_SOCK_STREAM, Id_IPPROTO_IP);
    ASSERT_GE(handle, 0);
    // Created close-on-exec: a child process of the database server never inherits it.
    EXPECT_NE(::fcntl(handle, F_GETFD) & FD_CLOEXEC, 0);
    ::close(handle);
}

TEST(IdStack, DottedQuadTest) {
    TIdStackLinux stack;
    // A quad has exactly four parts, each of digits only and at most 255. Leading zeros are
    // allowed, while an empty part, a sign or a trailing blank makes the text a host name.
    const struct {
        const char* text;
        bool quad;
    } cases[] = {
        {"192.168.0.1", true},  {"0.0.0.0", true},    {"255.255.255.255", true},
        {"010.001.0.00", true}, {"256.1.1.1", false}, {"1.2.3", false},
        {"1.2.3.4.5", false},   {"1.2.3.", false},    {"", false},
        {"a.b.c.d", false},     {"1..2.3", false},    {"-1.2.3.4", false},
        {"localhost", false},   {"1.2.3.4 ", false},  {"mail.example.org", false},
    };
    for (const auto& c : cases) EXPECT_EQ(stack.IsDottedQuad(c.text), c.quad) << c.text;
}

TEST(IdStack, HostToAddressLooksUpOnlyNames) {
    UseRecordingStack recording;
    RecordingStack::lookup = [](const std::string&) { return std::string("10.1.2.3"); };
    TIdStackShare share;
    TIdStack& stack = *GlobalStack();
    for (const char* name : {"LOCALHOST", "localhost", "LocalHost", "lOCALHOST"}) {
        EXPECT_EQ(stack.HostToAddress(name), "127.0.0.1") << name;
    }
    EXPECT_EQ(stack.HostToAddress("192.168.0.1"), "192.168.0.1");
    // A dotted quad comes back as the same text, leading zeros included, and is not rewritten.
    EXPECT_EQ(stack.HostToAddress("010.1.1.1"), "010.1.1.1");
    EXPECT_TRUE(RecordingStack::Calls().empty());
    // Whatever fails the quad test goes to the lookup as a name, even if it looks like an address.
    // A trailing dot also keeps "localhost." from matching the built-in name.
    for (const char* name : {"localhost.", "256.1.1.1", "1.2.3", "1.2.3.4.5", "mail"}) {
        EXPECT_EQ(stack.HostToAddress(name), "10.1.2.3") << name;
    }
    EXPECT_EQ(RecordingStack::Calls(),
              (std::vector<std::string>{"lookup localhost.", "lookup 256.1.1.1", "lookup 1.2.3",
                                        "lookup 1.2.3.4.5", "lookup mail"}));
}

TEST(IdStack, LookupHostReadsTheHostsFile) {
    TIdStackLinux stack;
    // "localhost" is answered from /etc/hosts, never from a name server.
    EXPECT_EQ(stack.LookupHost("localhost"), "127.0.0.1");
}

TEST(IdStack, LookupOfAMissingNameRaisesHostNotFound) {
    std::string why;
    int queries = 0;
    // The function hands its outcome back as text, with an error turned into number and message.
    // An empty result means the private resolver could not be set up, and the test is skipped with
    // the reason.
    const auto out = test::RunWithPrivateResolver(
        [] {
            TIdStackLinux stack;
            try {
                return "no error: " + stack.HostToAddress("no-such-host.invalid");
            } catch (const EIdSocketError& e) {
                return std::to_string(e.ErrorNumber()) + "|" + e.Message();
            }
        },
        why, &queries);
    if (!out) GTEST_SKIP() << why;
    EXPECT_EQ(*out, "1|Host not found.");
    EXPECT_GT(queries, 0);  // answered by the loopback responder, not the machine's resolver
}

TEST(IdStack, AddressTexts) {
    TIdStackLinux stack;
    EXPECT_EQ(stack.AddressToText({127, 0, 0, 1}), "127.0.0.1");
    EXPECT_EQ(stack.AddressToText({255, 0, 10, 200}), "255.0.10.200");
    EXPECT_EQ(stack.TextToAddress("192.168.0.1"), (TIdIn4Addr{192, 168, 0, 1}));
    EXPECT_EQ(stack.TextToAddress("1.2.3.4.5"), (TIdIn4Addr{1, 2, 3, 4}));      // after a 4th dot
    EXPECT_EQ(stack.TextToAddress("300.1.1.010"), (TIdIn4Addr{44, 1, 1, 10}));  // low 8 bits
    EXPECT_THROW(stack.TextToAddress("mail.example.org"), EConvertError);
    EXPECT_THROW(stack.TextToAddress("1.2.3"), EConvertError);
}

TEST(IdStack, SelectSocketsWaitsAndReportsReadyHandles) {
    TIdStackLinux stack;
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    // The handle lists are input and output. After the call a list holds only the ready handles,
    // so it is empty after a timeout and must be filled again before the next wait.
    TIdSocketHandles read{pair[0]};
    EXPECT_EQ(stack.SelectSockets(&read, nullptr, nullptr, 0), 0);
    EXPECT_TRUE(read.empty());

    const auto start = std::chrono::steady_clock::now();
    read = {pair[0]};
    // The limit is chosen to expose rounding to whole seconds: a wait of 1 s would miss the lower
    // bound and one of 2 s the upper.
    EXPECT_EQ(stack.SelectSockets(&read, nullptr, nullptr, 1250), 0);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(1240));
    EXPECT_LT(waited, std::chrono::milliseconds(2000));

    // Without a limit, the wait ends when data arrives.
    std::thread writer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_EQ(::write(pair[1], "x", 1), 1);
    });
    read = {pair[0]};
    // Given in the order of pair[1], pair[0], while the result is compared with a sorted list:
    // ready handles come back in ascending order.
    TIdSocketHandles write{pair[1], pair[0]};
    EXPECT_EQ(stack.SelectSockets(&read, nullptr, nullptr, TimeoutInfinite), 1);
    writer.join();
    EXPECT_EQ(read, (TIdSocketHandles{pair[0]}));
    // The count is a sum over the lists: one readable handle, whose byte has not been read yet,
    // plus two writable ones.
    EXPECT_EQ(stack.SelectSockets(&read, &write, nullptr, 0), 3);
    std::vector<int32_t> sorted{pair[0], pair[1]};
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(write, sorted);

    // A negative limit other than "infinite" is refused like select() refuses it.
    read = {pair[0]};
    EXPECT_EQ(stack.SelectSockets(&read, nullptr, nullptr, -5), -1);

    // The same handle is repeated, so it is the number of entries that exceeds the limit, not the
    // number of different sockets.
    TIdSocketHandles many(IdFdSetSize + 1, pair[0]);
    EXPECT_THROW(stack.SelectSockets(&many, nullptr, nullptr, 0), EIdSetSizeExceeded);
    ::close(pair[0]);
    ::close(pair[1]);
}

TEST(IdStack, SignalsDoNotEndAWaitOrAReceive) {
    // A handler installed without SA_RESTART makes poll() and recv() fail with EINTR.
    struct sigaction quiet {};
    // The handler does nothing, but it must exist: the default action of SIGUSR1 would end the
    // process.
    quiet.sa_handler = [](int) {};
    struct sigaction saved {};
    ASSERT_EQ(sigaction(SIGUSR1, &quiet, &saved), 0);
    TIdStackLinux stack;
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    // Taken here and not in the helper threads, so that the signals hit the thread that is blocked
    // in the wait.
    const pthread_t waiter = pthread_self();
    std::thread peer([&] {
        // Five signals over about 150 ms come before the first byte, and five more before the
        // second, so the wait and the second receive are both interrupted while they block.
        for (int i = 0; i < 5; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            pthread_kill(waiter, SIGUSR1);
        }
        ASSERT_EQ(::write(pair[1], "a", 1), 1);
        for (int i = 0; i < 5; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            pthread_kill(waiter, SIGUSR1);
        }
        ASSERT_EQ(::write(pair[1], "b", 1), 1);
    });
    TIdSocketHandles read{pair[0]};
    EXPECT_EQ(stack.SelectSockets(&read, nullptr, nullptr, TimeoutInfinite), 1);
    char byte = 0;
    EXPECT_EQ(stack.ReceiveBytes(pair[0], &byte, 1, 0), 1);
    EXPECT_EQ(byte, 'a');
    EXPECT_EQ(stack.ReceiveBytes(pair[0], &byte, 1, 0), 1);  // blocks through the signals
    EXPECT_EQ(byte, 'b');
    // A limited wait interrupted by signals still lasts its whole limit.
    std::thread interrupter([&] {
        for (int i = 0; i < 5; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(40));
            pthread_kill(waiter, SIGUSR1);
        }
    });
    const auto start = std::chrono::steady_clock::now();
    read = {pair[0]};
    EXPECT_EQ(stack.SelectSockets(&read, nullptr, nullptr, 400), 0);
    // The last signal comes after about 200 ms, so a wait that a signal had ended would fall well
    // short of this bound.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(390));
    // Both helper threads must be finished before the old handler returns, or a late signal could
    // meet the default action and end the process.
    interrupter.join();
    peer.join();
    ::close(pair[0]);
    ::close(pair[1]);
    sigaction(SIGUSR1, &saved, nullptr);
}

TEST(IdStack, SendToAClosedPeerNeverRaisesTheSignal) {
    // Static, because a handler is a plain function pointer and its lambda cannot capture a local
    // variable.
    static std::atomic<int> signals{0};
    struct sigaction counting {};
    counting.sa_handler = [](int) { ++signals; };
    struct sigaction saved {};
    ASSERT_EQ(::sigaction(SIGPIPE, &counting, &saved), 0);

    TIdStackLinux stack;
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    ::close(pair[1]);
    // Writing to a closed peer normally raises SIGPIPE. The send has to suppress that and report
    // the failure through its result only.
    EXPECT_EQ(stack.SendBytes(pair[0], "abc", 3, 0), -1);
    EXPECT_EQ(stack.ReadErrorNumber(), 104);
    char byte;
    // Receiving from the closed peer is no error: 0 marks the end of the stream.
    EXPECT_EQ(stack.ReceiveBytes(pair[0], &byte, 1, 0), 0);
    ::close(pair[0]);
    ::sigaction(SIGPIPE, &saved, nullptr);
    EXPECT_EQ(signals.load(), 0);
}

struct CountingStack : TIdStackLinux {
    static inline int alive = 0;
    CountingStack() { ++alive; }
    ~CountingStack() override { --alive; }
};

TEST(IdStack, LivesExactlyWhileNetworkObjectsLive) {
    const TIdStackClass saved = StackClass();
    SetStackClass([]() -> std::unique_ptr<TIdStack> { return std::make_unique<CountingStack>(); });
    // A stack that already had users would not be a CountingStack, and the counts below would mean
    // nothing.
    ASSERT_EQ(StackUsers(), 0);
    {
        // Creating the connection object is enough to bring the stack up; no connect is needed.
        TIdTCPConnection a;
        EXPECT_EQ(CountingStack::alive, 1);
        TIdStack* first = GlobalStack();
        ASSERT_NE(first, nullptr);
        {
            TIdTCPConnection b;
            EXPECT_EQ(StackUsers(), 2);
            EXPECT_EQ(GlobalStack(), first);
        }
        EXPECT_EQ(CountingStack::alive, 1);
    }
    EXPECT_EQ(CountingStack::alive, 0);
    EXPECT_EQ(GlobalStack(), nullptr);
    EXPECT_EQ(StackUsers(), 0);
    // Puts the previous class back, so later tests do not build counting stacks.
    SetStackClass(saved);
}

}  // namespace
}  // namespace korvalo
