// What a caller asks to send: the addresses, the texts and what the next capabilities add. Every
// entry point (SendMail, the UDR routines, an outbox row) fills one, and MailComposer turns it
// into a message.
#pragma once

#include <string>
#include <vector>

#include "coders/TextCharset.h"

namespace korvalo {

// A file that goes with the mail as a part of its own.
struct MailAttachment {
    std::string FileName{};
    std::string ContentType{};  // e.g. "application/pdf"; empty: derived from the name
    std::string Data{};         // the file's bytes
};

// A header field of the caller's own, written after the fields the message sets itself.
struct MailHeaderField {
    std::string Name{};
    std::string Value{};
};

// The first four members are SendMail's four arguments in their order, so `{sender,
// recipients, subject, body}` means what a SendMail call means. Every address member is an
// address-list text as RFC 5322 3.4 writes it (parsed by TIdEMailAddressList); an empty text
// names nobody. Texts are bytes, never converted: `Charset` says what is known of them.
struct MailRequest {
    std::string Sender{};   // the From address (one address; may be empty)
    std::string To{};       // the recipients of the To field and the envelope
    std::string Subject{};  // as it is; encoded words where it is not ASCII
    std::string Text{};     // the text body, before the body escapes of SendMail
    std::string Cc{};
    std::string Bcc{};      // envelope only, never in the header
    std::string ReplyTo{};  // the Reply-To field
    // Unknown: the configured mail_charset, else a guess; Utf8: the texts are UTF-8.
    TextCharset Charset = TextCharset::Unknown;
    std::string Html{};  // an HTML alternative of Text; empty: none
    std::vector<MailAttachment> Attachments{};
    std::vector<MailHeaderField> ExtraHeaders{};
    std::string Relay{};  // the name of a configured relay group; empty: the default server
};

}  // namespace korvalo
