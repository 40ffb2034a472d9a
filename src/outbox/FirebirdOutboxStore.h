// The queue of the delivery service in a Firebird database: every statement the service runs
// on KORVALO_OUTBOX, and the transaction each runs in.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "outbox/FirebirdClient.h"
#include "outbox/OutboxStore.h"

namespace korvalo {

struct TFirebirdStoreSettings {
    std::string Database, User, Password;
    int64_t GiveUpAfter = 2 * 86400;  // a Retry of a row queued longer ago fails it
};

// Thread safety: as TOutboxStore; one thread at a time.
class TFirebirdOutboxStore final : public TOutboxStore {
  public:
    TFirebirdOutboxStore(TFirebirdStoreSettings settings, std::string owner);

    void Attach() override;
    bool Attached() const noexcept override { return db_.Attached(); }
    void Abandon() noexcept override { db_.Abandon(); }
    TClaimResult Claim(const std::vector<TRowMark>& marks, const TClaimRequest& request) override;
    std::vector<int64_t> WriteMarks(const std::vector<TRowMark>& marks) override;
    std::vector<int64_t> RenewLeases(const std::vector<int64_t>& ids,
                                     int64_t lease_seconds) override;
    void Release(const std::vector<int64_t>& ids, int64_t delay_seconds) override;
    int64_t MillisecondsUntilDue() override;
    uint64_t PurgeSent(int64_t days) override;
    uint64_t PurgeFailed(int64_t days) override;
    uint64_t PurgeEventLog(int64_t days) override;
    void PurgeRelayUsage() override;
    TOutboxStatus ReadStatus() override;
    TOutboxCounts ReadCounts() override;
    void WriteEvents(const std::vector<TWorkerEvent>& events, const std::string& source) override;
    bool ListenForEvent(std::function<void()> on_event, std::string& why) override;
    bool RearmEvents() override { return db_.RearmEvents(); }
    std::unique_ptr<TStream> OpenAttachment(int64_t id) override;
    void EndContentRead() noexcept override;
    int64_t MaxMessageSize() override;

  private:
    uint64_t Delete(const std::string& sql, int64_t days);
    // The statements of WriteMarks, in the open transaction; returns the IDs not matched.
    std::vector<int64_t> WriteMarksIn(const std::vector<TRowMark>& marks);
    void CheckSchema();
    // The Message-ID of a row: the same for every attempt of the row and every worker.
    std::string RowMessageId(const TClaimedRow& row, const std::string& created_at) const;

    TFirebirdStoreSettings settings_;
    std::string owner_;
    std::string token_;  // KORVALO_OUTBOX_VERSION.TOKEN
    TFirebirdConnection db_;
};

// The schema version a table reports, from what the database lists: `has_outbox` (the table
// exists), `version_rows` (the VERSION values of KORVALO_OUTBOX_VERSION; none when that table
// is missing). Raises EOutboxSchemaError unless it is kOutboxSchemaVersion.
void CheckOutboxSchema(bool has_outbox, const std::vector<int64_t>& version_rows);

}  // namespace korvalo
