// The parts of a mail with HTML and attachments.
#include "message/MailContent.h"

#include <set>

#include "coders/HtmlText.h"
#include "coders/MediaTypes.h"
#include "runtime/IdException.h"
#include "runtime/Text.h"

namespace korvalo {

namespace {

// Turns a caller's texts and files into the parts of a message. AddMailContent takes them in a
// fixed order, plain text, HTML, then attachments, and checks each file before or while its part
// is built. A refused file ends the call with an exception: parts added before it stay in the
// message, and the nested layout is not switched on.
constexpr size_t kMaxContentId = 250;

// A text's lines for a TIdText body: split at LF, CR LF or CR.
TStringList Lines(std::string_view text) {
    TStringList lines;
    lines.SetText(text);
    return lines;
}

// Keeps at most 64 bytes and blanks out line ends, so that a caller's value cannot spread an error
// text over several lines.
std::string Shown(std::string_view text) {
    std::string out;
    for (char c : text.substr(0, 64)) out += (c == '\r' || c == '\n') ? ' ' : c;
    return out;
}

}  // namespace

bool IsContentId(std::string_view id) noexcept {
    if (id.empty() || id.size() > kMaxContentId) return false;
    for (char c : id) {
        // Bytes from 128 up fail here whether char is signed (negative, so below 33) or unsigned.
        if (c <= 32 || c >= 127) return false;
        if (std::string_view("<>()[]\\\",;:").find(c) != std::string_view::npos) return false;
    }
    // Both searches agree when there is one "@" or none; "a@b@c" gives 1 and 3 and is refused.
    return id.find('@') == id.rfind('@') && id.front() != '@' && id.back() != '@';
}

void AddMailContent(TIdMessage& message, const MailContent& content) {
    if (content.IsPlainTextOnly()) return;
    const std::string charset_parameter = "; charset=\"" + content.Charset + "\"";
    TIdMessageParts& parts = message.Parts();
    // With attachments alone both texts are empty, and a plain part without text is still created.
    const std::string text = content.Text.empty() && !content.Html.empty()
                                 ? HtmlToPlainText(content.Html)
                                 : content.Text;
    const TStringList text_lines = Lines(text);
    TIdText* plain = TIdText::Create(parts, &text_lines);
    plain->SetContentType("text/plain" + charset_parameter);
    plain->SetContentTransfer("quoted-printable");
    if (!content.Html.empty()) {
        const TStringList html_lines = Lines(content.Html);
        TIdText* html = TIdText::Create(parts, &html_lines);
        html->SetContentType("text/html" + charset_parameter);
        html->SetContentTransfer("quoted-printable");
    }
    std::set<std::string> ids;
    for (const MailContentFile& file : content.Attachments) {
        // The trimmed copy serves only this check; "docs/" is refused because nothing follows the
        // last separator.
        const std::string name = Trim(file.FileName);
        if (name.empty() || name.back() == '/' || name.back() == '\\')
            throw EIdMessageException("Attachment has no file name");
        if (!file.Open) throw EIdMessageException("Attachment has no content: " + file.FileName);
        if (!file.ContentType.empty() && !IsMediaType(file.ContentType))
            throw EIdMessageException("Attachment content type is not valid: " +
                                      Shown(file.ContentType));
        StreamAttachment* part = StreamAttachment::Create(parts, file.FileName, file.Open);
        part->SetContentType(file.ContentType.empty()
                                 ? MediaTypes::System().ForFileName(part->FileName())
                                 : Trim(file.ContentType));
        if (!file.ContentId.empty()) {
            if (!IsContentId(file.ContentId))
                throw EIdMessageException("Attachment Content-ID is not valid: " +
                                          Shown(file.ContentId));
            // Compared byte for byte, so "logo" and "Logo" count as different.
            if (!ids.insert(file.ContentId).second)
                throw EIdMessageException("Two attachments have the Content-ID " + file.ContentId);
            // The brackets are added here because IsContentId refuses them in the caller's value.
            part->ExtraHeaders().SetValues("Content-ID", "<" + file.ContentId + ">");
        }
    }
    message.SetNestedLayout(true);
}

}  // namespace korvalo
