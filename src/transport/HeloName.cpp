// The EHLO name: the host's fully qualified name, looked up within a bound, or an address literal.
#include "transport/HeloName.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netinet/in.h>
#include <poll.h>
#include <resolv.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "runtime/RegularFile.h"

namespace korvalo {

namespace {

using Clock = std::chrono::steady_clock;

// RFC 1035 2.3.4: labels of at most 63 octets, names of at most 255.
constexpr size_t kMaxLabel = 63;
constexpr size_t kMaxName = 255;
// RFC 1035 4.2.1: a UDP message carries at most 512 octets; answers with EDNS may be larger.
constexpr size_t kMaxDatagram = 4096;
constexpr uint16_t kDnsPort = 53;
constexpr uint16_t kClassIn = 1;
// resolv.conf(5): at most three name servers are used.
constexpr size_t kMaxNameservers = 3;
// The largest system file read for the lookup.
constexpr size_t kMaxSettingsFile = 1 << 20;
// How long a lookup that found no answer in its whole time is kept before it is tried again.
constexpr auto kRetryUnansweredAfter = std::chrono::minutes(5);

std::atomic<int32_t> lookups{0};

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// The blank-separated words of one line, up to a '#' or ';' (a comment).
std::vector<std::string_view> Words(std::string_view line) {
    const size_t comment = line.find_first_of("#;");
    if (comment != std::string_view::npos) line = line.substr(0, comment);
    std::vector<std::string_view> words;
    size_t at = 0;
    while (at < line.size()) {
        while (at < line.size() && IsBlank(line[at])) ++at;
        const size_t start = at;
        while (at < line.size() && !IsBlank(line[at])) ++at;
        if (at > start) words.push_back(line.substr(start, at - start));
    }
    return words;
}

template <class Each>
void ForEachLine(std::string_view text, Each each) {
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        each(text.substr(start, end - start));
        start = end + 1;
    }
}

bool SameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

// A name fit for EHLO (RFC 5321 4.1.2 Domain): dot-separated labels of letters, digits and
// hyphens, none empty, none starting or ending with a hyphen. Whatever a file or a name server
// says goes into a command only when it is one.
bool IsDomainName(std::string_view name) {
    if (name.empty() || name.size() > kMaxName) return false;
    size_t start = 0;
    for (;;) {
        size_t end = name.find('.', start);
        if (end == std::string_view::npos) end = name.size();
        const std::string_view label = name.substr(start, end - start);
        if (label.empty() || label.size() > kMaxLabel || label.front() == '-' ||
            label.back() == '-')
            return false;
        for (const char c : label) {
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
        }
        if (end == name.size()) return true;
        start = end + 1;
    }
}

std::string ReadSettingsFile(const std::string& path, bool& present) {
    RegularFileRead read = ReadRegularFile(path, kMaxSettingsFile);
    present = read.Status == RegularFileStatus::rfRead;
    return present ? std::move(read.Text) : std::string();
}

uint16_t Read16(std::string_view packet, size_t at) {
    return static_cast<uint16_t>((static_cast<unsigned char>(packet[at]) << 8) |
                                 static_cast<unsigned char>(packet[at + 1]));
}

// The name at `at` of `message` (RFC 1035 4.1.4: labels, or a pointer to a name earlier in the
// message), decompressed by the resolver library's own dn_expand; `at` moves past it. Its labels
// and pointers must lie before `end`. False for a malformed name (a pointer loop, a pointer or
// label past `end`, a name over 255 octets). A dot, blank or control octet in a label comes out
// escaped ("\.", "\013"), so such a name never equals one we asked for nor passes
// IsDomainName.
bool ReadName(std::string_view message, size_t end, size_t& at, std::string& name) {
    if (end > message.size() || at >= end) return false;
    const auto* base = reinterpret_cast<const unsigned char*>(message.data());
    char text[NS_MAXDNAME];
    const int used = ::dn_expand(base, base + end, base + at, text, sizeof text);
    if (used <= 0) return false;
    at += static_cast<size_t>(used);
    name = text;
    return true;
}

// A socket address of a name server (port 53); false when `address` is none.
bool ServerAddress(const std::string& address, sockaddr_storage& out, socklen_t& size) {
    std::memset(&out, 0, sizeof out);
    auto& v4 = reinterpret_cast<sockaddr_in&>(out);
    if (::inet_pton(AF_INET, address.c_str(), &v4.sin_addr) == 1) {
        v4.sin_family = AF_INET;
        v4.sin_port = htons(kDnsPort);
        size = sizeof v4;
        return true;
    }
    auto& v6 = reinterpret_cast<sockaddr_in6&>(out);
    if (::inet_pton(AF_INET6, address.c_str(), &v6.sin6_addr) == 1) {
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(kDnsPort);
        size = sizeof v6;
        return true;
    }
    return false;
}

bool SameServer(const sockaddr_storage& a, const sockaddr_storage& b) {
    if (a.ss_family != b.ss_family) return false;
    if (a.ss_family == AF_INET) {
        const auto& x = reinterpret_cast<const sockaddr_in&>(a);
        const auto& y = reinterpret_cast<const sockaddr_in&>(b);
        return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
    }
    const auto& x = reinterpret_cast<const sockaddr_in6&>(a);
    const auto& y = reinterpret_cast<const sockaddr_in6&>(b);
    return x.sin6_port == y.sin6_port &&
           std::memcmp(&x.sin6_addr, &y.sin6_addr, sizeof x.sin6_addr) == 0;
}

int32_t MillisecondsLeft(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() <= 0 ? 0 : static_cast<int32_t>(left.count());
}

enum class AskResult { Answered, AllFailed, TimedOut };

// One question to every name server at once; the first answer of one of them that settles it
// (found, no such name, no record) ends the wait. The sockets are closed on every path.
AskResult Ask(const std::vector<std::string>& servers, std::string_view name, uint16_t type,
              Clock::time_point deadline, DnsAnswer& answer) {
    // RFC 5452 9.2: an ID no one off the path can guess (the source port is the kernel's).
    uint16_t id = 0;
    if (::getrandom(&id, sizeof id, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof id))
        id = static_cast<uint16_t>(Clock::now().time_since_epoch().count());
    const std::string query = DnsQuery(id, name, type);
    if (query.empty()) return AskResult::AllFailed;
    struct Socket {
        int fd = -1;
        ~Socket() {
            if (fd >= 0) ::close(fd);
        }
    } sockets[2];  // IPv4, IPv6
    std::vector<sockaddr_storage> asked;
    for (const std::string& server : servers) {
        sockaddr_storage address;
        socklen_t size = 0;
        if (!ServerAddress(server, address, size)) continue;
        Socket& s = sockets[address.ss_family == AF_INET6 ? 1 : 0];
        if (s.fd < 0)
            s.fd = ::socket(address.ss_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (s.fd < 0) continue;
        if (::sendto(s.fd, query.data(), query.size(), MSG_NOSIGNAL,
                     reinterpret_cast<const sockaddr*>(&address),
                     size) == static_cast<ssize_t>(query.size()))
            asked.push_back(address);
    }
    size_t failed = 0;
    while (failed < asked.size()) {
        pollfd polled[2];
        nfds_t count = 0;
        for (const Socket& s : sockets) {
            if (s.fd >= 0) polled[count++] = pollfd{s.fd, POLLIN, 0};
        }
        const int32_t left = MillisecondsLeft(deadline);
        if (left == 0) return AskResult::TimedOut;
        const int ready = ::poll(polled, count, left);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return AskResult::TimedOut;
        for (nfds_t k = 0; k < count; ++k) {
            if ((polled[k].revents & POLLIN) == 0) continue;
            char packet[kMaxDatagram];
            sockaddr_storage from;
            socklen_t from_size = sizeof from;
            const ssize_t n = ::recvfrom(polled[k].fd, packet, sizeof packet, 0,
                                         reinterpret_cast<sockaddr*>(&from), &from_size);
            if (n <= 0) continue;
            // Only a server asked answers (RFC 5452 9.1: the source is checked, then the ID
            // and the question).
            if (std::none_of(asked.begin(), asked.end(),
                             [&from](const sockaddr_storage& a) { return SameServer(a, from); }))
                continue;
            answer =
                ReadDnsAnswer(std::string_view(packet, static_cast<size_t>(n)), id, name, type);
            if (answer.Outcome == DnsOutcome::NotOurs) continue;
            if (answer.Outcome == DnsOutcome::Failed) {
                ++failed;
                continue;
            }
            return AskResult::Answered;
        }
    }
    return AskResult::AllFailed;
}

struct Lookup {
    std::string Name;  // the canonical name found, maybe without a dot; empty: none
    bool TimedOut = false;
};

Lookup LookUp(const std::string& host_name, Clock::time_point deadline,
              const HostLookupFiles& files) {
    Lookup result;
    bool present = false;
    const std::string nsswitch = ReadSettingsFile(files.NameService, present);
    const HostSources sources = present ? ParseHostSources(nsswitch) : HostSources{};
    if (sources.Files) {
        const std::string hosts = ReadSettingsFile(files.Hosts, present);
        if (present) {
            if (std::optional<std::string> name = HostsFileCanonicalName(hosts, host_name)) {
                // The hosts file answers for the name: the resolver asks no further source.
                result.Name = *name;
                return result;
            }
        }
    }
    if (!sources.Dns) return result;
    const std::string conf = ReadSettingsFile(files.Resolver, present);
    ResolverSettings settings = ParseResolverSettings(conf);
    // resolv.conf(5): without a nameserver line the name server on the local machine is used.
    if (settings.Nameservers.empty()) settings.Nameservers = {"127.0.0.1", "::1"};
    // A name without a dot is tried with each domain of the search list, then alone.
    std::vector<std::string> candidates;
    for (const std::string& domain : settings.Search)
        candidates.push_back(host_name + "." + domain);
    candidates.push_back(host_name);
    for (const std::string& candidate : candidates) {
        for (const uint16_t type : {kDnsTypeA, kDnsTypeAaaa}) {
            DnsAnswer answer;
            const AskResult asked = Ask(settings.Nameservers, candidate, type, deadline, answer);
            if (asked == AskResult::TimedOut) {
                result.TimedOut = true;
                return result;
            }
            if (asked == AskResult::Answered && answer.Outcome == DnsOutcome::Found) {
                result.Name = answer.CanonicalName;
                return result;
            }
            // NXDOMAIN: the name has no record of any type.
            if (asked == AskResult::Answered && answer.Outcome == DnsOutcome::NoSuchName) break;
        }
    }
    return result;
}

struct Kept {
    std::string Name;
    Clock::time_point Until;
};

// Read by every call (the kept names, the session's files), written only by a lookup's result
// and by the tests' settings: the readers share it.
std::shared_mutex kept_lock;
std::map<std::string, Kept>& KeptNames() {
    static std::map<std::string, Kept> names;
    return names;
}

HostLookupFiles& SessionFiles() {
    static HostLookupFiles files;
    return files;
}

}  // namespace

std::string AddressLiteral(const std::string& address) {
    if (address.find(':') != std::string::npos) return "[IPv6:" + address + "]";
    return "[" + address + "]";
}

std::optional<std::string> HostsFileCanonicalName(std::string_view hosts, std::string_view name) {
    std::optional<std::string> found;
    ForEachLine(hosts, [&](std::string_view line) {
        if (found) return;
        const std::vector<std::string_view> words = Words(line);
        // An address, its canonical name, then aliases.
        for (size_t i = 1; i < words.size(); ++i) {
            if (SameName(words[i], name)) {
                found = std::string(words[1]);
                return;
            }
        }
    });
    return found;
}

ResolverSettings ParseResolverSettings(std::string_view text) {
    ResolverSettings settings;
    ForEachLine(text, [&](std::string_view line) {
        const std::vector<std::string_view> words = Words(line);
        if (words.empty()) return;
        if (words[0] == "nameserver" && words.size() >= 2 &&
            settings.Nameservers.size() < kMaxNameservers) {
            settings.Nameservers.emplace_back(words[1]);
        } else if ((words[0] == "search" || words[0] == "domain") && words.size() >= 2) {
            // resolv.conf(5): the last "search" or "domain" line wins.
            settings.Search.clear();
            const size_t last = words[0] == "domain" ? 2 : words.size();
            for (size_t i = 1; i < last; ++i) {
                std::string domain(words[i]);
                while (!domain.empty() && domain.back() == '.') domain.pop_back();
                if (!domain.empty()) settings.Search.push_back(std::move(domain));
            }
        }
    });
    return settings;
}

HostSources ParseHostSources(std::string_view nsswitch) {
    HostSources sources;
    ForEachLine(nsswitch, [&](std::string_view line) {
        const std::vector<std::string_view> words = Words(line);
        if (words.empty() || words[0] != "hosts:") return;
        sources.Files = sources.Dns = false;
        for (size_t i = 1; i < words.size(); ++i) {
            if (words[i] == "files") sources.Files = true;
            if (words[i] == "dns") sources.Dns = true;
        }
    });
    return sources;
}

std::string DnsQuery(uint16_t id, std::string_view name, uint16_t type) {
    // An empty name would be the root, a final dot is no name we ask for, and a backslash
    // would be read by dn_comp as an escape: our names are plain octets.
    if (name.empty() || name.back() == '.' || name.find('\\') != std::string_view::npos) return {};
    std::string q;
    const auto put16 = [&q](uint16_t v) {
        q += static_cast<char>(v >> 8);
        q += static_cast<char>(v & 0xFF);
    };
    put16(id);
    put16(0x0100);  // a standard query, recursion desired
    put16(1);       // one question
    put16(0);
    put16(0);
    put16(0);
    // The resolver library's dn_comp writes the labels (RFC 1035 3.1); it refuses an empty label,
    // one over 63 octets and a name over 255. A name that does not read back as itself (a blank,
    // a control or non-ASCII octet: ReadName escapes them) is not asked, as its answer's question
    // would never match it.
    unsigned char encoded[NS_MAXCDNAME];
    const int length =
        ::dn_comp(std::string(name).c_str(), encoded, sizeof encoded, nullptr, nullptr);
    if (length <= 1) return {};
    const std::string_view wire(reinterpret_cast<const char*>(encoded),
                                static_cast<size_t>(length));
    size_t at = 0;
    std::string echo;
    if (!ReadName(wire, wire.size(), at, echo) || echo != name) return {};
    q.append(wire);
    put16(type);
    put16(kClassIn);
    return q;
}

DnsAnswer ReadDnsAnswer(std::string_view packet, uint16_t id, std::string_view name,
                        uint16_t type) {
    DnsAnswer answer;
    if (packet.size() < 12 || Read16(packet, 0) != id) return answer;
    const uint16_t flags = Read16(packet, 2);
    // An answer (QR), of a standard query (opcode 0), with the one question asked.
    if ((flags & 0x8000) == 0 || (flags & 0x7800) != 0 || Read16(packet, 4) != 1) return answer;
    size_t at = 12;
    std::string question;
    if (!ReadName(packet, packet.size(), at, question) || at + 4 > packet.size() ||
        !SameName(question, name) || Read16(packet, at) != type ||
        Read16(packet, at + 2) != kClassIn)
        return answer;
    at += 4;
    const int rcode = flags & 0x000F;
    if (rcode == 3) {
        answer.Outcome = DnsOutcome::NoSuchName;
        return answer;
    }
    // A truncated answer (TC) would need TCP: another server may answer in full.
    if (rcode != 0 || (flags & 0x0200) != 0) {
        answer.Outcome = DnsOutcome::Failed;
        return answer;
    }
    struct Record {
        std::string Owner;
        uint16_t Type;
        std::string Target;  // of a CNAME
    };
    std::vector<Record> records;
    const uint16_t count = Read16(packet, 6);
    for (uint16_t i = 0; i < count; ++i) {
        Record r;
        if (!ReadName(packet, packet.size(), at, r.Owner) || at + 10 > packet.size()) return answer;
        r.Type = Read16(packet, at);
        const uint16_t rclass = Read16(packet, at + 2);
        const size_t length = Read16(packet, at + 8);
        at += 10;
        if (at + length > packet.size()) return answer;
        if (rclass == kClassIn && r.Type == kDnsTypeCname) {
            size_t target_at = at;
            if (!ReadName(packet, at + length, target_at, r.Target)) return answer;
        }
        at += length;
        if (rclass == kClassIn) records.push_back(std::move(r));
    }
    // RFC 1034 3.6.2: the answer to a name that is an alias holds the CNAME chain to the
    // canonical name, whose records answer the question.
    std::string current(name);
    for (size_t step = 0; step <= records.size(); ++step) {
        const auto alias = std::find_if(records.begin(), records.end(), [&](const Record& r) {
            return r.Type == kDnsTypeCname && SameName(r.Owner, current);
        });
        if (alias == records.end()) break;
        current = alias->Target;
    }
    const auto record = std::find_if(records.begin(), records.end(), [&](const Record& r) {
        return r.Type == type && SameName(r.Owner, current);
    });
    if (record == records.end()) {
        answer.Outcome = DnsOutcome::NoSuchName;  // no record of the type (RFC 2308 2.2)
        return answer;
    }
    answer.Outcome = DnsOutcome::Found;
    answer.CanonicalName = record->Owner;
    return answer;
}

std::string FullyQualifiedHostName(const std::string& host_name, int32_t budget_ms,
                                   const HostLookupFiles& files) {
    const std::string key =
        host_name + '\n' + files.Hosts + '\n' + files.Resolver + '\n' + files.NameService;
    {
        std::shared_lock<std::shared_mutex> guard(kept_lock);
        const auto kept = KeptNames().find(key);
        if (kept != KeptNames().end() && Clock::now() < kept->second.Until)
            return kept->second.Name;
    }
    const int32_t limit =
        budget_ms < 0 ? kHeloLookupLimitMs : std::min(budget_ms, kHeloLookupLimitMs);
    if (limit == 0) return {};
    ++lookups;
    const Lookup found = LookUp(host_name, Clock::now() + std::chrono::milliseconds(limit), files);
    const std::string name = IsDomainName(found.Name) && found.Name.find('.') != std::string::npos
                                 ? found.Name
                                 : std::string();
    // A lookup the call's budget cut short says nothing of the name: it is not kept.
    if (found.TimedOut && limit < kHeloLookupLimitMs) return name;
    std::lock_guard<std::shared_mutex> guard(kept_lock);
    KeptNames()[key] = Kept{
        name, found.TimedOut ? Clock::now() + kRetryUnansweredAfter : Clock::time_point::max()};
    return name;
}

HostLookupFiles SessionHostLookupFiles() {
    std::shared_lock<std::shared_mutex> guard(kept_lock);
    return SessionFiles();
}

void SetSessionHostLookupFiles(HostLookupFiles files) {
    std::lock_guard<std::shared_mutex> guard(kept_lock);
    SessionFiles() = std::move(files);
}

int32_t HostNameLookups() noexcept { return lookups.load(); }

void ForgetHostNames() noexcept {
    std::lock_guard<std::shared_mutex> guard(kept_lock);
    KeptNames().clear();
}

std::string DefaultHeloName(const std::string& host_name, const std::string& local_address,
                            int32_t budget_ms, const HostLookupFiles& files) {
    if (host_name.find('.') != std::string::npos) return host_name;
    if (!host_name.empty()) {
        std::string name = FullyQualifiedHostName(host_name, budget_ms, files);
        if (!name.empty()) return name;
    }
    if (local_address.empty()) return host_name;
    return AddressLiteral(local_address);
}

}  // namespace korvalo
