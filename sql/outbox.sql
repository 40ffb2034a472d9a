/* The outbox: mail queued in the caller's transaction and delivered after commit by the
   korvalo-outbox service, with retries, and every mail's state visible in SQL.

     isql-fb -i sql/outbox.sql DATABASE        (as the database owner or SYSDBA)

   Running it again changes nothing: the tables are created only when missing, each upgrade step
   runs only on a table of an older layout, the procedures and the trigger are replaced by the
   same text, the grants exist already. Run it to upgrade a table made by an earlier release
   (stop the workers first): rows queued by them are converted in place. KORVALO_OUTBOX_VERSION
   holds the layout version (no row: version 1); korvalo-outbox refuses a table of a version it
   does not know.

   Then let an application user queue mail and attach files (EXECUTE is all it needs): the
   role KORVALO_SENDER holds it (on Firebird 4 grant it as DEFAULT to an application that
   cannot name a role at connect: GRANT DEFAULT KORVALO_SENDER TO USER APP_USER), or directly
   (on Firebird 3 a role acts only for an attachment that names it):
     GRANT EXECUTE ON PROCEDURE KORVALO_QUEUE TO USER APP_USER;
     GRANT EXECUTE ON PROCEDURE KORVALO_ATTACH TO USER APP_USER;
   The role KORVALO_MONITOR reads the views KORVALO_ALL_ITEMS, KORVALO_SENT_ITEMS,
   KORVALO_UNSENT_ITEMS and KORVALO_FAILED_ITEMS only (no bodies, no files). The limits of
   KORVALO_QUOTA, KORVALO_RECIPIENT_RULE and KORVALO_SENDER_RULE are checked by KORVALO_QUEUE;
   while a rule table has a row, the outbox needs the UDR module (sql/korvalo-udr.sql).
   and let the service's account (if it is not the owner) work on the tables:
     GRANT SELECT, UPDATE, DELETE ON KORVALO_OUTBOX TO USER KORVALO;
     GRANT SELECT ON KORVALO_OUTBOX_VERSION TO USER KORVALO;
     GRANT SELECT ON KORVALO_OUTBOX_ATTACHMENT TO USER KORVALO;
     GRANT SELECT ON KORVALO_SETTINGS TO USER KORVALO;
     GRANT SELECT, INSERT, DELETE ON KORVALO_EVENT_LOG TO USER KORVALO;
     GRANT SELECT, INSERT, DELETE ON KORVALO_RELAY_USAGE TO USER KORVALO;
   The limits of this database are rows of KORVALO_SETTINGS (VALUE is a reserved word in
   Firebird and is written in double quotes), for example:
     UPDATE KORVALO_SETTINGS SET "VALUE" = '52428800' WHERE NAME = 'max_message_size';
   max_attachment_size (10 MiB) and blocked_attachment_extensions are checked by KORVALO_ATTACH,
   max_message_size (25 MiB, the encoded message) by KORVALO_ATTACH and by the worker before
   DATA; a run of this script keeps values you changed.

   Columns the service keeps:
     STATUS          'queued', 'sending' (claimed by a worker, LEASE_UNTIL set), 'sent', 'failed'
     ATTEMPTS        delivery attempts made, the one that sent or failed the row included (a
                     lease that ran out or was taken back counts as one)
     NEXT_ATTEMPT_AT when a queued row is due (database server's clock)
     QUEUED_AT       start of the give-up period (set on insert and by KORVALO_RETRY)
     PENDING         envelope recipients still to be tried, one address a line; NULL means all
     REFUSED         recipients refused for good, one "address: reply" a line
     DELIVERED       1 once some recipient has taken the message
     FAULTS          attempts that failed before any SMTP outcome (the row could not be composed
                     or sent); the row fails after 3
     CLOSED_AFTER_DATA attempts whose connection ended after the message went out, before the
                     server's reply: it may have been delivered; the row fails after 3
   PENDING and REFUSED are text blobs: beside RECIPIENTS (VARCHAR(8191) in UTF8, 32 KB) two more
   columns of that size would pass Firebird's 64 KB limit on a row.
     LEASE_UNTIL     end of a worker's claim (server's clock); after it the row is due again
     LEASE_OWNER     the claiming worker (host:pid:random)
     LEASE_ATTACHMENT, LEASE_USER  the claiming attachment (CURRENT_CONNECTION) and its user: a
                     worker takes back at once the rows of an attachment that is gone
     FAILED_AT       when the row became failed (a trigger keeps it); --purge-failed-after
                     counts from it
     RELAY_USED      the relay that took the mail: NAME of [relay NAME], or [Korvalo]

   A row that becomes failed posts the event KORVALO_FAILED, delivered when that transaction
   commits: an application that listens for it learns of failures without polling.
   KORVALO_EVENT_LOG holds the workers' events: LOGGED_AT (when the worker saw it, on this
   server's clock), LEVEL ('error', 'warning', 'info'), SOURCE (the worker: its LEASE_OWNER
   name), TEXT (as in its text log, control bytes written as \HH).
   KORVALO_RELAY_USAGE holds what each relay took (MESSAGES, RECIPIENTS at SENT_AT, by the
   worker OWNER) and its errors (ERROR): the workers keep each relay's max_messages_per_minute
   and max_recipients_per_day by it, whatever worker sent, and purge entries older than two
   days. It counts the outbox only: mail of SendMail or korvalo-send is not in it.

   A later layout adds a step below: its DDL in a block of its own guarded by what exists
   (RDB$RELATION_FIELDS), COMMIT, then a block that runs only while the version is below the
   new one, converts the rows and sets the new version, COMMIT; and kOutboxSchemaVersion in
   src/outbox/OutboxStore.h becomes that version. */

SET BAIL ON;
SET TERM ^ ;

EXECUTE BLOCK AS
BEGIN
  IF (NOT EXISTS(SELECT 1 FROM RDB$RELATIONS WHERE RDB$RELATION_NAME = 'KORVALO_OUTBOX')) THEN
    EXECUTE STATEMENT
      'CREATE TABLE KORVALO_OUTBOX (
         ID              BIGINT GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY,
         CREATED_AT      TIMESTAMP DEFAULT CURRENT_TIMESTAMP NOT NULL,
         SENDER          VARCHAR(1024) CHARACTER SET UTF8,
         RECIPIENTS      VARCHAR(8191) CHARACTER SET UTF8 NOT NULL,
         SUBJECT         VARCHAR(1024) CHARACTER SET UTF8,
         BODY            BLOB SUB_TYPE TEXT CHARACTER SET UTF8,
         STATUS          VARCHAR(10) CHARACTER SET ASCII DEFAULT ''queued'' NOT NULL
                         CHECK (STATUS IN (''queued'', ''sending'', ''sent'', ''failed'')),
         ATTEMPTS        INTEGER DEFAULT 0 NOT NULL,
         NEXT_ATTEMPT_AT TIMESTAMP DEFAULT CURRENT_TIMESTAMP NOT NULL,
         QUEUED_AT       TIMESTAMP DEFAULT CURRENT_TIMESTAMP NOT NULL,
         LAST_ERROR      VARCHAR(1024) CHARACTER SET UTF8,
         PENDING         BLOB SUB_TYPE TEXT CHARACTER SET UTF8,
         REFUSED         BLOB SUB_TYPE TEXT CHARACTER SET UTF8,
         SENT_AT         TIMESTAMP,
         MESSAGE_ID      VARCHAR(998) CHARACTER SET ASCII,
         SERVER_REPLY    VARCHAR(1024) CHARACTER SET UTF8,
         LEASE_UNTIL     TIMESTAMP,
         LEASE_OWNER     VARCHAR(128) CHARACTER SET ASCII
       )';
END^

EXECUTE BLOCK AS
BEGIN
  IF (NOT EXISTS(SELECT 1 FROM RDB$INDICES WHERE RDB$INDEX_NAME = 'KORVALO_OUTBOX_DUE')) THEN
    EXECUTE STATEMENT 'CREATE INDEX KORVALO_OUTBOX_DUE ON KORVALO_OUTBOX (STATUS, NEXT_ATTEMPT_AT)';
END^

EXECUTE BLOCK AS
BEGIN
  IF (NOT EXISTS(SELECT 1 FROM RDB$RELATIONS WHERE RDB$RELATION_NAME = 'KORVALO_OUTBOX_VERSION')) THEN
    EXECUTE STATEMENT
      'CREATE TABLE KORVALO_OUTBOX_VERSION (
         ID      SMALLINT DEFAULT 1 NOT NULL PRIMARY KEY CHECK (ID = 1),
         VERSION INTEGER NOT NULL,
         TOKEN   VARCHAR(32) CHARACTER SET ASCII
       )';
  IF (NOT EXISTS(SELECT 1 FROM RDB$RELATION_FIELDS WHERE RDB$RELATION_NAME = 'KORVALO_OUTBOX_VERSION'
                 AND RDB$FIELD_NAME = 'TOKEN')) THEN
    EXECUTE STATEMENT 'ALTER TABLE KORVALO_OUTBOX_VERSION ADD TOKEN VARCHAR(32) CHARACTER SET ASCII';
END^

COMMIT^

/* Version 2: the columns of the worker's bookkeeping. */
EXECUTE BLOCK AS
BEGIN
  IF (NOT EXISTS(SELECT 1 FROM RDB$RELATION_FIELDS WHERE RDB$RELATION_NAME = 'KORVALO_OUTBOX'
                 AND RDB$FIELD_NAME = 'DELIVERED')) THEN
    EXECUTE STATEMENT 'ALTER TABLE KORVALO_OUTBOX ADD DELIVERED SMALLINT DEFAULT 0 NOT NULL';
  IF (NOT EXISTS(SELECT 1 FROM RDB$RELATION_FIELDS WHERE RDB$RELATION_NAME = 'KORVALO_OUTBOX'
                 AND RDB$FIELD_NAME = 'FAULTS')) THEN
    EXECUTE STATEMENT 'ALTER TABLE KORVALO_OUTBOX ADD FAULTS INTEGER DEFAULT 0 NOT NULL';
  IF (NOT EXISTS(SELECT 1 FROM RDB$RELATION_FIELDS WHERE RDB$RELATION_NAME = 'KORVALO_OUTBOX'
                 AND RDB$FIELD_NAME = 'CLOSED_AFTER_DATA')) THEN
    EXECUTE STATEMENT 'ALTER TABLE KORVALO_OUTBOX ADD CLOSED_AFTER_DATA INTEGER DEFAULT 0 NOT NULL';
  IF (NOT EXISTS(SELECT 1 FROM RDB$RELATION_FIELDS WHERE RDB$RELATION_NAME = 'KORVALO_OUTBOX'
                 AND RDB$FIELD_NAME = 'LEASE_ATTACHMENT')) THEN
    EXECUTE STATEMENT 'ALTER TABLE KORVALO_OUTBOX ADD LEASE_ATTACHMENT BIGINT';
  IF (NOT EXISTS(SELECT 1 FROM RDB$RELATION_FIELDS WHERE RDB$RELATION_NAME = 'KORVALO_OUTBOX'
                 AND RDB$FIELD_NAME = 'LEASE_USER')) THEN
    EXECUTE STATEMENT 'ALTER TABLE KORVALO_OUTBOX ADD LEASE_USER VARCHAR(63) CHARACTER SET UTF8';
END^

COMMIT^

/* Rows of version 1: PENDING was comma separated (split at every comma); "delivered before" was
   not stored, but worked out from the counts: more recipients than refused and pending ones.
   The recipients are counted by their commas here, as version 1 split them. */
EXECUTE BLOCK AS
BEGIN
  IF (COALESCE((SELECT VERSION FROM KORVALO_OUTBOX_VERSION), 1) < 2) THEN
  BEGIN
    UPDATE KORVALO_OUTBOX
       SET PENDING = REPLACE(REPLACE(PENDING, ', ', ASCII_CHAR(10)), ',', ASCII_CHAR(10))
     WHERE PENDING IS NOT NULL;
    UPDATE KORVALO_OUTBOX SET DELIVERED = 1 WHERE STATUS = 'sent';
    UPDATE KORVALO_OUTBOX
       SET DELIVERED = 1
     WHERE STATUS IN ('queued', 'sending') AND PENDING IS NOT NULL
       AND CHAR_LENGTH(RECIPIENTS) - CHAR_LENGTH(REPLACE(RECIPIENTS, ',', '')) + 1 >
           IIF(COALESCE(CHAR_LENGTH(REFUSED), 0) = 0, 0,
               CHAR_LENGTH(REFUSED) - CHAR_LENGTH(REPLACE(REFUSED, ASCII_CHAR(10), '')) + 1) +
           IIF(CHAR_LENGTH(PENDING) = 0, 0,
               CHAR_LENGTH(PENDING) - CHAR_LENGTH(REPLACE(PENDING, ASCII_CHAR(10), '')) + 1);
    UPDATE OR INSERT INTO KORVALO_OUTBOX_VERSION (ID, VERSION) VALUES (1, 2) MATCHING (ID);
  END
  /* The database's part of every Message-ID the service makes: random, made once. */
  UPDATE KORVALO_OUTBOX_VERSION
     SET TOKEN = LOWER(REPLACE(UUID_TO_CHAR(GEN_UUID()), '-', ''))
   WHERE TOKEN IS NULL;
END^

COMMIT^

/* Version 3: what a mail carries beyond four texts: Cc, Bcc, Reply-To, an HTML body, a priority
   and header fields of the caller's own; its attachments (KORVALO_OUTBOX_ATTACHMENT), the
   transaction that queued it (KORVALO_ATTACH adds files only there), and the per-database
   limits (KORVALO_SETTINGS). CC, BCC, BODY_HTML and HEADERS are text blobs for the same reason
   as PENDING: the row stays within Firebird's 64 KB. */
EXECUTE BLOCK AS
BEGIN
  IF (NOT EXISTS(SELECT 1 FROM RDB$RELATION_FIELDS WHERE RDB$RELATION_NAME = 'KORVALO_OUTBOX'
                 AND RDB$FIELD_NAME = 'CC')) THEN
    EXECUTE STATEMENT 'ALTER TABLE KORVALO_OUTBOX ADD CC BLOB SUB_TYPE TEXT CHARACTER SET UTF8';
  IF (NOT EXISTS(SELECT 1 FROM RDB$RELATION_FIELDS WHERE RDB$RELATION_NAME = 'KORVALO_OUTBOX'
                 AND RDB$FIELD_NAME = 'BCC')) THEN
    EXECUTE STATEMENT 'ALTER TABLE KORVALO_OUTBOX ADD BCC BLOB SUB_TYPE TEXT CHARACTER SET UTF8';
  IF (NOT EXISTS(SELECT 1 FROM RDB$RELATION_FIELDS WHERE RDB$RELATION_NAME = 'KORVALO_OUTBOX'
                 AND RDB$FIELD_NAME = 'REPLY_TO')) THEN
    EXECUTE STATEMENT 'ALTER TABLE KORVALO_OUTBOX ADD REPLY_TO VARCHAR(1024) CHARACTER SET UTF8';
  IF (NOT EXISTS(SELECT 1 FROM RDB$RELATION_FIELDS WHERE RDB$RELATION_NAME = 'KORVALO_OUTBOX'
                 AND RDB$FIELD_NAME = 'BODY_HTML')) THEN
    EXECUTE STATEMENT 'ALTER TABLE KORVALO_OUTBOX ADD BODY_HTML BLOB SUB_TYPE TEXT CHARACTER SET UTF8';
  IF (NOT EXISTS(SELECT 1 FROM RDB$RELATION_FIELDS WHERE RDB$RELATION_NAME = 'KORVALO_OUTBOX'
                 AND RDB$FIELD_NAME = 'PRIORITY')) THEN
    EXECUTE STATEMENT 'ALTER TABLE KORVALO_OUTBOX ADD PRIORITY VARCHAR(6) CHARACTER SET ASCII
                         CHECK (PRIORITY IS NULL OR PRIORITY IN (''high'', ''normal'', ''low''))';
  IF (NOT EXISTS(SELECT 1 FROM RDB$RELATION_FIELDS WHERE RDB$RELATION_NAME = 'KORVALO_OUTBOX'
                 AND RDB$FIELD_NAME = 'HEADERS')) THEN
    EXECUTE STATEMENT 'ALTER TABLE KORVALO_OUTBOX ADD HEADERS BLOB SUB_TYPE TEXT CHARACTER SET UTF8';
  IF (NOT EXISTS(SELECT 1 FROM RDB$RELATION_FIELDS WHERE RDB$RELATION_NAME = 'KORVALO_OUTBOX'
                 AND RDB$FIELD_NAME = 'QUEUED_TRANSACTION')) THEN
    EXECUTE STATEMENT 'ALTER TABLE KORVALO_OUTBOX ADD QUEUED_TRANSACTION BIGINT';
  IF (NOT EXISTS(SELECT 1 FROM RDB$RELATIONS WHERE RDB$RELATION_NAME = 'KORVALO_OUTBOX_ATTACHMENT')) THEN
    EXECUTE STATEMENT
      'CREATE TABLE KORVALO_OUTBOX_ATTACHMENT (
         ID           BIGINT GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY,
         OUTBOX_ID    BIGINT NOT NULL
                      CONSTRAINT KORVALO_OUTBOX_ATTACHMENT_MAIL REFERENCES KORVALO_OUTBOX (ID)
                      ON DELETE CASCADE,
         FILE_NAME    VARCHAR(255) CHARACTER SET UTF8 NOT NULL,
         CONTENT_TYPE VARCHAR(255) CHARACTER SET UTF8,
         CONTENT_ID   VARCHAR(255) CHARACTER SET UTF8,
         CONTENT      BLOB SUB_TYPE BINARY NOT NULL,
         CONTENT_SIZE BIGINT NOT NULL
       )';
  IF (NOT EXISTS(SELECT 1 FROM RDB$RELATIONS WHERE RDB$RELATION_NAME = 'KORVALO_SETTINGS')) THEN
    EXECUTE STATEMENT
      'CREATE TABLE KORVALO_SETTINGS (
         NAME  VARCHAR(63) CHARACTER SET ASCII NOT NULL PRIMARY KEY,
         "VALUE" VARCHAR(1024) CHARACTER SET UTF8
       )';
END^

COMMIT^

/* The defaults, each only where the DBA has not set it: a run of the script keeps a changed
   limit. */
EXECUTE BLOCK AS
BEGIN
  IF (NOT EXISTS(SELECT 1 FROM KORVALO_SETTINGS WHERE NAME = 'max_attachment_size')) THEN
    INSERT INTO KORVALO_SETTINGS (NAME, "VALUE") VALUES ('max_attachment_size', '10485760');
  IF (NOT EXISTS(SELECT 1 FROM KORVALO_SETTINGS WHERE NAME = 'max_message_size')) THEN
    INSERT INTO KORVALO_SETTINGS (NAME, "VALUE") VALUES ('max_message_size', '26214400');
  IF (NOT EXISTS(SELECT 1 FROM KORVALO_SETTINGS WHERE NAME = 'blocked_attachment_extensions')) THEN
    INSERT INTO KORVALO_SETTINGS (NAME, "VALUE") VALUES ('blocked_attachment_extensions',
      'ade,adp,bat,chm,cmd,com,cpl,exe,hta,ins,isp,jar,js,jse,lib,lnk,mde,msc,msi,msp,mst,pif,scr,' ||
      'sct,shb,sys,vb,vbe,vbs,vxd,wsc,wsf,wsh');
  IF (COALESCE((SELECT VERSION FROM KORVALO_OUTBOX_VERSION), 1) < 3) THEN
    UPDATE OR INSERT INTO KORVALO_OUTBOX_VERSION (ID, VERSION) VALUES (1, 3) MATCHING (ID);
END^

COMMIT^

/* Version 4: the worker's own events (KORVALO_EVENT_LOG: its start and stop and every error it
   logs, beside its text log) and the time a row became failed (FAILED_AT, kept by the trigger
   KORVALO_OUTBOX_FAILED_AT), from which --purge-failed-after counts. */
EXECUTE BLOCK AS
BEGIN
  IF (NOT EXISTS(SELECT 1 FROM RDB$RELATIONS WHERE RDB$RELATION_NAME = 'KORVALO_EVENT_LOG')) THEN
    EXECUTE STATEMENT
      'CREATE TABLE KORVALO_EVENT_LOG (
         ID        BIGINT GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY,
         LOGGED_AT TIMESTAMP DEFAULT CURRENT_TIMESTAMP NOT NULL,
         LEVEL     VARCHAR(7) CHARACTER SET ASCII NOT NULL
                   CHECK (LEVEL IN (''error'', ''warning'', ''info'')),
         SOURCE    VARCHAR(160) CHARACTER SET UTF8 NOT NULL,
         TEXT      VARCHAR(4000) CHARACTER SET UTF8 NOT NULL
       )';
  IF (NOT EXISTS(SELECT 1 FROM RDB$RELATION_FIELDS WHERE RDB$RELATION_NAME = 'KORVALO_OUTBOX'
                 AND RDB$FIELD_NAME = 'FAILED_AT')) THEN
    EXECUTE STATEMENT 'ALTER TABLE KORVALO_OUTBOX ADD FAILED_AT TIMESTAMP';
END^

EXECUTE BLOCK AS
BEGIN
  IF (NOT EXISTS(SELECT 1 FROM RDB$INDICES WHERE RDB$INDEX_NAME = 'KORVALO_EVENT_LOG_AT')) THEN
    EXECUTE STATEMENT 'CREATE INDEX KORVALO_EVENT_LOG_AT ON KORVALO_EVENT_LOG (LOGGED_AT)';
END^

COMMIT^

/* Rows that failed under an earlier layout: the time they failed was not stored; the latest of
   the start of their give-up period and their last due time is when their last attempt could
   begin (a cancelled row: when it was due), so a purge never takes one before its days. */
EXECUTE BLOCK AS
BEGIN
  IF (COALESCE((SELECT VERSION FROM KORVALO_OUTBOX_VERSION), 1) < 4) THEN
  BEGIN
    UPDATE KORVALO_OUTBOX SET FAILED_AT = MAXVALUE(QUEUED_AT, NEXT_ATTEMPT_AT)
     WHERE STATUS = 'failed' AND FAILED_AT IS NULL;
    UPDATE OR INSERT INTO KORVALO_OUTBOX_VERSION (ID, VERSION) VALUES (1, 4) MATCHING (ID);
  END
END^

COMMIT^

/* Version 5: who queued each mail, and the limits a queue call is checked against. QUEUED_BY,
   QUEUED_ROLE, CLIENT_ADDRESS and CLIENT_PROCESS are set by the trigger KORVALO_OUTBOX_RECORD
   from the attachment, never from the caller's values. CLIENT_ADDRESS and CLIENT_PROCESS are
   character set NONE: they hold what the client reported, byte for byte, and no text of a
   client can make the insert fail as malformed UTF-8. */
EXECUTE BLOCK AS
BEGIN
  IF (NOT EXISTS(SELECT 1 FROM RDB$RELATION_FIELDS WHERE RDB$RELATION_NAME = 'KORVALO_OUTBOX'
                 AND RDB$FIELD_NAME = 'QUEUED_BY')) THEN
    EXECUTE STATEMENT 'ALTER TABLE KORVALO_OUTBOX ADD QUEUED_BY VARCHAR(63) CHARACTER SET UTF8';
  IF (NOT EXISTS(SELECT 1 FROM RDB$RELATION_FIELDS WHERE RDB$RELATION_NAME = 'KORVALO_OUTBOX'
                 AND RDB$FIELD_NAME = 'QUEUED_ROLE')) THEN
    EXECUTE STATEMENT 'ALTER TABLE KORVALO_OUTBOX ADD QUEUED_ROLE VARCHAR(255) CHARACTER SET UTF8';
  IF (NOT EXISTS(SELECT 1 FROM RDB$RELATION_FIELDS WHERE RDB$RELATION_NAME = 'KORVALO_OUTBOX'
                 AND RDB$FIELD_NAME = 'CLIENT_ADDRESS')) THEN
    EXECUTE STATEMENT 'ALTER TABLE KORVALO_OUTBOX ADD CLIENT_ADDRESS VARCHAR(255) CHARACTER SET NONE';
  IF (NOT EXISTS(SELECT 1 FROM RDB$RELATION_FIELDS WHERE RDB$RELATION_NAME = 'KORVALO_OUTBOX'
                 AND RDB$FIELD_NAME = 'CLIENT_PROCESS')) THEN
    EXECUTE STATEMENT 'ALTER TABLE KORVALO_OUTBOX ADD CLIENT_PROCESS VARCHAR(255) CHARACTER SET NONE';
  IF (NOT EXISTS(SELECT 1 FROM RDB$RELATIONS WHERE RDB$RELATION_NAME = 'KORVALO_QUOTA')) THEN
    EXECUTE STATEMENT
      'CREATE TABLE KORVALO_QUOTA (
         USER_NAME    VARCHAR(63) CHARACTER SET UTF8 NOT NULL PRIMARY KEY,
         MAX_PER_HOUR INTEGER CHECK (MAX_PER_HOUR IS NULL OR MAX_PER_HOUR >= 0),
         MAX_PER_DAY  INTEGER CHECK (MAX_PER_DAY IS NULL OR MAX_PER_DAY >= 0)
       )';
  IF (NOT EXISTS(SELECT 1 FROM RDB$RELATIONS WHERE RDB$RELATION_NAME = 'KORVALO_RECIPIENT_RULE')) THEN
    EXECUTE STATEMENT
      'CREATE TABLE KORVALO_RECIPIENT_RULE (
         ID      BIGINT GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY,
         PATTERN VARCHAR(1024) CHARACTER SET UTF8 NOT NULL,
         ALLOW   BOOLEAN NOT NULL
       )';
  IF (NOT EXISTS(SELECT 1 FROM RDB$RELATIONS WHERE RDB$RELATION_NAME = 'KORVALO_SENDER_RULE')) THEN
    EXECUTE STATEMENT
      'CREATE TABLE KORVALO_SENDER_RULE (
         ID      BIGINT GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY,
         GRANTEE VARCHAR(63) CHARACTER SET UTF8 NOT NULL,
         PATTERN VARCHAR(1024) CHARACTER SET UTF8 NOT NULL,
         ALLOW   BOOLEAN NOT NULL
       )';
END^

EXECUTE BLOCK AS
BEGIN
  /* The quota's counts: one user's rows of the last hour or day. */
  IF (NOT EXISTS(SELECT 1 FROM RDB$INDICES WHERE RDB$INDEX_NAME = 'KORVALO_OUTBOX_QUEUED_BY')) THEN
    EXECUTE STATEMENT 'CREATE INDEX KORVALO_OUTBOX_QUEUED_BY ON KORVALO_OUTBOX (QUEUED_BY, CREATED_AT)';
  IF (NOT EXISTS(SELECT 1 FROM RDB$ROLES WHERE RDB$ROLE_NAME = 'KORVALO_SENDER')) THEN
    EXECUTE STATEMENT 'CREATE ROLE KORVALO_SENDER';
  IF (NOT EXISTS(SELECT 1 FROM RDB$ROLES WHERE RDB$ROLE_NAME = 'KORVALO_MONITOR')) THEN
    EXECUTE STATEMENT 'CREATE ROLE KORVALO_MONITOR';
END^

COMMIT^

EXECUTE BLOCK AS
BEGIN
  IF (COALESCE((SELECT VERSION FROM KORVALO_OUTBOX_VERSION), 1) < 5) THEN
    UPDATE OR INSERT INTO KORVALO_OUTBOX_VERSION (ID, VERSION) VALUES (1, 5) MATCHING (ID);
END^

COMMIT^

/* Version 6: the relay group a row goes through (RELAY, NULL: [Korvalo]) and the relay that
   took it (RELAY_USED); what every relay took and its errors (KORVALO_RELAY_USAGE), counted by
   the workers against the relays' quotas. */
EXECUTE BLOCK AS
BEGIN
  IF (NOT EXISTS(SELECT 1 FROM RDB$RELATION_FIELDS WHERE RDB$RELATION_NAME = 'KORVALO_OUTBOX'
                 AND RDB$FIELD_NAME = 'RELAY')) THEN
    EXECUTE STATEMENT 'ALTER TABLE KORVALO_OUTBOX ADD RELAY VARCHAR(63) CHARACTER SET UTF8';
  IF (NOT EXISTS(SELECT 1 FROM RDB$RELATION_FIELDS WHERE RDB$RELATION_NAME = 'KORVALO_OUTBOX'
                 AND RDB$FIELD_NAME = 'RELAY_USED')) THEN
    EXECUTE STATEMENT 'ALTER TABLE KORVALO_OUTBOX ADD RELAY_USED VARCHAR(63) CHARACTER SET UTF8';
  IF (NOT EXISTS(SELECT 1 FROM RDB$RELATIONS WHERE RDB$RELATION_NAME = 'KORVALO_RELAY_USAGE')) THEN
    EXECUTE STATEMENT
      'CREATE TABLE KORVALO_RELAY_USAGE (
         ID         BIGINT GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY,
         RELAY      VARCHAR(63) CHARACTER SET UTF8 NOT NULL,
         SENT_AT    TIMESTAMP DEFAULT CURRENT_TIMESTAMP NOT NULL,
         MESSAGES   INTEGER DEFAULT 0 NOT NULL,
         RECIPIENTS INTEGER DEFAULT 0 NOT NULL,
         OWNER      VARCHAR(128) CHARACTER SET ASCII,
         ERROR      VARCHAR(1024) CHARACTER SET UTF8
       )';
END^

COMMIT^

EXECUTE BLOCK AS
BEGIN
  IF (NOT EXISTS(SELECT 1 FROM RDB$INDICES WHERE RDB$INDEX_NAME = 'KORVALO_RELAY_USAGE_AT')) THEN
    EXECUTE STATEMENT 'CREATE INDEX KORVALO_RELAY_USAGE_AT ON KORVALO_RELAY_USAGE (SENT_AT)';
  IF (COALESCE((SELECT VERSION FROM KORVALO_OUTBOX_VERSION), 1) < 6) THEN
    UPDATE OR INSERT INTO KORVALO_OUTBOX_VERSION (ID, VERSION) VALUES (1, 6) MATCHING (ID);
END^

COMMIT^

CREATE OR ALTER EXCEPTION KORVALO_BAD_PRIORITY 'Priority must be high, normal or low'^
CREATE OR ALTER EXCEPTION KORVALO_HEADER_REFUSED 'Extra header field refused'^
CREATE OR ALTER EXCEPTION KORVALO_ATTACH_NOT_ALLOWED
  'Files attach only to a mail queued in this transaction and not sent yet'^
CREATE OR ALTER EXCEPTION KORVALO_ATTACHMENT_REFUSED 'Attachment refused'^
CREATE OR ALTER EXCEPTION KORVALO_ATTACHMENT_BLOCKED 'Attachment file type is blocked'^
CREATE OR ALTER EXCEPTION KORVALO_ATTACHMENT_TOO_LARGE 'Attachment too large'^

CREATE OR ALTER EXCEPTION KORVALO_QUOTA_EXCEEDED 'Mail quota reached'^
CREATE OR ALTER EXCEPTION KORVALO_RECIPIENT_REFUSED 'Recipient not allowed'^
CREATE OR ALTER EXCEPTION KORVALO_SENDER_REFUSED 'Sender address not allowed'^

/* The roles the caller acts in, one a row: the role it connected with, and on Firebird 4 also
   every role it holds as a DEFAULT role (granted ... DEFAULT: active without being named at
   connect, shown by RDB$ROLE_IN_USE only; CURRENT_ROLE stays NONE). Firebird 3 has no
   RDB$ROLE_IN_USE, so it is asked only of a newer engine, through EXECUTE STATEMENT. */
CREATE OR ALTER PROCEDURE KORVALO_CALLER_ROLES
RETURNS (ROLE_NAME VARCHAR(63) CHARACTER SET UTF8)
AS
DECLARE ENGINE VARCHAR(255);
BEGIN
  IF (CURRENT_ROLE <> 'NONE') THEN
  BEGIN
    ROLE_NAME = CURRENT_ROLE;
    SUSPEND;
  END
  ENGINE = RDB$GET_CONTEXT('SYSTEM', 'ENGINE_VERSION');
  IF (CAST(SUBSTRING(ENGINE FROM 1 FOR POSITION('.' IN ENGINE) - 1) AS INTEGER) >= 4) THEN
    FOR EXECUTE STATEMENT
      'SELECT TRIM(RDB$ROLE_NAME) FROM RDB$ROLES
        WHERE TRIM(RDB$ROLE_NAME) <> CURRENT_ROLE AND RDB$ROLE_IN_USE(TRIM(RDB$ROLE_NAME))
        ORDER BY 1'
      INTO :ROLE_NAME
    DO
      SUSPEND;
END^

/* Queues one mail in the caller's transaction; nothing leaves before that transaction commits.
   The first four texts are what SendMail takes: a sender, a recipient list ("a@x, B <b@y>"), a
   subject, a body (its escapes \n, \r and <br> as for SendMail). The rest may be left out:
   CC and BCC are address lists like RECIPIENTS (Bcc goes only into the envelope), REPLY_TO an
   address list, BODY_HTML an HTML body (its text alternative is made from it when BODY is
   empty), PRIORITY 'high', 'normal' or 'low', HEADERS extra header fields, one "Name: value" a
   line; a field the message writes itself (From, To, Cc, Bcc, Reply-To, Sender, Subject, Date,
   Message-ID, MIME-Version, Content-*, X-Priority, Importance, X-Mailer, X-Library,
   Return-Path, Received) or a line break inside a value raises KORVALO_HEADER_REFUSED.
   RELAY names the group [relay NAME] of the worker's configuration the mail goes through
   (then the relays of that group's smtp_fallback); NULL: [Korvalo] and its smtp_fallback. The
   worker knows the groups: a name it does not know fails the row, naming it in LAST_ERROR.
   ID is what KORVALO_ATTACH takes, in the same transaction.
   Checked first, each with its exception and no row queued: KORVALO_QUOTA
   (KORVALO_QUOTA_EXCEEDED), KORVALO_SENDER_RULE (KORVALO_SENDER_REFUSED), KORVALO_RECIPIENT_RULE
   for every address of RECIPIENTS, CC and BCC (KORVALO_RECIPIENT_REFUSED). Who queued the row
   is recorded by the trigger KORVALO_OUTBOX_RECORD. */
CREATE OR ALTER PROCEDURE KORVALO_QUEUE (
  SENDER     VARCHAR(1024) CHARACTER SET UTF8,
  RECIPIENTS VARCHAR(8191) CHARACTER SET UTF8,
  SUBJECT    VARCHAR(1024) CHARACTER SET UTF8,
  BODY       BLOB SUB_TYPE TEXT CHARACTER SET UTF8,
  CC         BLOB SUB_TYPE TEXT CHARACTER SET UTF8 DEFAULT NULL,
  BCC        BLOB SUB_TYPE TEXT CHARACTER SET UTF8 DEFAULT NULL,
  REPLY_TO   VARCHAR(1024) CHARACTER SET UTF8 DEFAULT NULL,
  BODY_HTML  BLOB SUB_TYPE TEXT CHARACTER SET UTF8 DEFAULT NULL,
  PRIORITY   VARCHAR(32) CHARACTER SET UTF8 DEFAULT NULL,
  HEADERS    BLOB SUB_TYPE TEXT CHARACTER SET UTF8 DEFAULT NULL,
  RELAY      VARCHAR(63) CHARACTER SET UTF8 DEFAULT NULL)
RETURNS (ID BIGINT)
AS
DECLARE REST_TEXT BLOB SUB_TYPE TEXT CHARACTER SET UTF8;
DECLARE FIELD_LINE VARCHAR(8191) CHARACTER SET UTF8;
DECLARE FIELD_NAME VARCHAR(8191) CHARACTER SET UTF8;
DECLARE POS INTEGER;
DECLARE PRIO VARCHAR(6) CHARACTER SET ASCII;
DECLARE PER_HOUR INTEGER;
DECLARE PER_DAY INTEGER;
DECLARE QUEUED INTEGER;
DECLARE ROLES VARCHAR(8191) CHARACTER SET UTF8 = ',';
DECLARE ROLE_NAME VARCHAR(63) CHARACTER SET UTF8;
DECLARE ADDR VARCHAR(1024) CHARACTER SET UTF8;
DECLARE DOMAIN_NAME VARCHAR(1024) CHARACTER SET UTF8;
DECLARE ASCII_ADDR VARCHAR(1024) CHARACTER SET UTF8;
DECLARE ASCII_DOMAIN VARCHAR(1024) CHARACTER SET UTF8;
DECLARE LIST_TEXT BLOB SUB_TYPE TEXT CHARACTER SET UTF8;
DECLARE LIST_NO INTEGER;
DECLARE HAS_ALLOW BOOLEAN;
/* A recipient rule's pattern against a domain in lower case: "example.com" is that domain,
   "*.example.com" every domain below it. */
DECLARE FUNCTION DOMAIN_MATCHES (PATTERN VARCHAR(1024) CHARACTER SET UTF8,
                                 DOMAIN_NAME VARCHAR(1024) CHARACTER SET UTF8)
RETURNS BOOLEAN
AS
DECLARE P VARCHAR(1024) CHARACTER SET UTF8;
BEGIN
  P = LOWER(PATTERN);
  RETURN P = DOMAIN_NAME
         OR (P STARTING WITH '*.' AND CHAR_LENGTH(DOMAIN_NAME) >= CHAR_LENGTH(P)
             AND RIGHT(DOMAIN_NAME, CHAR_LENGTH(P) - 1) = SUBSTRING(P FROM 2));
END
BEGIN
  /* The limits. No row of the caller's in KORVALO_QUOTA: the '*' row; none: no limit. The
     count is of the caller's rows this transaction sees: its own and those committed before
     its snapshot (every statement's, in READ COMMITTED), so transactions queuing at the same
     time do not see each other's rows. It reads at most as many rows as the limit. */
  SELECT FIRST 1 MAX_PER_HOUR, MAX_PER_DAY FROM KORVALO_QUOTA
   WHERE UPPER(USER_NAME) = UPPER(CURRENT_USER) OR USER_NAME = '*'
   ORDER BY IIF(USER_NAME = '*', 1, 0)
    INTO :PER_HOUR, :PER_DAY;
  IF (PER_HOUR IS NOT NULL) THEN
  BEGIN
    QUEUED = (SELECT COUNT(*) FROM (
                SELECT FIRST (:PER_HOUR) 1 AS ROW_SEEN FROM KORVALO_OUTBOX
                 WHERE QUEUED_BY = CURRENT_USER AND CREATED_AT > DATEADD(-1 HOUR TO LOCALTIMESTAMP)));
    IF (QUEUED >= PER_HOUR) THEN
      EXCEPTION KORVALO_QUOTA_EXCEEDED
        'Mail quota reached: ' || CURRENT_USER || ' has queued ' || QUEUED ||
        ' mails in the last hour, MAX_PER_HOUR is ' || PER_HOUR;
  END
  IF (PER_DAY IS NOT NULL) THEN
  BEGIN
    QUEUED = (SELECT COUNT(*) FROM (
                SELECT FIRST (:PER_DAY) 1 AS ROW_SEEN FROM KORVALO_OUTBOX
                 WHERE QUEUED_BY = CURRENT_USER AND CREATED_AT > DATEADD(-1 DAY TO LOCALTIMESTAMP)));
    IF (QUEUED >= PER_DAY) THEN
      EXCEPTION KORVALO_QUOTA_EXCEEDED
        'Mail quota reached: ' || CURRENT_USER || ' has queued ' || QUEUED ||
        ' mails in the last 24 hours, MAX_PER_DAY is ' || PER_DAY;
  END

  /* Addresses are read by KORVALO_ADDRESSES of libKorvaloUdr.so (sql/korvalo-udr.sql), the
     parser the mail is composed with, and only while a rule exists: called through EXECUTE
     STATEMENT so that an outbox without rules needs no module. */
  IF (EXISTS(SELECT 1 FROM KORVALO_SENDER_RULE) AND TRIM(COALESCE(SENDER, '')) <> '') THEN
  BEGIN
    FOR SELECT ROLE_NAME FROM KORVALO_CALLER_ROLES INTO :ROLE_NAME DO
      ROLES = ROLES || UPPER(ROLE_NAME) || ',';
    QUEUED = 0;
    FOR EXECUTE STATEMENT
      ('SELECT ADDRESS, MAIL_DOMAIN, ASCII_ADDRESS, ASCII_DOMAIN FROM KORVALO_ADDRESSES(?)')
      (:SENDER)
      INTO :ADDR, :DOMAIN_NAME, :ASCII_ADDR, :ASCII_DOMAIN
    DO
      QUEUED = QUEUED + 1;
    IF (QUEUED <> 1) THEN
      EXCEPTION KORVALO_SENDER_REFUSED 'Sender is not one address: ' || SENDER;
    /* A pattern matches the address as written or as it goes out (A-labels). */
    ADDR = LOWER(ADDR);
    DOMAIN_NAME = LOWER(DOMAIN_NAME);
    ASCII_ADDR = LOWER(ASCII_ADDR);
    ASCII_DOMAIN = LOWER(ASCII_DOMAIN);
    /* The caller's rules: its user's, its roles', everyone's ('*'). A refusing rule wins; when
       an allowing rule is the caller's, only an address it allows goes. */
    IF (EXISTS(SELECT 1 FROM KORVALO_SENDER_RULE R
                WHERE NOT R.ALLOW
                  AND (UPPER(R.GRANTEE) IN (UPPER(CURRENT_USER), '*')
                       OR POSITION(',' || UPPER(R.GRANTEE) || ',' IN :ROLES) > 0)
                  AND LOWER(R.PATTERN) IN (:ADDR, :ASCII_ADDR, '*@' || :DOMAIN_NAME,
                                                '*@' || :ASCII_DOMAIN))
        OR (EXISTS(SELECT 1 FROM KORVALO_SENDER_RULE R
                    WHERE R.ALLOW
                      AND (UPPER(R.GRANTEE) IN (UPPER(CURRENT_USER), '*')
                           OR POSITION(',' || UPPER(R.GRANTEE) || ',' IN :ROLES) > 0))
            AND NOT EXISTS(SELECT 1 FROM KORVALO_SENDER_RULE R
                            WHERE R.ALLOW
                              AND (UPPER(R.GRANTEE) IN (UPPER(CURRENT_USER), '*')
                                   OR POSITION(',' || UPPER(R.GRANTEE) || ',' IN :ROLES) > 0)
                              AND LOWER(R.PATTERN) IN (:ADDR, :ASCII_ADDR, '*@' || :DOMAIN_NAME,
                                                '*@' || :ASCII_DOMAIN)))) THEN
      EXCEPTION KORVALO_SENDER_REFUSED
        'Sender address not allowed for ' || CURRENT_USER || ': ' || ADDR;
  END
  IF (EXISTS(SELECT 1 FROM KORVALO_RECIPIENT_RULE)) THEN
  BEGIN
    HAS_ALLOW = EXISTS(SELECT 1 FROM KORVALO_RECIPIENT_RULE WHERE ALLOW);
    LIST_NO = 1;
    WHILE (LIST_NO <= 3) DO
    BEGIN
      LIST_TEXT = DECODE(LIST_NO, 1, RECIPIENTS, 2, CC, BCC);
      LIST_NO = LIST_NO + 1;
      IF (LIST_TEXT IS NOT NULL) THEN
        FOR EXECUTE STATEMENT
          ('SELECT ADDRESS, MAIL_DOMAIN, ASCII_DOMAIN FROM KORVALO_ADDRESSES(?)') (:LIST_TEXT)
          INTO :ADDR, :DOMAIN_NAME, :ASCII_DOMAIN
        DO
        BEGIN
          /* The domain as written and as it goes out (A-labels); a trailing dot dropped. */
          DOMAIN_NAME = TRIM(TRAILING '.' FROM LOWER(DOMAIN_NAME));
          ASCII_DOMAIN = TRIM(TRAILING '.' FROM LOWER(ASCII_DOMAIN));
          IF (EXISTS(SELECT 1 FROM KORVALO_RECIPIENT_RULE R
                      WHERE NOT R.ALLOW
                        AND (DOMAIN_MATCHES(R.PATTERN, :DOMAIN_NAME)
                             OR DOMAIN_MATCHES(R.PATTERN, :ASCII_DOMAIN)))
              OR (HAS_ALLOW AND NOT EXISTS(
                    SELECT 1 FROM KORVALO_RECIPIENT_RULE R
                     WHERE R.ALLOW
                       AND (DOMAIN_MATCHES(R.PATTERN, :DOMAIN_NAME)
                            OR DOMAIN_MATCHES(R.PATTERN, :ASCII_DOMAIN))))) THEN
            EXCEPTION KORVALO_RECIPIENT_REFUSED
              'Recipient not allowed by KORVALO_RECIPIENT_RULE: ' || ADDR;
        END
    END
  END

  IF (PRIORITY IS NOT NULL) THEN
  BEGIN
    PRIO = LOWER(TRIM(PRIORITY));
    IF (PRIO NOT IN ('high', 'normal', 'low')) THEN
      EXCEPTION KORVALO_BAD_PRIORITY 'Priority must be high, normal or low: ' || PRIORITY;
  END
  /* The same rules as the worker's (message/ExtraHeaderFields), so a bad field fails the
     caller's statement instead of the row. */
  REST_TEXT = HEADERS;
  WHILE (REST_TEXT IS NOT NULL AND CHAR_LENGTH(REST_TEXT) > 0) DO
  BEGIN
    POS = POSITION(ASCII_CHAR(10) IN REST_TEXT);
    IF (POS = 0) THEN
    BEGIN
      FIELD_LINE = REST_TEXT;
      REST_TEXT = NULL;
    END
    ELSE
    BEGIN
      FIELD_LINE = SUBSTRING(REST_TEXT FROM 1 FOR POS - 1);
      REST_TEXT = SUBSTRING(REST_TEXT FROM POS + 1);
    END
    IF (FIELD_LINE LIKE '%' || ASCII_CHAR(13)) THEN
      FIELD_LINE = SUBSTRING(FIELD_LINE FROM 1 FOR CHAR_LENGTH(FIELD_LINE) - 1);
    IF (TRIM(FIELD_LINE) <> '') THEN
    BEGIN
      POS = POSITION(':' IN FIELD_LINE);
      FIELD_NAME = TRIM(TRAILING FROM IIF(POS > 0, SUBSTRING(FIELD_LINE FROM 1 FOR POS - 1), ''));
      IF (FIELD_LINE STARTING WITH ' ' OR FIELD_LINE STARTING WITH ASCII_CHAR(9) OR
          POSITION(ASCII_CHAR(13) IN FIELD_LINE) > 0 OR POSITION(ASCII_CHAR(0) IN FIELD_LINE) > 0) THEN
        EXCEPTION KORVALO_HEADER_REFUSED 'Extra header field holds a line break: ' ||
          IIF(FIELD_NAME = '', TRIM(FIELD_LINE), FIELD_NAME);
      IF (POS = 0) THEN
        EXCEPTION KORVALO_HEADER_REFUSED 'Extra header line has no field name: ' || FIELD_LINE;
      /* RFC 5322 3.6.8: printable ASCII but the colon. */
      IF (FIELD_NAME = '' OR FIELD_NAME SIMILAR TO '%[^!-9;-~]%') THEN
        EXCEPTION KORVALO_HEADER_REFUSED 'Extra header field name is not valid: ' || FIELD_NAME;
      IF (UPPER(FIELD_NAME) IN ('FROM', 'TO', 'CC', 'BCC', 'REPLY-TO', 'SENDER', 'SUBJECT', 'DATE',
                           'MESSAGE-ID', 'MIME-VERSION', 'X-PRIORITY', 'IMPORTANCE', 'X-MAILER',
                           'X-LIBRARY', 'RETURN-PATH', 'RECEIVED')
          OR UPPER(FIELD_NAME) STARTING WITH 'CONTENT-') THEN
        EXCEPTION KORVALO_HEADER_REFUSED 'Extra header field not allowed: ' || FIELD_NAME;
    END
  END
  INSERT INTO KORVALO_OUTBOX (SENDER, RECIPIENTS, SUBJECT, BODY, CC, BCC, REPLY_TO, BODY_HTML,
                              PRIORITY, HEADERS, QUEUED_TRANSACTION, RELAY)
    VALUES (:SENDER, COALESCE(:RECIPIENTS, ''), :SUBJECT, :BODY, :CC, :BCC, :REPLY_TO,
            :BODY_HTML, :PRIO, :HEADERS, CURRENT_TRANSACTION, NULLIF(TRIM(:RELAY), ''))
    RETURNING ID INTO :ID;
END^

/* Adds one file to a mail queued by KORVALO_QUEUE in the same transaction and not sent yet
   (KORVALO_ATTACH_NOT_ALLOWED otherwise), once per file. FILE_NAME is the name the reader
   sees; CONTENT_TYPE NULL takes the type from the name's extension (the worker's
   /etc/mime.types, else a built-in table); CONTENT_ID set makes it an inline part that
   BODY_HTML shows as "cid:CONTENT_ID". A name whose last extension is in
   blocked_attachment_extensions (letter case aside) raises KORVALO_ATTACHMENT_BLOCKED, a file
   over max_attachment_size or a mail whose files would pass max_message_size once encoded
   KORVALO_ATTACHMENT_TOO_LARGE (KORVALO_SETTINGS). The file goes with its mail: deleting or
   purging the row deletes it. */
CREATE OR ALTER PROCEDURE KORVALO_ATTACH (
  OUTBOX_ID    BIGINT,
  FILE_NAME    VARCHAR(255) CHARACTER SET UTF8,
  CONTENT      BLOB SUB_TYPE BINARY,
  CONTENT_TYPE VARCHAR(255) CHARACTER SET UTF8 DEFAULT NULL,
  CONTENT_ID   VARCHAR(255) CHARACTER SET UTF8 DEFAULT NULL)
AS
DECLARE FILE_SIZE BIGINT;
DECLARE LIMIT_SIZE BIGINT;
DECLARE TOTAL_SIZE BIGINT;
DECLARE BLOCKED VARCHAR(1024) CHARACTER SET UTF8;
DECLARE EXT VARCHAR(255) CHARACTER SET UTF8;
DECLARE POS INTEGER;
BEGIN
  IF (NOT EXISTS(SELECT 1 FROM KORVALO_OUTBOX
                  WHERE ID = :OUTBOX_ID AND STATUS = 'queued'
                    AND QUEUED_TRANSACTION = CURRENT_TRANSACTION)) THEN
    EXCEPTION KORVALO_ATTACH_NOT_ALLOWED
      'Files attach only to a mail queued in this transaction and not sent yet: ' ||
      COALESCE(OUTBOX_ID, 'NULL');
  IF (FILE_NAME IS NULL OR TRIM(FILE_NAME) = '') THEN
    EXCEPTION KORVALO_ATTACHMENT_REFUSED 'Attachment has no file name';
  IF (CONTENT IS NULL) THEN
    EXCEPTION KORVALO_ATTACHMENT_REFUSED 'Attachment has no content: ' || FILE_NAME;
  IF (POSITION(ASCII_CHAR(10) IN FILE_NAME) > 0 OR POSITION(ASCII_CHAR(13) IN FILE_NAME) > 0
      OR POSITION(ASCII_CHAR(10) IN COALESCE(CONTENT_TYPE, '')) > 0
      OR POSITION(ASCII_CHAR(13) IN COALESCE(CONTENT_TYPE, '')) > 0) THEN
    EXCEPTION KORVALO_ATTACHMENT_REFUSED 'Attachment name or type holds a line break';
  IF (CONTENT_ID IS NOT NULL AND EXISTS(
        SELECT 1 FROM KORVALO_OUTBOX_ATTACHMENT A
         WHERE A.OUTBOX_ID = :OUTBOX_ID AND A.CONTENT_ID = :CONTENT_ID)) THEN
    EXCEPTION KORVALO_ATTACHMENT_REFUSED 'Two attachments have the Content-ID ' || CONTENT_ID;

  /* The last extension of the name (after its last "/" or "\"), as the worker names the file. */
  EXT = REVERSE(FILE_NAME);
  POS = POSITION('/' IN EXT);
  IF (POSITION('\' IN EXT) > 0 AND (POS = 0 OR POSITION('\' IN EXT) < POS)) THEN
    POS = POSITION('\' IN EXT);
  IF (POS > 0) THEN
    EXT = SUBSTRING(EXT FROM 1 FOR POS - 1);
  POS = POSITION('.' IN EXT);
  EXT = IIF(POS > 1 AND POS < CHAR_LENGTH(EXT),
                  LOWER(REVERSE(SUBSTRING(EXT FROM 1 FOR POS - 1))), NULL);
  BLOCKED = (SELECT LOWER(REPLACE("VALUE", ' ', '')) FROM KORVALO_SETTINGS
              WHERE NAME = 'blocked_attachment_extensions');
  IF (EXT IS NOT NULL AND POSITION(',' || EXT || ',' IN ',' || BLOCKED || ',') > 0) THEN
    EXCEPTION KORVALO_ATTACHMENT_BLOCKED
      'Attachment file type is blocked (' || EXT || '): ' || FILE_NAME;

  FILE_SIZE = OCTET_LENGTH(CONTENT);
  LIMIT_SIZE = (SELECT CAST("VALUE" AS BIGINT) FROM KORVALO_SETTINGS
                 WHERE NAME = 'max_attachment_size');
  IF (FILE_SIZE > LIMIT_SIZE) THEN
    EXCEPTION KORVALO_ATTACHMENT_TOO_LARGE
      'Attachment of ' || FILE_SIZE || ' bytes is over max_attachment_size (' || LIMIT_SIZE ||
      '): ' || FILE_NAME;
  /* base64 in lines of 76 and CR LF: 78 octets for every 57 of content. */
  TOTAL_SIZE = (SELECT COALESCE(SUM(CONTENT_SIZE), 0) FROM KORVALO_OUTBOX_ATTACHMENT A
            WHERE A.OUTBOX_ID = :OUTBOX_ID) + FILE_SIZE;
  LIMIT_SIZE = (SELECT CAST("VALUE" AS BIGINT) FROM KORVALO_SETTINGS
                 WHERE NAME = 'max_message_size');
  IF ((TOTAL_SIZE + 56) / 57 * 78 > LIMIT_SIZE) THEN
    EXCEPTION KORVALO_ATTACHMENT_TOO_LARGE
      'Attachments of ' || TOTAL_SIZE || ' bytes are over max_message_size (' || LIMIT_SIZE ||
      ') once encoded: ' || FILE_NAME;

  INSERT INTO KORVALO_OUTBOX_ATTACHMENT (OUTBOX_ID, FILE_NAME, CONTENT_TYPE, CONTENT_ID, CONTENT,
                                         CONTENT_SIZE)
    VALUES (:OUTBOX_ID, :FILE_NAME, NULLIF(TRIM(:CONTENT_TYPE), ''), NULLIF(TRIM(:CONTENT_ID), ''),
            :CONTENT, :FILE_SIZE);
END^

/* A failed row back to queued, due now, with a new give-up period, its counts and its error
   cleared. Recipients that were still pending stay the only ones tried; a row whose recipients
   were all refused tries them all.
   CHANGED is 1, or 0 when the row is not failed. */
CREATE OR ALTER PROCEDURE KORVALO_RETRY (ID BIGINT)
RETURNS (CHANGED INTEGER)
AS
BEGIN
  UPDATE KORVALO_OUTBOX
     SET STATUS = 'queued', NEXT_ATTEMPT_AT = CURRENT_TIMESTAMP, QUEUED_AT = CURRENT_TIMESTAMP,
         ATTEMPTS = 0, FAULTS = 0, CLOSED_AFTER_DATA = 0, LAST_ERROR = NULL,
         LEASE_UNTIL = NULL, LEASE_OWNER = NULL, LEASE_ATTACHMENT = NULL, LEASE_USER = NULL,
         REFUSED = IIF(CHAR_LENGTH(PENDING) = 0, NULL, REFUSED),
         DELIVERED = IIF(CHAR_LENGTH(PENDING) = 0, 0, DELIVERED),
         PENDING = IIF(CHAR_LENGTH(PENDING) = 0, NULL, PENDING)
   WHERE ID = :ID AND STATUS = 'failed';
  CHANGED = ROW_COUNT;
  IF (CHANGED > 0) THEN
    POST_EVENT 'KORVALO_OUTBOX';
END^

/* A queued row to failed, "cancelled"; a row a worker is sending cannot be cancelled.
   CHANGED is 1, or 0 when the row is not queued. */
CREATE OR ALTER PROCEDURE KORVALO_CANCEL (ID BIGINT)
RETURNS (CHANGED INTEGER)
AS
BEGIN
  UPDATE KORVALO_OUTBOX
     SET STATUS = 'failed', LAST_ERROR = 'cancelled'
   WHERE ID = :ID AND STATUS = 'queued';
  CHANGED = ROW_COUNT;
END^

/* The wake-up of the service: delivered to its listener when the inserting transaction
   commits (posts of one transaction coalesce), never on rollback. */
CREATE OR ALTER TRIGGER KORVALO_OUTBOX_POST FOR KORVALO_OUTBOX
ACTIVE AFTER INSERT POSITION 0
AS
BEGIN
  POST_EVENT 'KORVALO_OUTBOX';
END^

/* FAILED_AT: when a row became failed (kept as given on an insert of a failed row, cleared
   when KORVALO_RETRY queues it again). */
CREATE OR ALTER TRIGGER KORVALO_OUTBOX_FAILED_AT FOR KORVALO_OUTBOX
ACTIVE BEFORE INSERT OR UPDATE POSITION 0
AS
BEGIN
  IF (NEW.STATUS <> 'failed') THEN
    NEW.FAILED_AT = NULL;
  ELSE IF (UPDATING AND OLD.STATUS <> 'failed') THEN
    NEW.FAILED_AT = CURRENT_TIMESTAMP;
  ELSE IF (INSERTING AND NEW.FAILED_AT IS NULL) THEN
    NEW.FAILED_AT = CURRENT_TIMESTAMP;
END^

/* The alert: the event KORVALO_FAILED whenever a row becomes failed, whoever fails it (the
   worker's mark, the give-up period, KORVALO_CANCEL, an UPDATE by hand). Posted in the
   transaction that changes the row, it reaches listeners when that transaction commits, never
   on rollback; the posts of one transaction coalesce into one. */
CREATE OR ALTER TRIGGER KORVALO_OUTBOX_FAILED FOR KORVALO_OUTBOX
ACTIVE AFTER INSERT OR UPDATE POSITION 1
AS
BEGIN
  IF (NEW.STATUS = 'failed' AND (INSERTING OR OLD.STATUS <> 'failed')) THEN
    POST_EVENT 'KORVALO_FAILED';
END^

SET TERM ; ^

/* The procedures write the table with their own rights, so a caller needs only EXECUTE.
   INSERT ... RETURNING reads the row it inserted: Firebird 4 asks for SELECT for it. */
GRANT SELECT, INSERT ON KORVALO_OUTBOX TO PROCEDURE KORVALO_QUEUE;
GRANT SELECT ON KORVALO_OUTBOX TO PROCEDURE KORVALO_ATTACH;
GRANT SELECT, INSERT ON KORVALO_OUTBOX_ATTACHMENT TO PROCEDURE KORVALO_ATTACH;
GRANT SELECT ON KORVALO_SETTINGS TO PROCEDURE KORVALO_ATTACH;
GRANT USAGE ON EXCEPTION KORVALO_BAD_PRIORITY TO PROCEDURE KORVALO_QUEUE;
GRANT USAGE ON EXCEPTION KORVALO_HEADER_REFUSED TO PROCEDURE KORVALO_QUEUE;
GRANT USAGE ON EXCEPTION KORVALO_ATTACH_NOT_ALLOWED TO PROCEDURE KORVALO_ATTACH;
GRANT USAGE ON EXCEPTION KORVALO_ATTACHMENT_REFUSED TO PROCEDURE KORVALO_ATTACH;
GRANT USAGE ON EXCEPTION KORVALO_ATTACHMENT_BLOCKED TO PROCEDURE KORVALO_ATTACH;
GRANT USAGE ON EXCEPTION KORVALO_ATTACHMENT_TOO_LARGE TO PROCEDURE KORVALO_ATTACH;
GRANT SELECT, UPDATE ON KORVALO_OUTBOX TO PROCEDURE KORVALO_RETRY;
GRANT SELECT, UPDATE ON KORVALO_OUTBOX TO PROCEDURE KORVALO_CANCEL;

COMMIT;

/* The record of who queued a mail: the attachment's user, the roles it acts in
   (KORVALO_CALLER_ROLES, ", " between them), the client's network address and process as the
   client reported them (RDB$GET_CONTEXT('SYSTEM', ...): a client may name its process as it
   likes, and an embedded or local attachment has no address). Set on every insert, whatever
   the insert gave, and kept by every update, so no caller writes them. */
SET TERM ^ ;

CREATE OR ALTER TRIGGER KORVALO_OUTBOX_RECORD FOR KORVALO_OUTBOX
ACTIVE BEFORE INSERT OR UPDATE POSITION 0
AS
DECLARE ROLE_NAME VARCHAR(63) CHARACTER SET UTF8;
DECLARE ROLES VARCHAR(8191) CHARACTER SET UTF8;
BEGIN
  IF (INSERTING) THEN
  BEGIN
    NEW.QUEUED_BY = CURRENT_USER;
    FOR SELECT ROLE_NAME FROM KORVALO_CALLER_ROLES INTO :ROLE_NAME DO
      ROLES = IIF(ROLES IS NULL, ROLE_NAME, ROLES || ', ' || ROLE_NAME);
    NEW.QUEUED_ROLE = LEFT(ROLES, 255);
    NEW.CLIENT_ADDRESS = RDB$GET_CONTEXT('SYSTEM', 'CLIENT_ADDRESS');
    NEW.CLIENT_PROCESS = RDB$GET_CONTEXT('SYSTEM', 'CLIENT_PROCESS');
  END
  ELSE
  BEGIN
    NEW.QUEUED_BY = OLD.QUEUED_BY;
    NEW.QUEUED_ROLE = OLD.QUEUED_ROLE;
    NEW.CLIENT_ADDRESS = OLD.CLIENT_ADDRESS;
    NEW.CLIENT_PROCESS = OLD.CLIENT_PROCESS;
  END
END^

SET TERM ; ^

/* What a monitor sees of the mails: every column but the bodies (BODY, BODY_HTML), the extra
   header fields and the files, whose number is ATTACHMENT_COUNT. WAITING_SECONDS: since the
   mail was queued, for a mail not yet sent or failed; DELIVERY_SECONDS: from queued to sent. */
CREATE OR ALTER VIEW KORVALO_ALL_ITEMS AS
SELECT O.ID, O.STATUS, O.CREATED_AT, O.QUEUED_AT, O.QUEUED_BY, O.QUEUED_ROLE, O.CLIENT_ADDRESS,
       O.CLIENT_PROCESS, O.SENDER, O.RECIPIENTS, O.CC, O.BCC, O.REPLY_TO, O.SUBJECT, O.PRIORITY,
       O.ATTEMPTS, O.NEXT_ATTEMPT_AT, O.SENT_AT, O.MESSAGE_ID, O.SERVER_REPLY, O.LAST_ERROR,
       O.PENDING, O.REFUSED, O.DELIVERED, O.FAILED_AT, O.RELAY, O.RELAY_USED, O.LEASE_UNTIL,
       O.LEASE_OWNER,
       (SELECT COUNT(*) FROM KORVALO_OUTBOX_ATTACHMENT A WHERE A.OUTBOX_ID = O.ID)
         AS ATTACHMENT_COUNT,
       IIF(O.STATUS IN ('queued', 'sending'),
           DATEDIFF(SECOND FROM O.CREATED_AT TO LOCALTIMESTAMP), NULL) AS WAITING_SECONDS,
       DATEDIFF(SECOND FROM O.CREATED_AT TO O.SENT_AT) AS DELIVERY_SECONDS
  FROM KORVALO_OUTBOX O;

CREATE OR ALTER VIEW KORVALO_SENT_ITEMS AS
SELECT O.ID, O.SENT_AT, O.CREATED_AT, O.QUEUED_BY, O.QUEUED_ROLE, O.CLIENT_ADDRESS,
       O.CLIENT_PROCESS, O.SENDER, O.RECIPIENTS, O.CC, O.BCC, O.REPLY_TO, O.SUBJECT, O.PRIORITY,
       O.ATTEMPTS, O.MESSAGE_ID, O.SERVER_REPLY, O.REFUSED, O.RELAY, O.RELAY_USED,
       (SELECT COUNT(*) FROM KORVALO_OUTBOX_ATTACHMENT A WHERE A.OUTBOX_ID = O.ID)
         AS ATTACHMENT_COUNT,
       DATEDIFF(SECOND FROM O.CREATED_AT TO O.SENT_AT) AS DELIVERY_SECONDS
  FROM KORVALO_OUTBOX O
 WHERE O.STATUS = 'sent';

/* Queued or being sent: how long each has waited, when it is due, why it is still here. */
CREATE OR ALTER VIEW KORVALO_UNSENT_ITEMS AS
SELECT O.ID, O.STATUS, O.CREATED_AT, O.QUEUED_AT,
       DATEDIFF(SECOND FROM O.CREATED_AT TO LOCALTIMESTAMP) AS WAITING_SECONDS,
       O.QUEUED_BY, O.QUEUED_ROLE, O.CLIENT_ADDRESS, O.CLIENT_PROCESS, O.SENDER, O.RECIPIENTS,
       O.CC, O.BCC, O.REPLY_TO, O.SUBJECT, O.PRIORITY, O.ATTEMPTS, O.NEXT_ATTEMPT_AT,
       O.LAST_ERROR, O.PENDING, O.REFUSED, O.RELAY, O.LEASE_UNTIL, O.LEASE_OWNER,
       (SELECT COUNT(*) FROM KORVALO_OUTBOX_ATTACHMENT A WHERE A.OUTBOX_ID = O.ID)
         AS ATTACHMENT_COUNT
  FROM KORVALO_OUTBOX O
 WHERE O.STATUS IN ('queued', 'sending');

CREATE OR ALTER VIEW KORVALO_FAILED_ITEMS AS
SELECT O.ID, O.CREATED_AT, O.QUEUED_AT, O.QUEUED_BY, O.QUEUED_ROLE, O.CLIENT_ADDRESS,
       O.CLIENT_PROCESS, O.SENDER, O.RECIPIENTS, O.CC, O.BCC, O.REPLY_TO, O.SUBJECT, O.PRIORITY,
       O.ATTEMPTS, O.FAILED_AT, O.LAST_ERROR, O.REFUSED, O.PENDING, O.DELIVERED, O.MESSAGE_ID,
       O.SERVER_REPLY, O.RELAY,
       (SELECT COUNT(*) FROM KORVALO_OUTBOX_ATTACHMENT A WHERE A.OUTBOX_ID = O.ID)
         AS ATTACHMENT_COUNT
  FROM KORVALO_OUTBOX O
 WHERE O.STATUS = 'failed';

/* The rights: the routines hold what they use, the roles only EXECUTE or the views. */
GRANT SELECT ON KORVALO_QUOTA TO PROCEDURE KORVALO_QUEUE;
GRANT SELECT ON KORVALO_RECIPIENT_RULE TO PROCEDURE KORVALO_QUEUE;
GRANT SELECT ON KORVALO_SENDER_RULE TO PROCEDURE KORVALO_QUEUE;
GRANT EXECUTE ON PROCEDURE KORVALO_CALLER_ROLES TO PROCEDURE KORVALO_QUEUE;
GRANT EXECUTE ON PROCEDURE KORVALO_CALLER_ROLES TO TRIGGER KORVALO_OUTBOX_RECORD;
GRANT USAGE ON EXCEPTION KORVALO_QUOTA_EXCEEDED TO PROCEDURE KORVALO_QUEUE;
GRANT USAGE ON EXCEPTION KORVALO_SENDER_REFUSED TO PROCEDURE KORVALO_QUEUE;
GRANT USAGE ON EXCEPTION KORVALO_RECIPIENT_REFUSED TO PROCEDURE KORVALO_QUEUE;
GRANT SELECT ON KORVALO_OUTBOX TO VIEW KORVALO_ALL_ITEMS;
GRANT SELECT ON KORVALO_OUTBOX TO VIEW KORVALO_SENT_ITEMS;
GRANT SELECT ON KORVALO_OUTBOX TO VIEW KORVALO_UNSENT_ITEMS;
GRANT SELECT ON KORVALO_OUTBOX TO VIEW KORVALO_FAILED_ITEMS;
GRANT SELECT ON KORVALO_OUTBOX_ATTACHMENT TO VIEW KORVALO_ALL_ITEMS;
GRANT SELECT ON KORVALO_OUTBOX_ATTACHMENT TO VIEW KORVALO_SENT_ITEMS;
GRANT SELECT ON KORVALO_OUTBOX_ATTACHMENT TO VIEW KORVALO_UNSENT_ITEMS;
GRANT SELECT ON KORVALO_OUTBOX_ATTACHMENT TO VIEW KORVALO_FAILED_ITEMS;
GRANT EXECUTE ON PROCEDURE KORVALO_QUEUE TO ROLE KORVALO_SENDER;
GRANT EXECUTE ON PROCEDURE KORVALO_ATTACH TO ROLE KORVALO_SENDER;
GRANT SELECT ON KORVALO_ALL_ITEMS TO ROLE KORVALO_MONITOR;
GRANT SELECT ON KORVALO_SENT_ITEMS TO ROLE KORVALO_MONITOR;
GRANT SELECT ON KORVALO_UNSENT_ITEMS TO ROLE KORVALO_MONITOR;
GRANT SELECT ON KORVALO_FAILED_ITEMS TO ROLE KORVALO_MONITOR;

/* KORVALO_QUEUE_MAIL (sql/korvalo-udr.sql) queues too; whichever script runs second grants it. */
SET TERM ^ ;
EXECUTE BLOCK AS
BEGIN
  IF (EXISTS(SELECT 1 FROM RDB$FUNCTIONS WHERE RDB$FUNCTION_NAME = 'KORVALO_QUEUE_MAIL'
             AND RDB$PACKAGE_NAME IS NULL)) THEN
    EXECUTE STATEMENT 'GRANT EXECUTE ON FUNCTION KORVALO_QUEUE_MAIL TO ROLE KORVALO_SENDER';
END^
SET TERM ; ^

COMMIT;
