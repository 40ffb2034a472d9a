// What a caller asks to send: the addresses, the texts and what the next capabilities add. Every
// entry point (SendMail, the UDR routines, an outbox row) fills one, and MailComposer turns it
// into a message.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "coders/TextCharset.h"
#include "message/BodyText.h"
#include "message/ExtraHeaderFields.h"
#include "message/MailContent.h"

namespace korvalo {

// The first four members are SendMail's four arguments in their order, so `{sender,
// recipients, subject, body}` means what a SendMail call means. Every address member is an
// address-list text as RFC 5322 3.4 writes it (parsed by TIdEMailAddressList); an empty text
// names nobody. Texts are bytes, never converted: `Charset` says what is known of them.
struct MailRequest {
    std::string Sender{};   // the From address (one address; may be empty)
    std::string To{};       // the recipients of the To field and the envelope
    std::string Subject{};  // as it is; encoded words where it is not ASCII
    std::string Text{};     // the text body, before the body escapes of SendMail
    // In place of an empty Text: a text body the caller keeps alive and unchanged for the
    // whole call (SendMail's argument), read where it is instead of copied.
    std::string_view BorrowedText{};
    // What ScanBodyText says of BorrowedText, when the caller found it already (SendMail finds
    // it in the pass that finds the text's length); read only with BorrowedText.
    std::optional<BodyTextFacts> BorrowedTextFacts{};
    std::string Cc{};
    std::string Bcc{};      // envelope only, never in the header
    std::string ReplyTo{};  // the Reply-To field
    // Unknown: the configured mail_charset, else a guess; Utf8: the texts are UTF-8.
    TextCharset Charset = TextCharset::Unknown;
    std::string Html{};                          // an HTML alternative of Text; empty: none
    std::vector<MailContentFile> Attachments{};  // attachments and inline parts
    std::vector<ExtraHeaderField> ExtraHeaders{};
    // "high", "normal" or "low" (X-Priority 1, 3, 5 and Importance); empty: X-Priority 3 alone.
    std::string Priority{};
    std::string Relay{};  // the name of a configured relay group; empty: the default server
};

}  // namespace korvalo
