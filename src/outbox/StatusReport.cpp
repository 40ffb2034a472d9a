// The report of korvalo-outbox --status.
#include "outbox/StatusReport.h"

#include <iomanip>
#include <ostream>

namespace korvalo {

// Turns a status snapshot and the configured relay quotas into a plain-text report, and into a
// return value that tells whether something needs attention. WriteStatusReport prints the row
// counts, the oldest queued row, the relays and the last errors in that order, passing relay names
// and error texts through ReportText. That helper puts the indent after each line break, so
// continuation lines stay under their entry, and writes other control bytes as hex: byte 0x1B
// becomes \x1B.
std::string ReportText(std::string_view text, std::string_view indent) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // Unsigned, because a plain char may be negative for bytes from 0x80 up, which would then
        // pass the test for control bytes.
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\r' || c == '\n') {
            // CR LF counts as one break; a lone CR or LF also makes one.
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
            out += '\n';
            out += indent;
        } else if (c < 0x20 || c == 0x7F) {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

int WriteStatusReport(const TOutboxStatus& s, std::ostream& out,
                      const std::map<std::string, TRelayQuota>& quotas) {
    const std::pair<const char*, int64_t> counts[] = {{kStatusQueued, s.Queued},
                                                      {kStatusSending, s.Sending},
                                                      {kStatusSent, s.Sent},
                                                      {kStatusFailed, s.Failed}};
    for (const auto& [word, n] : counts)
        out << std::left << std::setw(8) << word << " " << n << "\n";
    // Padded by hand to the column of the counts above: eight characters and a space.
    out << "stuck    " << s.Stuck;
    if (s.Stuck > 0) out << " (sending, lease run out: no worker holds them)";
    out << "\n";
    if (s.OldestQueuedAge >= 0) {
        out << "oldest queued: row " << s.OldestQueuedId << ", " << s.OldestQueuedAge << " s old\n";
    } else {
        out << "oldest queued: none\n";
    }
    // Merged by name, so a relay with a quota but no entry in the snapshot is still listed, and
    // the output is sorted.
    std::map<std::string, TOutboxStatus::Relay> relays;
    for (const TOutboxStatus::Relay& r : s.Relays) relays[r.Name] = r;
    for (const auto& [name, quota] : quotas)
        if (quota.Any()) relays[name].Name = name;
    if (!relays.empty()) out << "relays (last 24 hours):\n";
    for (const auto& [name, r] : relays) {
        out << "  " << ReportText(name, "      ") << ": " << r.Messages << " sent, " << r.Recipients
            << " recipients; quota ";
        const auto q = quotas.find(name);
        const TRelayQuota quota = q == quotas.end() ? TRelayQuota{} : q->second;
        if (!quota.Any()) out << "none";
        if (quota.MessagesPerMinute > 0) out << quota.MessagesPerMinute << " messages a minute";
        if (quota.MessagesPerMinute > 0 && quota.RecipientsPerDay > 0) out << ", ";
        if (quota.RecipientsPerDay > 0) out << quota.RecipientsPerDay << " recipients a day";
        out << "; last error ";
        if (r.LastErrorAge < 0) {
            out << "none\n";
        } else {
            out << r.LastErrorAge << " s ago: " << ReportText(r.LastError, "      ") << "\n";
        }
    }
    if (!s.LastErrors.empty()) out << "last errors:\n";
    for (const TOutboxStatus::Error& e : s.LastErrors)
        out << "  row " << e.Id << " " << e.Status << " attempts " << e.Attempts << ": "
            << ReportText(e.Text, "      ") << "\n";
    // An age exactly at the limit still returns 0.
    return (s.Failed > 0 || s.Stuck > 0 || s.OldestQueuedAge > kOldQueuedSeconds) ? 1 : 0;
}

}  // namespace korvalo
