// One delivery attempt of a claimed row over the service's SMTP session, and what it makes of
// the row: the mark to write and whether the session should pause.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "entry/Configuration.h"
#include "entry/MailJob.h"
#include "outbox/OutboxStore.h"
#include "outbox/RelayPacer.h"
#include "outbox/SmtpSession.h"

namespace korvalo {

class TIdMessage;

// Attempts that raise before an SMTP outcome (the row cannot be composed or sent), and
// attempts whose connection ended after the final dot, that a row is given before it fails.
inline constexpr int32_t kMaxFaults = 3;
inline constexpr int32_t kMaxClosedAfterData = 3;

// The text of an attempt whose connection ended after the message went out.
inline constexpr char kClosedAfterDataText[] =
    "the connection closed after the message was sent: it may have been delivered";

struct TAttemptSettings {
    TSmtpTimeouts Timeouts;
    int64_t RetryInitial = 60, RetryMax = 3600;
    std::string LogPath;
    // The clock of the relays' pace and pauses, in milliseconds (none: steady_clock).
    std::function<int64_t()> NowMs;
};

struct TAttemptOutcome {
    TRowMark Mark;
    // The session should pause (the server could not be reached, or asked to slow down); the
    // text says which, for the log.
    bool Backoff = false;
    std::string BackoffReason;
    // The errors the attempt logged, in order (for the worker's event log), and the relays
    // that failed it (no connection, TLS, 421 or 4.7.x, a broken session), by RelayKey.
    std::vector<std::string> LoggedErrors;
    std::vector<std::string> FailedRelays;
    // The relay the backoff concerns (RelayKey), and with relay pauses on, the seconds it is
    // paused for (the other relays go on).
    std::string BackoffRelay;
    int64_t PausedSeconds = 0;
};

// Thread safety: one thread (the worker's) uses an instance; it owns the SMTP sessions, one
// per relay it uses (by RelayKey: [Korvalo] and the groups the rows' chains name).
class TRowAttempt {
  public:
    // Fills `message` from the row's request; raises what composing raises. None: the
    // configured composing of entry/MailJob.h.
    using Composer = std::function<void(TIdMessage& message, const TConfiguration& config,
                                        const MailRequest& arguments)>;

    explicit TRowAttempt(TAttemptSettings settings, Composer composer = {});
    ~TRowAttempt();

    // One attempt of `row` with `config`: through the first relay of the row's chain (its
    // RELAY group, else [Korvalo], then that group's smtp_fallback), or, when that one cannot
    // be reached or asks to slow down before it answered for any recipient, through the next
    // (a relay that failed so is passed over for RetryInitial seconds while another one is
    // left). A relay at its quota (the pacer's verdict) or paused is skipped; when no relay can
    // take the row now it Waits until the first can. A name of no usable group fails the row.
    // Never raises: every failure becomes the mark.
    TAttemptOutcome Attempt(const TClaimedRow& row, const TOutboxConfiguration& config);

    // The pace and quota of the relays (none: no limits). Not owned.
    void SetPacer(TRelayPacer* pacer) { pacer_ = pacer; }
    // With pauses on, a relay that cannot be reached or asks to slow down is paused by itself
    // (RetryInitial, doubling up to RetryMax while it goes on so) and only the rows whose
    // whole chain is paused wait; off, the worker pauses as a whole (one relay only).
    void SetRelayPauses(bool on) { relay_pauses_ = on; }

    // QUIT and close every session (the next attempt opens new ones, from the first relay).
    void CloseSession() noexcept;

    // Where the files of a row come from: `open` gives the content of an attachment by its ID
    // (read while the message is written), `max_message_size` the database's limit (0: none),
    // asked for each row with files or HTML. Without them a row with files fails.
    struct ContentSource {
        std::function<std::unique_ptr<TStream>(int64_t id)> Open;
        std::function<int64_t()> MaxMessageSize;
        std::function<void()> Done;  // after each attempt of such a row
    };
    void SetContentSource(ContentSource source) { content_ = std::move(source); }

  private:
    struct Relay {
        std::unique_ptr<TOutboxSmtpSession> smtp;
        int64_t passed_over_until = 0;  // NowMs
        int64_t paused_until = 0;       // NowMs; with relay pauses
        int64_t pause_seconds = 0;      // the last pause, doubled at the next
    };
    bool OpenSession(Relay& relay, const TConfiguration& config, std::string& error);
    int64_t NowMs() const;

    TAttemptSettings settings_;
    Composer composer_;
    std::map<std::string, Relay> relays_;  // by RelayKey
    ContentSource content_;
    TRelayPacer* pacer_ = nullptr;
    bool relay_pauses_ = false;
};

}  // namespace korvalo
