// The delivery service.
#include "outbox/OutboxWorker.h"

#include <unistd.h>

#include <algorithm>
#include <exception>
#include <future>
#include <iomanip>
#include <ostream>
#include <random>
#include <sstream>
#include <utility>

#include "entry/ActivityLog.h"
#include "entry/MailJob.h"
#include "message/IdMessage.h"
#include "runtime/DateTime.h"
#include "runtime/Exception.h"

namespace korvalo {
namespace {

using Clock = TWakeup::Clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Column limits (characters) of the status columns.
constexpr size_t kErrorChars = 1024;
constexpr size_t kReplyChars = 1024;
constexpr size_t kBlobTextBytes = 32000;

// The most rows of one claim ahead.
constexpr int32_t kMaxClaimRows = 100;
// Messages sent at most without a committed mark: what a crash can send a second time.
constexpr size_t kMaxUnmarked = 50;
// Attachments that write marks, and the marks that make a second one start while the first
// one's transaction is still open.
constexpr size_t kMarkWriters = 2;
constexpr size_t kMarksForSecondWriter = 10;
constexpr int64_t kDbRetryMax = 60;

std::string RandomHex(size_t digits) {
    static thread_local std::mt19937_64 engine{std::random_device{}()};
    std::ostringstream out;
    out << std::hex << std::setfill('0');
    for (size_t i = 0; i < digits; i += 16) out << std::setw(16) << engine();
    return out.str().substr(0, digits);
}

std::string LocalHostName() {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
    return name;
}

// The envelope of a row, in the order SendMail's session would use: To list, Cc, Bcc.
std::vector<std::string> EnvelopeOf(TIdMessage& message) {
    std::vector<std::string> out;
    for (TIdEMailAddressList* list :
         {&message.Recipients(), &message.CCList(), &message.BccList()}) {
        for (int32_t i = 0; i < list->Count(); ++i) out.push_back(list->Items(i)->Address());
    }
    return out;
}

size_t CountLines(const std::string& text) {
    if (text.empty()) return 0;
    size_t n = 1;
    for (char c : text) n += c == '\n';
    return n;
}

}  // namespace

// --- Wake-up -------------------------------------------------------------------------------

void TWakeup::NotifyEvent() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        event_ = true;
    }
    changed_.notify_all();
}

void TWakeup::RequestStop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    changed_.notify_all();
}

void TWakeup::RequestReload() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        reload_ = true;
    }
    changed_.notify_all();
}

bool TWakeup::StopRequested() {
    std::lock_guard<std::mutex> lock(mutex_);
    return stop_;
}

bool TWakeup::TakeReload() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(reload_, false);
}

bool TWakeup::TakeEvent() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(event_, false);
}

void TWakeup::WaitUntil(Clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_until(lock, deadline, [&] { return event_ || stop_ || reload_; });
}

std::string MakeMessageId(int64_t row_id, const std::string& host_name) {
    return "<korvalo." + std::to_string(row_id) + "." + RandomHex(16) + "@" + host_name + ">";
}

// --- The service ---------------------------------------------------------------------------

// The outcome of one row, to be committed by a mark writer (or with the next claim).
struct TOutboxWorker::Mark {
    int64_t Id = 0;
    TRowState State = TRowState::Retry;
    std::string Reply;    // SERVER_REPLY
    std::string Refused;  // the whole REFUSED text
    std::string Pending;  // the whole PENDING text
    std::string Error;    // LAST_ERROR
    int64_t Delay = 0;    // seconds to the next attempt
};

// One attachment that writes marks, and its transaction in flight.
struct TOutboxWorker::MarkWriter {
    std::unique_ptr<TFirebirdConnection> Db;
    std::future<void> Done;
    std::vector<Mark> Marks;  // written by the transaction of Done
    uint64_t Order = 0;       // when it started, in flushes_started_
};

TOutboxWorker::TOutboxWorker(TOutboxOptions options, TWakeup& wakeup)
    : options_(std::move(options)), wakeup_(wakeup) {
    for (size_t i = 0; i < kMarkWriters; ++i) writers_.push_back(std::make_unique<MarkWriter>());
    host_name_ = LocalHostName();
    owner_ = host_name_ + ":" + std::to_string(::getpid()) + ":" + RandomHex(8);
}

TOutboxWorker::~TOutboxWorker() {
    if (ahead_.valid()) ahead_.wait();
    for (auto& w : writers_)
        if (w->Done.valid()) w->Done.wait();
    CloseSession();
}

void TOutboxWorker::Log(int32_t level, const std::string& text) {
    WriteLog(options_.Log, level, text);
}

bool TOutboxWorker::LoadSettings(bool at_start) {
    try {
        config_ = LoadConfiguration(options_.Config);
        LogLevel.store(config_.LogLevel);
        return true;
    } catch (...) {
        Log(0, "#ERROR (-1)# - korvalo-outbox: " + CurrentExceptionText() +
                   (at_start ? "" : " (the settings read before stay in use)"));
        return false;
    }
}

void TOutboxWorker::Connect() {
    db_ = std::make_unique<TFirebirdConnection>();
    db_->Attach(options_.Database, options_.User, password_);
}

void TOutboxWorker::ConnectWithBackoff() {
    int64_t delay = 1;
    bool logged = false;
    while (!wakeup_.StopRequested()) {
        try {
            Connect();
            if (logged) Log(0, "korvalo-outbox: database connection restored");
            break;
        } catch (const EDatabaseError& e) {
            if (db_) db_->Abandon();
            db_.reset();
            Log(0, "#ERROR (-2)# - korvalo-outbox: cannot attach " + options_.Database + ": " +
                       e.what() + "; next try in " + std::to_string(delay) + " s");
            logged = true;
            wakeup_.WaitUntil(Clock::now() + seconds(delay));
            wakeup_.TakeEvent();
            delay = std::min(delay * 2, kDbRetryMax);
        }
    }
    if (!db_) return;
    std::string why;
    events_ = db_->ListenForEvent(
        "KORVALO_OUTBOX", [this] { wakeup_.NotifyEvent(); }, why);
    Log(0, events_ ? "korvalo-outbox: event queue KORVALO_OUTBOX accepted; scanning every " +
                         std::to_string(options_.Poll) + " s as well"
                   : "korvalo-outbox: event queue refused (" + why + "); polling every " +
                         std::to_string(options_.Poll) + " s only");
}

namespace {

// One statement claims a whole batch: it walks the due rows (queued ones in the order they fell
// due, then those whose lease expired; each scan stops after N) and claims each with its own
// UPDATE, in the NO WAIT transaction of the call. A row another worker holds raises a lock or
// update conflict, which the inner block's handler swallows (its savepoint undoes nothing of the
// others); a row another worker changed first no longer matches the due condition, so 0 rows
// change (that is how Firebird 4's read consistency reports it). Either way the row is not
// ours and is left out. The lease is set and compared on the server's clock.
//
// The client sends every text parameter as 32 KB and one message holds at most 64 KB, so the
// owner and the Message-ID's tail come in one parameter, split at the tab. Short bodies come
// back as text (a blob would cost three more round trips per row); longer ones as the blob.
constexpr char kClaimBatch[] =
    "EXECUTE BLOCK (N INTEGER = ?, LEASE INTEGER = ?, TAGS VARCHAR(8191) CHARACTER SET UTF8 = ?)"
    " RETURNS (ID BIGINT, SENDER VARCHAR(1024) CHARACTER SET UTF8,"
    "  RECIPIENTS VARCHAR(8191) CHARACTER SET UTF8, SUBJECT VARCHAR(1024) CHARACTER SET UTF8,"
    "  BODY_TEXT VARCHAR(2000) CHARACTER SET UTF8, BODY BLOB SUB_TYPE TEXT CHARACTER SET UTF8,"
    "  PENDING BLOB SUB_TYPE TEXT CHARACTER SET UTF8,"
    "  REFUSED BLOB SUB_TYPE TEXT CHARACTER SET UTF8,"
    "  MESSAGE_ID VARCHAR(998) CHARACTER SET ASCII, ATTEMPTS INTEGER, EXPIRED SMALLINT)"
    " AS"
    " DECLARE CID BIGINT;"
    " DECLARE OWNER VARCHAR(128) CHARACTER SET ASCII;"
    " DECLARE TAIL VARCHAR(400) CHARACTER SET ASCII;"
    " BEGIN"
    "  OWNER = SUBSTRING(TAGS FROM 1 FOR POSITION(ASCII_CHAR(9), TAGS) - 1);"
    "  TAIL = SUBSTRING(TAGS FROM POSITION(ASCII_CHAR(9), TAGS) + 1);"
    "  FOR SELECT ID, 0 FROM (SELECT FIRST (:N) ID FROM KORVALO_OUTBOX"
    "      WHERE STATUS = 'queued' AND NEXT_ATTEMPT_AT <= CURRENT_TIMESTAMP"
    "      ORDER BY STATUS, NEXT_ATTEMPT_AT)"
    "@LEASES@"
    "    INTO :CID, :EXPIRED DO"
    "  BEGIN"
    "    ID = NULL;"
    "    UPDATE KORVALO_OUTBOX SET"
    "      ATTEMPTS = ATTEMPTS + IIF(STATUS = 'sending', 1, 0),"
    "      LAST_ERROR = IIF(STATUS = 'sending', 'the lease of ' ||"
    "        COALESCE(LEASE_OWNER, '?') || ' expired', LAST_ERROR),"
    "      STATUS = 'sending',"
    "      LEASE_UNTIL = DATEADD(:LEASE SECOND TO CURRENT_TIMESTAMP),"
    "      LEASE_OWNER = :OWNER,"
    "      MESSAGE_ID = COALESCE(MESSAGE_ID, '<korvalo.' || :CID || '.' || :TAIL)"
    "    WHERE ID = :CID AND "
    "      ((STATUS = 'queued' AND NEXT_ATTEMPT_AT <= CURRENT_TIMESTAMP)"
    "       OR (STATUS = 'sending' AND LEASE_UNTIL <= CURRENT_TIMESTAMP))"
    "    RETURNING ID, SENDER, RECIPIENTS, SUBJECT, BODY, PENDING, REFUSED, MESSAGE_ID, ATTEMPTS"
    "    INTO :ID, :SENDER, :RECIPIENTS, :SUBJECT, :BODY, :PENDING, :REFUSED, :MESSAGE_ID,"
    "      :ATTEMPTS;"
    "    IF (ROW_COUNT = 1) THEN"
    "    BEGIN"
    "      BODY_TEXT = NULL;"
    "      IF (BODY IS NOT NULL AND CHAR_LENGTH(BODY) <= 2000) THEN"
    "      BEGIN"
    "        BODY_TEXT = BODY;"
    "        BODY = NULL;"
    "      END"
    "      SUSPEND;"
    "    END"
    "    WHEN GDSCODE lock_conflict, GDSCODE update_conflict, GDSCODE deadlock DO"
    "      ID = NULL;"
    "  END"
    " END";

// The second scan, for rows whose lease expired. It walks every 'sending' entry of the index,
// those of rows marked since as well until the server has collected their old versions, so it
// is not part of every claim: at the start and then once a minute is soon enough for leases of
// minutes; again at the next claim while it finds a whole batch of them (more may wait).
constexpr char kExpiredLeases[] =
    "    UNION ALL"
    "    SELECT ID, 1 FROM (SELECT FIRST (:N) ID FROM KORVALO_OUTBOX"
    "      WHERE STATUS = 'sending' AND LEASE_UNTIL <= CURRENT_TIMESTAMP)";
constexpr auto kLeaseScanEvery = std::chrono::seconds(60);

std::string ClaimSql(bool expired_leases) {
    std::string sql = kClaimBatch;
    sql.replace(sql.find("@LEASES@"), 8, expired_leases ? kExpiredLeases : "");
    return sql;
}

}  // namespace

std::vector<TClaimedRow> TOutboxWorker::Claim() {
    const bool scan_leases = Clock::now() >= next_lease_scan_;
    int32_t expired = 0;
    claim_rows_ = options_.BatchSize;
    std::vector<TClaimedRow> claimed = ClaimOn(*db_, marks_, claim_rows_, scan_leases, expired);
    marks_.clear();
    if (scan_leases) next_lease_scan_ = Clock::now() + kLeaseScanEvery;
    if (expired >= claim_rows_) next_lease_scan_ = Clock::now();
    return claimed;
}

std::vector<TClaimedRow> TOutboxWorker::ClaimOn(TFirebirdConnection& db,
                                                const std::vector<Mark>& marks, int32_t rows,
                                                bool scan_leases, int32_t& expired) const {
    std::vector<TClaimedRow> claimed;
    expired = 0;
    db.Begin(TTransactionKind::WriteNoWait);
    try {
        // The Message-ID of a row claimed for the first time: <korvalo.ID.RANDOM@HOST>.
        const std::string tags = owner_ + "\t" + RandomHex(16) + "@" + host_name_ + ">";
        // Marks not yet written (of a claim on the first attachment) go in the same
        // transaction: one commit instead of two.
        WriteMarks(db, marks);
        for (TDbRow& row : db.Query(ClaimSql(scan_leases), {rows, options_.LeaseSeconds, tags})) {
            if (!row[0]) continue;
            TClaimedRow c;
            c.Id = AsInteger(row[0]);
            c.Sender = row[1].value_or("");
            c.Recipients = row[2].value_or("");
            c.Subject = row[3].value_or("");
            c.Body = row[4] ? std::move(*row[4]) : row[5].value_or("");
            c.Pending = row[6];
            c.Refused = row[7].value_or("");
            c.MessageId = row[8].value_or("");
            c.Attempts = static_cast<int32_t>(AsInteger(row[9]));
            expired += AsInteger(row[10]) == 1;
            claimed.push_back(std::move(c));
        }
        db.Commit();
    } catch (...) {
        db.Rollback();
        throw;
    }
    return claimed;
}

void TOutboxWorker::StartClaimAhead() {
    if (ahead_.valid()) return;
    // The attachments of the helpers are made on their own threads, while messages go.
    if (!db_ahead_) db_ahead_ = std::make_unique<TFirebirdConnection>();
    const bool scan_leases = Clock::now() >= next_lease_scan_;
    if (scan_leases) next_lease_scan_ = Clock::now() + kLeaseScanEvery;
    // While the queue keeps giving whole batches, each claim ahead takes twice as many rows as
    // the one before, up to kMaxClaimRows: fewer commits per message on a long queue.
    claim_rows_ = std::min(std::max(claim_rows_, options_.BatchSize) * 2,
                           std::max(options_.BatchSize, kMaxClaimRows));
    const int32_t rows = claim_rows_;
    TFirebirdConnection* db = db_ahead_.get();
    ahead_ = std::async(std::launch::async, [this, db, rows, scan_leases] {
        if (!db->Attached()) db->Attach(options_.Database, options_.User, password_);
        return ClaimOn(*db, {}, rows, scan_leases, ahead_expired_);
    });
}

std::vector<TClaimedRow> TOutboxWorker::JoinClaimAhead() {
    if (!ahead_.valid()) return {};
    try {
        std::vector<TClaimedRow> rows = ahead_.get();
        if (ahead_expired_ >= claim_rows_) next_lease_scan_ = Clock::now();
        return rows;
    } catch (...) {
        // Nothing of that transaction holds; the second attachment is made anew.
        if (db_ahead_) db_ahead_->Abandon();
        db_ahead_.reset();
        throw;
    }
}

size_t TOutboxWorker::Unmarked() const {
    size_t n = marks_.size();
    for (const auto& w : writers_) n += w->Marks.size();
    return n;
}

void TOutboxWorker::StartMarkFlush(bool any) {
    if (marks_.empty()) return;
    MarkWriter* idle = nullptr;
    bool busy = false;
    for (auto& w : writers_) {
        if (w->Done.valid()) {
            busy = true;
        } else if (!idle) {
            idle = w.get();
        }
    }
    if (!idle || (busy && !any && marks_.size() < kMarksForSecondWriter)) return;
    if (!idle->Db) idle->Db = std::make_unique<TFirebirdConnection>();
    idle->Marks = std::move(marks_);
    marks_.clear();
    idle->Order = ++flushes_started_;
    TFirebirdConnection* db = idle->Db.get();
    const std::vector<Mark>* marks = &idle->Marks;
    idle->Done = std::async(std::launch::async, [this, db, marks] {
        if (!db->Attached()) db->Attach(options_.Database, options_.User, password_);
        db->Begin(TTransactionKind::WriteNoWait);
        try {
            WriteMarks(*db, *marks);
            db->Commit();
        } catch (...) {
            db->Rollback();
            throw;
        }
    });
}

void TOutboxWorker::JoinMarkFlush(MarkWriter& writer) {
    if (!writer.Done.valid()) return;
    try {
        writer.Done.get();
        writer.Marks.clear();
    } catch (...) {
        // Nothing of that transaction holds: its marks are written again with the next one,
        // and the writer's attachment is made anew.
        marks_.insert(marks_.begin(), std::make_move_iterator(writer.Marks.begin()),
                      std::make_move_iterator(writer.Marks.end()));
        writer.Marks.clear();
        if (writer.Db) writer.Db->Abandon();
        writer.Db.reset();
        throw;
    }
}

void TOutboxWorker::JoinMarkFlushes() {
    std::exception_ptr failed;
    for (auto& w : writers_) {
        try {
            JoinMarkFlush(*w);
        } catch (...) {
            if (!failed) failed = std::current_exception();
        }
    }
    if (failed) std::rethrow_exception(failed);
}

void TOutboxWorker::KeepMarksFlowing() {
    for (auto& w : writers_)
        if (w->Done.valid() && w->Done.wait_for(seconds(0)) == std::future_status::ready)
            JoinMarkFlush(*w);
    StartMarkFlush(false);
    while (Unmarked() >= kMaxUnmarked) {
        MarkWriter* oldest = nullptr;
        for (auto& w : writers_)
            if (w->Done.valid() && (!oldest || w->Order < oldest->Order)) oldest = w.get();
        if (!oldest) break;  // cannot be: the marks went to a writer above
        JoinMarkFlush(*oldest);
        StartMarkFlush(true);
    }
}

void TOutboxWorker::CloseSession() noexcept {
    if (smtp_) {
        smtp_->Close();
        smtp_.reset();
    }
}

void TOutboxWorker::Pace() {
    if (options_.MaxPerMinute <= 0) return;
    const auto spacing = milliseconds(60000 / options_.MaxPerMinute);
    const auto next = last_send_ + spacing;
    while (Clock::now() < next && !wakeup_.StopRequested()) wakeup_.WaitUntil(next);
}

void TOutboxWorker::Deliver(const TClaimedRow& row) {
    Mark mark;
    mark.Id = row.Id;
    MailRequest arguments{row.Sender, row.Recipients, row.Subject, row.Body};
    TIdMessage message;
    std::vector<std::string> envelope;
    std::string from;
    try {
        // The columns are UTF8: non-ASCII text is labelled UTF-8 whatever mail_charset says.
        arguments.Charset = TextCharset::Utf8;
        ComposeMessage(message, config_, arguments);
        // The Message-ID stored in the row at the first attempt, so that every attempt of the
        // row carries the same one (RFC 5322 3.6.4) and the row names what the receiver saw.
        message.SetMessageId(row.MessageId);
        from = message.From().Address();
        envelope = row.Pending ? SplitAddresses(*row.Pending) : EnvelopeOf(message);
    } catch (...) {
        mark.State = TRowState::Failed;
        mark.Error = FitUtf8("not sent: " + CurrentExceptionText(), kErrorChars);
        mark.Refused = row.Refused;
        marks_.push_back(std::move(mark));
        Log(0, "#ERROR (-2)# - outbox row " + std::to_string(row.Id) +
                   " failed: " + CurrentExceptionText());
        return;
    }
    if (envelope.empty()) {
        mark.State = TRowState::Failed;
        mark.Error = "not sent: no recipient";
        mark.Refused = row.Refused;
        marks_.push_back(std::move(mark));
        Log(0, "#ERROR (-2)# - outbox row " + std::to_string(row.Id) + " failed: no recipient");
        return;
    }

    auto open_session = [&](TDeliveryResult& failed) {
        try {
            smtp_ = std::make_unique<TOutboxSmtpSession>();
            smtp_->Open(config_,
                        options_.Timeout > 0
                            ? TSmtpTimeouts::Uniform(static_cast<int32_t>(options_.Timeout * 1000))
                            : TSmtpTimeouts{},
                        true, options_.Log);
            return true;
        } catch (...) {
            const std::string error = CurrentExceptionText();
            smtp_.reset();
            failed = TDeliveryResult{};
            for (const std::string& to : envelope) failed.Recipients.push_back({to, 0, error});
            failed.Broken = true;
            // A server that cannot be reached, or greets with 421 or 4.7.x, is not tried
            // again for the other rows of the batch: they go back to the queue for a while.
            failed.Backoff = true;
            return false;
        }
    };
    auto send = [&] {
        last_send_ = Clock::now();
        TDeliveryResult r = smtp_->Deliver(message, from, envelope);
        if (r.Broken) smtp_.reset();
        return r;
    };
    TDeliveryResult result;
    if (smtp_) {
        result = send();
        // A connection the server closed while it lay idle fails before any reply: the
        // message goes again, once, over a new connection, and that costs no attempt.
        if (result.Broken && result.Unanswered && open_session(result)) result = send();
    } else if (open_session(result)) {
        result = send();
    }

    const size_t before_refused = CountLines(row.Refused);
    const size_t all = EnvelopeOf(message).size();
    const size_t pending_before = envelope.size();
    const bool delivered_before = row.Pending && all > before_refused + pending_before;
    TRowDecision decision = DecideRow(result.Recipients, delivered_before);
    mark.State = decision.State;
    mark.Reply = FitUtf8(result.FinalReply, kReplyChars);
    std::string refused = row.Refused;
    for (const std::string& r : decision.Refused) {
        if (!refused.empty()) refused += "\n";
        refused += r;
    }
    mark.Refused = FitUtf8(refused, SIZE_MAX, kBlobTextBytes);
    mark.Pending = FitUtf8(JoinAddresses(decision.Pending), SIZE_MAX, kBlobTextBytes);
    mark.Error = FitUtf8(decision.LastError, kErrorChars);
    const std::string id_text = std::to_string(row.Id);
    if (decision.State == TRowState::Retry) {
        mark.Delay = RetryDelaySeconds(row.Attempts + 1, options_.RetryInitial, options_.RetryMax);
        Log(1, "#ERROR (-2)# - outbox row " + id_text + ", attempt " +
                   std::to_string(row.Attempts + 1) + ", next in " + std::to_string(mark.Delay) +
                   " s: " + decision.LastError);
    } else if (decision.State == TRowState::Failed) {
        Log(0, "#ERROR (-2)# - outbox row " + id_text + " failed: " + decision.LastError);
    } else {
        if (!decision.Refused.empty())
            Log(0, "#ERROR (-2)# - outbox row " + id_text + " refused " +
                       JoinAddresses(decision.Refused));
        WriteLog(options_.Log, 2, RecipientsLogText(arguments));
        WriteLog(options_.Log, 3, SenderLogText(arguments));
        WriteLog(options_.Log, 4, ServerLogText(config_));
    }
    if (result.Backoff) {
        session_backoff_ = session_backoff_ == 0
                               ? options_.RetryInitial
                               : std::min(session_backoff_ * 2, options_.RetryMax);
        backoff_until_ = Clock::now() + seconds(session_backoff_);
        CloseSession();
        Log(0, "#ERROR (-2)# - korvalo-outbox: the server asks to slow down (" +
                   decision.LastError + "); pausing for " + std::to_string(session_backoff_) +
                   " s");
    } else if (decision.State == TRowState::Sent) {
        session_backoff_ = 0;
    }
    marks_.push_back(std::move(mark));
}

namespace {

// The plain "sent" marks of a flush go as one text, parsed by one statement: the owner on the
// first line, then "ID<tab>REPLY" per line. The text is ASCII (a reply with other bytes takes
// the statement of its own), so that Firebird cuts it by bytes, not by scanning UTF-8. The row's
// ID goes through a variable: compared with an expression the UPDATE would scan the table.
// PENDING of a sent row is NULL here (no blob to create; nothing reads it once a row is sent). Each
// UPDATE still names the row and its owner, so a row whose lease passed to another worker is left
// alone as before.
constexpr char kMarkSentBatch[] =
    "EXECUTE BLOCK (MARKS VARCHAR(8000) CHARACTER SET ASCII = ?)"
    " AS"
    " DECLARE OWNER VARCHAR(128) CHARACTER SET ASCII;"
    " DECLARE P INTEGER;"
    " DECLARE T INTEGER;"
    " DECLARE E INTEGER;"
    " DECLARE R VARCHAR(1024) CHARACTER SET ASCII;"
    " DECLARE ID BIGINT;"
    " BEGIN"
    "  E = POSITION(ASCII_CHAR(10), MARKS);"
    "  OWNER = SUBSTRING(MARKS FROM 1 FOR E - 1);"
    "  P = E + 1;"
    "  WHILE (P <= CHAR_LENGTH(MARKS)) DO"
    "  BEGIN"
    "    T = POSITION(ASCII_CHAR(9), MARKS, P);"
    "    E = POSITION(ASCII_CHAR(10), MARKS, T);"
    "    R = NULLIF(SUBSTRING(MARKS FROM T + 1 FOR E - T - 1), '');"
    "    ID = CAST(SUBSTRING(MARKS FROM P FOR T - P) AS BIGINT);"
    "    UPDATE KORVALO_OUTBOX SET STATUS = 'sent', SENT_AT = CURRENT_TIMESTAMP,"
    "      SERVER_REPLY = :R, REFUSED = NULL, PENDING = NULL, LAST_ERROR = NULL,"
    "      LEASE_UNTIL = NULL, LEASE_OWNER = NULL"
    "    WHERE ID = :ID AND LEASE_OWNER = :OWNER;"
    "    P = E + 1;"
    "  END"
    " END";
constexpr size_t kMarkSentChars = 8000;

}  // namespace

void TOutboxWorker::FlushMarks() {
    JoinMarkFlushes();
    if (marks_.empty()) return;
    db_->Begin(TTransactionKind::WriteNoWait);
    try {
        WriteMarks(*db_, marks_);
        db_->Commit();
    } catch (...) {
        db_->Rollback();
        throw;
    }
    marks_.clear();
}

void TOutboxWorker::WriteMarks(TFirebirdConnection& db, const std::vector<Mark>& marks) const {
    {
        const std::string give_up = std::to_string(options_.GiveUpAfter);
        std::vector<TSentMark> plain;
        for (const Mark& m : marks) {
            if (m.State == TRowState::Sent && m.Refused.empty() && m.Error.empty() &&
                FitsSentBatch(m.Reply)) {
                plain.push_back({m.Id, m.Reply});
                continue;
            }
            if (m.State == TRowState::Retry) {
                const std::string gave_up =
                    FitUtf8("gave up after " + give_up + " s: " + m.Error, kErrorChars);
                db.Execute(
                    "UPDATE KORVALO_OUTBOX SET ATTEMPTS = ATTEMPTS + 1,"
                    " STATUS = IIF(DATEADD(" +
                        give_up +
                        " SECOND TO QUEUED_AT) <= "
                        "   CURRENT_TIMESTAMP, 'failed', 'queued'),"
                        " LAST_ERROR = IIF(DATEADD(" +
                        give_up +
                        " SECOND TO QUEUED_AT) <= "
                        "   CURRENT_TIMESTAMP, CAST(? AS VARCHAR(1024)), CAST(? AS VARCHAR(1024))),"
                        " NEXT_ATTEMPT_AT = DATEADD(CAST(? AS INTEGER) SECOND TO "
                        "CURRENT_TIMESTAMP),"
                        " PENDING = ?, REFUSED = ?,"
                        " LEASE_UNTIL = NULL, LEASE_OWNER = NULL"
                        " WHERE ID = ? AND LEASE_OWNER = ?",
                    {gave_up, m.Error, m.Delay, m.Pending,
                     m.Refused.empty() ? TDbParam::NullValue() : TDbParam(m.Refused), m.Id,
                     owner_});
            } else {
                const bool sent = m.State == TRowState::Sent;
                db.Execute(
                    "UPDATE KORVALO_OUTBOX SET STATUS = CAST(? AS VARCHAR(10)),"
                    " SENT_AT = IIF(CAST(? AS INTEGER) = 1, CURRENT_TIMESTAMP, SENT_AT),"
                    " SERVER_REPLY = ?, REFUSED = ?, PENDING = '', LAST_ERROR = ?,"
                    " LEASE_UNTIL = NULL, LEASE_OWNER = NULL"
                    " WHERE ID = ? AND LEASE_OWNER = ?",
                    {sent ? "sent" : "failed", sent ? 1 : 0,
                     m.Reply.empty() ? TDbParam::NullValue() : TDbParam(m.Reply),
                     m.Refused.empty() ? TDbParam::NullValue() : TDbParam(m.Refused),
                     m.Error.empty() ? TDbParam::NullValue() : TDbParam(m.Error), m.Id, owner_});
            }
        }
        for (const std::string& text : PackSentMarks(owner_, plain, kMarkSentChars))
            db.Execute(kMarkSentBatch, {text});
    }
}

void TOutboxWorker::Release(const std::vector<TClaimedRow>& rows, size_t from,
                            int64_t delay_seconds) {
    if (from >= rows.size()) return;
    db_->Begin(TTransactionKind::WriteNoWait);
    try {
        for (size_t i = from; i < rows.size(); ++i) {
            db_->Execute(
                "UPDATE KORVALO_OUTBOX SET STATUS = 'queued',"
                " NEXT_ATTEMPT_AT = DATEADD(CAST(? AS INTEGER) SECOND TO CURRENT_TIMESTAMP),"
                " LEASE_UNTIL = NULL, LEASE_OWNER = NULL"
                " WHERE ID = ? AND LEASE_OWNER = ? AND STATUS = 'sending'",
                {delay_seconds, rows[i].Id, owner_});
        }
        db_->Commit();
    } catch (...) {
        db_->Rollback();
        throw;
    }
}

int64_t TOutboxWorker::MillisecondsUntilDue() {
    db_->Begin(TTransactionKind::ReadOnly);
    std::vector<TDbRow> rows;
    try {
        rows = db_->Query(
            "SELECT CAST(DATEDIFF(MILLISECOND FROM CURRENT_TIMESTAMP TO MIN(T)) AS BIGINT) FROM ("
            " SELECT MIN(NEXT_ATTEMPT_AT) T FROM KORVALO_OUTBOX WHERE STATUS = 'queued'"
            " UNION ALL"
            " SELECT MIN(LEASE_UNTIL) FROM KORVALO_OUTBOX WHERE STATUS = 'sending')");
        db_->Commit();
    } catch (...) {
        db_->Rollback();
        throw;
    }
    if (rows.empty() || !rows[0][0]) return -1;
    return std::max<int64_t>(0, AsInteger(rows[0][0]));
}

void TOutboxWorker::Purge() {
    if (options_.PurgeAfterDays <= 0 || Clock::now() < next_purge_) return;
    next_purge_ = Clock::now() + std::chrono::hours(1);
    uint64_t deleted = 0;
    db_->Begin(TTransactionKind::WriteNoWait);
    try {
        db_->Execute(
            "DELETE FROM KORVALO_OUTBOX WHERE STATUS = 'sent' AND SENT_AT < "
            "DATEADD(-CAST(? AS INTEGER) DAY TO CURRENT_TIMESTAMP)",
            {options_.PurgeAfterDays}, &deleted);
        db_->Commit();
    } catch (const EDatabaseError& e) {
        db_->Rollback();
        if (e.Kind() != TDbErrorKind::Conflict) throw;
    }
    if (deleted > 0)
        Log(1, "korvalo-outbox: purged " + std::to_string(deleted) + " sent row(s) older than " +
                   std::to_string(options_.PurgeAfterDays) + " days");
}

int TOutboxWorker::Run() {
    try {
        if (!options_.PasswordFile.empty()) password_ = ReadPasswordFile(options_.PasswordFile);
    } catch (...) {
        Log(0, "#ERROR (-1)# - korvalo-outbox: " + CurrentExceptionText());
        return 2;
    }
    if (!LoadSettings(true)) return 2;
    Log(0, std::string("korvalo-outbox: started") + (options_.Once ? " (--once)" : "") +
               ", database " + options_.Database + ", SMTP " + config_.SmtpHost + ":" +
               std::to_string(config_.SmtpPort));
    if (options_.Once) {
        try {
            Connect();
        } catch (const EDatabaseError& e) {
            Log(0, "#ERROR (-2)# - korvalo-outbox: cannot attach " + options_.Database + ": " +
                       e.what());
            return 1;
        }
    } else {
        ConnectWithBackoff();
    }
    int64_t db_delay = 1;
    std::vector<TClaimedRow> batch;
    size_t next = 0;  // first row of `batch` not delivered yet
    while (true) {
        try {
            if (!db_) {
                if (options_.Once) return 1;
                ConnectWithBackoff();
                if (!db_) break;  // stopped while reconnecting
            }
            if (wakeup_.TakeReload()) {
                if (LoadSettings(false)) {
                    CloseSession();
                    Log(0, "korvalo-outbox: settings reloaded, SMTP " + config_.SmtpHost + ":" +
                               std::to_string(config_.SmtpPort));
                }
            }
            db_->RearmEvents();
            if (wakeup_.StopRequested()) {
                const std::vector<TClaimedRow> ahead = JoinClaimAhead();
                Release(batch, next, 0);
                Release(ahead, 0, 0);
                batch.clear();
                next = 0;
                FlushMarks();
                break;
            }
            if (next < batch.size()) {
                if (Clock::now() < backoff_until_) {
                    const std::vector<TClaimedRow> ahead = JoinClaimAhead();
                    Release(batch, next, session_backoff_);
                    Release(ahead, 0, session_backoff_);
                    batch.clear();
                    next = 0;
                    continue;
                }
                // A full batch: more rows are likely due, so the next batch is claimed while
                // this one is sent.
                if (next == 0 && static_cast<int32_t>(batch.size()) >= options_.BatchSize)
                    StartClaimAhead();
                Pace();
                if (wakeup_.StopRequested()) continue;
                KeepMarksFlowing();
                Deliver(batch[next]);
                ++next;
                continue;
            }
            batch.clear();
            next = 0;
            if (ahead_.valid()) {
                batch = JoinClaimAhead();
                db_delay = 1;
                if (!batch.empty()) continue;
            }
            if (Clock::now() < backoff_until_) {
                FlushMarks();
                if (options_.Once) break;
                wakeup_.WaitUntil(backoff_until_);
                continue;
            }
            Purge();
            wakeup_.TakeEvent();
            batch = Claim();
            db_delay = 1;
            if (!batch.empty()) continue;
            FlushMarks();
            if (options_.Once) break;
            // A callback that came after the queue at the top of the loop has used up that
            // queue, and a commit between it and a new queue posts to no one: queue again and
            // scan once more before waiting, or that mail would wait for the next poll.
            if (db_->RearmEvents()) continue;
            const int64_t due = MillisecondsUntilDue();
            int64_t wait = options_.Poll * 1000;
            if (due >= 0) wait = std::min(wait, std::max<int64_t>(due, 10));
            if (!events_) wait = std::min<int64_t>(wait, options_.Poll * 1000);
            wakeup_.WaitUntil(Clock::now() + milliseconds(wait));
        } catch (const EDatabaseError& e) {
            // The marks in flight end first (a failed transaction leaves them to be written
            // again), and so does a claim in flight on the second attachment; the rows it
            // claimed join the batch.
            try {
                JoinMarkFlushes();
            } catch (const EDatabaseError&) {
            }
            if (ahead_.valid()) {
                try {
                    std::vector<TClaimedRow> more = JoinClaimAhead();
                    batch.insert(batch.end(), std::make_move_iterator(more.begin()),
                                 std::make_move_iterator(more.end()));
                } catch (const EDatabaseError&) {
                }
            }
            // The rows claimed and the marks not yet committed stay in memory: the leases are
            // this worker's until they expire, so the marks can still be written.
            if (e.Kind() == TDbErrorKind::ConnectionLost || !db_ || options_.Once) {
                Log(0, "#ERROR (-2)# - korvalo-outbox: database connection lost: " +
                           std::string(e.what()) + "; reconnecting in " + std::to_string(db_delay) +
                           " s");
                if (db_) db_->Abandon();
                db_.reset();
                if (options_.Once) return 1;
                wakeup_.WaitUntil(Clock::now() + seconds(db_delay));
                db_delay = std::min(db_delay * 2, kDbRetryMax);
            } else {
                Log(0, "#ERROR (-2)# - korvalo-outbox: database error: " + std::string(e.what()));
                wakeup_.WaitUntil(Clock::now() + seconds(db_delay));
                db_delay = std::min(db_delay * 2, kDbRetryMax);
            }
        }
    }
    CloseSession();
    Log(0, "korvalo-outbox: stopped");
    return 0;
}

int TOutboxWorker::PrintStatus(std::ostream& out) {
    try {
        if (!options_.PasswordFile.empty()) password_ = ReadPasswordFile(options_.PasswordFile);
        Connect();
        db_->Begin(TTransactionKind::ReadOnly);
        const auto counts =
            db_->Query("SELECT STATUS, COUNT(*) FROM KORVALO_OUTBOX GROUP BY STATUS");
        const auto oldest = db_->Query(
            "SELECT CAST(DATEDIFF(SECOND FROM MIN(CREATED_AT) TO CURRENT_TIMESTAMP) AS BIGINT), "
            "MIN(ID)"
            " FROM KORVALO_OUTBOX WHERE STATUS = 'queued'");
        const auto errors = db_->Query(
            "SELECT FIRST 10 ID, STATUS, ATTEMPTS, LAST_ERROR FROM KORVALO_OUTBOX"
            " WHERE STATUS IN ('failed', 'queued') AND LAST_ERROR IS NOT NULL ORDER BY ID DESC");
        db_->Commit();
        int64_t failed = 0;
        for (const char* status : {"queued", "sending", "sent", "failed"}) {
            int64_t n = 0;
            for (const TDbRow& r : counts)
                if (r[0] == std::optional<std::string>(status)) n = AsInteger(r[1]);
            if (std::string(status) == "failed") failed = n;
            out << std::left << std::setw(8) << status << " " << n << "\n";
        }
        int64_t age = -1;
        if (!oldest.empty() && oldest[0][0]) age = AsInteger(oldest[0][0]);
        if (age >= 0) {
            out << "oldest queued: row " << oldest[0][1].value_or("?") << ", " << age << " s old\n";
        } else {
            out << "oldest queued: none\n";
        }
        if (!errors.empty()) out << "last errors:\n";
        for (const TDbRow& r : errors) {
            out << "  row " << r[0].value_or("?") << " " << r[1].value_or("?") << " attempts "
                << r[2].value_or("0") << ": " << r[3].value_or("") << "\n";
        }
        return (failed > 0 || age > 3600) ? 1 : 0;
    } catch (const EDatabaseError& e) {
        out << "korvalo-outbox: " << e.what() << "\n";
        return 2;
    } catch (...) {
        out << "korvalo-outbox: " << CurrentExceptionText() << "\n";
        return 2;
    }
}

}  // namespace korvalo
