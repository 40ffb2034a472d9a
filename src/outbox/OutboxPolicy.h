// The pure rules of the outbox service: the retry schedule, how a reply or a database error is
// classified, what the recipients' outcomes of one attempt make of a row, and how a text is
// made fit for a column.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "smtp/MailTransaction.h"

namespace korvalo {

// Seconds before attempt number `attempts` + 1, after `attempts` (>= 1) temporary failures:
// `initial`, doubled after every further failure, never more than `maximum`.
int64_t RetryDelaySeconds(int32_t attempts, int64_t initial, int64_t maximum);

// `text` as valid UTF-8 (each byte of an invalid sequence becomes '?') and cut to at most
// `max_chars` code points and `max_bytes` bytes, so that storing it can never fail.
std::string FitUtf8(std::string_view text, size_t max_chars, size_t max_bytes = SIZE_MAX);

// A reply that tells the client to slow down or go away for a while: 421 (service closing,
// RFC 5321 4.2.3), or an enhanced status 4.7.x (security or policy, RFC 3463 3.8), which the
// big providers send when a sender exceeds its rate.
bool IsSessionBackoff(int32_t code, std::string_view text);

// What an attempt makes of a row. Wait: not attempted, because no relay of its chain can take
// it now (a quota, or a relay that asked to slow down); due again when one can.
enum class TRowState { Sent, Failed, Retry, Wait };
struct TRowDecision {
    TRowState State = TRowState::Retry;
    std::vector<std::string> Delivered;  // accepted and confirmed by the final reply
    std::vector<std::string> Refused;    // "address: reply" entries of this attempt
    std::vector<std::string> Pending;    // to be tried again
    std::string LastError;               // the first temporary failure of this attempt
};

// Per recipient: Accepted -> delivered, RefusedForGood -> refused, RefusedForNow -> pending.
// The row is Sent when nothing is pending and something was delivered now or
// `delivered_before`, Failed when nothing is pending and nothing was ever delivered, Retry
// otherwise.
TRowDecision DecideRow(const std::vector<RecipientOutcome>& outcomes, bool delivered_before);

// Addresses joined by ", ", for the log.
std::string JoinAddresses(const std::vector<std::string>& addresses);

// The envelope list kept in the PENDING column: one address a line, and back (empty lines
// dropped). An address never holds a line break (none is sent, RFC 5321 2.3.8), so any
// address, a quoted local part with a comma included, comes back as it went in.
std::string JoinPending(const std::vector<std::string>& lines);
std::vector<std::string> SplitPending(std::string_view text);

// A database error as the service must treat it.
enum class TDbErrorKind {
    Conflict,        // another transaction holds or changed the row: another worker has it
    ConnectionLost,  // the attachment is gone: reconnect with backoff
    Other
};
// From the error codes of a Firebird status vector (isc_arg_gds entries).
TDbErrorKind ClassifyDbError(const std::vector<intptr_t>& gds_codes);

// The "sent" marks that go together in one statement: each text holds the owner on its first
// line, then "ID<tab>MESSAGE-ID<tab>REPLY" per line, and has at most `max_chars` bytes (unless
// one line alone is longer). Only texts of printable ASCII (no tab, no line end) can go this way.
struct TSentMark {
    int64_t Id = 0;
    std::string MessageId;
    std::string Reply;
};
bool FitsSentBatch(std::string_view text);
std::vector<std::string> PackSentMarks(const std::string& owner,
                                       const std::vector<TSentMark>& marks, size_t max_chars);

}  // namespace korvalo
