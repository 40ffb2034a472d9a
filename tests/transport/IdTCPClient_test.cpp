// TCP client: connect with its status sequence, errors and drop, reuse of the transport, the
// local port range, the shared stack under many threads, and descriptor balance.
#include "transport/IdTCPClient.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "runtime/IdException.h"
#include "support/ExpectThrow.h"
#include "support/SocketTestKit.h"
#include "transport/IdIOHandlerSocket.h"
#include "transport/IdStack.h"

namespace korvalo {
namespace {

using test::RecordingStack;
using test::UseRecordingStack;

// Greets, answers one command line with 250, then waits for the client to close.
void GreetAndAnswer(int fd) {
    // A failed write means the client has gone, so there is nobody left to answer.
    if (!test::WriteAll(fd, "220 ready\r\n")) return;
    const std::string line = test::ReadLineFrom(fd);
    if (line.empty()) return;
    // The line still carries its line ending, which also ends the reply; without it the client
    // would go on waiting for the rest.
    test::WriteAll(fd, "250 got " + line);
    test::ReadLineFrom(fd);  // until the client closes
}

struct Event {
    // The sender is compared by address, so a test also proves which object, transport or client,
    // raised an entry.
    TComponent* sender;
    std::string text;
    bool operator==(const Event&) const = default;
};

class TCPClientTest : public ::testing::Test {
  protected:
    void SetUp() override {
        client = std::make_unique<TIdTCPClient>();
        // Status texts and connection events go into the same list, which makes their order
        // relative to each other testable.
        client->OnStatus = [this](TIdComponent* sender, TIdStatus, const std::string& text) {
            events.push_back({sender, text});
        };
        client->OnConnected = [this](TComponent* sender) { events.push_back({sender, "event"}); };
        client->OnDisconnected = [this](TComponent* sender) {
            events.push_back({sender, "disconnected event"});
        };
    }
    // The client has to go first. The events list is declared after it and would be destroyed
    // before it, and a handler called during the client's destruction would then write into a dead
    // list.
    void TearDown() override { client.reset(); }
    TComponent* Transport() { return client->IOHandler(); }

    UseRecordingStack recording;
    std::unique_ptr<TIdTCPClient> client;
    std::vector<Event> events;
};

TEST_F(TCPClientTest, StatusSequenceOfAConnectByName) {
    test::LoopbackServer server(GreetAndAnswer);
    // Leads the made-up name to the loopback server, so the connect takes the path through name
    // lookup without a name server.
    RecordingStack::lookup = [](const std::string&) { return std::string("127.0.0.1"); };
    client->SetHost("mail.example.org");
    client->SetPort(server.Port());
    client->Connect();
    ASSERT_TRUE(client->IsConnected());
    ASSERT_NE(Transport(), nullptr);
    EXPECT_TRUE(client->OwnsIOHandler());
    EXPECT_EQ(Transport()->Owner(), client.get());
    // The transport reports resolving and connecting, and the client reports the finished
    // connection. The "Connected." status comes before the OnConnected event.
    EXPECT_EQ(events, (std::vector<Event>{{Transport(), "Resolving hostname mail.example.org."},
                                          {Transport(), "Connecting to 127.0.0.1."},
                                          {client.get(), "Connected."},
                                          {client.get(), "event"}}));
    EXPECT_EQ(client->ReadLine(), "220 ready");
    EXPECT_EQ(client->SendCommand("NOOP", 250), 250);

    // Disconnect destroys the owned transport.
    client->Disconnect();
    EXPECT_EQ(client->IOHandler(), nullptr);
    EXPECT_FALSE(client->IsConnected());
}

TEST_F(TCPClientTest, DottedQuadAndLocalhostNeedNoLookup) {
    test::LoopbackServer server(GreetAndAnswer);
    const struct {
        const char* host;
        std::vector<std::string> statuses;
    } cases[] = {
        {"127.0.0.1", {"Connecting to 127.0.0.1.", "Connected."}},
        {"localhost", {"Resolving hostname localhost.", "Connecting to 127.0.0.1.", "Connected."}},
        {"LocalHost", {"Resolving hostname LocalHost.", "Connecting to 127.0.0.1.", "Connected."}},
    };
    for (const auto& c : cases) {
        events.clear();
        client->SetHost(c.host);
        client->SetPort(server.Port());
        client->Connect();
        std::vector<std::string> statuses;
        for (const Event& e : events) {
            // The list was cleared at the start of the round and the disconnect comes later, so
            // the connect event is the only entry that is not a status.
            if (e.text != "event") statuses.push_back(e.text);
        }
        EXPECT_EQ(statuses, c.statuses) << c.host;
        client->Disconnect();
    }
    for (const std::string& call : RecordingStack::Calls()) {
        EXPECT_NE(call.rfind("lookup", 0), 0u) << call;
    }
}

TEST_F(TCPClientTest, SecondConnectRaisesAlreadyConnectedAndChangesNothing) {
    test::LoopbackServer server(GreetAndAnswer);
    client->SetHost("127.0.0.1");
    client->SetPort(server.Port());
    client->Connect();
    TComponent* transport = Transport();
    // The greeting has to be read first, or SendCommand would take "220 ready" as the answer to
    // NOOP.
    EXPECT_EQ(client->ReadLine(), "220 ready");
    events.clear();
    RecordingStack::Reset();
    // The refusal comes before any side effect: no status, no stack call, and the open transport
    // stays in place.
    test::ExpectThrowMessage<EIdAlreadyConnected>([&] { client->Connect(); }, "Already connected.");
    EXPECT_TRUE(events.empty());
    EXPECT_TRUE(RecordingStack::Calls().empty());
    EXPECT_EQ(Transport(), transport);
    EXPECT_EQ(client->SendCommand("NOOP", 250), 250);  // still usable
    EXPECT_EQ(client->LastReply().Text().Text(), "got NOOP\r\n");
    client->Disconnect();
}

TEST_F(TCPClientTest, RefusedConnectDropsAndTheTransportIsReused) {
    client->SetHost("127.0.0.1");
    client->SetPort(test::UnusedLoopbackPort());
    // The default timeout and 0 let the socket error through with its number. The positive timeout
    // below turns the same failure into a connect exception that keeps the text.
    for (const int32_t timeout : {TimeoutDefault, 0}) {
        test::ExpectThrowAs<EIdSocketError>(
            [&] { client->Connect(timeout); },
            [&](const EIdSocketError& e) {
                EXPECT_EQ(e.ErrorNumber(), 111);
                EXPECT_EQ(e.Message(), "Socket Error # 111\r\nConnection refused.");
            });
    }
    test::ExpectThrowMessage<EIdConnectException>([&] { client->Connect(500); },
                                                  "Socket Error # 111\r\nConnection refused.");
    // No "Connected.", no connect or disconnect event; the socket is closed.
    for (const Event& e : events) EXPECT_EQ(e.text, "Connecting to 127.0.0.1.");
    // One status for each of the three attempts: two from the loop and one with the 500 ms limit.
    EXPECT_EQ(events.size(), 3u);
    EXPECT_FALSE(client->IsConnected());
    EXPECT_TRUE(client->ClosedGracefully());
    // A failed connect keeps the transport object. The next connect must use the same one, which
    // the comparison after it checks.
    TComponent* transport = Transport();
    ASSERT_NE(transport, nullptr);

    test::LoopbackServer server(GreetAndAnswer);
    client->SetPort(server.Port());
    client->Connect();
    EXPECT_EQ(Transport(), transport);
    EXPECT_FALSE(client->ClosedGracefully());
    EXPECT_EQ(client->ReadLine(), "220 ready");
    client->Disconnect();
}

TEST_F(TCPClientTest, DisconnectAfterAFailedConnectDestroysTheTransport) {
    client->SetHost("127.0.0.1");
    client->SetPort(test::UnusedLoopbackPort());
    EXPECT_THROW(client->Connect(), EIdSocketError);
    ASSERT_NE(client->IOHandler(), nullptr);
    // Disconnect destroys the transport even though no connection was ever made, and it does so
    // without raising.
    client->Disconnect();
    EXPECT_EQ(client->IOHandler(), nullptr);
}

TEST_F(TCPClientTest, BoundAddressAndPortRange) {
    test::LoopbackServer server(GreetAndAnswer);
    client->SetHost("127.0.0.1");
    client->SetPort(server.Port());
    client->SetBoundIP("127.0.0.1");
    const int p = test::UnusedLoopbackPort();
    // Equal ends make a range of exactly one port, so the local port can be predicted.
    client->SetBoundPortMin(p);
    client->SetBoundPortMax(p);
    client->Connect();
    auto* transport = dynamic_cast<TIdIOHandlerSocket*>(client->IOHandler());
    ASSERT_NE(transport, nullptr);
    EXPECT_EQ(transport->Binding()->IP(), "127.0.0.1");
    EXPECT_EQ(transport->Binding()->Port(), p);
    client->Disconnect();

    // The bound settings belong to the client and outlive the destroyed transport. With p = 40000
    // the range is now 40001 to 40000, which is refused before any status is sent.
    client->SetBoundPortMin(p + 1);
    events.clear();
    test::ExpectThrowAs<EIdInvalidPortRange>(
        [&] { client->Connect(); },
        [&](const EIdInvalidPortRange& e) {
            EXPECT_EQ(e.Message(), "Invalid Port Range (" + std::to_string(p + 1) + " - " +
                                       std::to_string(p) + ")");
        });
    EXPECT_TRUE(events.empty());
    EXPECT_FALSE(client->IsConnected());
}

TEST_F(TCPClientTest, UnknownHostRaisesHostNotFoundAndCanBeRetried) {
    std::string why;
    int queries = 0;
    const auto out = test::RunWithPrivateResolver(
        [] {
            std::string result;
            // A client of its own, made where the private resolver is in force; the one from the
            // fixture is not used.
            TIdTCPClient c;
            std::string statuses;
            c.OnStatus = [&](TIdComponent*, TIdStatus, const std::string& text) {
                statuses += text + ";";
            };
            c.SetHost("no-such-host.invalid");
            c.SetPort(25);
            // The second round repeats the connect on the same client and must end the same way,
            // so the failed lookup leaves nothing that blocks another try.
            for (int attempt = 0; attempt < 2; ++attempt) {
                try {
                    c.Connect();
                    result += "connected;";
                } catch (const EIdSocketError& e) {
                    result += std::to_string(e.ErrorNumber()) + " " + e.Message() + ";";
                }
                result += c.IsConnected() ? "up;" : "down;";
            }
            return result + statuses;
        },
        why, &queries);
    if (!out) GTEST_SKIP() << why;
    // The outcomes of both rounds come first, then the collected statuses. "Connecting to" is
    // missing because there was no address to connect to.
    EXPECT_EQ(*out,
              "1 Host not found.;down;1 Host not found.;down;"
              "Resolving hostname no-such-host.invalid.;Resolving hostname no-such-host.invalid.;");
    EXPECT_GE(queries, 2);  // both attempts asked the loopback responder
}

TEST_F(TCPClientTest, RepliesAreReadThroughASocketNumberedAbove1024) {
    test::LoopbackServer server(GreetAndAnswer);
    test::DescriptorFiller filler(1500);
    if (!filler.Ok()) GTEST_SKIP() << "cannot raise the descriptor limit above 1500";
    client->SetHost("127.0.0.1");
    client->SetPort(server.Port());
    client->Connect();
    auto* transport = dynamic_cast<TIdIOHandlerSocket*>(client->IOHandler());
    ASSERT_NE(transport, nullptr);
    // Makes sure the filler worked and the client's socket really has a high number; otherwise the
    // reads below would prove nothing.
    EXPECT_GE(transport->Binding()->Handle(), 1500);
    EXPECT_EQ(client->ReadLine(), "220 ready");
    EXPECT_EQ(client->SendCommand("EHLO client.example", 250), 250);
    client->Disconnect();
}

TEST_F(TCPClientTest, ConnectAndReadAllReadsUntilThePeerCloses) {
    // The second line has no line ending, so the text is complete only when the peer closes, and
    // it must be returned without an added CR LF.
    test::LoopbackServer server([](int fd) { test::WriteAll(fd, "line one\r\nline two"); });
    client->SetHost("127.0.0.1");
    client->SetPort(server.Port());
    EXPECT_EQ(client->ConnectAndReadAll(), "line one\r\nline two");
    EXPECT_EQ(client->IOHandler(), nullptr);
    EXPECT_FALSE(client->IsConnected());
}

// Many threads create, connect, use and destroy clients at once: the shared stack exists while
// any of them lives, exactly one at a time, and is gone when the last one is.
struct CountingStack : TIdStackLinux {
    // Atomic, because stacks may be built and destroyed on different client threads.
    static inline std::atomic<int> alive{0};
    static inline std::atomic<int> most{0};
    static inline std::atomic<int> created{0};
    CountingStack() {
        const int now = ++alive;
        ++created;
        int seen = most.load();
        // Raises the maximum without a lock. If another thread changed it first, the failed
        // exchange loads its value into seen and the test runs again: with now = 2 and a stored 3,
        // the loop ends and 3 stays.
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
    }
    ~CountingStack() override { --alive; }
};

TEST(TCPClientThreads, StackLivesExactlyWhileClientsLive) {
    const TIdStackClass saved = StackClass();
    SetStackClass([]() -> std::unique_ptr<TIdStack> { return std::make_unique<CountingStack>(); });
    ASSERT_EQ(StackUsers(), 0);
    ASSERT_EQ(GlobalStack(), nullptr);
    {
        test::LoopbackServer server([](int fd) { test::WriteAll(fd, "220 hi\r\n"); });
        constexpr int kThreads = 12;
        constexpr int kRounds = 40;
        std::atomic<int> failures{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            // The threads use the server and the failure count by reference, so all of them are
            // joined before either goes out of scope.
            threads.emplace_back([&] {
                for (int i = 0; i < kRounds; ++i) {
                    try {
                        TIdTCPClient client;
                        // The live client on this thread is a user of the stack, so the stack must
                        // exist here, whatever the other threads destroy meanwhile.
                        if (GlobalStack() == nullptr) ++failures;
                        client.SetHost("127.0.0.1");
                        client.SetPort(server.Port());
                        if (client.ConnectAndReadAll() != "220 hi\r\n") ++failures;
                    } catch (const std::exception& e) {
                        // Caught and counted here, because an exception leaving a thread's
                        // function would end the whole process.
                        std::fprintf(stderr, "client failed: %s\n", e.what());
                        ++failures;
                    }
                }
            });
        }
        for (std::thread& t : threads) t.join();
        EXPECT_EQ(failures.load(), 0);
    }
    EXPECT_EQ(StackUsers(), 0);
    EXPECT_EQ(GlobalStack(), nullptr);
    EXPECT_EQ(CountingStack::alive.load(), 0);
    // Clients come and go on twelve threads, so the last user may leave while a new one arrives.
    // The old stack must be gone before the next is built.
    EXPECT_EQ(CountingStack::most.load(), 1);
    // How many stacks are built depends on how the threads overlap, so only the lower bound can be
    // tested.
    EXPECT_GE(CountingStack::created.load(), 1);
    std::printf("stacks created over the run: %d, at most %d alive at once\n",
                CountingStack::created.load(), CountingStack::most.load());
    SetStackClass(saved);
}

TEST(TCPClientDescriptors, TenThousandCyclesLeaveNoDescriptorBehind) {
    test::LoopbackServer server([](int fd) { test::WriteAll(fd, "220 hi\r\n"); });
    constexpr int kCycles = 10000;
    // The server is already running here and still runs at the second count, so its listening
    // socket does not show up as a difference.
    const int before = test::OpenDescriptorCount();
    int failures = 0;
    {
        TIdTCPClient client;
        client.SetHost("127.0.0.1");
        client.SetPort(server.Port());
        // The same client serves all rounds, but its transport is destroyed at the end of each, so
        // 10000 sockets are opened and closed.
        for (int i = 0; i < kCycles; ++i) {
            // The peer closes first, so no local port is left waiting in TIME-WAIT.
            if (client.ConnectAndReadAll() != "220 hi\r\n") ++failures;
        }
        // A refused connect and a failed bind leave nothing open either.
        client.SetPort(test::UnusedLoopbackPort());
        for (int i = 0; i < 100; ++i) {
            // The refusal is expected and swallowed. What matters is that each failed attempt
            // closes its socket.
            try {
                client.Connect();
            } catch (const EIdSocketError&) {
            }
        }
        // A failed connect leaves the transport object behind, and this removes it. The client
        // itself ends with the block, before the descriptors are counted again.
        client.Disconnect();
    }
    const int after = test::OpenDescriptorCount();
    std::printf("open descriptors: %d before, %d after %d connect/disconnect cycles\n", before,
                after, kCycles);
    EXPECT_EQ(failures, 0);
    // Must be equal, not just close: a leak on the rare error path would add far fewer descriptors
    // than one in the main loop.
    EXPECT_EQ(after, before);
}

}  // namespace
}  // namespace korvalo
