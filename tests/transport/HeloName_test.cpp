// The EHLO name of a host without a dot: address literals, the hosts file, the DNS messages, and
// the bounded, kept lookup against a name server on loopback.
#include "transport/HeloName.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "support/TempDir.h"

namespace korvalo {
namespace {

using Clock = std::chrono::steady_clock;

// An IPv6 address gets the tag "IPv6:" inside the brackets, so ::1 turns into three colons in a
// row: one from the tag and two from the address. An IPv4-mapped address counts as IPv6.
TEST(HeloName, AddressLiteralsAreWrittenAsRfc5321Says) {
    const struct {
        const char* address;
        const char* literal;
    } cases[] = {
        {"192.0.2.1", "[192.0.2.1]"},
        {"127.0.0.1", "[127.0.0.1]"},
        {"2001:db8::1", "[IPv6:2001:db8::1]"},
        {"::1", "[IPv6:::1]"},
        {"::ffff:192.0.2.1", "[IPv6:::ffff:192.0.2.1]"},
    };
    for (const auto& c : cases) EXPECT_EQ(AddressLiteral(c.address), c.literal) << c.address;
}

// The host is matched without regard to case against the names after the address, and the first
// name of the matching line is returned as the file spells it. "vm" stands on two lines; the
// earlier one decides.
TEST(HeloName, TheHostsFileGivesTheFirstNameOfTheFirstLineListingTheHost) {
    const std::string hosts =
        "# a comment naming vm\n"
        "127.0.0.1\tlocalhost\n"
        "127.0.1.1 VM.lab.example vm   # Debian's installer writes this\n"
        "192.0.2.9 other.example vm\n"
        "::1 ip6-localhost ip6-loopback\n";
    EXPECT_EQ(HostsFileCanonicalName(hosts, "vm"), "VM.lab.example");
    EXPECT_EQ(HostsFileCanonicalName(hosts, "Vm"), "VM.lab.example");
    EXPECT_EQ(HostsFileCanonicalName(hosts, "ip6-loopback"), "ip6-localhost");
    EXPECT_EQ(HostsFileCanonicalName(hosts, "localhost"), "localhost");
    // "a" occurs as a word in the comment line and as a letter inside other names; neither makes
    // it a listed host.
    EXPECT_EQ(HostsFileCanonicalName(hosts, "a"), std::nullopt);
    EXPECT_EQ(HostsFileCanonicalName(hosts, "127.0.1.1"), std::nullopt) << "an address is no name";
    // A last line without a newline still counts, and a host that is listed alone is its own
    // canonical name.
    EXPECT_EQ(HostsFileCanonicalName("127.0.0.1 vm", "vm"), "vm");
}

TEST(HeloName, ResolverAndNameServiceSettings) {
    // Four name servers are listed and the first three are kept. The later search line replaces
    // the domain line, the final dot of "lab.example." is dropped, and a comment after an address
    // is ignored.
    const ResolverSettings s = ParseResolverSettings(
        "domain first.example\n"
        "nameserver 192.0.2.53\n"
        "nameserver 2001:db8::53 # second\n"
        "search lab.example. corp.example\n"
        "nameserver 192.0.2.54\nnameserver 192.0.2.55\n"
        "options timeout:9\n");
    EXPECT_EQ(s.Nameservers,
              (std::vector<std::string>{"192.0.2.53", "2001:db8::53", "192.0.2.54"}));
    EXPECT_EQ(s.Search, (std::vector<std::string>{"lab.example", "corp.example"}));
    // Whichever of search and domain comes last decides, and domain takes a single name, so "c" is
    // ignored.
    EXPECT_EQ(ParseResolverSettings("search a.example\ndomain b.example c\n").Search,
              std::vector<std::string>{"b.example"});

    // Sources other than files and dns, and actions in brackets, are passed over. A text without a
    // hosts line turns both sources on.
    const struct {
        const char* text;
        bool files, dns;
    } sources[] = {
        {"passwd: files\nhosts:          files dns\n", true, true},
        {"hosts: files mdns4_minimal [NOTFOUND=return] dns myhostname\n", true, true},
        {"hosts: dns\n", false, true},
        {"hosts: files\n", true, false},
        {"passwd: files\n", true, true},
    };
    for (const auto& c : sources) {
        const HostSources h = ParseHostSources(c.text);
        EXPECT_EQ(h.Files, c.files) << c.text;
        EXPECT_EQ(h.Dns, c.dns) << c.text;
    }
}

// DNS message pieces for the answers below (RFC 1035 4.1).
std::string U16(uint16_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)}; }
// Encodes a dotted name for the wire: a length octet before each label and a zero octet at the
// end, so "vm.lab" becomes 2 v m 3 l a b 0. Lengths are not checked; a label must stay within 63
// octets, because larger values in that octet mean something else in DNS.
std::string Name(const std::string& dotted) {
    std::string out;
    size_t start = 0;
    while (start <= dotted.size()) {
        size_t end = dotted.find('.', start);
        // The last label has no dot after it. Its end is the end of the text, which puts start one
        // past the size and stops the loop.
        if (end == std::string::npos) end = dotted.size();
        out += static_cast<char>(end - start);
        out += dotted.substr(start, end - start);
        start = end + 1;
    }
    return out + '\0';
}
// The owner comes already encoded, as a name or as a pointer. Then follow the type, class 1
// (Internet), the time to live, the data length and the data. The time to live is 32 bits wide, so
// it is written as two halves, 0 and 300, which makes 300 seconds.
std::string Record(const std::string& owner, uint16_t type, const std::string& data) {
    return owner + U16(type) + U16(1) + U16(0) + U16(300) +
           U16(static_cast<uint16_t>(data.size())) + data;
}
// Builds a whole message: a 12-octet header with one question and as many answers as there are
// records, then the question, then the records. The question name is passed encoded and begins at
// offset 12, which is what kToQuestion relies on.
std::string Answer(uint16_t id, uint16_t flags, const std::string& question_name, uint16_t type,
                   const std::vector<std::string>& records) {
    return U16(id) + U16(flags) + U16(1) + U16(static_cast<uint16_t>(records.size())) + U16(0) +
           U16(0) + question_name + U16(type) + U16(1) + [&] {
               std::string all;
               for (const std::string& r : records) all += r;
               return all;
           }();
}
// The length is given because the data holds a zero octet, at which a string made from the bare
// literal would end.
const std::string kAddress = std::string("\xC0\x00\x02\x07", 4);  // 192.0.2.7
// The two top bits of the first octet mark a pointer and the other 14 bits are the offset, here
// 0x0C = 12, just behind the header.
const std::string kToQuestion = std::string("\xC0\x0C", 2);       // a pointer to offset 12

TEST(HeloName, DnsQueriesAndAnswersAreReadAsRfc1035Says) {
    // The expected header carries the ID, the recursion-desired flag and a count of one question;
    // the name, the type and class 1 follow. Its length of 12 is spelled out because of the zero
    // octets.
    EXPECT_EQ(DnsQuery(0x1234, "vm.lab.example", kDnsTypeA),
              std::string("\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12) +
                  Name("vm.lab.example") + U16(1) + U16(1));
    // An empty string stands for a name that cannot be encoded: here one with an empty label, then
    // one with a label of 64 octets, one above the limit of 63.
    EXPECT_EQ(DnsQuery(1, "a..b", kDnsTypeA), "");
    EXPECT_EQ(DnsQuery(1, std::string(64, 'a') + ".example", kDnsTypeA), "");

    const std::string q = Name("vm.lab.example");
    const struct {
        const char* what;
        // For q the header takes 12 octets and the question 20, so the first record starts at
        // offset 32. The pointer C0 20 in the loop row therefore points at itself, and the cut at
        // 40 octets falls inside the record's time to live.
        std::string packet;
        // Failed means that the server did reply to this query but without a usable result.
        // NotOurs covers packets that do not match the query and those that cannot be read.
        DnsOutcome outcome;
        // The name at the end of the CNAME chain, spelled as in the packet; empty unless the
        // outcome is Found.
        std::string canonical;
    } cases[] = {
        {"an A record of the name itself (owner compressed)",
         Answer(7, 0x8180, q, kDnsTypeA, {Record(kToQuestion, kDnsTypeA, kAddress)}),
         DnsOutcome::Found, "vm.lab.example"},
        {"a CNAME chain, records in any order",
         Answer(7, 0x8180, q, kDnsTypeA,
                {Record(Name("host1.lab.example"), kDnsTypeA, kAddress),
                 Record(Name("alias.lab.example"), kDnsTypeCname, Name("host1.lab.example")),
                 Record(kToQuestion, kDnsTypeCname, Name("alias.lab.example"))}),
         DnsOutcome::Found, "host1.lab.example"},
        {"letter case of the question differs",
         Answer(7, 0x8180, Name("VM.Lab.Example"), kDnsTypeA,
                {Record(kToQuestion, kDnsTypeA, kAddress)}),
         DnsOutcome::Found, "VM.Lab.Example"},
        {"NXDOMAIN", Answer(7, 0x8183, q, kDnsTypeA, {}), DnsOutcome::NoSuchName, ""},
        {"no record of the type", Answer(7, 0x8180, q, kDnsTypeA, {}), DnsOutcome::NoSuchName, ""},
        {"an A record of another name only",
         Answer(7, 0x8180, q, kDnsTypeA, {Record(Name("x.example"), kDnsTypeA, kAddress)}),
         DnsOutcome::NoSuchName, ""},
        {"SERVFAIL", Answer(7, 0x8182, q, kDnsTypeA, {}), DnsOutcome::Failed, ""},
        {"truncated", Answer(7, 0x8380, q, kDnsTypeA, {}), DnsOutcome::Failed, ""},
        {"another ID", Answer(8, 0x8180, q, kDnsTypeA, {Record(kToQuestion, kDnsTypeA, kAddress)}),
         DnsOutcome::NotOurs, ""},
        {"a query, not an answer", Answer(7, 0x0100, q, kDnsTypeA, {}), DnsOutcome::NotOurs, ""},
        {"another question", Answer(7, 0x8180, Name("vm.other.example"), kDnsTypeA, {}),
         DnsOutcome::NotOurs, ""},
        {"another type", Answer(7, 0x8180, q, kDnsTypeAaaa, {}), DnsOutcome::NotOurs, ""},
        {"a pointer loop in a record",
         Answer(7, 0x8180, q, kDnsTypeA, {Record(std::string("\xC0\x20", 2), kDnsTypeA, kAddress)}),
         DnsOutcome::NotOurs, ""},
        {"a record past the end",
         Answer(7, 0x8180, q, kDnsTypeA, {Record(kToQuestion, kDnsTypeA, kAddress)}).substr(0, 40),
         DnsOutcome::NotOurs, ""},
        {"too short", std::string("\x00\x07\x81", 3), DnsOutcome::NotOurs, ""},
    };
    for (const auto& c : cases) {
        // Every row is read as the reply to the same query: ID 7, vm.lab.example, type A.
        const DnsAnswer a = ReadDnsAnswer(c.packet, 7, "vm.lab.example", kDnsTypeA);
        EXPECT_EQ(a.Outcome, c.outcome) << c.what;
        EXPECT_EQ(a.CanonicalName, c.canonical) << c.what;
    }
}

// A name is asked only when its answer's question can be told apart: the reader gives a dot,
// blank, control or non-ASCII octet of a label escaped, so a name holding one would never match.
TEST(HeloName, ANameThatWouldNotReadBackAsItselfIsNotAsked) {
    for (const char* name : {"vm\\x", "vm x", "b\xC3\xBCro", "vm;x", "vm.", "a\\.b"})
        EXPECT_EQ(DnsQuery(1, name, kDnsTypeA), "") << name;
    // Underscore, digits and hyphen are allowed, and upper case goes into the query unchanged.
    EXPECT_EQ(DnsQuery(1, "Db_1-x", kDnsTypeAaaa),
              std::string("\x00\x01\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12) + Name("Db_1-x") +
                  U16(kDnsTypeAaaa) + U16(1));
    // A dot inside a label comes out escaped and matches no name asked.
    const std::string dotted = std::string("\x05vm.la\x07example\x00", 15);
    EXPECT_EQ(ReadDnsAnswer(
                  Answer(7, 0x8180, dotted, kDnsTypeA, {Record(kToQuestion, kDnsTypeA, kAddress)}),
                  7, "vm.la.example", kDnsTypeA)
                  .Outcome,
              DnsOutcome::NotOurs);
}

// A name server on 127.83.17.N:53 (loopback, a port the lookup always uses): it answers each
// query by `reply` (the query in, the answer out; empty: no answer) and counts the queries.
// `before`, when given, is called with its socket, each query and the asker's address before
// the answer goes out.
class LoopbackNameServer {
  public:
    using Before = std::function<void(int fd, const std::string& query, const sockaddr_in& from)>;
    explicit LoopbackNameServer(std::function<std::string(const std::string&)> reply,
                                Before before = {})
        : reply_(std::move(reply)), before_(std::move(before)) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        for (int host = 60; host < 250 && fd_ >= 0 && address_.empty(); ++host) {
            sockaddr_in at{};
            at.sin_family = AF_INET;
            at.sin_port = htons(53);
            at.sin_addr.s_addr = htonl((127u << 24) | (83u << 16) | (17u << 8) | host);
            if (::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0)
                address_ = "127.83.17." + std::to_string(host);
        }
        // Without an address there is no thread, and the destructor copes with that through
        // joinable().
        if (!address_.empty()) thread_ = std::thread([this] { Serve(); });
    }
    // The thread is joined before the socket is closed; otherwise it could poll a descriptor
    // number that has already been reused. The join waits for the current round, whose poll ends
    // within 20 ms.
    ~LoopbackNameServer() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    // Empty when no address could be bound. Tests check this first and skip.
    const std::string& Address() const { return address_; }
    int Queries() const { return queries_.load(); }

  private:
    // Runs on the server's own thread, and so do the two callbacks it calls.
    void Serve() {
        while (!stop_) {
            pollfd entry{fd_, POLLIN, 0};
            // The short timeout is what lets the loop notice stop_ when no query comes.
            if (::poll(&entry, 1, 20) != 1) continue;
            char packet[512];
            sockaddr_in from{};
            socklen_t size = sizeof from;
            const ssize_t n = ::recvfrom(fd_, packet, sizeof packet, 0,
                                         reinterpret_cast<sockaddr*>(&from), &size);
            // Shorter than a DNS header, or -1 for an error: not counted and not answered.
            if (n < 12) continue;
            // Counted before the answer goes out, so an asker that has its answer finds its query
            // in Queries().
            ++queries_;
            // Whatever this callback sends is on its way before the real answer has even been
            // made.
            if (before_) before_(fd_, std::string(packet, static_cast<size_t>(n)), from);
            const std::string answer = reply_(std::string(packet, static_cast<size_t>(n)));
            if (!answer.empty())
                ::sendto(fd_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from),
                         size);
        }
    }
    std::function<std::string(const std::string&)> reply_;
    Before before_;
    int fd_ = -1;
    std::string address_;
    // This flag and the counter below are shared between the test's thread and the server's, hence
    // atomic.
    std::atomic<bool> stop_{false};
    std::atomic<int> queries_{0};
    std::thread thread_;
};

// The answer of a name server that knows "vm.lab.example" as an alias of "host1.lab.example"
// (or, with `owner`, gives that as the canonical name) and no other name.
std::function<std::string(const std::string&)> LabZone(const std::string& owner = "") {
    // The owner is captured by copy, since the returned function outlives the argument. It must
    // already be encoded for the wire.
    return [owner](const std::string& query) {
        // Without the casts an octet of 0x80 or more could be sign-extended and spoil the ID.
        const uint16_t id = static_cast<uint16_t>((static_cast<unsigned char>(query[0]) << 8) |
                                                  static_cast<unsigned char>(query[1]));
        // The question name lies between the 12-octet header and the last four octets, type and
        // class. This holds because DnsQuery puts nothing after the question.
        const std::string question = query.substr(12, query.size() - 12 - 4);
        // The third octet from the end is the low half of the type. That is enough here, as both
        // types asked for, A (1) and AAAA (28), fit in one octet.
        const uint16_t type =
            static_cast<uint16_t>(static_cast<unsigned char>(query[query.size() - 3]));
        // Compares encoded names, letter case included; another name gets NXDOMAIN.
        if (question != Name("vm.lab.example")) return Answer(id, 0x8183, question, type, {});
        const std::string canonical = owner.empty() ? Name("host1.lab.example") : owner;
        // The address record belongs to the canonical name, not to the question, so the reader has
        // to follow the CNAME to reach it. An AAAA record needs 16 octets of data, an A record 4.
        return Answer(
            id, 0x8180, question, type,
            {Record(kToQuestion, kDnsTypeCname, canonical),
             Record(canonical, type, type == kDnsTypeA ? kAddress : std::string(16, 'a'))});
    };
}

// Points a lookup at its own three files in a temporary directory. Answers are kept beyond a
// single call and several tests ask for "vm", so the kept names are forgotten at both ends: a test
// neither sees an earlier answer nor leaves one behind.
struct LookupFixture {
    test::TempDir dir;
    HostLookupFiles files;
    LookupFixture(const std::string& hosts, const std::string& resolver,
                  const std::string& nsswitch = "hosts: files dns\n") {
        files.Hosts = dir.File("hosts");
        files.Resolver = dir.File("resolv.conf");
        files.NameService = dir.File("nsswitch.conf");
        test::WriteFile(files.Hosts, hosts);
        test::WriteFile(files.Resolver, resolver);
        test::WriteFile(files.NameService, nsswitch);
        ForgetHostNames();
    }
    ~LookupFixture() { ForgetHostNames(); }
};

// Fractional seconds, because bounds such as 0.19 and 0.05 would vanish in whole ones.
double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

TEST(HeloName, TheLookupAsksTheSearchListOnceAndKeepsTheAnswer) {
    LoopbackNameServer server(LabZone());
    if (server.Address().empty()) GTEST_SKIP() << "no loopback address for port 53";
    LookupFixture f("127.0.0.1 localhost\n",
                    "search none.example lab.example\nnameserver " + server.Address() + "\n");
    // The search list is tried in order: the server does not know vm.none.example, so
    // vm.lab.example is asked next, and its CNAME gives the result.
    EXPECT_EQ(FullyQualifiedHostName("vm", 1000, f.files), "host1.lab.example");
    EXPECT_EQ(server.Queries(), 2) << "vm.none.example (NXDOMAIN), then vm.lab.example";
    const int32_t lookups = HostNameLookups();
    EXPECT_EQ(FullyQualifiedHostName("vm", 1000, f.files), "host1.lab.example");
    // The EHLO name is taken from the same kept answer, so neither the query count nor the lookup
    // count moves.
    EXPECT_EQ(DefaultHeloName("vm", "192.0.2.1", 1000, f.files), "host1.lab.example");
    EXPECT_EQ(server.Queries(), 2) << "the answer is kept";
    EXPECT_EQ(HostNameLookups(), lookups);
    // Kept for the name it was made for: another host name is looked up on its own.
    EXPECT_EQ(DefaultHeloName("db", "192.0.2.1", 1000, f.files), "[192.0.2.1]");
    EXPECT_EQ(server.Queries(), 5) << "db.none.example, db.lab.example, db";
    // A name with a dot goes as it is, without any lookup.
    EXPECT_EQ(DefaultHeloName("db1.corp.example", "192.0.2.1", 1000, f.files), "db1.corp.example");
    EXPECT_EQ(server.Queries(), 5);
}

TEST(HeloName, TheHostsFileAnswersWithoutAQuery) {
    LoopbackNameServer server(LabZone());
    if (server.Address().empty()) GTEST_SKIP() << "no loopback address for port 53";
    const std::string resolver = "search lab.example\nnameserver " + server.Address() + "\n";
    {
        // The inner scope ends the fixture, which forgets the kept answer; the next block then
        // reads its own files.
        LookupFixture f("127.0.1.1 vm.hosts.example vm\n", resolver);
        EXPECT_EQ(DefaultHeloName("vm", "127.0.0.1", 1000, f.files), "vm.hosts.example");
    }
    {
        // The file lists the name without a dot: that is the answer, and it has none.
        LookupFixture f("127.0.0.1 localhost vm\n", resolver);
        EXPECT_EQ(DefaultHeloName("vm", "127.0.0.1", 1000, f.files), "[127.0.0.1]");
        // The literal is made from the address of this call, even though the host is the same as
        // in the call above.
        EXPECT_EQ(DefaultHeloName("vm", "::1", 1000, f.files), "[IPv6:::1]");
    }
    // The server outlives both blocks, so this covers the two of them: a host listed in the file
    // is not asked for, even when its entry has no dot.
    EXPECT_EQ(server.Queries(), 0);
    {
        // Without "files" in nsswitch.conf the hosts file is not asked.
        LookupFixture f("127.0.1.1 vm.hosts.example vm\n", resolver, "hosts: dns\n");
        EXPECT_EQ(DefaultHeloName("vm", "127.0.0.1", 1000, f.files), "host1.lab.example");
    }
}

TEST(HeloName, WhatAServerSaysGoesIntoEhloOnlyWhenItIsADomainName) {
    // The first owner has an 11-octet label with a line break in it, which would end the EHLO line
    // early and start another command. The second has a label that begins with a hyphen. The
    // length of 21 keeps the closing zero octet.
    for (const std::string& owner : {std::string("\x0Bhost\r\nRCPT1\x07"
                                                 "example\x00",
                                                 21),
                                     Name("-bad.example")}) {
        LoopbackNameServer server(LabZone(owner));
        if (server.Address().empty()) GTEST_SKIP() << "no loopback address for port 53";
        LookupFixture f("", "search lab.example\nnameserver " + server.Address() + "\n");
        EXPECT_EQ(DefaultHeloName("vm", "192.0.2.1", 1000, f.files), "[192.0.2.1]");
        // Shows that the server was asked, so the literal above comes from turning its answer down
        // and not from a lookup that did not happen.
        EXPECT_GE(server.Queries(), 1);
    }
}

// Sends `packet` to `to` from a new socket bound to `address`:`port` (0: the kernel's choice);
// false when that address cannot be bound.
bool SendFrom(const std::string& address, uint16_t port, const std::string& packet,
              const sockaddr_in& to) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &at.sin_addr);
    // When the bind fails nothing is sent, and the false result lets a caller go on to another
    // address. The socket is closed either way.
    const bool sent =
        ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 &&
        ::sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                 sizeof to) == static_cast<ssize_t>(packet.size());
    ::close(fd);
    return sent;
}

// RFC 5452 9.1: an answer counts only when it comes from the address and port the query went
// to and carries the query's ID and question. Forged answers naming "spoofed.lab.example"
// reach the asking socket before the real one; only the real one is taken.
TEST(HeloName, OnlyTheServerAskedAnswersWithTheQueriesIdAndQuestion) {
    // Raised on the server's thread and read on the test's. It is declared before the server, so
    // it outlives that thread.
    std::atomic<int> forged{0};
    LoopbackNameServer server(LabZone(), [&](int fd, const std::string& query,
                                             const sockaddr_in& from) {
        const std::string spoofed = Name("spoofed.lab.example");
        // Right in everything but the canonical name, so an accepted forgery would show up as
        // spoofed.lab.example in the result.
        const std::string answer = LabZone(spoofed)(query);
        sockaddr_in own{};
        socklen_t own_size = sizeof own;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &own_size);
        char self[INET_ADDRSTRLEN] = "";
        ::inet_ntop(AF_INET, &own.sin_addr, self, sizeof self);
        // The right ID and question, from the server's address but another port, and from
        // another address's port 53.
        if (SendFrom(self, 0, answer, from)) ++forged;
        // Stops at the first address in 127.83.18.x that can be bound, so this step adds one to
        // the count however many are free.
        for (int host = 60; host < 250; ++host) {
            if (SendFrom("127.83.18." + std::to_string(host), 53, answer, from)) {
                ++forged;
                break;
            }
        }
        // From the server's own address and port: another ID; another question; another type.
        const auto send = [&](const std::string& packet) {
            if (::sendto(fd, packet.data(), packet.size(), 0,
                         reinterpret_cast<const sockaddr*>(&from), sizeof from) > 0)
                ++forged;
        };
        std::string other_id = answer;
        // Flipping the lowest bit gives an ID that is sure to differ from the query's.
        other_id[1] = static_cast<char>(other_id[1] ^ 1);
        send(other_id);
        const std::string id = query.substr(0, 2);
        const uint16_t type =
            static_cast<uint16_t>(static_cast<unsigned char>(query[query.size() - 3]));
        // The name differs from the one asked in its last letter alone. The message is built with
        // ID 0, and its first two octets are then replaced by the query's own, so the question is
        // the one thing that does not match.
        send(Answer(0, 0x8180, Name("vm.lab.examplf"), type,
                    {Record(kToQuestion, kDnsTypeCname, spoofed), Record(spoofed, type, kAddress)})
                 .replace(0, 2, id));
        send(Answer(0, 0x8180, Name("vm.lab.example"), kDnsTypeAaaa,
                    {Record(kToQuestion, kDnsTypeCname, spoofed),
                     Record(spoofed, kDnsTypeAaaa, std::string(16, 'a'))})
                 .replace(0, 2, id));
    });
    if (server.Address().empty()) GTEST_SKIP() << "no loopback address for port 53";
    LookupFixture f("", "search lab.example\nnameserver " + server.Address() + "\n");
    EXPECT_EQ(DefaultHeloName("vm", "192.0.2.1", 1000, f.files), "host1.lab.example");
    // One query in total: the forged answers were passed over without the question being asked
    // again.
    EXPECT_EQ(server.Queries(), 1);
    // Two come from other sockets and three from the server's own, differing in ID, question and
    // type.
    EXPECT_EQ(forged.load(), 5) << "every forged answer was sent, before the real one";
}

TEST(HeloName, ASilentNameServerCostsOneSecondOnceAndTheCallsBudgetBoundsIt) {
    // An empty reply means that nothing is sent, so the asker has to wait until its time is up.
    LoopbackNameServer server([](const std::string&) { return std::string(); });
    if (server.Address().empty()) GTEST_SKIP() << "no loopback address for port 53";
    LookupFixture f("", "search lab.example\nnameserver " + server.Address() + "\n");
    // The call's budget cuts the lookup short, and such an answer is not kept.
    auto start = Clock::now();
    EXPECT_EQ(DefaultHeloName("vm", "192.0.2.1", 200, f.files), "[192.0.2.1]");
    double took = SecondsSince(start);
    EXPECT_GE(took, 0.19);
    EXPECT_LT(took, 0.6);
    // With no budget left no query is sent, which is why the count below is still 1.
    EXPECT_EQ(DefaultHeloName("vm", "192.0.2.1", 0, f.files), "[192.0.2.1]");
    const int queries = server.Queries();
    EXPECT_EQ(queries, 1);
    // At most a second with a budget to spare, then the answer is kept.
    start = Clock::now();
    // A budget of 30 s does not stretch the wait: it ends after about one second. That this call
    // waits at all shows that the result of the 200 ms call was not kept.
    EXPECT_EQ(DefaultHeloName("vm", "192.0.2.1", 30000, f.files), "[192.0.2.1]");
    took = SecondsSince(start);
    EXPECT_GE(took, 0.99);
    EXPECT_LT(took, 1.4);
    start = Clock::now();
    // The kept answer here is a failure, and it spares the next call the wait just as a found name
    // would.
    EXPECT_EQ(DefaultHeloName("vm", "192.0.2.1", 30000, f.files), "[192.0.2.1]");
    EXPECT_LT(SecondsSince(start), 0.05);
    // One query more than before: the call that waited a second sent it, and the repeated call
    // sent none.
    EXPECT_EQ(server.Queries(), queries + 1);
}

}  // namespace
}  // namespace korvalo
