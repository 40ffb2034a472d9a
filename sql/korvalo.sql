/* Declares SendMail of libKorvalo.so in the current database.
   Apply once per database:  isql-fb -i sql/korvalo.sql host/port:/path/to/database.fdb

   SendMail(sender, recipients, subject, body) sends one message and returns
      1  the SMTP server accepted the message
     -1  /etc/Korvalo.conf could not be read or rewritten; nothing was sent
     -2  composing or delivering failed; /var/log/Korvalo.log says why

   Choices:
   - CSTRING: the library takes four NUL-terminated strings by reference and copies them before
     use; it returns a plain INTEGER by value, so nothing is allocated for the server to free.
   - Lengths: 1024 bytes for the sender and the subject, 8191 for the recipient list, 32765 for
     the body, the longest CSTRING the server accepts. An argument longer than its parameter fails
     with "string right truncation" before the library runs, so nothing is ever cut short silently.
   - CHARACTER SET: the library passes bytes on as they are, without any conversion. The body is
     declared CHARACTER SET NONE so that its 32765 bytes fit in any database (in a UTF8 database a
     parameter of the database's own character set counts four bytes per character, and 32765
     would exceed the limit); the other three take the database's character set, whose bytes reach
     the library unchanged.
   - NULL: without the NULL keyword after a parameter type, the server passes SQL NULL as an empty
     string. The library reads an empty sender, subject or body as empty (no From or Subject
     line, an empty body); an empty recipient list gives no recipient, and unless a bcc address is
     configured the server refuses the message and the call returns -2. Use COALESCE in the
     caller where another default is wanted.
   - Module: MODULE_NAME 'Korvalo' finds libKorvalo.so in Firebird's module directory (UDF below
     its root, admitted by UdfAccess = Restrict UDF in firebird.conf). The function runs inside the
     server process as the server's user and blocks the calling statement until the SMTP server
     has answered; call it from a trigger or procedure where that wait is acceptable.
   - Transactions: the mail leaves when the statement runs. A call from a trigger whose
     transaction is later rolled back has still sent its mail. */

DECLARE EXTERNAL FUNCTION SendMail
  CSTRING(1024),
  CSTRING(8191),
  CSTRING(1024),
  CSTRING(32765) CHARACTER SET NONE
  RETURNS INTEGER BY VALUE
  ENTRY_POINT 'SendMail' MODULE_NAME 'Korvalo';

COMMIT;
