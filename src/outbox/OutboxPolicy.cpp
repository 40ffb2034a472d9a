// The pure rules of the outbox service.
#include "outbox/OutboxPolicy.h"

#include <ibase.h>

#include <algorithm>

#include "coders/TextCharset.h"

namespace korvalo {

int64_t RetryDelaySeconds(int32_t attempts, int64_t initial, int64_t maximum) {
    // Doubling can't move a zero delay, so a first delay of zero or less becomes one second. A
    // maximum below the first delay is raised to it, so the first delay wins.
    if (initial <= 0) initial = 1;
    if (maximum < initial) maximum = initial;
    int64_t delay = initial;
    // The loop ends once the maximum is reached, so a high attempt count adds no further doubling.
    // With 60 and 3600, attempt 1 gives 60 and attempt 2 gives 120; attempt 7 reaches 3840, which
    // the final min cuts to 3600.
    for (int32_t i = 1; i < attempts && delay < maximum; ++i) delay *= 2;
    return std::min(delay, maximum);
}

std::string FitUtf8(std::string_view text, size_t max_chars, size_t max_bytes) {
    std::string out;
    out.reserve(std::min(text.size(), max_bytes == SIZE_MAX ? text.size() : max_bytes));
    size_t chars = 0;
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    size_t i = 0;
    while (i < text.size() && chars < max_chars) {
        // A stray byte is a sequence of length 1 too; only an ASCII one is valid.
        const size_t n = Utf8SequenceLength(text, i);
        if (n == 1 && p[i] >= 0x80) {
            if (out.size() + 1 > max_bytes) break;
            out += '?';
            ++i;
        } else {
            // A sequence that doesn't fit whole ends the text, so the byte limit never splits a
            // character: with 4 bytes allowed, "abc" followed by a two-byte letter gives "abc".
            if (out.size() + n > max_bytes) break;
            out.append(text.substr(i, n));
            i += n;
        }
        ++chars;
    }
    return out;
}

bool IsSessionBackoff(int32_t code, std::string_view text) {
    if (code == 421) return true;
    if (code < 400 || code >= 500) return false;
    // The enhanced code follows the reply code: "451 4.7.0 ..." (RFC 2034 3); the text handed
    // here may start with the code or with the enhanced code.
    size_t pos = 0;
    // The length test comes first because text[3] is read; a hyphen there marks a continued line
    // of a multi-line reply.
    if (text.size() >= 4 && text.substr(0, 3) == std::to_string(code) &&
        (text[3] == ' ' || text[3] == '-'))
        pos = 4;
    while (pos < text.size() && text[pos] == ' ') ++pos;
    // pos never exceeds the size, so substr can't throw, and a text that ends early just compares
    // unequal. The closing dot keeps 4.70.x out.
    return text.substr(pos, 4) == "4.7.";
}

TRowDecision DecideRow(const std::vector<RecipientOutcome>& outcomes, bool delivered_before) {
    TRowDecision d;
    for (const RecipientOutcome& o : outcomes) {
        switch (o.State) {
            case RecipientState::Accepted:
                d.Delivered.push_back(o.Address);
                break;
            case RecipientState::RefusedForGood:
                d.Refused.push_back(o.Address + ": " + o.Reply);
                break;
            case RecipientState::RefusedForNow:
                d.Pending.push_back(o.Address);
                // Later temporary failures don't replace the first non-empty reply.
                if (d.LastError.empty()) d.LastError = o.Reply;
                break;
        }
    }
    // One pending recipient is enough for Retry, even when others were accepted; those stay in
    // Delivered and out of Pending.
    if (!d.Pending.empty()) {
        d.State = TRowState::Retry;
    } else if (!d.Delivered.empty() || delivered_before) {
        d.State = TRowState::Sent;
    } else {
        // An empty outcome list also ends here unless something was delivered before, and then
        // LastError stays empty.
        d.State = TRowState::Failed;
        if (!d.Refused.empty()) d.LastError = d.Refused.front();
    }
    return d;
}

std::string JoinAddresses(const std::vector<std::string>& addresses) {
    std::string text;
    for (const std::string& a : addresses) {
        if (!text.empty()) text += ", ";
        text += a;
    }
    return text;
}

std::string JoinPending(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) {
        if (!text.empty()) text += '\n';
        text += line;
    }
    return text;
}

std::vector<std::string> SplitPending(std::string_view text) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!line.empty()) out.emplace_back(line);
        // For a last line without a line break this steps past the end, which ends the loop.
        pos = end + 1;
    }
    return out;
}

TDbErrorKind ClassifyDbError(const std::vector<intptr_t>& gds_codes) {
    // The first listed code in vector order decides, and unlisted ones are skipped; an empty
    // vector gives Other.
    for (intptr_t code : gds_codes) {
        switch (code) {
            case isc_update_conflict:
            case isc_lock_conflict:
            case isc_deadlock:
            case isc_lock_timeout:
                return TDbErrorKind::Conflict;
            case isc_network_error:
            case isc_net_read_err:
            case isc_net_write_err:
            case isc_lost_db_connection:
            case isc_shutdown:
            case isc_att_shutdown:
            case isc_conn_lost:
            case isc_bad_db_handle:
            case isc_net_connect_err:
                return TDbErrorKind::ConnectionLost;
            default:
                break;
        }
    }
    return TDbErrorKind::Other;
}

bool FitsSentBatch(std::string_view text) {
    // Bytes from 0x80 up are refused whether char is signed (below space) or unsigned (above
    // tilde). An empty text fits.
    for (char c : text)
        if (c < ' ' || c > '~') return false;
    return true;
}

std::vector<std::string> PackSentMarks(const std::string& owner,
                                       const std::vector<TSentMark>& marks, size_t max_chars) {
    std::vector<std::string> texts;
    const std::string head = owner + "\n";
    std::string text = head;
    for (const TSentMark& m : marks) {
        const std::string line = std::to_string(m.Id) + "\t" + m.MessageId + "\t" + m.Reply + "\n";
        // The first test keeps a text holding only the owner line from being pushed, so an
        // overlong mark gets a text of its own. With a 10-byte head, 40-byte lines and a limit of
        // 100, two lines make 90 and the third starts a new text. Fields aren't checked here, so
        // callers must screen them with FitsSentBatch.
        if (text.size() > head.size() && text.size() + line.size() > max_chars) {
            texts.push_back(std::move(text));
            text = head;
        }
        text += line;
    }
    if (text.size() > head.size()) texts.push_back(std::move(text));
    return texts;
}

}  // namespace korvalo
