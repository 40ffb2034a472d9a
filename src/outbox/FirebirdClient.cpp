// The database client on libfbclient's OO API.
#include "outbox/FirebirdClient.h"

#include <firebird/Interface.h>
#include <ibase.h>

#include <algorithm>
#include <cstring>

namespace korvalo {

using namespace Firebird;

namespace {

// Runs SQL on a Firebird database over one attachment and one current transaction, and listens for
// a database event. Attach comes first, then Begin before any statement. Execute, Query and
// OpenBlob share a path: Prepare finds or builds the cached statement, FillParams packs the
// parameters into its input buffer, and the result is read from its output buffer, by DecodeRow as
// optional strings or by OpenBlob as a blob id to stream from. Status turns API errors into
// EDatabaseError. Event calls reach EventCallback, which shares an EventState with the connection;
// after one has fired, RearmEvents has to queue again.
constexpr unsigned kCharsetUtf8 = 4;  // RDB$CHARACTER_SETS id of UTF8
// Room for one text parameter in the input buffer, without the two-byte length in front of it.
// FillParams cuts longer texts to this.
constexpr unsigned kTextParamBytes = 32764;

IMaster* Master() { return fb_get_master_interface(); }

// A status object of the master, disposed at scope end; raises EDatabaseError on failure
// through CheckStatusWrapper's content.
class Status {
  public:
    Status() : status_(Master()->getStatus()), wrapper_(status_) {}
    ~Status() { status_->dispose(); }
    Status(const Status&) = delete;
    Status& operator=(const Status&) = delete;
    // Because & is overloaded, code that wants the error state has to write
    // status.operator&()->getState().
    CheckStatusWrapper* operator&() { return &wrapper_; }  // NOLINT: reads as the API's &status
    // Warnings alone do not raise: only the error bit counts.
    void Check() {
        if (!(wrapper_.getState() & IStatus::STATE_ERRORS)) return;
        char text[2048];
        Master()->getUtilInterface()->formatStatus(text, sizeof text, &wrapper_);
        std::vector<intptr_t> codes;
        const intptr_t* v = wrapper_.getErrors();
        // The vector is a run of tagged entries, each a tag and one value, except isc_arg_cstring,
        // which has a length and a pointer and so takes three slots. Stepping by two there would
        // read the pointer as a tag. A gds code followed by a string argument yields one entry in
        // codes.
        while (v && *v != isc_arg_end) {
            const intptr_t kind = v[0];
            if (kind == isc_arg_gds) codes.push_back(v[1]);
            v += (kind == isc_arg_cstring) ? 3 : 2;
        }
        // Clears the status only after the text and the codes have been copied out, since v points
        // into the wrapper's own vector.
        wrapper_.init();
        std::string message(text);
        // Line ends at the tail go first, so that they do not turn into trailing blanks below:
        // "a\nb\n" becomes "a b".
        while (!message.empty() && (message.back() == '\n' || message.back() == '\r'))
            message.pop_back();
        for (char& c : message)
            if (c == '\n') c = ' ';
        throw EDatabaseError(message, std::move(codes));
    }

  private:
    IStatus* status_;
    CheckStatusWrapper wrapper_;
};

}  // namespace

// Null, empty, non-numeric and out-of-range values all give the fallback. Parsing stops at the
// first character that is not a digit, so "12abc" gives 12.
int64_t AsInteger(const std::optional<std::string>& value, int64_t fallback) {
    if (!value || value->empty()) return fallback;
    try {
        return std::stoll(*value);
    } catch (...) {
        return fallback;
    }
}

// One cached statement with its layouts and the buffers that every run of the same SQL reuses, so
// a result must be decoded before the next run or fetch overwrites it. It owns one reference to
// each of the three API objects; the destructor tests them because Prepare can throw when only
// some are set.
struct TFirebirdConnection::Prepared {
    IStatement* statement = nullptr;
    IMessageMetadata* input = nullptr;   // our own layout: texts and 64-bit integers
    IMessageMetadata* output = nullptr;  // as the server describes it
    std::vector<unsigned char> in_buffer;
    std::vector<unsigned char> out_buffer;
    // One flag per parameter, in order: true where Prepare laid out a 64-bit integer, false where
    // it laid out a text. FillParams must follow it, or the bytes would not match the layout.
    std::vector<bool> integer_param;
    bool has_cursor = false;
    ~Prepared() {
        if (input) input->release();
        if (output) output->release();
        if (statement) statement->release();
    }
};

// Shared with the callback object, which the client library may call from its own thread.
struct TFirebirdConnection::EventState {
    // Held by the callback while it stores the counts and sets fired, and by RearmEvents while it
    // reads the counts and clears fired.
    std::mutex mutex;
    // The counts already seen, passed to the server with each queue; result_buffer takes the newer
    // counts a callback brings. isc_event_block allocates both, so they are freed with isc_free.
    unsigned char* event_buffer = nullptr;
    unsigned char* result_buffer = nullptr;
    unsigned length = 0;
    bool fired = false;
    int callbacks = 0;
    std::function<void()> on_event;
    IEvents* events = nullptr;
    // Our reference to the callback of `events`, dropped only after `events` is released.
    IReferenceCounted* callback = nullptr;
    // Breaks a circle of ownership: this state holds the callback and the callback holds a shared
    // pointer to this state, so neither would go away by itself. Callers keep a shared pointer of
    // their own during the call, because the last line still writes to this object after the
    // callback may have gone. Null pointers make a second call harmless.
    void Drop() noexcept {
        if (events) events->release();
        events = nullptr;
        if (callback) callback->release();  // may end the callback, which holds this state
        callback = nullptr;
    }
    ~EventState() {
        if (event_buffer) isc_free(reinterpret_cast<char*>(event_buffer));
        if (result_buffer) isc_free(reinterpret_cast<char*>(result_buffer));
    }
};

namespace {

class EventCallback final : public IEventCallbackImpl<EventCallback, CheckStatusWrapper> {
  public:
    explicit EventCallback(std::shared_ptr<TFirebirdConnection::EventState> state)
        : state_(std::move(state)) {}
    void addRef() override { ++refs_; }
    int release() override {
        if (--refs_ == 0) {
            delete this;
            return 0;
        }
        return 1;
    }
    void eventCallbackFunction(unsigned length, const unsigned char* events) override {
        // A call without counts reports that a queue was cancelled (as releasing the one that
        // fired does): no event, and no reason to queue again.
        if (length == 0 || events == nullptr) return;
        // The handler is copied under the lock and called after it is released; a handler that
        // went on to RearmEvents, which takes the same mutex, would otherwise block itself.
        std::function<void()> notify;
        {
            // Counts longer than the buffer are not copied, yet the event still counts as fired.
            std::lock_guard<std::mutex> lock(state_->mutex);
            if (length > 0 && events != nullptr && length <= state_->length)
                std::memcpy(state_->result_buffer, events, length);
            state_->fired = true;
            // Every callback wakes the service, which then queues again (the first one after
            // a queue only reports the counts as they stand and costs one extra scan).
            ++state_->callbacks;
            notify = state_->on_event;
        }
        if (notify) notify();
    }

  private:
    std::shared_ptr<TFirebirdConnection::EventState> state_;
    // Starts at one for the creator's reference, which is kept in EventState::callback and given
    // back by Drop.
    std::atomic<int> refs_{1};
};

}  // namespace

TFirebirdConnection::TFirebirdConnection() = default;

// Takes things down in order of dependence: the event queue, the transaction, the statements, and
// last the attachment they all came from.
TFirebirdConnection::~TFirebirdConnection() {
    if (events_ && events_->events && attachment_) {
        Status status;
        events_->events->cancel(&status);
    }
    if (events_) {
        auto keep = events_;
        keep->Drop();
        events_.reset();
    }
    Rollback();
    ReleaseStatements();
    if (attachment_) {
        Status status;
        attachment_->detach(&status);
        // A successful detach consumes the interface, while a failed one leaves it to be released
        // by hand. Commit, rollback and the closing of cursors and blobs follow the same pattern
        // in this code.
        if (status.operator&()->getState() & IStatus::STATE_ERRORS) attachment_->release();
        attachment_ = nullptr;
    }
}

// Destroying the cached entries releases their API objects. Both the destructor and Abandon do
// this while the attachment still exists. References returned by Prepare are dead afterwards.
void TFirebirdConnection::ReleaseStatements() noexcept { statements_.clear(); }

// Lets go of everything by release alone, without asking for a cancel, a rollback or a detach and
// without reporting an error. It leaves the pointers null, so the destructor finds nothing more to
// do.
void TFirebirdConnection::Abandon() noexcept {
    if (events_) {
        auto keep = events_;
        keep->Drop();
        events_.reset();
    }
    if (transaction_) {
        transaction_->release();
        transaction_ = nullptr;
    }
    ReleaseStatements();
    if (attachment_) {
        attachment_->release();
        attachment_ = nullptr;
    }
}

void TFirebirdConnection::Attach(const std::string& dsn, const std::string& user,
                                 const std::string& password) {
    Status status;
    IUtil* util = Master()->getUtilInterface();
    IXpbBuilder* dpb = util->getXpbBuilder(&status, IXpbBuilder::DPB, nullptr, 0);
    status.Check();
    try {
        // An empty user or password is left out of the parameter block rather than sent as an
        // empty value.
        if (!user.empty()) dpb->insertString(&status, isc_dpb_user_name, user.c_str());
        if (!password.empty()) dpb->insertString(&status, isc_dpb_password, password.c_str());
        // Makes UTF-8 the character set of the connection, in line with the one Prepare gives to
        // text parameters.
        dpb->insertString(&status, isc_dpb_lc_ctype, "UTF8");
        status.Check();
        IProvider* provider = Master()->getDispatcher();
        attachment_ = provider->attachDatabase(&status, dsn.c_str(), dpb->getBufferLength(&status),
                                               dpb->getBuffer(&status));
        // Released before the check, so a failed attach does not leave the provider reference
        // behind.
        provider->release();
        status.Check();
    } catch (...) {
        dpb->dispose();
        throw;
    }
    // The block must live until attachDatabase has read its buffer, so it is disposed only here or
    // in the handler above.
    dpb->dispose();
}

// Needs an attachment and no transaction in progress, because transaction_ is overwritten without
// a look at its old value.
void TFirebirdConnection::Begin(TTransactionKind kind) {
    // Differs from kWrite only in the read item; isolation and the refusal to wait are the same.
    static const unsigned char kReadOnly[] = {isc_tpb_version3, isc_tpb_read,
                                              isc_tpb_read_committed, isc_tpb_rec_version,
                                              isc_tpb_nowait};
    // NO WAIT: a row another transaction holds is reported at once (a conflict), never waited
    // for; read committed with record versions sees every commit at once.
    static const unsigned char kWrite[] = {isc_tpb_version3, isc_tpb_write, isc_tpb_read_committed,
                                           isc_tpb_rec_version, isc_tpb_nowait};
    Status status;
    if (kind == TTransactionKind::ReadOnly) {
        transaction_ = attachment_->startTransaction(&status, sizeof kReadOnly, kReadOnly);
    } else {
        transaction_ = attachment_->startTransaction(&status, sizeof kWrite, kWrite);
    }
    // Reset before Check throws, so that a later Commit or Rollback sees that there is no
    // transaction.
    if (status.operator&()->getState() & IStatus::STATE_ERRORS) transaction_ = nullptr;
    status.Check();
}

// Does nothing without a transaction. Whether it returns or throws, no transaction is left, so a
// caller that catches the error has nothing to roll back.
void TFirebirdConnection::Commit() {
    if (!transaction_) return;
    Status status;
    transaction_->commit(&status);
    if (status.operator&()->getState() & IStatus::STATE_ERRORS) {
        // The transaction object stays valid after a failed commit; roll it back.
        Status again;
        // The rollback reports into a status of its own; with a shared one, the reason the commit
        // failed would be lost before Check throws it below.
        transaction_->rollback(&again);
        if (again.operator&()->getState() & IStatus::STATE_ERRORS) transaction_->release();
        transaction_ = nullptr;
        status.Check();
    }
    transaction_ = nullptr;
}

// Errors are swallowed so that the destructor can call this; the transaction pointer is cleared in
// either case.
void TFirebirdConnection::Rollback() noexcept {
    if (!transaction_) return;
    Status status;
    transaction_->rollback(&status);
    if (status.operator&()->getState() & IStatus::STATE_ERRORS) transaction_->release();
    transaction_ = nullptr;
}

// The cache key is the exact SQL text, so values belong in parameters: SQL with values written
// into it would add an entry for each value. A statement enters the cache only after every step
// has succeeded, and the reference returned stays good until ReleaseStatements. A cache miss needs
// the attachment and a current transaction.
TFirebirdConnection::Prepared& TFirebirdConnection::Prepare(const std::string& sql) {
    auto found = statements_.find(sql);
    if (found != statements_.end()) return *found->second;
    auto p = std::make_unique<Prepared>();
    Status status;
    p->statement = attachment_->prepare(&status, transaction_, 0, sql.c_str(), SQL_DIALECT_V6,
                                        IStatement::PREPARE_PREFETCH_METADATA);
    status.Check();
    // The server's own description serves only to learn the type and scale of each parameter; the
    // layout built below replaces it.
    IMessageMetadata* described = p->statement->getInputMetadata(&status);
    status.Check();
    const unsigned count = described->getCount(&status);
    IMetadataBuilder* builder = Master()->getMetadataBuilder(&status, count);
    status.Check();
    for (unsigned i = 0; i < count; ++i) {
        const unsigned type = described->getType(&status, i);
        const int scale = described->getScale(&status, i);
        // Only whole numbers go as integers. A NUMERIC(18, 2) parameter is a 64-bit integer with
        // scale -2, so it goes as text such as "12.50" and the server does the conversion; sent as
        // a plain integer it would lose its fraction.
        const bool integer =
            (type == SQL_SHORT || type == SQL_LONG || type == SQL_INT64) && scale == 0;
        p->integer_param.push_back(integer);
        if (integer) {
            // The added 1 is the API's mark for a nullable type, here and for texts below; it lets
            // FillParams pass null for any parameter.
            builder->setType(&status, i, SQL_INT64 + 1);
            builder->setLength(&status, i, sizeof(ISC_INT64));
            builder->setScale(&status, i, 0);
        } else {
            builder->setType(&status, i, SQL_VARYING + 1);
            // The full room is reserved whatever the real length, so three text parameters alone
            // take 3 * (32764 + 2) = 98298 bytes of in_buffer for as long as the statement is
            // cached.
            builder->setLength(&status, i, kTextParamBytes);
            builder->setCharSet(&status, i, kCharsetUtf8);
        }
    }
    described->release();
    p->input = builder->getMetadata(&status);
    builder->release();
    status.Check();
    // Sized from the finished layout, since FillParams writes at the offsets this same metadata
    // gives.
    p->in_buffer.resize(p->input->getMessageLength(&status));
    p->output = p->statement->getOutputMetadata(&status);
    status.Check();
    p->out_buffer.resize(p->output->getMessageLength(&status));
    const unsigned kind = p->statement->getType(&status);
    p->has_cursor = kind == isc_info_sql_stmt_select || kind == isc_info_sql_stmt_select_for_upd;
    status.Check();
    return *statements_.emplace(sql, std::move(p)).first->second;
}

namespace {

// Parameters match by position, and their count must equal the statement's, or EDatabaseError is
// thrown before the buffer is touched.
void FillParams(IMessageMetadata* meta, std::vector<unsigned char>& buffer,
                const std::vector<TDbParam>& params, const std::vector<bool>& integer) {
    Status status;
    const unsigned count = meta->getCount(&status);
    if (params.size() != count)
        throw EDatabaseError("statement takes " + std::to_string(count) + " parameters, given " +
                                 std::to_string(params.size()),
                             {});
    for (unsigned i = 0; i < count; ++i) {
        unsigned char* data = buffer.data() + meta->getOffset(&status, i);
        auto* null = reinterpret_cast<short*>(buffer.data() + meta->getNullOffset(&status, i));
        const TDbParam& p = params[i];
        *null = p.Kind == TDbParam::Null ? -1 : 0;
        // The data bytes may still hold the value of an earlier run; the indicator of -1 set above
        // makes the server ignore them.
        if (p.Kind == TDbParam::Null) continue;
        if (integer[i]) {
            // A text given for an integer parameter is parsed, so "42" is sent as 42. A text
            // without a leading number throws the standard library's exception, not
            // EDatabaseError.
            ISC_INT64 v = p.Kind == TDbParam::Integer ? p.Number : std::stoll(p.String);
            std::memcpy(data, &v, sizeof v);
        } else {
            std::string text = p.Kind == TDbParam::Text ? p.String : std::to_string(p.Number);
            // Without this cut, a long text would be copied past its field into the next parameter
            // or beyond the buffer.
            if (text.size() > kTextParamBytes) text = FitUtf8(text, SIZE_MAX, kTextParamBytes);
            const auto length = static_cast<ISC_USHORT>(text.size());
            // A VARYING value is a two-byte length followed by the bytes, with no terminator:
            // "abc" is stored as 3 and then three bytes.
            std::memcpy(data, &length, sizeof length);
            std::memcpy(data + sizeof length, text.data(), text.size());
        }
    }
}

// Collects the whole blob in memory, unlike BlobStream, which reads it piece by piece.
std::string ReadBlob(IAttachment* attachment, ITransaction* transaction, ISC_QUAD id) {
    Status status;
    IBlob* blob = attachment->openBlob(&status, transaction, &id, 0, nullptr);
    status.Check();
    std::string text;
    char chunk[32768];
    for (;;) {
        unsigned got = 0;
        const int result = blob->getSegment(&status, sizeof chunk, chunk, &got);
        // RESULT_SEGMENT means the segment was larger than the chunk and its rest comes with the
        // next call, so both results append and go on.
        if (result == IStatus::RESULT_OK || result == IStatus::RESULT_SEGMENT) {
            text.append(chunk, got);
            continue;
        }
        if (result == IStatus::RESULT_ERROR) {
            // Released first because Check throws.
            blob->release();
            status.Check();
        }
        break;
    }
    blob->close(&status);
    if (status.operator&()->getState() & IStatus::STATE_ERRORS) blob->release();
    return text;
}

// Turns the output buffer into one optional string per column. The row starts with every column
// unset, and a null column stays so, which keeps null apart from an empty text. Blob columns are
// read in full here, so the transaction must still be active.
TDbRow DecodeRow(IAttachment* attachment, ITransaction* transaction, IMessageMetadata* meta,
                 const std::vector<unsigned char>& buffer) {
    Status status;
    IUtil* util = Master()->getUtilInterface();
    const unsigned count = meta->getCount(&status);
    TDbRow row(count);
    for (unsigned i = 0; i < count; ++i) {
        const unsigned char* data = buffer.data() + meta->getOffset(&status, i);
        const short null =
            *reinterpret_cast<const short*>(buffer.data() + meta->getNullOffset(&status, i));
        if (null != 0) continue;
        const unsigned type = meta->getType(&status, i);
        const unsigned length = meta->getLength(&status, i);
        switch (type) {
            case SQL_VARYING: {
                ISC_USHORT n;
                std::memcpy(&n, data, sizeof n);
                row[i] = std::string(reinterpret_cast<const char*>(data) + sizeof n, n);
                break;
            }
            case SQL_TEXT: {
                // CHAR values arrive padded with blanks to the column's length, so "AB   " becomes
                // "AB"; blanks stored on purpose at the end go too.
                std::string text(reinterpret_cast<const char*>(data), length);
                while (!text.empty() && text.back() == ' ') text.pop_back();
                row[i] = std::move(text);
                break;
            }
            case SQL_SHORT: {
                int16_t v;
                std::memcpy(&v, data, sizeof v);
                row[i] = std::to_string(v);
                break;
            }
            case SQL_LONG: {
                int32_t v;
                std::memcpy(&v, data, sizeof v);
                row[i] = std::to_string(v);
                break;
            }
            case SQL_INT64: {
                // With scale -2, 12345 is divided twice by ten and gives "123"; -199 gives "-1",
                // since the division truncates toward zero.
                int64_t v;
                std::memcpy(&v, data, sizeof v);
                // A scaled number (NUMERIC(18, n)) in whole units, the fraction dropped.
                for (int scale = meta->getScale(&status, i); scale < 0; ++scale) v /= 10;
                row[i] = std::to_string(v);
                break;
            }
            case SQL_DOUBLE: {
                double v;
                std::memcpy(&v, data, sizeof v);
                // std::to_string writes six decimals: 2.5 becomes "2.500000", and anything much
                // smaller than a millionth reads as zero.
                row[i] = std::to_string(v);
                break;
            }
            case SQL_BOOLEAN:
                row[i].emplace(1, data[0] ? '1' : '0');
                break;
            case SQL_BLOB: {
                ISC_QUAD id;
                std::memcpy(&id, data, sizeof id);
                row[i] = ReadBlob(attachment, transaction, id);
                break;
            }
            case SQL_TIMESTAMP: {
                ISC_TIMESTAMP ts;
                std::memcpy(&ts, data, sizeof ts);
                unsigned y, mo, d, h, mi, s, frac;
                util->decodeDate(ts.timestamp_date, &y, &mo, &d);
                util->decodeTime(ts.timestamp_time, &h, &mi, &s, &frac);
                char text[32];
                // Fractions of a second are left out. The fixed widths, as in "2024-03-05
                // 07:08:09", make the order of the texts the order of the times.
                std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", y, mo, d, h, mi,
                              s);
                row[i] = text;
                break;
            }
            default:
                // A type not handled above gives a marker text with its number instead of failing
                // the whole row.
                row[i] = std::string("(type ") + std::to_string(type) + ")";
        }
    }
    return row;
}

}  // namespace

// For statements that give at most one row without a cursor. Returns nothing when the statement
// has no output columns.
std::optional<TDbRow> TFirebirdConnection::Execute(const std::string& sql,
                                                   const std::vector<TDbParam>& params,
                                                   uint64_t* affected) {
    Prepared& p = Prepare(sql);
    FillParams(p.input, p.in_buffer, params, p.integer_param);
    Status status;
    const unsigned out_count = p.output->getCount(&status);
    // A statement without output columns gets null for both the layout and the buffer.
    p.statement->execute(&status, transaction_, p.input, p.in_buffer.data(),
                         out_count ? p.output : nullptr, out_count ? p.out_buffer.data() : nullptr);
    status.Check();
    // The count is one more round trip: asked for only when wanted.
    if (affected) {
        *affected = p.statement->getAffectedRecords(&status);
        status.Check();
    }
    if (out_count == 0) return std::nullopt;
    TDbRow row = DecodeRow(attachment_, transaction_, p.output, p.out_buffer);
    bool all_null = true;
    for (const auto& v : row) all_null = all_null && !v;
    // A row made up of nulls alone is reported as no row, so a caller cannot tell the two apart.
    if (all_null) return std::nullopt;
    return row;
}

// Reads every row into memory before it returns, so the result no longer depends on the cursor or
// the shared buffer.
std::vector<TDbRow> TFirebirdConnection::Query(const std::string& sql,
                                               const std::vector<TDbParam>& params) {
    Prepared& p = Prepare(sql);
    FillParams(p.input, p.in_buffer, params, p.integer_param);
    Status status;
    IResultSet* cursor =
        p.statement->openCursor(&status, transaction_, p.input, p.in_buffer.data(), p.output, 0);
    status.Check();
    std::vector<TDbRow> rows;
    try {
        for (;;) {
            const int result = cursor->fetchNext(&status, p.out_buffer.data());
            // Both the end of the rows and an error leave the loop here; the Check after it tells
            // them apart.
            if (result != IStatus::RESULT_OK) break;
            rows.push_back(DecodeRow(attachment_, transaction_, p.output, p.out_buffer));
        }
        status.Check();
    } catch (...) {
        // Also reached when decoding a row throws, for instance while reading a blob column.
        cursor->release();
        throw;
    }
    cursor->close(&status);
    if (status.operator&()->getState() & IStatus::STATE_ERRORS) cursor->release();
    return rows;
}

namespace {

// A blob read segment by segment (a BLOB SUB_TYPE BINARY of any size in constant memory).
class BlobStream final : public TStream {
  public:
    // Keeps plain pointers to the attachment and transaction without taking references, so the
    // stream must be used and destroyed before either of them ends.
    BlobStream(IAttachment* attachment, ITransaction* transaction, ISC_QUAD id)
        : attachment_(attachment), transaction_(transaction), id_(id) {
        Open();
        const unsigned char items[] = {isc_info_blob_total_length};
        unsigned char info[32] = {};
        Status status;
        blob_->getInfo(&status, sizeof items, items, sizeof info, info);
        status.Check();
        // Clumplet: item, 2-byte length, value (little-endian, isc_portable_integer).
        if (info[0] == isc_info_blob_total_length) {
            // For example, a length of 4 followed by the bytes 10 27 00 00 (hex) gives 10000. If
            // the reply begins with another item, size_ stays 0.
            const short length = static_cast<short>(isc_portable_integer(info + 1, 2));
            size_ = isc_portable_integer(info + 3, length);
        }
    }
    ~BlobStream() override { Close(); }

    // Goes on across segments until the buffer is full or the blob ends, so a result below count
    // means the end was reached.
    size_t Read(void* buffer, size_t count) override {
        auto* out = static_cast<char*>(buffer);
        size_t done = 0;
        // One status for the whole read: a blob written in small segments takes a call each.
        Status status;
        while (done < count && !at_end_) {
            // A segment is at most 64 KiB - 1; getSegment gives part of one when asked less.
            const unsigned ask = static_cast<unsigned>(std::min<size_t>(count - done, 65535));
            unsigned got = 0;
            const int result = blob_->getSegment(&status, ask, out + done, &got);
            if (result == IStatus::RESULT_OK || result == IStatus::RESULT_SEGMENT) {
                done += got;
                continue;
            }
            if (result == IStatus::RESULT_NO_DATA) {
                at_end_ = true;
                break;
            }
            status.Check();
            // Reached when the result was neither data nor the end but the status holds no error
            // for Check to throw; without it the loop would repeat.
            throw EDatabaseError("reading an attachment blob failed", {});
        }
        position_ += static_cast<int64_t>(done);
        return done;
    }
    size_t Write(const void*, size_t) override { throw EWriteError("a blob stream is read-only"); }
    // Blobs are read forward only, so this accepts just three requests: the current position, the
    // size, and a return to the start.
    int64_t Seek(int64_t offset, SeekOrigin origin) override {
        if (origin == SeekOrigin::Current && offset == 0) return position_;
        if (origin == SeekOrigin::End && offset == 0) return size_;
        if (origin != SeekOrigin::Beginning || offset != 0)
            throw EDatabaseError("an attachment blob is read from its start only", {});
        // Going back means closing the blob and opening it again by its id; at position 0 nothing
        // has been consumed and that is not needed.
        if (position_ != 0) {
            Close();
            Open();
        }
        return 0;
    }
    int64_t Size() override { return size_; }

  private:
    void Open() {
        Status status;
        blob_ = attachment_->openBlob(&status, transaction_, &id_, 0, nullptr);
        status.Check();
        position_ = 0;
        at_end_ = false;
    }
    // Clears the pointer, so the destructor can call it again after a rewind whose Open failed.
    void Close() noexcept {
        if (blob_ == nullptr) return;
        Status status;
        blob_->close(&status);
        if (status.operator&()->getState() & IStatus::STATE_ERRORS) blob_->release();
        blob_ = nullptr;
    }

    IAttachment* attachment_;
    ITransaction* transaction_;
    ISC_QUAD id_;
    IBlob* blob_ = nullptr;
    int64_t size_ = 0;
    int64_t position_ = 0;
    bool at_end_ = false;
};

}  // namespace

// Looks only at the first column of the first row. No row, a null, or a column that is not a blob
// gives a null pointer rather than an error. The stream returned depends on the current
// transaction, so finish with it before Commit or Rollback.
std::unique_ptr<TStream> TFirebirdConnection::OpenBlob(const std::string& sql,
                                                       const std::vector<TDbParam>& params) {
    Prepared& p = Prepare(sql);
    FillParams(p.input, p.in_buffer, params, p.integer_param);
    Status status;
    IResultSet* cursor =
        p.statement->openCursor(&status, transaction_, p.input, p.in_buffer.data(), p.output, 0);
    status.Check();
    std::optional<ISC_QUAD> id;
    try {
        if (cursor->fetchNext(&status, p.out_buffer.data()) == IStatus::RESULT_OK) {
            const short null = *reinterpret_cast<const short*>(p.out_buffer.data() +
                                                               p.output->getNullOffset(&status, 0));
            if (null == 0 && p.output->getType(&status, 0) == SQL_BLOB) {
                ISC_QUAD quad;
                std::memcpy(&quad, p.out_buffer.data() + p.output->getOffset(&status, 0),
                            sizeof quad);
                // The id is copied out because the cursor is closed before the blob is opened.
                id = quad;
            }
        }
        status.Check();
    } catch (...) {
        cursor->release();
        throw;
    }
    cursor->close(&status);
    if (status.operator&()->getState() & IStatus::STATE_ERRORS) cursor->release();
    if (!id) return nullptr;
    return std::make_unique<BlobStream>(attachment_, transaction_, *id);
}

// Returns false with the reason in `why` when the server refuses the queue; `why` is left alone on
// success. The handler may run on the client library's thread, so it has to be fit for that.
bool TFirebirdConnection::ListenForEvent(const std::string& event, std::function<void()> on_event,
                                         std::string& why) {
    auto state = std::make_shared<EventState>();
    state->on_event = std::move(on_event);
    // Builds the block for a single event name, allocates both buffers and returns the length they
    // share.
    state->length = static_cast<unsigned>(
        isc_event_block(&state->event_buffer, &state->result_buffer, 1, event.c_str()));
    auto* callback = new EventCallback(state);
    state->callback = callback;
    Status status;
    // The handler, length and callback are set before this call, because the callback may run
    // before it returns.
    state->events = attachment_->queEvents(&status, callback, state->length, state->event_buffer);
    try {
        status.Check();
    } catch (const EDatabaseError& e) {
        why = e.what();
        // A failed call leaves no queue to release; Drop then only gives back the callback.
        state->events = nullptr;
        state->Drop();
        return false;
    }
    events_ = std::move(state);
    return true;
}

// A queue reports once, so this has to run after each event to hear the next. Returns false when
// nothing is being listened for or nothing has fired since the last call, and throws if the server
// refuses the new queue.
bool TFirebirdConnection::RearmEvents() {
    if (!events_) return false;
    {
        std::lock_guard<std::mutex> lock(events_->mutex);
        if (!events_->fired) return false;
        events_->fired = false;
        ISC_ULONG counts[ISC_STATUS_LENGTH];
        // Besides working out the differences, this call copies the new counts over the old ones
        // in event_buffer. If 3 was known and 5 arrived, the difference is 2 and the next queue
        // starts from 5; left at 3, it would fire at once for events already seen.
        isc_event_counts(counts, static_cast<short>(events_->length), events_->event_buffer,
                         events_->result_buffer);
    }
    auto keep = events_;
    // Runs after the lock is released, and drops the spent queue together with its callback, which
    // is why a new callback is made below.
    keep->Drop();
    auto* callback = new EventCallback(keep);
    keep->callback = callback;
    Status status;
    keep->events = attachment_->queEvents(&status, callback, keep->length, keep->event_buffer);
    // Cleared before Check throws, so that a later Drop does not release a queue that was never
    // made.
    if (status.operator&()->getState() & IStatus::STATE_ERRORS) keep->events = nullptr;
    status.Check();
    return true;
}

}  // namespace korvalo
