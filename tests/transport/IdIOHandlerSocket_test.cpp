// Socket transport: the connect steps and their status reports, Nagle, the proxy settings, and
// the timed connect on a connect thread with its 125 ms slices.
#include "transport/IdIOHandlerSocket.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "runtime/IdException.h"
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
        try {
            transport->Receive(&byte, 1);
            FAIL() << "no error raised";
        } catch (const EIdClosedSocket& e) {
            EXPECT_EQ(e.Message(), "Disconnected.");
        }
        EXPECT_THROW(transport->Send(&byte, 1), EIdClosedSocket);
        transport->Open();
        ASSERT_NE(transport->Binding(), nullptr);
        EXPECT_FALSE(transport->IsConnected());
        transport->Close();  // nothing open: nothing happens
    }
}

TEST_F(IOHandlerSocketTest, DottedQuadConnectsWithoutResolvingStatus) {
    test::LoopbackListener listener;
    Connect("127.0.0.1", listener.Port());
    EXPECT_TRUE(transport->IsConnected());
    EXPECT_EQ(statuses, (std::vector<std::string>{"Connecting to 127.0.0.1."}));
    // Always bound before the connect: any address, system port.
    const auto calls = RecordingStack::Calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[1], "bind :0");
    EXPECT_EQ(calls[2], "connect 127.0.0.1:" + std::to_string(listener.Port()));
    EXPECT_EQ(transport->Binding()->PeerPort(), listener.Port());
    EXPECT_EQ(transport->Binding()->IP(), "127.0.0.1");

    // Data flows both ways, and Close ends it.
    const int peer = listener.Accept();
    ASSERT_GE(peer, 0);
    EXPECT_EQ(transport->Send("EHLO x\r\n", 8), 8);
    char buffer[16];
    ASSERT_EQ(::read(peer, buffer, sizeof buffer), 8);
    ASSERT_EQ(::write(peer, "250 ok\r\n", 8), 8);
    ASSERT_TRUE(transport->WaitReadable(2000));
    EXPECT_EQ(transport->Receive(buffer, sizeof buffer), 8);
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
    try {
        Connect("127.0.0.1", test::UnusedLoopbackPort());
        FAIL() << "no error raised";
    } catch (const EIdSocketError& e) {
        EXPECT_EQ(e.ErrorNumber(), 111);
        EXPECT_EQ(e.Message(), "Socket Error # 111\r\nConnection refused.");
    }
    // Connect(0) and Connect(-1) run in the calling thread.
    EXPECT_THROW(Connect("127.0.0.1", test::UnusedLoopbackPort(), 0), EIdSocketError);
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
    ASSERT_EQ(calls.size(), 6u);  // close of the first socket, socket, bind, option, connect
    EXPECT_EQ(calls[4], "option 6 1 1");
    EXPECT_EQ(calls[5].rfind("connect", 0), 0u);
}

TEST_F(IOHandlerSocketTest, ProxySettings) {
    TIdSocksInfo* info = transport->SocksInfo();
    EXPECT_EQ(info->Version(), svNoSocks);
    EXPECT_EQ(info->Port(), 1080);
    EXPECT_EQ(info->Authentication(), saNoAuthentication);
    EXPECT_EQ(transport->SocksInfo(), info);
    {
        TIdSocksInfo elsewhere;
        transport->SetSocksInfo(&elsewhere);  // frees the owned one
        EXPECT_EQ(transport->SocksInfo(), &elsewhere);
        elsewhere.SetVersion(svSocks5);
        EXPECT_THROW(Connect("127.0.0.1", 25), EIdSocksError);
        EXPECT_TRUE(RecordingStack::Calls().empty());
    }
    // The foreign settings are gone: a fresh default set takes their place.
    EXPECT_EQ(transport->SocksInfo()->Version(), svNoSocks);
}

// Timed connects.

TEST_F(IOHandlerSocketTest, TimedConnectSucceedsAtTheEndOfTheFirstSlice) {
    test::LoopbackListener listener;
    const int threads = test::BaselineThreadCount();
    for (const int32_t timeout : {1000, TimeoutInfinite}) {
        const auto start = Clock::now();
        Connect("127.0.0.1", listener.Port(), timeout);
        const long long ms = MillisecondsSince(start);
        std::printf("timed connect (%d) accepted after %lld ms\n", timeout, ms);
        EXPECT_TRUE(transport->IsConnected());
        EXPECT_GE(ms, 124);
        EXPECT_LT(ms, 250);
        EXPECT_EQ(test::ThreadCount(), threads);
    }
    std::lock_guard<std::mutex> guard(RecordingStack::lock);
    ASSERT_EQ(RecordingStack::connect_threads.size(), 2u);
    EXPECT_NE(RecordingStack::connect_threads[0], test_thread);
    EXPECT_EQ(transport->Binding()->PeerPort(), listener.Port());
}

TEST_F(IOHandlerSocketTest, TimedConnectRefusedKeepsTheTextUnderAnotherClass) {
    const int threads = test::BaselineThreadCount();
    const auto start = Clock::now();
    try {
        Connect("127.0.0.1", test::UnusedLoopbackPort(), 1000);
        FAIL() << "no error raised";
    } catch (const EIdSocketError&) {
        FAIL() << "raised as a socket error";
    } catch (const EIdConnectException& e) {
        EXPECT_EQ(e.Message(), "Socket Error # 111\r\nConnection refused.");
    }
    const long long ms = MillisecondsSince(start);
    std::printf("timed connect (1000) refused after %lld ms\n", ms);
    EXPECT_GE(ms, 124);
    EXPECT_LT(ms, 250);
    EXPECT_EQ(test::ThreadCount(), threads);
}

TEST_F(IOHandlerSocketTest, TimedConnectGivesUpAfterItsLimit) {
    test::FullBacklogListener silent;
    ASSERT_TRUE(silent.Ok());
    const int threads = test::BaselineThreadCount();
    const struct {
        int32_t timeout;
        long long low, high;
    } cases[] = {{1000, 995, 1200}, {50, 49, 150}, {300, 298, 450}};
    for (const auto& c : cases) {
        statuses.clear();
        const auto start = Clock::now();
        try {
            Connect("127.0.0.1", silent.Port(), c.timeout);
            FAIL() << "no error raised";
        } catch (const EIdConnectTimeout& e) {
            EXPECT_EQ(e.Message(), "Connect timed out.");
        }
        const long long ms = MillisecondsSince(start);
        std::printf("timed connect (%d) gave up after %lld ms\n", c.timeout, ms);
        EXPECT_GE(ms, c.low) << c.timeout;
        EXPECT_LT(ms, c.high) << c.timeout;
        EXPECT_FALSE(transport->IsConnected());
        EXPECT_EQ(test::ThreadCount(), threads);  // the connect thread was joined
        EXPECT_EQ(statuses, (std::vector<std::string>{"Connecting to 127.0.0.1."}));
    }
}

// A connect thread that reaches its connect call only after the caller has given up must not
// connect a descriptor that another thread opened meanwhile under the same number.
struct LateConnectStack : TIdStackLinux {
    int32_t ConnectSocket(int32_t handle, int32_t family, const std::string& address,
                          int32_t port) override {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return TIdStackLinux::ConnectSocket(handle, family, address, port);
    }
};

TEST(IOHandlerSocketLateThread, GivenUpSocketNumberIsNotReusedUnderTheThread) {
    const TIdStackClass saved = StackClass();
    SetStackClass(
        []() -> std::unique_ptr<TIdStack> { return std::make_unique<LateConnectStack>(); });
    test::LoopbackListener listener;
    const int descriptors = test::OpenDescriptorCount();
    std::vector<int> opened;
    {
        TIdIOHandlerSocket transport;
        transport.Open();
        std::thread other([&] {
            // Another thread of the process opens sockets after the caller gave up (50 ms) and
            // before the connect thread reaches its connect (300 ms).
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            for (int i = 0; i < 20; ++i) {
                opened.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
        EXPECT_THROW(transport.ConnectClient("127.0.0.1", listener.Port(), "", 0, 0, 0, 50),
                     EIdConnectTimeout);
        other.join();
        EXPECT_FALSE(transport.IsConnected());
    }
    int connected = 0;
    for (int fd : opened) {
        sockaddr_in peer{};
        socklen_t size = sizeof peer;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) == 0) ++connected;
        ::close(fd);
    }
    EXPECT_EQ(opened.size(), 20u);
    EXPECT_EQ(connected, 0);
    EXPECT_EQ(test::OpenDescriptorCount(), descriptors);  // the kept number was freed
    SetStackClass(saved);
}

}  // namespace
}  // namespace korvalo
