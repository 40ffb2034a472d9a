// What a mail carries beyond a plain text body: an HTML body, attachments and inline parts,
// and how they become the parts of a message in the nested layout (MimeTreeWriter).
#pragma once

#include <string>
#include <vector>

#include "message/IdMessage.h"
#include "message/StreamAttachment.h"

namespace korvalo {

struct MailContentFile {
    // The name the reader sees; any path components are dropped.
    std::string FileName;
    // "type/subtype" with optional parameters; empty: from the file name's extension.
    std::string ContentType;
    // Set: an inline part the HTML refers to as "cid:<ContentId>" (RFC 2392), without the
    // angle brackets.
    std::string ContentId;
    StreamAttachment::Opener Open;
};

struct MailContent {
    std::string Text;  // plain text; empty: made from Html when there is one
    std::string Html;
    // The charset of Text, Html and the file names (the outbox and the UDR hand UTF-8).
    std::string Charset = "UTF-8";
    std::vector<MailContentFile> Attachments;

    // Only a text: the message keeps its body lines and the layout of today.
    bool IsPlainTextOnly() const noexcept { return Html.empty() && Attachments.empty(); }
};

// True for an RFC 2392 / RFC 5322 msg-id body "left@right" or a dot-atom without "@": printable
// ASCII, no blank, none of "<>()[]\\\",;:" and at most 250 octets.
bool IsContentId(std::string_view id) noexcept;

// Fills `message` with the content unless IsPlainTextOnly (then it does nothing): a TIdText
// "text/plain; charset=..." (Text, or HtmlToPlainText of Html), a TIdText "text/html;
// charset=..." when there is HTML, one StreamAttachment per attachment with its Content-ID
// header, and sets NestedLayout. Raises EIdMessageException for a content type that is not a
// media type ("Attachment content type is not valid: ..."), a Content-ID that IsContentId
// refuses, an attachment without a name or without content, or two parts with the same
// Content-ID.
void AddMailContent(TIdMessage& message, const MailContent& content);

}  // namespace korvalo
