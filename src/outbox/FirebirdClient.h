// A small client of a Firebird database over the OO API of libfbclient (firebird/Interface.h):
// one attachment, transactions, prepared statements with text and integer parameters, rows of
// texts, text blobs, and the event queue. Only this folder includes Firebird's headers.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "outbox/OutboxStore.h"

namespace Firebird {
class IAttachment;
class ITransaction;
class IStatement;
class IEvents;
}  // namespace Firebird

namespace korvalo {

// A parameter: SQL NULL, an integer or a text (UTF-8).
struct TDbParam {
    enum Type { Null, Integer, Text } Kind = Null;
    int64_t Number = 0;
    std::string String;
    TDbParam() = default;
    TDbParam(int64_t n) : Kind(Integer), Number(n) {}              // NOLINT: implicit by design
    TDbParam(int32_t n) : Kind(Integer), Number(n) {}              // NOLINT
    TDbParam(std::string s) : Kind(Text), String(std::move(s)) {}  // NOLINT
    TDbParam(const char* s) : Kind(Text), String(s) {}             // NOLINT
    static TDbParam NullValue() { return {}; }
};

// One result row: every column as text (integers in decimal, timestamps "YYYY-MM-DD hh:mm:ss",
// text blobs in full), NULL as no value.
using TDbRow = std::vector<std::optional<std::string>>;
int64_t AsInteger(const std::optional<std::string>& value, int64_t fallback = 0);

enum class TTransactionKind { ReadOnly, WriteNoWait };

class TFirebirdConnection {
  public:
    TFirebirdConnection();
    TFirebirdConnection(const TFirebirdConnection&) = delete;
    TFirebirdConnection& operator=(const TFirebirdConnection&) = delete;
    // Cancels the events, rolls back an open transaction, detaches (errors ignored).
    ~TFirebirdConnection();

    // Attaches with character set UTF8; an empty user or password leaves them to ISC_USER and
    // ISC_PASSWORD as Firebird's own tools do.
    void Attach(const std::string& dsn, const std::string& user, const std::string& password);
    bool Attached() const noexcept { return attachment_ != nullptr; }
    // Drops the attachment without talking to the server (after the connection is lost).
    void Abandon() noexcept;

    void Begin(TTransactionKind kind);
    void Commit();
    void Rollback() noexcept;
    bool InTransaction() const noexcept { return transaction_ != nullptr; }

    // Runs `sql` (prepared once per attachment) in the open transaction. Execute returns the
    // single output row of a RETURNING clause or EXECUTE PROCEDURE (nullopt when the statement
    // has none or changed no row) and sets `affected`.
    std::optional<TDbRow> Execute(const std::string& sql, const std::vector<TDbParam>& params,
                                  uint64_t* affected = nullptr);
    std::vector<TDbRow> Query(const std::string& sql, const std::vector<TDbParam>& params = {});
    // The blob in the first column of the first row `sql` gives, as a stream read segment by
    // segment in the open transaction (which must stay open while the stream lives): Size() from
    // the blob's own length, Seek only back to the start. None: no row, or NULL.
    std::unique_ptr<TStream> OpenBlob(const std::string& sql,
                                      const std::vector<TDbParam>& params = {});

    // Queues interest in `event`; `on_event` runs on a thread of the client library after
    // every callback: the first one at once (it reports the counts as they are), then one
    // for the posts of each commit, as long as RearmEvents queues again after each. Returns false,
    // with the reason in `why`, when the server refused the queue (no reachable auxiliary port).
    bool ListenForEvent(const std::string& event, std::function<void()> on_event, std::string& why);
    // Requeues after a callback; to be called from the service's own thread. Returns true when
    // it queued again: a post between that callback and now may have been missed.
    bool RearmEvents();

    // The state shared with the event callback (defined in the .cpp).
    struct EventState;

  private:
    struct Prepared;
    Prepared& Prepare(const std::string& sql);
    void ReleaseStatements() noexcept;

    Firebird::IAttachment* attachment_ = nullptr;
    Firebird::ITransaction* transaction_ = nullptr;
    std::map<std::string, std::unique_ptr<Prepared>> statements_;
    std::shared_ptr<EventState> events_;
};

// A transaction of a connection: begun by the constructor, committed by Commit, rolled back by
// the destructor on every path that did not commit (an error thrown between the two).
class TTransactionScope {
  public:
    TTransactionScope(TFirebirdConnection& db, TTransactionKind kind) : db_(db) { db_.Begin(kind); }
    TTransactionScope(const TTransactionScope&) = delete;
    TTransactionScope& operator=(const TTransactionScope&) = delete;
    ~TTransactionScope() { db_.Rollback(); }
    void Commit() { db_.Commit(); }

  private:
    TFirebirdConnection& db_;
};

}  // namespace korvalo
