/* Declares SendMail of libKorvalo.so in the current database.
   Apply once per database:  isql-fb -i sql/korvalo.sql host/port:/path/to/database.fdb

   SendMail(sender, recipients, subject, body) sends one message and returns
      1  the SMTP server accepted the message
     -1  /etc/Korvalo.conf could not be read or rewritten; nothing was sent
     -2  composing or delivering failed; /var/log/Korvalo.log says why

   Choices:
   - CSTRING: the library takes four NUL-terminated strings by reference and copies them before
     use; it returns a plain INTEGER by value, so nothing is allocated for the server to free.
   - Lengths: at most 1024 characters for the sender and the subject, 8191 for the recipient list
     and 32765 bytes for the body. An argument longer than its parameter fails with "string right
     truncation" before the library runs, so no text is ever cut short silently.
   - CHARACTER SET: the body is CHARACTER SET NONE, so its bytes are passed as they are and its
     limit is the largest CSTRING the server accepts, 32765 bytes, in a database of any character
     set. The other three take the database's character set (in a UTF8 database 8191 characters
     is the most a parameter can hold). The library itself converts nothing: the bytes it
     receives are the bytes it sends.
   - NULL: without the NULL keyword after a parameter type, the server passes SQL NULL as an empty
     string. The library reads an empty sender, subject or body as empty (no From or Subject
     line, an empty body); an empty recipient list gives no recipient, and unless a bcc address is
     configured the server refuses the message and the call returns -2. Use COALESCE in the
     caller where another default is wanted.
   - Module: MODULE_NAME 'Korvalo' finds libKorvalo.so in Firebird's module directory (UDF below
     its root, admitted by UdfAccess = Restrict UDF in firebird.conf). The function runs inside the
     server process as the server's user and blocks the calling statement until the SMTP server
     has answered: the operating system ends a connect that gets no answer, and a server that
     stops answering ends the call with -2 ("Read Timeout") after ten minutes. Point it at a
     reliable relay, for example a local mail server.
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
