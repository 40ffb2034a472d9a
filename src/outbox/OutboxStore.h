// What the delivery service asks of the database that holds its queue, as an interface, so the
// service can run on Firebird (FirebirdOutboxStore) or on a fake of the same rules in tests.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "outbox/OutboxPolicy.h"
#include "runtime/Exception.h"
#include "runtime/Streams.h"

namespace korvalo {

// A failed database call: its text as the database formats it and its error codes.
class EDatabaseError : public Exception {
  public:
    EDatabaseError(const std::string& text, std::vector<intptr_t> codes)
        : Exception(text), codes_(std::move(codes)) {}
    const std::vector<intptr_t>& Codes() const noexcept { return codes_; }
    TDbErrorKind Kind() const { return ClassifyDbError(codes_); }

  private:
    std::vector<intptr_t> codes_;
};

// The queue's table has a layout this service does not know (older: the upgrade script was not
// run; newer: a later service made it). The service refuses to touch it.
class EOutboxSchemaError : public Exception {
  public:
    using Exception::Exception;
};

// The layout of KORVALO_OUTBOX this service reads and writes (KORVALO_OUTBOX_VERSION holds the
// table's; no such table is version 1). sql/outbox.sql brings any older table to it.
inline constexpr int32_t kOutboxSchemaVersion = 6;

// The words of the STATUS column.
inline constexpr char kStatusQueued[] = "queued";
inline constexpr char kStatusSending[] = "sending";
inline constexpr char kStatusSent[] = "sent";
inline constexpr char kStatusFailed[] = "failed";

// A file of a claimed row (KORVALO_OUTBOX_ATTACHMENT), without its content, which
// TOutboxStore::OpenAttachment reads when the message is written.
struct TClaimedAttachment {
    int64_t Id = 0;
    std::string FileName, ContentType, ContentId;
    int64_t Size = 0;
};

// One claimed row, as the claim returned it.
struct TClaimedRow {
    int64_t Id = 0;
    std::string Sender, Recipients, Subject, Body, MessageId;
    // Layout 3: what a mail carries beyond four texts, and its files in the order attached.
    std::string Cc, Bcc, ReplyTo, BodyHtml, Priority, Headers;
    std::vector<TClaimedAttachment> Attachments;
    // Layout 6: the relay group the row goes through (RELAY); empty: [Korvalo].
    std::string Relay;
    // The envelope recipients still to be tried (one address a line in the table); none: every
    // recipient of the row.
    std::optional<std::vector<std::string>> Pending;
    std::string Refused;           // "address: reply" lines of earlier attempts
    bool DeliveredBefore = false;  // an earlier attempt delivered to some recipient
    int32_t Attempts = 0;          // attempts that ended in a temporary failure
    int32_t Faults = 0;            // attempts that raised before an SMTP outcome
    int32_t ClosedAfterData = 0;   // attempts whose connection closed after the final dot
};

// The outcome of one row, to be written with the next mark transaction.
struct TRowMark {
    int64_t Id = 0;
    std::string MessageId;  // the row's, stored by the mark when the row has none yet
    TRowState State = TRowState::Retry;
    std::string Reply;    // SERVER_REPLY
    std::string Refused;  // the whole REFUSED text
    // The recipients still to be tried; none: every recipient of the row (a Retry before any
    // recipient had an outcome).
    std::optional<std::vector<std::string>> Pending;
    std::string Error;             // LAST_ERROR (empty: NULL)
    bool Delivered = false;        // delivered to some recipient, now or before
    bool Fault = false;            // this attempt raised (FAULTS + 1)
    bool ClosedAfterData = false;  // this attempt's connection closed after the dot
    int64_t Delay = 0;             // seconds to the next attempt of a Retry
    // Wait: milliseconds until the row is due again (it was not attempted).
    int64_t WaitMs = 0;
    // The relay that took the message (RELAY_USED; RelayKey) and the recipients it accepted in
    // this attempt, counted in KORVALO_RELAY_USAGE; empty: none took it.
    std::string RelayUsed;
    int32_t RelayRecipients = 0;
    // Relays of the chain that failed in this attempt, with their errors (for --status).
    std::vector<std::pair<std::string, std::string>> RelayErrors;
};

// What a relay was used for in the last 24 hours by other workers (KORVALO_RELAY_USAGE,
// grouped by the second): how long ago, messages and recipients.
struct TRelayUsage {
    std::string Relay;
    int64_t AgeMs = 0;
    int64_t Messages = 0;
    int64_t Recipients = 0;
};

// What the status report shows.
struct TOutboxStatus {
    int64_t Queued = 0, Sending = 0, Sent = 0, Failed = 0;
    int64_t Stuck = 0;             // 'sending' rows whose lease ran out
    int64_t OldestQueuedAge = -1;  // seconds; -1: none queued
    int64_t OldestQueuedId = 0;
    struct Error {
        int64_t Id = 0;
        std::string Status;
        int64_t Attempts = 0;
        std::string Text;
    };
    std::vector<Error> LastErrors;  // the newest ten rows with a LAST_ERROR, newest first
    // Per relay that has taken mail or failed in the last two days: what it took in the last
    // 24 hours and its newest error (with its age in seconds; -1: none).
    struct Relay {
        std::string Name;
        int64_t Messages = 0, Recipients = 0;
        std::string LastError;
        int64_t LastErrorAge = -1;
    };
    std::vector<Relay> Relays;
};

// What --metrics shows of the table, read in one scan of it.
struct TOutboxCounts {
    int64_t Queued = 0, Sending = 0, Sent = 0, Failed = 0;
    int64_t Stuck = 0;             // 'sending' rows whose lease ran out
    int64_t OldestQueuedAge = -1;  // seconds since the oldest queued row was made; -1: none
    int64_t LastSentAge = -1;      // seconds since a row was last marked sent; -1: no sent row
};

// One event of a worker for KORVALO_EVENT_LOG.
struct TWorkerEvent {
    std::string Level;  // kEventError, kEventWarning or kEventInfo
    std::string Text;   // without control bytes
    int64_t AgeMs = 0;  // how long ago it happened, when it is written
};
inline constexpr char kEventError[] = "error";
inline constexpr char kEventWarning[] = "warning";
inline constexpr char kEventInfo[] = "info";

// What a claim asks for.
struct TClaimRequest {
    int32_t Rows = 0;
    int64_t LeaseSeconds = 0;
    // Also scan the 'sending' rows: those whose lease ran out, and those whose owner's
    // attachment is gone. The scan walks every 'sending' row, so it is not part of every claim.
    bool ScanLeases = false;
    // Also read what other workers sent through the relays in the last 24 hours.
    bool ReadUsage = false;
};
struct TClaimResult {
    std::vector<TClaimedRow> Rows;
    int32_t TakenBack = 0;           // rows of the scan: lease run out or owner gone
    std::vector<int64_t> Lost;       // rows whose mark changed nothing (lease passed to another)
    std::vector<TRelayUsage> Usage;  // with ReadUsage; of other owners only
};

// One attachment to the queue. Rows are claimed for an owner, the worker, that every
// attachment of that worker shares: marks, renewals and releases change a row only while its
// LEASE_OWNER is that owner.
// Thread safety: one store is used by one thread at a time (the worker hands an attachment to
// a helper thread and joins it before using that attachment again); stores of one worker may
// run at once.
class TOutboxStore {
  public:
    virtual ~TOutboxStore() = default;

    // Attaches and checks the table's layout (EOutboxSchemaError for one of another version).
    virtual void Attach() = 0;
    virtual bool Attached() const noexcept = 0;
    // Drops the attachment without talking to the server (after the connection is lost).
    virtual void Abandon() noexcept = 0;

    // Writes `marks` and claims due rows, in one transaction (the IDs whose mark changed no row
    // in TClaimResult::Lost, as WriteMarks returns them). A row without a Message-ID gets
    // the one every worker makes for it (the same for every attempt, so a send that was not
    // marked goes again with the same one); its first mark stores it.
    virtual TClaimResult Claim(const std::vector<TRowMark>& marks,
                               const TClaimRequest& request) = 0;
    // Writes `marks` in a transaction of their own. Returns the IDs whose mark changed no row:
    // their lease had passed to another owner.
    virtual std::vector<int64_t> WriteMarks(const std::vector<TRowMark>& marks) = 0;
    // Extends the lease of the rows `ids` still held by the owner; returns the IDs renewed.
    virtual std::vector<int64_t> RenewLeases(const std::vector<int64_t>& ids,
                                             int64_t lease_seconds) = 0;
    // Gives rows still held by the owner back to the queue, due in `delay_seconds`.
    virtual void Release(const std::vector<int64_t>& ids, int64_t delay_seconds) = 0;
    // Milliseconds until the next queued row is due or a lease runs out; -1: neither.
    virtual int64_t MillisecondsUntilDue() = 0;
    // Deletes sent rows older than `days`; returns how many (0 when another worker held one).
    virtual uint64_t PurgeSent(int64_t days) = 0;
    // Deletes rows failed more than `days` ago, with their files; as PurgeSent.
    virtual uint64_t PurgeFailed(int64_t days) = 0;
    // Deletes events of KORVALO_EVENT_LOG older than `days`; as PurgeSent.
    virtual uint64_t PurgeEventLog(int64_t days) = 0;
    // Deletes the relays' usage entries older than two days.
    virtual void PurgeRelayUsage() = 0;
    virtual TOutboxStatus ReadStatus() = 0;
    virtual TOutboxCounts ReadCounts() = 0;
    // Inserts `events` into KORVALO_EVENT_LOG, from `source`, in a transaction of their own.
    virtual void WriteEvents(const std::vector<TWorkerEvent>& events,
                             const std::string& source) = 0;

    // The content of attachment `id`, read segment by segment when the message is written, in
    // a read-only transaction of this store that stays open until EndContentRead (every
    // stream goes before that). Only for a store no other thread uses meanwhile.
    virtual std::unique_ptr<TStream> OpenAttachment(int64_t id) = 0;
    virtual void EndContentRead() noexcept = 0;
    // max_message_size of KORVALO_SETTINGS in octets; 0: no limit set.
    virtual int64_t MaxMessageSize() = 0;

    // The wake-up event of the queue (see TFirebirdConnection).
    virtual bool ListenForEvent(std::function<void()> on_event, std::string& why) = 0;
    virtual bool RearmEvents() = 0;
};

// Makes a new, not yet attached, store for the worker's owner name.
using TOutboxStoreFactory = std::function<std::unique_ptr<TOutboxStore>(const std::string& owner)>;

}  // namespace korvalo
