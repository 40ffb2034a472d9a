// Every address of a host name: the lookup of all IPv6 and IPv4 addresses (a private /etc/hosts),
// the order of attempts (RFC 8305 4), and connects that overlap, a new one every 250 ms while
// the earlier ones wait, against real loopback peers: refusing, never answering, listening.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "runtime/DeliveryDeadline.h"
#include "runtime/IdException.h"
#include "runtime/Text.h"
#include "support/ExpectThrow.h"
#include "support/SocketTestKit.h"
#include "transport/IdIOHandlerSocket.h"
#include "transport/IdStack.h"
#include "transport/IdStackLinux.h"
#include "transport/TlsIOHandler.h"

namespace korvalo {
namespace {

using Clock = std::chrono::steady_clock;
using test::RecordingStack;
using test::UseRecordingStack;
using Addresses = std::vector<std::string>;
using Peer = test::LoopbackPeer;

std::string Joined(const Addresses& addresses, const char* separator = " ") {
    std::string text;
    for (const std::string& address : addresses) text += (text.empty() ? "" : separator) + address;
    return text;
}

// The steady clock does not jump when the system time is set. The cast drops the fraction, so
// 249.9 ms reads as 249; the lower bounds below leave room for that.
long long MillisecondsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// The first address given decides which family starts. The families then alternate, keeping their
// own order, and once one runs out the rest of the other follows: three IPv4 addresses and one
// IPv6 address come out as 4, 6, 4, 4.
TEST(EveryAddress, AttemptsTakeTheFamiliesInTurn) {
    const struct {
        Addresses given;
        Addresses order;
    } cases[] = {
        {{}, {}},
        {{"192.0.2.1"}, {"192.0.2.1"}},
        {{"2001:db8::1", "2001:db8::2", "192.0.2.1", "192.0.2.2"},
         {"2001:db8::1", "192.0.2.1", "2001:db8::2", "192.0.2.2"}},
        {{"192.0.2.1", "192.0.2.2", "192.0.2.3", "2001:db8::1"},
         {"192.0.2.1", "2001:db8::1", "192.0.2.2", "192.0.2.3"}},
        {{"2001:db8::1", "2001:db8::2"}, {"2001:db8::1", "2001:db8::2"}},
        {{"192.0.2.1", "2001:db8::1", "192.0.2.2", "2001:db8::2", "2001:db8::3"},
         {"192.0.2.1", "2001:db8::1", "192.0.2.2", "2001:db8::2", "2001:db8::3"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(InterleaveFamilies(c.given), c.order) << Joined(c.given);
    }
    // The brackets keep the colon before the port apart from the colons of the IPv6 address; an
    // IPv4 address goes without them.
    EXPECT_EQ(AddressWithPort("2001:db8::1", 25), "[2001:db8::1]:25");
    EXPECT_EQ(AddressWithPort("192.0.2.1", 587), "192.0.2.1:587");
}

TEST(EveryAddress, LiteralsAndLocalhostNeedNoLookup) {
    UseRecordingStack recording;
    TIdStackShare share;
    RecordingStack::lookup_all = [](const std::string&) { return Addresses{"192.0.2.9"}; };
    TIdStack& stack = *GlobalStack();
    // The rows that are looked up mark the edges: "localhost." with its final dot is not taken for
    // localhost, brackets come off an IPv6 address but not off a name, and "1.2.3" is no IPv4
    // literal here, although inet_aton would accept it.
    const struct {
        const char* host;
        Addresses addresses;
        bool looked_up;
    } cases[] = {
        {"localhost", {"127.0.0.1"}, false},
        {"LocalHost", {"127.0.0.1"}, false},
        {"192.0.2.7", {"192.0.2.7"}, false},
        {"::1", {"::1"}, false},
        {"[::1]", {"::1"}, false},
        {"2001:db8::5", {"2001:db8::5"}, false},
        {"::ffff:192.0.2.1", {"::ffff:192.0.2.1"}, false},
        {"mail.example.org", {"192.0.2.9"}, true},
        {"localhost.", {"192.0.2.9"}, true},
        {"[mail]", {"192.0.2.9"}, true},
        {"1.2.3", {"192.0.2.9"}, true},
        {":::", {"192.0.2.9"}, true},
    };
    for (const auto& c : cases) {
        // The record is emptied first so that Calls() counts this row alone. The hook is set again
        // afterwards, so the row does not depend on what Reset leaves of it.
        RecordingStack::Reset();
        RecordingStack::lookup_all = [](const std::string&) { return Addresses{"192.0.2.9"}; };
        EXPECT_EQ(stack.HostToAddresses(c.host), c.addresses) << c.host;
        EXPECT_EQ(RecordingStack::Calls().size(), c.looked_up ? 1u : 0u) << c.host;
    }
}

// The brackets belong to the way an IPv6 host is written, not to the name a certificate is checked
// against. Around a name, an IPv4 address or nothing they stay, so such a host is compared exactly
// as given.
TEST(EveryAddress, ABracketedIPv6AddressIsCheckedWithoutItsBrackets) {
    const struct {
        const char* host;
        const char* name;
    } cases[] = {
        {"[::1]", "::1"},
        {"[2001:db8::25]", "2001:db8::25"},
        {"::1", "::1"},
        {"mail.example.org", "mail.example.org"},
        {"[mail.example.org]", "[mail.example.org]"},
        {"[192.0.2.1]", "[192.0.2.1]"},
        {"[]", "[]"},
    };
    for (const auto& c : cases) EXPECT_EQ(TlsPeerName(c.host), c.name) << c.host;
}

// The lookups run against a private hosts file and come back as one string, with ";" after each
// name's result. relay.test stands on two lines of that file and yields both addresses, and
// four.test yields its two IPv4 addresses in file order.
TEST(EveryAddress, LookupGivesEveryAddressOfTheHostsFileInTheResolversOrder) {
    std::string why;
    int queries = 0;
    const auto out = test::RunWithPrivateResolver(
        [] {
            // The Linux stack is used directly here, not the recording one, so the system's
            // resolver does the work.
            TIdStackLinux stack;
            std::string text;
            for (const char* name :
                 {"relay.test", "four.test", "six.test", "no-such.invalid", ""}) {
                // A failure becomes text, number and message joined by "|", so the names after it
                // are still looked up and the error is compared with the rest.
                try {
                    text += Joined(stack.LookupAddresses(name), ",") + ";";
                } catch (const EIdSocketError& e) {
                    text += std::to_string(e.ErrorNumber()) + "|" + e.Message() + ";";
                }
            }
            return text;
        },
        why, &queries,
        "127.0.0.1 localhost\n::1 relay.test six.test\n127.0.0.1 relay.test four.test\n"
        "127.0.0.2 four.test\n");
    if (!out) GTEST_SKIP() << why;
    EXPECT_EQ(*out,
              "::1,127.0.0.1;127.0.0.1,127.0.0.2;::1;1|Host not found.;"
              "3|Non-recoverable errors: FORMERR, REFUSED, NOTIMP.;");
    EXPECT_GT(queries, 0);  // the missing name went to the loopback responder
}

// Runs a connect against chosen addresses and then checks that no socket or thread is left over.
// Peers are locals of the test bodies: they open after SetUp has counted and are gone before
// TearDown counts, so a difference comes from the connect.
class EveryAddressConnect : public ::testing::Test {
  protected:
    void SetUp() override {
        transport = std::make_unique<TIdIOHandlerSocket>();
        transport->OnStatus = [this](TIdComponent*, TIdStatus, const std::string& text) {
            statuses.push_back(text);
        };
        // Counted with the transport already built, so whatever it holds merely by existing is
        // part of the baseline.
        descriptors = test::OpenDescriptorCount();
        threads = test::BaselineThreadCount();
    }
    void TearDown() override {
        // Close comes before the counts, since the winning socket would otherwise show as a
        // leftover, and reset comes after them, to compare the same state as in SetUp.
        transport->Close();
        EXPECT_EQ(test::OpenDescriptorCount(), descriptors) << "a socket was left open";
        EXPECT_EQ(test::ThreadCount(), threads) << "a thread was started";
        transport.reset();
    }
    // Connects to `host`, which RecordingStack resolves to `addresses`.
    void Connect(const std::string& host, const Addresses& addresses, int port, int32_t timeout) {
        // The list is captured by copy because the hook stays set after this call has returned.
        RecordingStack::lookup_all = [addresses](const std::string&) { return addresses; };
        transport->Open();
        transport->ConnectClient(host, port, "", 0, 0, 0, timeout);
    }

    UseRecordingStack recording;  // constructed before, destroyed after the transport
    std::unique_ptr<TIdIOHandlerSocket> transport;
    // The status texts in the order they were reported. Connect does not empty the list, so a test
    // with several connects clears it before each one.
    std::vector<std::string> statuses;
    int descriptors = 0;
    int threads = 0;
};

// One connect uses the same port for all its addresses. The IPv4 server therefore takes a free
// port first, and the silent peer on ::1 is then put on that same number.
TEST_F(EveryAddressConnect, TheFirstAddressThatAnswersWins) {
    Peer server(AF_INET, 0, false);
    ASSERT_TRUE(server.Ok());
    const int port = server.Port();
    const struct {
        const char* name;
        bool six_silent;  // ::1 at the port: a black hole (true) or nothing there (refused)
        Addresses addresses;
        // The upper bound of 200 ms lies below the 250 ms step between attempts, so it shows that
        // the connect did not sit out that step. The lower bound of 240 ms shows that it did.
        long long least_ms;  // the connect takes at least / less than
        long long most_ms;
        std::vector<std::string> statuses;
    } cases[] = {
        {"::1 refuses: 127.0.0.1 is tried at once",
         false,
         {"::1", "127.0.0.1"},
         0,
         200,
         {"Resolving hostname relay.test.", "Connecting to ::1.", "Connecting to 127.0.0.1."}},
        {"::1 never answers: 127.0.0.1 is tried 250 ms later and wins, ::1 is given up",
         true,
         {"::1", "127.0.0.1"},
         240,
         1000,
         {"Resolving hostname relay.test.", "Connecting to ::1.", "Connecting to 127.0.0.1."}},
        {"127.0.0.1 first: ::1 is never tried",
         true,
         {"127.0.0.1", "::1"},
         0,
         200,
         {"Resolving hostname relay.test.", "Connecting to 127.0.0.1."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Lives for one row. When it goes at the end of the loop body, the port on ::1 is free
        // again for the next row's peer.
        std::optional<Peer> six;
        if (c.six_silent) six.emplace(AF_INET6, port, true);
        if (six) {
            ASSERT_TRUE(six->Ok()) << "no black hole on ::1 port " << port;
        }
        statuses.clear();
        const auto start = Clock::now();
        Connect("relay.test", c.addresses, port, 10000);
        const long long ms = MillisecondsSince(start);
        std::printf("%s: connected after %lld ms\n", c.name, ms);
        // Fatal, because the lines below use the transport's binding.
        ASSERT_TRUE(transport->IsConnected());
        EXPECT_EQ(transport->Binding()->PeerIP(), "127.0.0.1");
        EXPECT_EQ(transport->Binding()->PeerPort(), port);
        EXPECT_GE(ms, c.least_ms);
        EXPECT_LT(ms, c.most_ms);
        // The exact list also shows what was not tried: in the last row it has no "Connecting to
        // ::1.".
        EXPECT_EQ(statuses, c.statuses);
        // The winner is the transport's socket: it carries data.
        EXPECT_EQ(transport->Send("x", 1), 1);
        // The next row has to start from an unconnected transport.
        transport->Close();
    }
}

TEST_F(EveryAddressConnect, AnIPv6LiteralIsConnectedToAsItIs) {
    Peer six(AF_INET6, 0, false);
    ASSERT_TRUE(six.Ok());
    for (const char* host : {"::1", "[::1]"}) {
        statuses.clear();
        // The replaced lookup would return an empty list, so the address can come from nowhere but
        // the host text itself.
        Connect(host, {}, six.Port(), TimeoutDefault);
        ASSERT_TRUE(transport->IsConnected()) << host;
        EXPECT_EQ(transport->Binding()->PeerIP(), "::1");
        EXPECT_EQ(transport->Binding()->Family(), Id_PF_INET6);
        // An IPv6 literal is not resolved; "[::1]" names the address without a lookup too.
        const std::vector<std::string> expected =
            std::string(host) == "::1"
                ? std::vector<std::string>{"Connecting to ::1."}
                : std::vector<std::string>{"Resolving hostname [::1].", "Connecting to ::1."};
        EXPECT_EQ(statuses, expected) << host;
        for (const std::string& call : RecordingStack::Calls()) {
            // rfind with position 0 tests for a prefix: a result of 0 means that the recorded call
            // begins with "lookup ".
            EXPECT_NE(call.rfind("lookup ", 0), 0u) << call;
        }
        transport->Close();
    }
}

TEST_F(EveryAddressConnect, AFailureNamesEveryAddressTried) {
    // Nothing listens on this port, so an attempt on it is refused at once unless the row puts a
    // silent peer on ::1.
    const int unused = test::UnusedLoopbackPort();
    const struct {
        const char* name;
        int port;
        bool six_silent;
        int32_t timeout;
        std::string message;
        long long least_ms;
        long long most_ms;
    } cases[] = {
        {"both refuse, no time limit: the socket error of the first", unused, false, TimeoutDefault,
         "Socket Error # 111\r\nConnection refused. Addresses tried: [::1]:" +
             std::to_string(unused) + " (Connection refused.), 127.0.0.1:" +
             std::to_string(unused) + " (Connection refused.)",
         0, 200},
        {"both refuse within a limit", unused, false, 5000,
         "Socket Error # 111\r\nConnection refused. Addresses tried: [::1]:" +
             std::to_string(unused) + " (Connection refused.), 127.0.0.1:" +
             std::to_string(unused) + " (Connection refused.)",
         0, 200},
        {"::1 never answers, 127.0.0.1 refuses: the limit ends it, not the refusal", unused, true,
         700,
         "Connect timed out. Addresses tried: [::1]:" + std::to_string(unused) +
             " (no answer), 127.0.0.1:" + std::to_string(unused) + " (Connection refused.)",
         690, 1500},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<Peer> six;
        if (c.six_silent) six.emplace(AF_INET6, c.port, true);
        if (six) {
            ASSERT_TRUE(six->Ok());
        }
        const auto start = Clock::now();
        test::ExpectThrowMessage<EIdException>(
            [&] {
                Connect("relay.test", {"::1", "127.0.0.1"}, c.port, c.timeout);
            },
            c.message,
            [&](const EIdException& e) {
                // The kind of exception follows the time limit. A plain socket error with number
                // 111 may come only without a limit, a connect exception only with one, and
                // anything else has to be the timeout.
                if (const auto* socket = dynamic_cast<const EIdSocketError*>(&e)) {
                    EXPECT_EQ(c.timeout, TimeoutDefault);
                    EXPECT_EQ(socket->ErrorNumber(), 111);
                } else if (dynamic_cast<const EIdConnectException*>(&e) != nullptr) {
                    EXPECT_NE(c.timeout, TimeoutDefault);
                } else {
                    EXPECT_NE(dynamic_cast<const EIdConnectTimeout*>(&e), nullptr) << e.Message();
                }
            });
        const long long ms = MillisecondsSince(start);
        EXPECT_GE(ms, c.least_ms);
        EXPECT_LT(ms, c.most_ms);
        EXPECT_FALSE(transport->IsConnected());
    }
}

TEST_F(EveryAddressConnect, ALaterAttemptThatCannotStartClosesTheEarlierOnes) {
    // The peer is silent so that the attempt on ::1 is still pending when the second one asks for
    // a socket. A refusal would have ended the first attempt before that.
    Peer six(AF_INET6, 0, true);
    ASSERT_TRUE(six.Ok());
    RecordingStack::creates_left = 1;  // the socket for ::1, then none
    test::ExpectThrowMessage<EIdInvalidSocket>(
        [&] {
            Connect("relay.test", {"::1", "127.0.0.1"}, six.Port(), 5000);
        },
        "Cannot allocate socket.");
    // The descriptor count in TearDown adds to this: the socket made for ::1 must be closed as
    // well.
    EXPECT_FALSE(transport->IsConnected()) << "the attempt on ::1 was left open";
}

TEST_F(EveryAddressConnect, AllAttemptsShareOneBudget) {
    // Two addresses that never answer: the second attempt starts 250 ms after the first, and
    // both end with the call's budget, not with the connect's own 30 s.
    Peer four(AF_INET, 0, true);
    ASSERT_TRUE(four.Ok());
    // The IPv4 peer got its port from the kernel, and this one has to sit on the same number, as
    // both addresses are tried at one port.
    Peer six(AF_INET6, four.Port(), true);
    ASSERT_TRUE(six.Ok());
    const DeliveryDeadline deadline(std::chrono::milliseconds(600));
    transport->SetDeadline(&deadline);
    const auto start = Clock::now();
    EXPECT_THROW(Connect("relay.test", {"::1", "127.0.0.1"}, four.Port(), 30000),
                 EIdConnectTimeout);
    const long long ms = MillisecondsSince(start);
    std::printf("two silent addresses, 600 ms budget: gave up after %lld ms\n", ms);
    // The upper bound is far below the 30000 ms passed to the connect, so it was the 600 ms budget
    // that ended the wait.
    EXPECT_GE(ms, 580);
    EXPECT_LT(ms, 1200);
    // The second attempt was started after the first had waited, not after the budget.
    std::vector<std::string> waits;
    for (const std::string& call : RecordingStack::Calls()) {
        // "wait-write " is 11 characters long, so what remains starts with the milliseconds, which
        // stoi reads below.
        if (call.rfind("wait-write ", 0) == 0) waits.push_back(call.substr(11));
    }
    ASSERT_GE(waits.size(), 2u);
    // The first wait is cut to the 250 ms step. A wait for the whole budget would read close to
    // 600 here, and the second address would have started too late.
    EXPECT_LE(std::stoi(waits[0]), 250);
    EXPECT_GT(std::stoi(waits[0]), 200);
    EXPECT_EQ(statuses,
              (std::vector<std::string>{"Resolving hostname relay.test.", "Connecting to ::1.",
                                        "Connecting to 127.0.0.1."}));
}

}  // namespace
}  // namespace korvalo
