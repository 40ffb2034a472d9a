// Socket transport: the connect steps and their status reports, Nagle, and the connect without a
// thread (non-blocking connect, wait for writability, pending error) with its time limits, seen
// through the calls the recording stack is asked to run rather than through the wall clock.
#include "transport/IdIOHandlerSocket.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "runtime/DeliveryDeadline.h"
#include "runtime/IdException.h"
#include "support/ExpectThrow.h"
#include "support/SocketTestKit.h"
#include "transport/IdStack.h"

namespace korvalo {
namespace {

using Clock = std::chrono::steady_clock;
using test::RecordingStack;
using test::UseRecordingStack;

long long MillisecondsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

class IOHandlerSocketTest : public ::testing::Test {
  protected:
    void SetUp() override {
        transport = std::make_unique<TIdIOHandlerSocket>();
        transport->OnStatus = [this](TIdComponent* sender, TIdStatus, const std::string& text) {
            EXPECT_EQ(sender, transport.get());
            EXPECT_EQ(std::this_thread::get_id(), test_thread);
            statuses.push_back(text);
        };
    }
    void TearDown() override { transport.reset(); }

    void Connect(const std::string& host, int port, int32_t timeout = TimeoutDefault) {
        transport->Open();
        transport->ConnectClient(host, port, "", 0, 0, 0, timeout);
    }

    UseRecordingStack recording;  // constructed before, destroyed after the transport
    std::unique_ptr<TIdIOHandlerSocket> transport;
    std::vector<std::string> statuses;
    const std::thread::id test_thread = std::this_thread::get_id();
};

TEST_F(IOHandlerSocketTest, NotConnectedBeforeOpenAndConnect) {
    EXPECT_FALSE(transport->IsConnected());
    char byte = 0;
    for (int i = 0; i < 2; ++i) {
        test::ExpectThrowMessage<EIdClosedSocket>([&] { transport->Receive(&byte, 1); },
                                                  "Disconnected.");
        EXPECT_THROW(transport->Send(&byte, 1), EIdClosedSocket);
        transport->Open();
        ASSERT_NE(transport->Binding(), nullptr);
        EXPECT_FALSE(transport->IsConnected());
        transport->Close();  // nothing open: nothing happens
    }
}

// The recorded calls with the socket's number, where a call names it ("socket", "shutdown",
// "close"), replaced by "N".
std::vector<std::string> ConnectCalls() {
    std::vector<std::string> calls = RecordingStack::Calls();
    std::string number;
    for (const std::string& call : calls) {
        if (call.rfind("socket ", 0) == 0) number = call.substr(7);
    }
    if (number.empty()) return calls;
    for (std::string& call : calls) {
        for (const std::string verb : {"socket ", "shutdown ", "close "}) {
            if (call.rfind(verb + number, 0) == 0 && (call.size() == verb.size() + number.size() ||
                                                      call[verb.size() + number.size()] == ' ')) {
                call = verb + "N" + call.substr(verb.size() + number.size());
            }
        }
    }
    return calls;
}

TEST_F(IOHandlerSocketTest, DottedQuadConnectsWithoutResolvingStatus) {
    test::LoopbackListener listener;
    const int threads = test::BaselineThreadCount();
    Connect("127.0.0.1", listener.Port());
    EXPECT_TRUE(transport->IsConnected());
    EXPECT_EQ(statuses, (std::vector<std::string>{"Connecting to 127.0.0.1."}));
    // With no local address or port configured nothing is bound: the kernel chooses at the
    // connect. The connect is started and, when it does not end at once, waited for without a
    // limit; its result is the pending error. The peer is the address connected to, the local
    // address is read only when asked for.
    const auto calls = ConnectCalls();
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[0], "socket N");
    EXPECT_EQ(calls[1], "connect 127.0.0.1:" + std::to_string(listener.Port()));
    if (calls.size() > 2) {
        EXPECT_EQ(std::vector<std::string>(calls.begin() + 2, calls.end()),
                  (std::vector<std::string>{"wait-write -2", "get-option 1 4"}));
    }
    EXPECT_EQ(transport->Binding()->PeerPort(), listener.Port());
    EXPECT_EQ(transport->Binding()->IP(), "127.0.0.1");
    EXPECT_EQ(test::ThreadCount(), threads);

    // Data flows both ways, and Close ends it.
    const int peer = listener.Accept();
    ASSERT_GE(peer, 0);
    EXPECT_EQ(transport->Send("EHLO x\r\n", 8), 8);
    char buffer[16];
    ASSERT_EQ(::read(peer, buffer, sizeof buffer), 8);
    ASSERT_EQ(::write(peer, "250 ok\r\n", 8), 8);
    ASSERT_TRUE(transport->WaitReadable(2000));
    EXPECT_EQ(transport->Receive(buffer, sizeof buffer), 8);
    // A receive with nothing to read waits for data, as on a blocking socket.
    std::thread late([peer] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        (void)!::write(peer, "x", 1);
    });
    EXPECT_EQ(transport->Receive(buffer, sizeof buffer), 1);
    late.join();
    transport->Close();
    EXPECT_FALSE(transport->IsConnected());
    EXPECT_EQ(::read(peer, buffer, sizeof buffer), 0);
    ::close(peer);
}

TEST_F(IOHandlerSocketTest, LocalhostIsReportedAsResolvedButNotLookedUp) {
    test::LoopbackListener listener;
    Connect("localhost", listener.Port());
    EXPECT_EQ(statuses, (std::vector<std::string>{"Resolving hostname localhost.",
                                                  "Connecting to 127.0.0.1."}));
    for (const std::string& call : RecordingStack::Calls()) {
        EXPECT_NE(call.rfind("lookup", 0), 0u) << call;
    }
}

TEST_F(IOHandlerSocketTest, NameIsLookedUpAndTheAddressReported) {
    test::LoopbackListener listener;
    RecordingStack::lookup = [](const std::string&) { return std::string("127.0.0.1"); };
    Connect("mail.example.org", listener.Port());
    EXPECT_EQ(statuses, (std::vector<std::string>{"Resolving hostname mail.example.org.",
                                                  "Connecting to 127.0.0.1."}));
    EXPECT_TRUE(transport->IsConnected());
}

TEST_F(IOHandlerSocketTest, RefusedConnectRaisesSocketError111) {
    const int threads = test::BaselineThreadCount();
    for (const int32_t timeout : {TimeoutDefault, 0}) {
        test::ExpectThrowAs<EIdSocketError>(
            [&] { Connect("127.0.0.1", test::UnusedLoopbackPort(), timeout); },
            [&](const EIdSocketError& e) {
                EXPECT_EQ(e.ErrorNumber(), 111);
                EXPECT_EQ(e.Message(), "Socket Error # 111\r\nConnection refused.");
            });
        EXPECT_FALSE(transport->IsConnected());
    }
    // Every connect runs in the calling thread, and no thread is started.
    EXPECT_EQ(test::ThreadCount(), threads);
    std::lock_guard<std::mutex> guard(RecordingStack::lock);
    EXPECT_EQ(RecordingStack::connect_threads,
              (std::vector<std::thread::id>{test_thread, test_thread}));
}

TEST_F(IOHandlerSocketTest, NagleIsTurnedOffBeforeTheConnectOnlyWhenAsked) {
    test::LoopbackListener listener;
    Connect("127.0.0.1", listener.Port());
    for (const std::string& call : RecordingStack::Calls()) {
        EXPECT_NE(call.rfind("option", 0), 0u) << call;
    }
    RecordingStack::Reset();
    transport->SetUseNagle(false);
    Connect("127.0.0.1", listener.Port());
    const auto calls = RecordingStack::Calls();
    ASSERT_GE(calls.size(), 5u);  // shutdown and close of the first socket, socket, option, connect
    EXPECT_EQ(calls[3], "option 6 1 1");
    EXPECT_EQ(calls[4].rfind("connect", 0), 0u);
}

TEST_F(IOHandlerSocketTest, AConfiguredLocalAddressOrPortIsBoundBeforeTheConnect) {
    test::LoopbackListener listener;
    const int free_port = test::UnusedLoopbackPort();
    const struct {
        const char* ip;
        int32_t port, min, max;
        std::string bind;  // the recorded bind, empty for none
    } cases[] = {
        {"", 0, 0, 0, ""},
        {"127.0.0.1", 0, 0, 0, "bind 127.0.0.1:0"},
        {"", free_port, 0, 0, "bind :" + std::to_string(free_port)},
        {"", 0, free_port, free_port, "bind :" + std::to_string(free_port)},
        {"", 0, free_port, 0, ""},  // half a range is no range
    };
    for (const auto& c : cases) {
        RecordingStack::Reset();
        transport->Open();
        transport->ConnectClient("127.0.0.1", listener.Port(), c.ip, c.port, c.min, c.max,
                                 TimeoutDefault);
        std::vector<std::string> binds;
        for (const std::string& call : RecordingStack::Calls()) {
            if (call.rfind("bind ", 0) == 0) binds.push_back(call);
        }
        EXPECT_EQ(binds,
                  c.bind.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.bind});
        // The local address is the socket's either way.
        EXPECT_EQ(transport->Binding()->IP(), "127.0.0.1");
        if (!c.bind.empty() && c.bind != "bind 127.0.0.1:0") {
            EXPECT_EQ(transport->Binding()->Port(), free_port);
        } else {
            EXPECT_GT(transport->Binding()->Port(), 0);
        }
        const int peer = listener.Accept();
        if (peer >= 0) ::close(peer);
        transport->Close();
    }
}

// Timed connects: the limit goes to the wait, whole; a connect that ends early is seen at once.

TEST_F(IOHandlerSocketTest, TimedConnectWaitsWithItsLimitAndEndsWhenTheConnectDoes) {
    test::LoopbackListener listener;
    const int threads = test::BaselineThreadCount();
    const struct {
        int32_t timeout;
        const char* wait;
    } cases[] = {{1000, "wait-write 1000"},
                 {50, "wait-write 50"},
                 {TimeoutInfinite, "wait-write -2"},
                 {TimeoutDefault, "wait-write -2"},
                 {0, "wait-write -2"}};
    for (const auto& c : cases) {
        RecordingStack::Reset();
        const auto start = Clock::now();
        Connect("127.0.0.1", listener.Port(), c.timeout);
        const long long ms = MillisecondsSince(start);
        EXPECT_TRUE(transport->IsConnected()) << c.timeout;
        EXPECT_LT(ms, 1000) << c.timeout;  // no slice to wait out
        EXPECT_EQ(test::ThreadCount(), threads);
        const auto calls = ConnectCalls();
        const auto connect = std::find_if(calls.begin(), calls.end(), [](const std::string& call) {
            return call.rfind("connect ", 0) == 0;
        });
        ASSERT_NE(connect, calls.end());
        // Loopback may finish the connect inside connect(2); otherwise one wait, one read.
        if (connect + 1 != calls.end()) {
            EXPECT_EQ(std::vector<std::string>(connect + 1, calls.end()),
                      (std::vector<std::string>{c.wait, "get-option 1 4"}))
                << c.timeout;
        }
        EXPECT_EQ(transport->Binding()->PeerPort(), listener.Port());
        const int peer = listener.Accept();
        EXPECT_GE(peer, 0);
        ::close(peer);
    }
}

TEST_F(IOHandlerSocketTest, ConnectFailureKeepsItsTextAndTheClassFollowsTheTimeOut) {
    // A refused connect, and a pending error staged as "no route to host" (113).
    const struct {
        int32_t timeout;
        int staged;
        bool socket_error;  // EIdSocketError (no limit) or EIdConnectException (timed)
        const char* text;
    } cases[] = {
        {TimeoutDefault, 0, true, "Socket Error # 111\r\nConnection refused."},
        {1000, 0, false, "Socket Error # 111\r\nConnection refused."},
        {TimeoutInfinite, 0, false, "Socket Error # 111\r\nConnection refused."},
        {0, 113, true, "Socket Error # 113\r\nNo route to host."},
        {1000, 113, false, "Socket Error # 113\r\nNo route to host."},
    };
    test::LoopbackListener listener;
    for (const auto& c : cases) {
        RecordingStack::Reset();
        RecordingStack::stage_pending_error = c.staged;
        const int port = c.staged != 0 ? listener.Port() : test::UnusedLoopbackPort();
        SCOPED_TRACE(c.timeout);
        test::ExpectThrowMessage<EIdException>(
            [&] { Connect("127.0.0.1", port, c.timeout); }, c.text,
            [&](const EIdException& e) {
                const auto* socket = dynamic_cast<const EIdSocketError*>(&e);
                EXPECT_EQ(socket != nullptr, c.socket_error);
                if (socket != nullptr) {
                    EXPECT_EQ(socket->ErrorNumber(), c.staged != 0 ? c.staged : 111);
                } else {
                    EXPECT_NE(dynamic_cast<const EIdConnectException*>(&e), nullptr);
                }
            });
        EXPECT_FALSE(transport->IsConnected());
        const auto calls = ConnectCalls();
        EXPECT_NE(std::find(calls.begin(), calls.end(), "close N"), calls.end())
            << "the failed socket is closed";
        if (c.staged != 0) {
            const int peer = listener.Accept();
            if (peer >= 0) ::close(peer);
        }
    }
}

TEST_F(IOHandlerSocketTest, TimedConnectGivesUpWhenItsWaitEnds) {
    // The wait reports the time-out (staged): the socket is closed at once and the connect
    // raises "Connect timed out.", whatever the limit.
    test::LoopbackListener listener;
    const int descriptors = test::OpenDescriptorCount();
    for (const int32_t timeout : {1000, 50, 300}) {
        RecordingStack::Reset();
        RecordingStack::stage_write_timeout = true;
        statuses.clear();
        test::ExpectThrowMessage<EIdConnectTimeout>(
            [&] { Connect("127.0.0.1", listener.Port(), timeout); }, "Connect timed out.");
        EXPECT_FALSE(transport->IsConnected());
        EXPECT_EQ(statuses, (std::vector<std::string>{"Connecting to 127.0.0.1."}));
        const auto calls = ConnectCalls();
        const auto wait =
            std::find(calls.begin(), calls.end(), "wait-write " + std::to_string(timeout));
        ASSERT_NE(wait, calls.end()) << timeout;
        EXPECT_EQ(std::vector<std::string>(wait + 1, calls.end()),
                  (std::vector<std::string>{"shutdown N 2", "close N"}));
        const int peer = listener.Accept(100);
        if (peer >= 0) ::close(peer);
    }
    EXPECT_EQ(test::OpenDescriptorCount(), descriptors);
}

TEST_F(IOHandlerSocketTest, TimedConnectToAHostThatNeverAnswersEndsAtItsLimit) {
    // One real wait: a listener whose backlog is full never completes the handshake.
    test::FullBacklogListener silent;
    ASSERT_TRUE(silent.Ok());
    const int threads = test::BaselineThreadCount();
    const int descriptors = test::OpenDescriptorCount();
    const auto start = Clock::now();
    EXPECT_THROW(Connect("127.0.0.1", silent.Port(), 50), EIdConnectTimeout);
    const long long ms = MillisecondsSince(start);
    std::printf("timed connect (50) gave up after %lld ms\n", ms);
    EXPECT_GE(ms, 45);
    EXPECT_LT(ms, 2000);
    EXPECT_FALSE(transport->IsConnected());
    EXPECT_EQ(test::ThreadCount(), threads);
    EXPECT_EQ(test::OpenDescriptorCount(), descriptors);
}

TEST_F(IOHandlerSocketTest, TheDeadlineBoundsEveryConnect) {
    test::LoopbackListener listener;
    const DeliveryDeadline deadline(std::chrono::milliseconds(400));
    transport->SetDeadline(&deadline);
    RecordingStack::stage_write_timeout = true;  // see the limit, do not wait it out
    for (const int32_t timeout : {TimeoutDefault, 0, TimeoutInfinite, 5000, 300}) {
        RecordingStack::Reset();
        RecordingStack::stage_write_timeout = true;
        EXPECT_THROW(Connect("127.0.0.1", listener.Port(), timeout), EIdConnectTimeout);
        const auto calls = ConnectCalls();
        const auto wait = std::find_if(calls.begin(), calls.end(), [](const std::string& call) {
            return call.rfind("wait-write ", 0) == 0;
        });
        ASSERT_NE(wait, calls.end()) << timeout;
        const int limit = std::stoi(wait->substr(11));
        EXPECT_GT(limit, 0) << timeout;
        EXPECT_LE(limit, timeout == 300 ? 300 : 400) << timeout;
        const int peer = listener.Accept(100);
        if (peer >= 0) ::close(peer);
    }
    // Once the deadline has passed no connect is made at all.
    const DeliveryDeadline spent(std::chrono::milliseconds(0));
    transport->SetDeadline(&spent);
    RecordingStack::Reset();
    EXPECT_THROW(Connect("127.0.0.1", listener.Port(), TimeoutDefault), EIdConnectTimeout);
    for (const std::string& call : RecordingStack::Calls()) {
        EXPECT_NE(call.rfind("connect ", 0), 0u) << call;
    }
    EXPECT_FALSE(transport->IsConnected());
}

// The wait for a reply in the receive itself: a long wait is made in the kernel (its receive
// limit is set, seen as "option 1 20"), a short one polls as WaitReadable does; either way the
// wait ends when data comes, when the peer closes, or at its limit, not earlier, also when a
// signal interrupts it. Sends never wait, also once the socket waits in its receives.

extern "C" void IgnoreTestSignal(int) {}

TEST_F(IOHandlerSocketTest, ReceiveWithinWaitsInTheKernelAndEndsWhenItsWaitDoes) {
    test::LoopbackListener listener;
    struct sigaction action {};
    action.sa_handler = IgnoreTestSignal;  // no SA_RESTART: the signal ends a blocking receive
    struct sigaction saved {};
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &saved), 0);
    enum class Peer { kSilent, kWritesLate, kCloses, kSignalsThenSilent };
    const struct {
        int32_t wait;
        Peer peer;
        bool kernel_wait;  // the receive limit is set for it
        bool timed_out;
        long long at_least_ms, below_ms;
    } cases[] = {
        {600, Peer::kSilent, true, true, 600, 1500},
        {100, Peer::kSilent, false, true, 100, 1000},
        {2000, Peer::kWritesLate, true, false, 90, 1500},
        {TimeoutInfinite, Peer::kWritesLate, false, false, 90, 1500},
        {2000, Peer::kCloses, true, false, 90, 1500},
        {700, Peer::kSignalsThenSilent, true, true, 700, 1600},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.wait) + " " + std::to_string(static_cast<int>(c.peer)));
        Connect("127.0.0.1", listener.Port());
        const int peer = listener.Accept();
        ASSERT_GE(peer, 0);
        RecordingStack::Reset();
        const pthread_t self = ::pthread_self();
        std::thread actor([&c, peer, self] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (c.peer == Peer::kWritesLate) (void)!::write(peer, "250 ok\r\n", 8);
            if (c.peer == Peer::kCloses) ::shutdown(peer, SHUT_WR);
            if (c.peer == Peer::kSignalsThenSilent) ::pthread_kill(self, SIGUSR1);
        });
        char buffer[64];
        bool timed_out = false;
        const auto start = Clock::now();
        const int32_t n = transport->ReceiveWithin(buffer, sizeof buffer, c.wait, timed_out);
        const long long ms = MillisecondsSince(start);
        actor.join();
        EXPECT_EQ(timed_out, c.timed_out);
        const int32_t expected = c.timed_out ? -1 : c.peer == Peer::kWritesLate ? 8 : 0;
        EXPECT_EQ(n, expected);
        EXPECT_GE(ms, c.at_least_ms);
        EXPECT_LT(ms, c.below_ms);
        const auto calls = RecordingStack::Calls();
        const bool limit_set =
            std::find(calls.begin(), calls.end(), "option 1 20 0") != calls.end();
        EXPECT_EQ(limit_set, c.kernel_wait);
        transport->Close();
        ::close(peer);
    }
    ::sigaction(SIGUSR1, &saved, nullptr);

    // After a wait in the kernel the socket blocks, but a send to a peer that reads nothing
    // still returns at once when there is no room (error 11), and a receive with a wait of 0
    // still only looks.
    Connect("127.0.0.1", listener.Port());
    const int peer = listener.Accept();
    ASSERT_GE(peer, 0);
    char buffer[64];
    bool timed_out = false;
    EXPECT_EQ(transport->ReceiveWithin(buffer, sizeof buffer, 300, timed_out), -1);
    EXPECT_TRUE(timed_out);
    const std::string block(1 << 16, 'x');
    const auto start = Clock::now();
    int32_t sent = 0;
    for (int i = 0; i < 10000 && sent >= 0; ++i) {
        sent = transport->Send(block.data(), static_cast<int32_t>(block.size()));
    }
    EXPECT_EQ(sent, -1);
    EXPECT_EQ(GlobalStack()->ReadErrorNumber(), Id_WSAEWOULDBLOCK);
    EXPECT_LT(MillisecondsSince(start), 5000);
    EXPECT_EQ(transport->ReceiveWithin(buffer, sizeof buffer, 0, timed_out), -1);
    EXPECT_TRUE(timed_out);
    transport->Close();
    ::close(peer);
}

}  // namespace
}  // namespace korvalo
