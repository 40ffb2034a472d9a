/* Declares the external routines of libKorvaloUdr.so (engine UDR; Firebird 3.0 and later) in the
   current database. Apply once per database; running it again replaces the declarations:
     isql-fb -i sql/korvalo-udr.sql host/port:/path/to/database.fdb
   The module goes into the server's plug-in directory plugins/udr (scripts/install-udr.sh).

   KORVALO_SEND_MAIL(sender, recipients, subject, body) sends one message now, as SendMail of
   libKorvalo.so does (same /etc/Korvalo.conf, same /var/log/Korvalo.log), and returns
      1  the SMTP server accepted the message
     -1  /etc/Korvalo.conf could not be read or rewritten; nothing was sent
     -2  composing or delivering failed; /var/log/Korvalo.log says why
   Optional trailing parameters, in this order (leave them out, or pass NULL): CC and BCC
   (address lists like RECIPIENTS; Bcc goes only into the envelope, never into a header),
   REPLY_TO, BODY_HTML (an HTML body: the mail becomes multipart/alternative, its text part
   BODY or, when BODY is empty, made from the HTML), PRIORITY ('high', 'normal', 'low':
   X-Priority 1, 3, 5 and Importance) and HEADERS (extra header fields, one "Name: value" a
   line, for example List-Unsubscribe and List-Unsubscribe-Post: List-Unsubscribe=One-Click;
   a field the message writes itself, Content-*, or a line break inside a value makes it -2).
   Attachments go through the outbox only.

   KORVALO_QUEUE_MAIL(sender, recipients, subject, body) checks the sender and recipient
   addresses and queues the message with KORVALO_QUEUE (sql/outbox.sql) in the caller's own
   transaction: it leaves only when that transaction commits, through the outbox worker. Returns
   the ID of the queued row. An address that cannot be parsed fails the calling statement with
   "KORVALO_QUEUE_MAIL: ..." and queues nothing. The caller needs EXECUTE on KORVALO_QUEUE too
   (the role KORVALO_SENDER of sql/outbox.sql holds both).
   It takes the same optional parameters as KORVALO_SEND_MAIL (Cc and Bcc checked like the
   recipients) and needs the outbox of layout 6 (run sql/outbox.sql first); files go to the
   returned ID with KORVALO_ATTACH in the same transaction. Its last optional parameter,
   RELAY, names the relay group ([relay NAME]) the mail goes through, as KORVALO_QUEUE's does.

   KORVALO_VERSION() returns the version of the module the server has loaded, for example
   '2.0.0': after an upgrade it tells whether the server runs the new module yet (a server
   loads a module once and keeps it until it restarts).

   Choices:
   - CHARACTER SET UTF8 on every parameter: the server transliterates the caller's text (a
     WIN1252 column, a UTF8 column, the connection's character set) to UTF-8 before the call, and
     the message is labelled UTF-8. Text of character set NONE or OCTETS cannot be transliterated
     ("Malformed string" unless it already is UTF-8): say what it is with a cast, for example
       KORVALO_SEND_MAIL(..., CAST(CAST(NOTE AS VARCHAR(2000) CHARACTER SET OCTETS)
                                   AS VARCHAR(2000) CHARACTER SET WIN1252), ...)
     or declare the column with its real character set.
   - BODY is a text BLOB, so the body has no length limit (SendMail's CSTRING stops at 32765
     bytes); a VARCHAR or a string literal passed to it becomes a BLOB by itself.
   - NULL is told apart from an empty text and treated as SendMail treats a missing argument: an
     empty sender, subject or body; no recipient makes KORVALO_SEND_MAIL return -2 (unless a
     bcc address is configured) and KORVALO_QUEUE_MAIL fail.
   - The module runs inside the server process as the server's user; KORVALO_SEND_MAIL blocks the
     calling statement until the SMTP server has answered, and a call from a trigger whose
     transaction is rolled back has still sent its mail. KORVALO_QUEUE_MAIL does neither. */

CREATE OR ALTER FUNCTION KORVALO_SEND_MAIL (
  SENDER     VARCHAR(1024) CHARACTER SET UTF8,
  RECIPIENTS VARCHAR(8191) CHARACTER SET UTF8,
  SUBJECT    VARCHAR(1024) CHARACTER SET UTF8,
  BODY       BLOB SUB_TYPE TEXT CHARACTER SET UTF8,
  CC         BLOB SUB_TYPE TEXT CHARACTER SET UTF8 DEFAULT NULL,
  BCC        BLOB SUB_TYPE TEXT CHARACTER SET UTF8 DEFAULT NULL,
  REPLY_TO   VARCHAR(1024) CHARACTER SET UTF8 DEFAULT NULL,
  BODY_HTML  BLOB SUB_TYPE TEXT CHARACTER SET UTF8 DEFAULT NULL,
  PRIORITY   VARCHAR(32) CHARACTER SET UTF8 DEFAULT NULL,
  HEADERS    BLOB SUB_TYPE TEXT CHARACTER SET UTF8 DEFAULT NULL)
  RETURNS INTEGER
  EXTERNAL NAME 'KorvaloUdr!send_mail_ex'
  ENGINE UDR;

CREATE OR ALTER FUNCTION KORVALO_QUEUE_MAIL (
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
  RETURNS BIGINT
  EXTERNAL NAME 'KorvaloUdr!queue_mail_relay'
  ENGINE UDR;

CREATE OR ALTER FUNCTION KORVALO_VERSION
  RETURNS VARCHAR(32) CHARACTER SET ASCII
  EXTERNAL NAME 'KorvaloUdr!version'
  ENGINE UDR;

COMMIT;

/* KORVALO_ADDRESSES(ADDRESSES) lists the mailboxes of an address-list text, one row each, with
   ADDRESS as written and MAIL_DOMAIN (the text after its last "@"), and ASCII_ADDRESS and
   ASCII_DOMAIN as the mail goes out (a domain's non-ASCII labels as A-labels, xn--...), read by
   the parser the mails are composed with; a text that is not a list of addresses fails the
   statement ("KORVALO_ADDRESSES: ..."). KORVALO_QUEUE (sql/outbox.sql) checks the rules of
   KORVALO_RECIPIENT_RULE and KORVALO_SENDER_RULE with it: while either table has a row, the
   outbox needs this module. It reads no data, so everyone may run it. */
CREATE OR ALTER PROCEDURE KORVALO_ADDRESSES (
  ADDRESSES BLOB SUB_TYPE TEXT CHARACTER SET UTF8)
  RETURNS (ADDRESS       VARCHAR(1024) CHARACTER SET UTF8,
           MAIL_DOMAIN   VARCHAR(1024) CHARACTER SET UTF8,
           ASCII_ADDRESS VARCHAR(1024) CHARACTER SET UTF8,
           ASCII_DOMAIN  VARCHAR(1024) CHARACTER SET UTF8)
  EXTERNAL NAME 'KorvaloUdr!addresses'
  ENGINE UDR;

GRANT EXECUTE ON PROCEDURE KORVALO_ADDRESSES TO PUBLIC;

/* The role KORVALO_SENDER of sql/outbox.sql may queue through KORVALO_QUEUE_MAIL too;
   whichever script runs second grants it. */
SET TERM ^ ;
EXECUTE BLOCK AS
BEGIN
  IF (EXISTS(SELECT 1 FROM RDB$ROLES WHERE RDB$ROLE_NAME = 'KORVALO_SENDER')) THEN
    EXECUTE STATEMENT 'GRANT EXECUTE ON FUNCTION KORVALO_QUEUE_MAIL TO ROLE KORVALO_SENDER';
END^
SET TERM ; ^

COMMIT;
