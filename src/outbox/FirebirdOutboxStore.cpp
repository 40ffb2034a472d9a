// The queue of the delivery service in a Firebird database.
#include "outbox/FirebirdOutboxStore.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <map>
#include <utility>

#include "coders/IdEMailAddress.h"
#include "message/MessageId.h"

namespace korvalo {
namespace {

// Texts that go to the server as one parameter are cut to this many bytes (a message holds at
// most 64 KB and the client sends every text parameter at its declared size).
constexpr size_t kPackedChars = 8000;

std::string Quoted(const char* word) { return std::string("'") + word + "'"; }

// Replaces every @NAME@ of `sql` by its text.
std::string Fill(std::string sql, std::initializer_list<std::pair<const char*, std::string>> with) {
    for (const auto& [name, text] : with) {
        const std::string key = std::string("@") + name + "@";
        for (size_t at = sql.find(key); at != std::string::npos;
             at = sql.find(key, at + text.size()))
            sql.replace(at, key.size(), text);
    }
    return sql;
}

std::string WithStatusWords(const char* sql) {
    return Fill(sql, {{"QUEUED", Quoted(kStatusQueued)},
                      {"SENDING", Quoted(kStatusSending)},
                      {"SENT", Quoted(kStatusSent)},
                      {"FAILED", Quoted(kStatusFailed)}});
}

// A row whose claiming attachment is gone: its worker ended (a crash, a kill, a lost network)
// and the server noticed. Only attachments of the checking user are sure to be listed in
// MON$ATTACHMENTS (a user without the right to monitor others sees its own only), so rows of
// another user's worker wait for their lease unless the checker is SYSDBA.
constexpr char kOwnerGone[] =
    "(LEASE_ATTACHMENT IS NOT NULL AND (LEASE_USER = CURRENT_USER OR CURRENT_USER = 'SYSDBA')"
    " AND NOT EXISTS (SELECT 1 FROM MON$ATTACHMENTS A"
    "  WHERE A.MON$ATTACHMENT_ID = KORVALO_OUTBOX.LEASE_ATTACHMENT))";

// One statement claims a whole batch: it walks the due rows (queued ones in the order they fell
// due, then, with the scan, 'sending' ones whose lease ran out or whose owner is gone; each
// scan stops after N) and claims each with its own UPDATE, in the NO WAIT transaction of the
// call. A row another worker holds raises a lock or update conflict, which the inner block's
// handler swallows (its savepoint undoes nothing of the others); a row another worker changed
// first no longer matches the due condition, so 0 rows change (that is how Firebird 4's read
// consistency reports it). Either way the row is not ours and is left out. The lease is set and
// compared on the server's clock; the claiming attachment and its user are recorded so that
// the next worker can tell a dead owner. Short bodies come back as text (a blob would cost
// three more round trips per row); longer ones as the blob.
constexpr char kClaimBatch[] =
    "EXECUTE BLOCK (N INTEGER = ?, LEASE INTEGER = ?, OWNER VARCHAR(128) CHARACTER SET ASCII = ?)"
    " RETURNS (ID BIGINT, SENDER VARCHAR(1024) CHARACTER SET UTF8,"
    "  RECIPIENTS VARCHAR(8191) CHARACTER SET UTF8, SUBJECT VARCHAR(1024) CHARACTER SET UTF8,"
    "  BODY_TEXT VARCHAR(2000) CHARACTER SET UTF8, BODY BLOB SUB_TYPE TEXT CHARACTER SET UTF8,"
    "  PENDING BLOB SUB_TYPE TEXT CHARACTER SET UTF8,"
    "  REFUSED BLOB SUB_TYPE TEXT CHARACTER SET UTF8,"
    "  MESSAGE_ID VARCHAR(998) CHARACTER SET ASCII, ATTEMPTS INTEGER, DELIVERED SMALLINT,"
    "  FAULTS INTEGER, CLOSED_AFTER_DATA INTEGER, TAKEN SMALLINT,"
    "  CC BLOB SUB_TYPE TEXT CHARACTER SET UTF8, BCC BLOB SUB_TYPE TEXT CHARACTER SET UTF8,"
    "  REPLY_TO VARCHAR(1024) CHARACTER SET UTF8,"
    "  BODY_HTML BLOB SUB_TYPE TEXT CHARACTER SET UTF8, PRIORITY VARCHAR(6) CHARACTER SET ASCII,"
    "  HEADERS BLOB SUB_TYPE TEXT CHARACTER SET UTF8, FILES INTEGER, CREATED_AT TIMESTAMP,"
    "  RELAY VARCHAR(63) CHARACTER SET UTF8)"
    " AS"
    " DECLARE CID BIGINT;"
    " BEGIN"
    "  FOR SELECT ID, 0 FROM (SELECT FIRST (:N) ID FROM KORVALO_OUTBOX"
    "      WHERE STATUS = @QUEUED@ AND NEXT_ATTEMPT_AT <= CURRENT_TIMESTAMP"
    "      ORDER BY STATUS, NEXT_ATTEMPT_AT)"
    "@LEASES@"
    "    INTO :CID, :TAKEN DO"
    "  BEGIN"
    "    ID = NULL;"
    "    UPDATE KORVALO_OUTBOX SET"
    "      ATTEMPTS = ATTEMPTS + IIF(STATUS = @SENDING@, 1, 0),"
    "      LAST_ERROR = IIF(STATUS <> @SENDING@, LAST_ERROR,"
    "        IIF(LEASE_UNTIL <= CURRENT_TIMESTAMP,"
    "          'the lease of ' || COALESCE(LEASE_OWNER, '?') || ' expired',"
    "          'taken back from ' || COALESCE(LEASE_OWNER, '?') || ': its attachment '"
    "            || LEASE_ATTACHMENT || ' is gone')),"
    "      STATUS = @SENDING@,"
    "      LEASE_UNTIL = DATEADD(:LEASE SECOND TO CURRENT_TIMESTAMP),"
    "      LEASE_OWNER = :OWNER, LEASE_ATTACHMENT = CURRENT_CONNECTION, LEASE_USER = CURRENT_USER"
    "    WHERE ID = :CID AND "
    "      ((STATUS = @QUEUED@ AND NEXT_ATTEMPT_AT <= CURRENT_TIMESTAMP)"
    "       OR (STATUS = @SENDING@ AND (LEASE_UNTIL <= CURRENT_TIMESTAMP OR @OWNER_GONE@)))"
    "    RETURNING ID, SENDER, RECIPIENTS, SUBJECT, BODY, PENDING, REFUSED, MESSAGE_ID, ATTEMPTS,"
    "      DELIVERED, FAULTS, CLOSED_AFTER_DATA, CC, BCC, REPLY_TO, BODY_HTML, PRIORITY, HEADERS,"
    "      CREATED_AT, RELAY"
    "    INTO :ID, :SENDER, :RECIPIENTS, :SUBJECT, :BODY, :PENDING, :REFUSED, :MESSAGE_ID,"
    "      :ATTEMPTS, :DELIVERED, :FAULTS, :CLOSED_AFTER_DATA, :CC, :BCC, :REPLY_TO, :BODY_HTML,"
    "      :PRIORITY, :HEADERS, :CREATED_AT, :RELAY;"
    "    IF (ROW_COUNT = 1) THEN"
    "    BEGIN"
    "      FILES = (SELECT COUNT(*) FROM KORVALO_OUTBOX_ATTACHMENT A WHERE A.OUTBOX_ID = :ID);"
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

// The files of one row, in the order they were attached.
constexpr char kAttachmentsOfRow[] =
    "SELECT ID, FILE_NAME, CONTENT_TYPE, CONTENT_ID, CONTENT_SIZE FROM KORVALO_OUTBOX_ATTACHMENT"
    " WHERE OUTBOX_ID = ? ORDER BY ID";
constexpr char kAttachmentContent[] = "SELECT CONTENT FROM KORVALO_OUTBOX_ATTACHMENT WHERE ID = ?";
constexpr char kMaxMessageSize[] =
    "SELECT \"VALUE\" FROM KORVALO_SETTINGS WHERE NAME = 'max_message_size'";

// The second scan. It walks every 'sending' entry of the index, those of rows marked since as
// well until the server has collected their old versions.
constexpr char kLeaseScan[] =
    "    UNION ALL"
    "    SELECT ID, 1 FROM (SELECT FIRST (:N) ID FROM KORVALO_OUTBOX"
    "      WHERE STATUS = @SENDING@ AND (LEASE_UNTIL <= CURRENT_TIMESTAMP OR @OWNER_GONE@))";

const std::string& ClaimSql(bool scan) {
    static const std::string with =
        Fill(WithStatusWords(kClaimBatch),
             {{"LEASES", WithStatusWords(kLeaseScan)}, {"OWNER_GONE", kOwnerGone}});
    static const std::string without =
        Fill(WithStatusWords(kClaimBatch), {{"LEASES", ""}, {"OWNER_GONE", kOwnerGone}});
    return scan ? with : without;
}

// The plain "sent" marks go as one text, parsed by one statement: the owner and the relay that
// took them ("OWNER<tab>RELAY") on the first line, then "ID<tab>MESSAGE-ID<tab>REPLY" per line. The
// text is ASCII (a reply with other bytes takes the statement of its own), so that Firebird cuts it
// by bytes, not by scanning UTF-8. The row's ID goes through a variable: compared with an
// expression the UPDATE would scan the table. PENDING of a sent row is NULL (nothing reads it once
// a row is sent). A row whose LEASE_OWNER is no longer ours is left alone and comes back as LOST.
constexpr char kMarkSentBatch[] =
    "EXECUTE BLOCK (MARKS VARCHAR(8000) CHARACTER SET ASCII = ?)"
    " RETURNS (LOST BIGINT)"
    " AS"
    " DECLARE OWNER VARCHAR(128) CHARACTER SET ASCII;"
    " DECLARE RU VARCHAR(63) CHARACTER SET ASCII;"
    " DECLARE P INTEGER;"
    " DECLARE T INTEGER;"
    " DECLARE U INTEGER;"
    " DECLARE E INTEGER;"
    " DECLARE M VARCHAR(998) CHARACTER SET ASCII;"
    " DECLARE R VARCHAR(1024) CHARACTER SET ASCII;"
    " DECLARE ID BIGINT;"
    " BEGIN"
    "  E = POSITION(ASCII_CHAR(10), MARKS);"
    "  T = POSITION(ASCII_CHAR(9), MARKS);"
    "  OWNER = SUBSTRING(MARKS FROM 1 FOR T - 1);"
    "  RU = NULLIF(SUBSTRING(MARKS FROM T + 1 FOR E - T - 1), '');"
    "  P = E + 1;"
    "  WHILE (P <= CHAR_LENGTH(MARKS)) DO"
    "  BEGIN"
    "    T = POSITION(ASCII_CHAR(9), MARKS, P);"
    "    U = POSITION(ASCII_CHAR(9), MARKS, T + 1);"
    "    E = POSITION(ASCII_CHAR(10), MARKS, U);"
    "    M = SUBSTRING(MARKS FROM T + 1 FOR U - T - 1);"
    "    R = NULLIF(SUBSTRING(MARKS FROM U + 1 FOR E - U - 1), '');"
    "    ID = CAST(SUBSTRING(MARKS FROM P FOR T - P) AS BIGINT);"
    "    UPDATE KORVALO_OUTBOX SET STATUS = @SENT@, SENT_AT = CURRENT_TIMESTAMP,"
    "      ATTEMPTS = ATTEMPTS + 1, DELIVERED = 1, MESSAGE_ID = COALESCE(MESSAGE_ID, :M),"
    "      SERVER_REPLY = :R, REFUSED = NULL, PENDING = NULL, LAST_ERROR = NULL,"
    "      RELAY_USED = COALESCE(:RU, RELAY_USED),"
    "      LEASE_UNTIL = NULL, LEASE_OWNER = NULL, LEASE_ATTACHMENT = NULL, LEASE_USER = NULL"
    "    WHERE ID = :ID AND LEASE_OWNER = :OWNER;"
    "    IF (ROW_COUNT = 0) THEN"
    "    BEGIN"
    "      LOST = ID;"
    "      SUSPEND;"
    "    END"
    "    P = E + 1;"
    "  END"
    " END";

// A Retry: due again after the delay, or failed once the give-up period (from QUEUED_AT, on the
// server's clock) has passed. Every expression of a SET list reads the row as it was.
constexpr char kMarkRetry[] =
    "UPDATE KORVALO_OUTBOX SET ATTEMPTS = ATTEMPTS + 1,"
    " MESSAGE_ID = COALESCE(MESSAGE_ID, CAST(? AS VARCHAR(998) CHARACTER SET ASCII)),"
    " FAULTS = FAULTS + CAST(? AS INTEGER),"
    " CLOSED_AFTER_DATA = CLOSED_AFTER_DATA + CAST(? AS INTEGER),"
    " DELIVERED = CAST(? AS SMALLINT),"
    " STATUS = IIF(DATEADD(CAST(? AS INTEGER) SECOND TO QUEUED_AT) <= CURRENT_TIMESTAMP,"
    "   @FAILED@, @QUEUED@),"
    " LAST_ERROR = IIF(DATEADD(CAST(? AS INTEGER) SECOND TO QUEUED_AT) <= CURRENT_TIMESTAMP,"
    "   CAST(? AS VARCHAR(1024)), CAST(? AS VARCHAR(1024))),"
    " NEXT_ATTEMPT_AT = DATEADD(CAST(? AS INTEGER) SECOND TO CURRENT_TIMESTAMP),"
    " PENDING = ?, REFUSED = ?,"
    " RELAY_USED = COALESCE(CAST(? AS VARCHAR(63) CHARACTER SET UTF8), RELAY_USED),"
    " LEASE_UNTIL = NULL, LEASE_OWNER = NULL, LEASE_ATTACHMENT = NULL, LEASE_USER = NULL"
    " WHERE ID = ? AND LEASE_OWNER = ?"
    " RETURNING ID";

// A sent row with refusals or a reply that is not plain ASCII, or a failed one.
constexpr char kMarkFinal[] =
    "UPDATE KORVALO_OUTBOX SET STATUS = CAST(? AS VARCHAR(10)),"
    " SENT_AT = IIF(CAST(? AS INTEGER) = 1, CURRENT_TIMESTAMP, SENT_AT),"
    " ATTEMPTS = ATTEMPTS + 1,"
    " MESSAGE_ID = COALESCE(MESSAGE_ID, CAST(? AS VARCHAR(998) CHARACTER SET ASCII)),"
    " FAULTS = FAULTS + CAST(? AS INTEGER),"
    " CLOSED_AFTER_DATA = CLOSED_AFTER_DATA + CAST(? AS INTEGER),"
    " DELIVERED = CAST(? AS SMALLINT),"
    " SERVER_REPLY = ?, REFUSED = ?, PENDING = ?, LAST_ERROR = ?,"
    " RELAY_USED = COALESCE(CAST(? AS VARCHAR(63) CHARACTER SET UTF8), RELAY_USED),"
    " LEASE_UNTIL = NULL, LEASE_OWNER = NULL, LEASE_ATTACHMENT = NULL, LEASE_USER = NULL"
    " WHERE ID = ? AND LEASE_OWNER = ?"
    " RETURNING ID";

// A row no relay of its chain could take now (a quota or a pause): queued again, due when
// the relay can take it, not counted as an attempt.
constexpr char kMarkWait[] =
    "UPDATE KORVALO_OUTBOX SET STATUS = @QUEUED@,"
    " NEXT_ATTEMPT_AT = DATEADD(CAST(? AS BIGINT) MILLISECOND TO CURRENT_TIMESTAMP),"
    " LEASE_UNTIL = NULL, LEASE_OWNER = NULL, LEASE_ATTACHMENT = NULL, LEASE_USER = NULL"
    " WHERE ID = ? AND LEASE_OWNER = ?"
    " RETURNING ID";

// What the relays took (one entry per relay and mark transaction) and their errors.
constexpr char kUsageInsert[] =
    "INSERT INTO KORVALO_RELAY_USAGE (RELAY, MESSAGES, RECIPIENTS, OWNER, ERROR)"
    " VALUES (?, ?, ?, ?, ?)";

// The other workers' use of the relays in the last 24 hours, by the second (the newest entry of
// each second gives its age, so a window never frees early).
constexpr char kUsageOfOthers[] =
    "SELECT RELAY, CAST(DATEDIFF(MILLISECOND FROM MAX(SENT_AT) TO CURRENT_TIMESTAMP) AS BIGINT),"
    " SUM(MESSAGES), SUM(RECIPIENTS) FROM KORVALO_RELAY_USAGE"
    " WHERE SENT_AT > DATEADD(-1 DAY TO CURRENT_TIMESTAMP) AND MESSAGES > 0"
    "  AND OWNER IS DISTINCT FROM CAST(? AS VARCHAR(128) CHARACTER SET ASCII)"
    " GROUP BY RELAY, DATEDIFF(SECOND FROM SENT_AT TO CURRENT_TIMESTAMP)";

constexpr char kUsagePurge[] =
    "DELETE FROM KORVALO_RELAY_USAGE WHERE SENT_AT < DATEADD(-2 DAY TO CURRENT_TIMESTAMP)";

constexpr char kStatusRelays[] =
    "SELECT RELAY, SUM(MESSAGES), SUM(RECIPIENTS) FROM KORVALO_RELAY_USAGE"
    " WHERE SENT_AT > DATEADD(-1 DAY TO CURRENT_TIMESTAMP) GROUP BY RELAY";
constexpr char kStatusRelayErrors[] =
    "SELECT U.RELAY, U.ERROR, CAST(DATEDIFF(SECOND FROM U.SENT_AT TO CURRENT_TIMESTAMP) AS BIGINT)"
    " FROM KORVALO_RELAY_USAGE U WHERE U.ID = (SELECT MAX(V.ID) FROM KORVALO_RELAY_USAGE V"
    "  WHERE V.RELAY = U.RELAY AND V.ERROR IS NOT NULL)";

// Leases of rows still ours, extended; the IDs come as "ID,ID,...,".
constexpr char kRenew[] =
    "EXECUTE BLOCK (IDS VARCHAR(8000) CHARACTER SET ASCII = ?, LEASE INTEGER = ?,"
    "  OWNER VARCHAR(128) CHARACTER SET ASCII = ?)"
    " RETURNS (ID BIGINT)"
    " AS"
    " DECLARE P INTEGER = 1;"
    " DECLARE E INTEGER;"
    " BEGIN"
    "  WHILE (P <= CHAR_LENGTH(IDS)) DO"
    "  BEGIN"
    "    E = POSITION(',', IDS, P);"
    "    ID = CAST(SUBSTRING(IDS FROM P FOR E - P) AS BIGINT);"
    "    UPDATE KORVALO_OUTBOX SET LEASE_UNTIL = DATEADD(:LEASE SECOND TO CURRENT_TIMESTAMP)"
    "      WHERE ID = :ID AND LEASE_OWNER = :OWNER AND STATUS = @SENDING@;"
    "    IF (ROW_COUNT = 1) THEN SUSPEND;"
    "    P = E + 1;"
    "  END"
    " END";

constexpr char kRelease[] =
    "UPDATE KORVALO_OUTBOX SET STATUS = @QUEUED@,"
    " NEXT_ATTEMPT_AT = DATEADD(CAST(? AS INTEGER) SECOND TO CURRENT_TIMESTAMP),"
    " LEASE_UNTIL = NULL, LEASE_OWNER = NULL, LEASE_ATTACHMENT = NULL, LEASE_USER = NULL"
    " WHERE ID = ? AND LEASE_OWNER = ? AND STATUS = @SENDING@";

constexpr char kUntilDue[] =
    "SELECT CAST(DATEDIFF(MILLISECOND FROM CURRENT_TIMESTAMP TO MIN(T)) AS BIGINT) FROM ("
    " SELECT MIN(NEXT_ATTEMPT_AT) T FROM KORVALO_OUTBOX WHERE STATUS = @QUEUED@"
    " UNION ALL"
    " SELECT MIN(LEASE_UNTIL) FROM KORVALO_OUTBOX WHERE STATUS = @SENDING@)";

constexpr char kPurge[] =
    "DELETE FROM KORVALO_OUTBOX WHERE STATUS = @SENT@ AND SENT_AT < "
    "DATEADD(-CAST(? AS INTEGER) DAY TO CURRENT_TIMESTAMP)";

// Failed rows by the time they failed (FAILED_AT, kept by a trigger); their files go with them
// (ON DELETE CASCADE).
constexpr char kPurgeFailed[] =
    "DELETE FROM KORVALO_OUTBOX WHERE STATUS = @FAILED@ AND FAILED_AT < "
    "DATEADD(-CAST(? AS INTEGER) DAY TO CURRENT_TIMESTAMP)";
constexpr char kPurgeEventLog[] =
    "DELETE FROM KORVALO_EVENT_LOG WHERE LOGGED_AT < "
    "DATEADD(-CAST(? AS INTEGER) DAY TO CURRENT_TIMESTAMP)";

// An event at the time the worker saw it, on the server's clock like every other column.
constexpr char kInsertEvent[] =
    "INSERT INTO KORVALO_EVENT_LOG (LOGGED_AT, LEVEL, SOURCE, TEXT) VALUES ("
    "DATEADD(-CAST(? AS INTEGER) MILLISECOND TO CURRENT_TIMESTAMP),"
    " CAST(? AS VARCHAR(7) CHARACTER SET ASCII), CAST(? AS VARCHAR(160) CHARACTER SET UTF8),"
    " CAST(? AS VARCHAR(4000) CHARACTER SET UTF8))";

// Everything --metrics shows, in one pass over the table.
constexpr char kCounts[] =
    "SELECT STATUS, COUNT(*),"
    " SUM(IIF(STATUS = @SENDING@ AND LEASE_UNTIL <= CURRENT_TIMESTAMP, 1, 0)),"
    " CAST(DATEDIFF(SECOND FROM MIN(IIF(STATUS = @QUEUED@, CREATED_AT, NULL))"
    "   TO CURRENT_TIMESTAMP) AS BIGINT),"
    " CAST(DATEDIFF(SECOND FROM MAX(IIF(STATUS = @SENT@, SENT_AT, NULL))"
    "   TO CURRENT_TIMESTAMP) AS BIGINT)"
    " FROM KORVALO_OUTBOX GROUP BY STATUS";

constexpr char kStatusCounts[] =
    "SELECT STATUS, COUNT(*),"
    " SUM(IIF(STATUS = @SENDING@ AND LEASE_UNTIL <= CURRENT_TIMESTAMP, 1, 0))"
    " FROM KORVALO_OUTBOX GROUP BY STATUS";
constexpr char kStatusOldest[] =
    "SELECT CAST(DATEDIFF(SECOND FROM MIN(CREATED_AT) TO CURRENT_TIMESTAMP) AS BIGINT), MIN(ID)"
    " FROM KORVALO_OUTBOX WHERE STATUS = @QUEUED@";
constexpr char kStatusErrors[] =
    "SELECT FIRST 10 ID, STATUS, ATTEMPTS, LAST_ERROR FROM KORVALO_OUTBOX"
    " WHERE LAST_ERROR IS NOT NULL AND STATUS <> @SENT@ ORDER BY ID DESC";

constexpr char kSchemaTables[] =
    "SELECT TRIM(RDB$RELATION_NAME) FROM RDB$RELATIONS"
    " WHERE RDB$RELATION_NAME IN ('KORVALO_OUTBOX', 'KORVALO_OUTBOX_VERSION')";
constexpr char kSchemaVersion[] = "SELECT VERSION, TOKEN FROM KORVALO_OUTBOX_VERSION";

TDbParam TextOrNull(const std::string& text) {
    return text.empty() ? TDbParam::NullValue() : TDbParam(text);
}

TDbParam PendingParam(const std::optional<std::vector<std::string>>& pending) {
    return pending ? TDbParam(JoinPending(*pending)) : TDbParam::NullValue();
}

// The address part of a sender text, for the Message-ID's domain; none when it is no address.
std::string SenderAddress(const std::string& sender) {
    try {
        TIdEMailAddressItem item;
        item.SetText(sender);
        return item.Address();
    } catch (...) {
        return {};
    }
}

}  // namespace

std::string TFirebirdOutboxStore::RowMessageId(const TClaimedRow& row,
                                               const std::string& created_at) const {
    // Unique by the row (its ID and the second it was queued), the database (its random token,
    // made once by sql/outbox.sql) and the sender's domain; no longer than the left side of
    // NewMessageId, so that the field stays on one line as SendMail's does.
    uint64_t created = 0;
    for (char c : created_at)
        if (c >= '0' && c <= '9') created = created * 10 + static_cast<uint64_t>(c - '0');
    std::string base36;
    do {
        base36.insert(base36.begin(), "0123456789abcdefghijklmnopqrstuvwxyz"[created % 36]);
        created /= 36;
    } while (created > 0);
    return "<korvalo." + std::to_string(row.Id) + "." + base36 + "." + token_.substr(0, 16) + "@" +
           MessageIdDomain(SenderAddress(row.Sender)) + ">";
}

void CheckOutboxSchema(bool has_outbox, const std::vector<int64_t>& version_rows) {
    const std::string known = std::to_string(kOutboxSchemaVersion);
    if (!has_outbox)
        throw EOutboxSchemaError("the table KORVALO_OUTBOX does not exist: run sql/outbox.sql");
    if (version_rows.size() > 1)
        throw EOutboxSchemaError("KORVALO_OUTBOX_VERSION holds " +
                                 std::to_string(version_rows.size()) + " rows, not one");
    const int64_t version = version_rows.empty() ? 1 : version_rows.front();
    if (version < kOutboxSchemaVersion)
        throw EOutboxSchemaError("the table KORVALO_OUTBOX has layout version " +
                                 std::to_string(version) + ", this korvalo-outbox needs " + known +
                                 ": run sql/outbox.sql of this release to upgrade it");
    if (version > kOutboxSchemaVersion)
        throw EOutboxSchemaError("the table KORVALO_OUTBOX has layout version " +
                                 std::to_string(version) + ", newer than this korvalo-outbox (" +
                                 known + "): install the korvalo-outbox that made it");
}

TFirebirdOutboxStore::TFirebirdOutboxStore(TFirebirdStoreSettings settings, std::string owner)
    : settings_(std::move(settings)), owner_(std::move(owner)) {}

void TFirebirdOutboxStore::Attach() {
    db_.Attach(settings_.Database, settings_.User, settings_.Password);
    CheckSchema();
}

void TFirebirdOutboxStore::CheckSchema() {
    TTransactionScope t(db_, TTransactionKind::ReadOnly);
    bool has_outbox = false, has_version = false;
    for (const TDbRow& r : db_.Query(kSchemaTables)) {
        has_outbox = has_outbox || r[0] == std::optional<std::string>("KORVALO_OUTBOX");
        has_version = has_version || r[0] == std::optional<std::string>("KORVALO_OUTBOX_VERSION");
    }
    std::vector<int64_t> versions;
    if (has_version) {
        // A table of version 1 has no TOKEN column yet: the version alone tells it.
        try {
            for (const TDbRow& r : db_.Query(kSchemaVersion)) {
                versions.push_back(AsInteger(r[0]));
                token_ = r[1].value_or("");
            }
        } catch (const EDatabaseError& e) {
            if (e.Kind() == TDbErrorKind::ConnectionLost) throw;
            versions = {1};
        }
    }
    t.Commit();
    CheckOutboxSchema(has_outbox, versions);
    if (token_.empty() || !IsDotAtomText(token_))
        throw EOutboxSchemaError(
            "KORVALO_OUTBOX_VERSION holds no TOKEN: run sql/outbox.sql of this release");
}

TClaimResult TFirebirdOutboxStore::Claim(const std::vector<TRowMark>& marks,
                                         const TClaimRequest& request) {
    TClaimResult result;
    TTransactionScope t(db_, TTransactionKind::WriteNoWait);
    // Marks not yet written go in the claim's transaction: one commit instead of two.
    result.Lost = WriteMarksIn(marks);
    std::string ids;
    for (TDbRow& row :
         db_.Query(ClaimSql(request.ScanLeases), {request.Rows, request.LeaseSeconds, owner_})) {
        if (!row[0]) continue;
        TClaimedRow c;
        c.Id = AsInteger(row[0]);
        c.Sender = row[1].value_or("");
        c.Recipients = row[2].value_or("");
        c.Subject = row[3].value_or("");
        c.Body = row[4] ? std::move(*row[4]) : row[5].value_or("");
        if (row[6]) c.Pending = SplitPending(*row[6]);
        c.Refused = row[7].value_or("");
        c.MessageId = row[8].value_or("");
        c.Attempts = static_cast<int32_t>(AsInteger(row[9]));
        c.DeliveredBefore = AsInteger(row[10]) != 0;
        c.Faults = static_cast<int32_t>(AsInteger(row[11]));
        c.ClosedAfterData = static_cast<int32_t>(AsInteger(row[12]));
        if (c.MessageId.empty()) c.MessageId = RowMessageId(c, row[21].value_or(""));
        result.TakenBack += AsInteger(row[13]) == 1;
        c.Cc = row[14].value_or("");
        c.Bcc = row[15].value_or("");
        c.ReplyTo = row[16].value_or("");
        c.BodyHtml = row[17].value_or("");
        c.Priority = row[18].value_or("");
        c.Headers = row[19].value_or("");
        if (AsInteger(row[20]) > 0) {
            // The files' names and sizes only; their content is read when the message is
            // written (OpenAttachment).
            for (const TDbRow& a : db_.Query(kAttachmentsOfRow, {c.Id})) {
                c.Attachments.push_back({AsInteger(a[0]), a[1].value_or(""), a[2].value_or(""),
                                         a[3].value_or(""), AsInteger(a[4])});
            }
        }
        c.Relay = row[22].value_or("");
        result.Rows.push_back(std::move(c));
    }
    if (request.ReadUsage) {
        for (const TDbRow& r : db_.Query(kUsageOfOthers, {owner_}))
            result.Usage.push_back({r[0].value_or(""), std::max<int64_t>(0, AsInteger(r[1])),
                                    AsInteger(r[2]), AsInteger(r[3])});
    }
    t.Commit();
    return result;
}

std::unique_ptr<TStream> TFirebirdOutboxStore::OpenAttachment(int64_t id) {
    if (!db_.InTransaction()) db_.Begin(TTransactionKind::ReadOnly);
    std::unique_ptr<TStream> stream = db_.OpenBlob(kAttachmentContent, {id});
    if (!stream) throw EDatabaseError("attachment " + std::to_string(id) + " is gone", {});
    return stream;
}

void TFirebirdOutboxStore::EndContentRead() noexcept {
    // Read only: nothing to keep, so the end is a rollback (which never fails the caller).
    db_.Rollback();
}

int64_t TFirebirdOutboxStore::MaxMessageSize() {
    // In the content transaction when one is open (the files have been measured in it).
    if (!db_.InTransaction()) db_.Begin(TTransactionKind::ReadOnly);
    int64_t limit = 0;
    for (const TDbRow& r : db_.Query(kMaxMessageSize)) limit = AsInteger(r[0]);
    return limit;
}

std::vector<int64_t> TFirebirdOutboxStore::WriteMarks(const std::vector<TRowMark>& marks) {
    if (marks.empty()) return {};
    TTransactionScope t(db_, TTransactionKind::WriteNoWait);
    std::vector<int64_t> lost = WriteMarksIn(marks);
    t.Commit();
    return lost;
}

std::vector<int64_t> TFirebirdOutboxStore::WriteMarksIn(const std::vector<TRowMark>& marks) {
    static const std::string sent_batch = WithStatusWords(kMarkSentBatch);
    static const std::string retry = WithStatusWords(kMarkRetry);
    static const std::string final_mark = WithStatusWords(kMarkFinal);
    static const std::string wait = WithStatusWords(kMarkWait);
    std::vector<int64_t> lost;
    // The plain sent marks by the relay that took them.
    std::map<std::string, std::vector<TSentMark>> plain;
    // What each relay took in these marks, and its last error.
    struct Use {
        int64_t Messages = 0, Recipients = 0;
        std::string Error;
    };
    std::map<std::string, Use> use;
    for (const TRowMark& m : marks) {
        if (!m.RelayUsed.empty() && m.RelayRecipients > 0) {
            use[m.RelayUsed].Messages += 1;
            use[m.RelayUsed].Recipients += m.RelayRecipients;
        }
        for (const auto& [relay, error] : m.RelayErrors) use[relay].Error = error;
    }
    for (const TRowMark& m : marks) {
        std::optional<TDbRow> changed;
        if (m.State == TRowState::Sent && m.Refused.empty() && m.Error.empty() && !m.Fault &&
            !m.ClosedAfterData && FitsSentBatch(m.Reply) && FitsSentBatch(m.MessageId) &&
            FitsSentBatch(m.RelayUsed)) {
            plain[m.RelayUsed].push_back({m.Id, m.MessageId, m.Reply});
            continue;
        }
        if (m.State == TRowState::Wait) {
            changed = db_.Execute(wait, {std::max<int64_t>(m.WaitMs, 0), m.Id, owner_});
        } else if (m.State == TRowState::Retry) {
            changed = db_.Execute(
                retry, {TextOrNull(m.MessageId), m.Fault ? 1 : 0, m.ClosedAfterData ? 1 : 0,
                        m.Delivered ? 1 : 0, settings_.GiveUpAfter, settings_.GiveUpAfter,
                        FitUtf8("gave up after " + std::to_string(settings_.GiveUpAfter) +
                                    " s: " + m.Error,
                                1024),
                        TextOrNull(m.Error), m.Delay, PendingParam(m.Pending),
                        TextOrNull(m.Refused), TextOrNull(m.RelayUsed), m.Id, owner_});
        } else {
            const bool sent = m.State == TRowState::Sent;
            changed = db_.Execute(
                final_mark,
                {sent ? kStatusSent : kStatusFailed, sent ? 1 : 0, TextOrNull(m.MessageId),
                 m.Fault ? 1 : 0, m.ClosedAfterData ? 1 : 0, m.Delivered ? 1 : 0,
                 TextOrNull(m.Reply), TextOrNull(m.Refused), PendingParam(m.Pending),
                 TextOrNull(m.Error), TextOrNull(m.RelayUsed), m.Id, owner_});
        }
        if (!changed) lost.push_back(m.Id);
    }
    for (const auto& [relay, sent] : plain)
        for (const std::string& text : PackSentMarks(owner_ + "\t" + relay, sent, kPackedChars))
            for (const TDbRow& r : db_.Query(sent_batch, {text})) lost.push_back(AsInteger(r[0]));
    // Counted whether or not the row was still ours: the message went.
    for (const auto& [relay, u] : use)
        db_.Execute(kUsageInsert, {FitUtf8(relay, 63), u.Messages, u.Recipients, owner_,
                                   TextOrNull(FitUtf8(u.Error, 1024))});
    return lost;
}

std::vector<int64_t> TFirebirdOutboxStore::RenewLeases(const std::vector<int64_t>& ids,
                                                       int64_t lease_seconds) {
    static const std::string renew = WithStatusWords(kRenew);
    std::vector<int64_t> renewed;
    if (ids.empty()) return renewed;
    TTransactionScope t(db_, TTransactionKind::WriteNoWait);
    std::string text;
    auto run = [&] {
        for (const TDbRow& r : db_.Query(renew, {text, lease_seconds, owner_}))
            renewed.push_back(AsInteger(r[0]));
        text.clear();
    };
    for (int64_t id : ids) {
        const std::string item = std::to_string(id) + ",";
        if (text.size() + item.size() > kPackedChars) run();
        text += item;
    }
    if (!text.empty()) run();
    t.Commit();
    return renewed;
}

void TFirebirdOutboxStore::Release(const std::vector<int64_t>& ids, int64_t delay_seconds) {
    static const std::string release = WithStatusWords(kRelease);
    if (ids.empty()) return;
    TTransactionScope t(db_, TTransactionKind::WriteNoWait);
    for (int64_t id : ids) db_.Execute(release, {delay_seconds, id, owner_});
    t.Commit();
}

int64_t TFirebirdOutboxStore::MillisecondsUntilDue() {
    static const std::string sql = WithStatusWords(kUntilDue);
    TTransactionScope t(db_, TTransactionKind::ReadOnly);
    const std::vector<TDbRow> rows = db_.Query(sql);
    t.Commit();
    if (rows.empty() || !rows[0][0]) return -1;
    return std::max<int64_t>(0, AsInteger(rows[0][0]));
}

uint64_t TFirebirdOutboxStore::PurgeSent(int64_t days) {
    static const std::string sql = WithStatusWords(kPurge);
    return Delete(sql, days);
}

uint64_t TFirebirdOutboxStore::PurgeFailed(int64_t days) {
    static const std::string sql = WithStatusWords(kPurgeFailed);
    return Delete(sql, days);
}

uint64_t TFirebirdOutboxStore::PurgeEventLog(int64_t days) { return Delete(kPurgeEventLog, days); }

void TFirebirdOutboxStore::WriteEvents(const std::vector<TWorkerEvent>& events,
                                       const std::string& source) {
    if (events.empty()) return;
    TTransactionScope t(db_, TTransactionKind::WriteNoWait);
    for (const TWorkerEvent& e : events) {
        const int64_t age = std::clamp<int64_t>(e.AgeMs, 0, INT32_MAX);
        db_.Execute(kInsertEvent, {age, e.Level, FitUtf8(source, 160), FitUtf8(e.Text, 4000)});
    }
    t.Commit();
}

TOutboxCounts TFirebirdOutboxStore::ReadCounts() {
    static const std::string sql = WithStatusWords(kCounts);
    TOutboxCounts c;
    TTransactionScope t(db_, TTransactionKind::ReadOnly);
    for (const TDbRow& r : db_.Query(sql)) {
        const std::string status = r[0].value_or("");
        const int64_t n = AsInteger(r[1]);
        if (status == kStatusQueued) {
            c.Queued = n;
            c.OldestQueuedAge = std::max<int64_t>(0, AsInteger(r[3]));
        } else if (status == kStatusSending) {
            c.Sending = n;
            c.Stuck = AsInteger(r[2]);
        } else if (status == kStatusSent) {
            c.Sent = n;
            if (r[4]) c.LastSentAge = std::max<int64_t>(0, AsInteger(r[4]));
        } else if (status == kStatusFailed) {
            c.Failed = n;
        }
    }
    t.Commit();
    return c;
}

uint64_t TFirebirdOutboxStore::Delete(const std::string& sql, int64_t days) {
    uint64_t deleted = 0;
    try {
        TTransactionScope t(db_, TTransactionKind::WriteNoWait);
        db_.Execute(sql, {days}, &deleted);
        t.Commit();
    } catch (const EDatabaseError& e) {
        if (e.Kind() != TDbErrorKind::Conflict) throw;
        return 0;  // another worker is purging
    }
    return deleted;
}

void TFirebirdOutboxStore::PurgeRelayUsage() {
    try {
        TTransactionScope t(db_, TTransactionKind::WriteNoWait);
        db_.Execute(kUsagePurge, {});
        t.Commit();
    } catch (const EDatabaseError& e) {
        if (e.Kind() != TDbErrorKind::Conflict) throw;  // another worker is purging
    }
}

TOutboxStatus TFirebirdOutboxStore::ReadStatus() {
    static const std::string counts_sql = WithStatusWords(kStatusCounts);
    static const std::string oldest_sql = WithStatusWords(kStatusOldest);
    static const std::string errors_sql = WithStatusWords(kStatusErrors);
    TOutboxStatus s;
    TTransactionScope t(db_, TTransactionKind::ReadOnly);
    for (const TDbRow& r : db_.Query(counts_sql)) {
        const std::string status = r[0].value_or("");
        const int64_t n = AsInteger(r[1]);
        if (status == kStatusQueued) s.Queued = n;
        if (status == kStatusSending) s.Sending = n;
        if (status == kStatusSent) s.Sent = n;
        if (status == kStatusFailed) s.Failed = n;
        s.Stuck += AsInteger(r[2]);
    }
    const std::vector<TDbRow> oldest = db_.Query(oldest_sql);
    if (!oldest.empty() && oldest[0][0]) {
        s.OldestQueuedAge = AsInteger(oldest[0][0]);
        s.OldestQueuedId = AsInteger(oldest[0][1]);
    }
    for (const TDbRow& r : db_.Query(errors_sql))
        s.LastErrors.push_back(
            {AsInteger(r[0]), r[1].value_or(""), AsInteger(r[2]), r[3].value_or("")});
    std::map<std::string, TOutboxStatus::Relay> relays;
    for (const TDbRow& r : db_.Query(kStatusRelays)) {
        TOutboxStatus::Relay& relay = relays[r[0].value_or("")];
        relay.Messages = AsInteger(r[1]);
        relay.Recipients = AsInteger(r[2]);
    }
    for (const TDbRow& r : db_.Query(kStatusRelayErrors)) {
        TOutboxStatus::Relay& relay = relays[r[0].value_or("")];
        relay.LastError = r[1].value_or("");
        relay.LastErrorAge = AsInteger(r[2]);
    }
    for (auto& [name, relay] : relays) {
        relay.Name = name;
        s.Relays.push_back(std::move(relay));
    }
    t.Commit();
    return s;
}

bool TFirebirdOutboxStore::ListenForEvent(std::function<void()> on_event, std::string& why) {
    return db_.ListenForEvent("KORVALO_OUTBOX", std::move(on_event), why);
}

}  // namespace korvalo
