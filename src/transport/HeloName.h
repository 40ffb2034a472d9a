// The name a client gives itself in EHLO and HELO (RFC 5321 4.1.4): the host's fully qualified
// domain name, else an address literal of the connection's local end (RFC 5321 4.1.3).
// The fully qualified name of a host name without a dot is looked up in the hosts file and then
// by DNS queries of our own over UDP, bounded in time, with no thread and no child process (the
// system's resolver call cannot be bounded, and an asynchronous one starts a thread inside
// whatever process loads us).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvalo {

// The longest a lookup of the host's own name may take, in milliseconds.
constexpr int32_t kHeloLookupLimitMs = 1000;

// "[192.0.2.1]" for an IPv4 address, "[IPv6:2001:db8::1]" for an IPv6 one (RFC 5321 4.1.3).
std::string AddressLiteral(const std::string& address);

// The canonical name the hosts file gives `name`: the first name of the first line that lists
// it (letter case ignored), as the resolver's "files" source answers; none when no line does.
std::optional<std::string> HostsFileCanonicalName(std::string_view hosts, std::string_view name);

// What the lookup takes from resolv.conf(5).
struct ResolverSettings {
    std::vector<std::string> Nameservers;  // addresses, in the order given (at most 3)
    std::vector<std::string> Search;       // the search list ("search", else "domain")
};
ResolverSettings ParseResolverSettings(std::string_view text);

// Which sources the "hosts:" line of nsswitch.conf(5) names; both when there is no such line.
struct HostSources {
    bool Files = true;
    bool Dns = true;
};
HostSources ParseHostSources(std::string_view nsswitch);

// DNS messages (RFC 1035 4.1), their names written and read by the C library's dn_comp and
// dn_expand. A query for `name` of `type` (1 = A, 28 = AAAA) with recursion desired; empty for
// a name that cannot be asked (an empty label or one over 63 octets, a backslash, a blank, a
// control or non-ASCII octet).
constexpr uint16_t kDnsTypeA = 1;
constexpr uint16_t kDnsTypeCname = 5;
constexpr uint16_t kDnsTypeAaaa = 28;
std::string DnsQuery(uint16_t id, std::string_view name, uint16_t type);

enum class DnsOutcome {
    Found,       // an address record: CanonicalName is its owner (the CNAME chain followed)
    NoSuchName,  // NXDOMAIN, or no record of the type (the next name of the search list)
    Failed,      // the server could not answer (SERVFAIL, REFUSED, ...): ask another server
    NotOurs,     // not the answer to this query (another ID or question), or malformed
};
struct DnsAnswer {
    DnsOutcome Outcome = DnsOutcome::NotOurs;
    std::string CanonicalName;
};
// Reads `packet` as the answer to DnsQuery(id, name, type).
DnsAnswer ReadDnsAnswer(std::string_view packet, uint16_t id, std::string_view name, uint16_t type);

// Where the lookup reads the system's settings (tests name files of their own).
struct HostLookupFiles {
    std::string Hosts = "/etc/hosts";
    std::string Resolver = "/etc/resolv.conf";
    std::string NameService = "/etc/nsswitch.conf";
};

// The fully qualified name of `host_name` (which has no dot): the canonical name of the hosts
// file's line for it, else of a DNS answer for a name of the search list; empty when none with
// a dot is found within `budget_ms` (at most kHeloLookupLimitMs). Each answer is kept for the
// process, keyed by the host name and the files: a name is looked up once. A lookup that ran
// out of time is tried again after a few minutes; one cut short by the budget of the call is
// not kept. Thread-safe.
std::string FullyQualifiedHostName(const std::string& host_name, int32_t budget_ms,
                                   const HostLookupFiles& files = {});
// Lookups made since the process started, answers kept ones excluded (for tests).
int32_t HostNameLookups() noexcept;
// Forgets every kept answer (for tests).
void ForgetHostNames() noexcept;

// The files the SMTP session's lookup reads (HostLookupFiles{} until set). Tests point it at
// files of their own, so that no test asks the machine's resolver for its name. Thread-safe.
HostLookupFiles SessionHostLookupFiles();
void SetSessionHostLookupFiles(HostLookupFiles files);

// The EHLO name when none is configured: `host_name` when it has a dot (as it is); else its
// fully qualified name; else the address literal of `local_address`, the connection's own end.
std::string DefaultHeloName(const std::string& host_name, const std::string& local_address,
                            int32_t budget_ms, const HostLookupFiles& files = {});

}  // namespace korvalo
