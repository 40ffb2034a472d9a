// Composing the message of one mail request.
#include "message/MailComposer.h"

#include <cstring>

#include "coders/AddressParser.h"
#include "coders/InternationalAddress.h"
#include "coders/TextCharset.h"
#include "message/BodyText.h"
#include "message/ExtraHeaderFields.h"
#include "message/MailContent.h"
#include "message/MailPriority.h"
#include "message/MessageId.h"
#include "runtime/DateTime.h"
#include "runtime/IdException.h"
#include "runtime/Text.h"

namespace korvalo {

namespace {

void AddressesToAscii(TIdEMailAddressList& list) {
    for (int32_t i = 0; i < list.Count(); ++i) {
        TIdEMailAddressItem& item = *list.Items(i);
        if (!IsAscii(item.Address())) item.SetAddress(AddressToAscii(item.Address()));
    }
}

void AddExtraFields(TIdMessage& message, const std::vector<ExtraHeaderField>& fields) {
    for (const ExtraHeaderField& field : fields) {
        CheckExtraHeaderField(field.Name, field.Value);
        message.ExtraHeaders().SetValues(field.Name, field.Value);
    }
}

}  // namespace

namespace {

// Every escape starts with one of these two; most texts hold neither.
bool MayHoldBodyBreaks(std::string_view text) noexcept {
    return text.find('\\') != std::string_view::npos || text.find('<') != std::string_view::npos;
}

}  // namespace

void SubstituteBodyBreaksInPlace(std::string& text) {
    static constexpr struct {
        std::string_view from;
        std::string_view to;
    } kPasses[] = {{"\\N", "\r"}, {"\\R", "\n"},  {"\\n", "\r"},
                   {"\\r", "\n"}, {"<br>", "\r"}, {"<BR>", "\r"}};
    if (!MayHoldBodyBreaks(text)) return;
    for (const auto& pass : kPasses) {
        // Each replacement is shorter than its escape, so the text shrinks in place; the
        // search always runs ahead of what was moved.
        size_t at = text.find(pass.from);
        if (at == std::string::npos) continue;
        char* bytes = text.data();
        size_t out = at;
        for (;;) {
            std::memcpy(bytes + out, pass.to.data(), pass.to.size());
            out += pass.to.size();
            const size_t rest = at + pass.from.size();
            at = text.find(pass.from, rest);
            const size_t stop = at == std::string::npos ? text.size() : at;
            std::memmove(bytes + out, bytes + rest, stop - rest);
            out += stop - rest;
            if (at == std::string::npos) break;
        }
        text.resize(out);
    }
}

std::string SubstituteBodyBreaks(std::string_view body) {
    std::string text(body);
    SubstituteBodyBreaksInPlace(text);
    return text;
}

namespace {

// `owned` is the text body, or empty when `borrowed` (the request's BorrowedText) is read in
// place.
void Compose(TIdMessage& message, const MailRequest& request, std::string owned, bool borrowed,
             const ComposeSettings& settings) {
    std::string_view text = borrowed ? request.BorrowedText : std::string_view(owned);
    // One scan says what the body needs; the escapes, when there may be some, change it.
    BodyTextFacts facts =
        borrowed && request.BorrowedTextFacts ? *request.BorrowedTextFacts : ScanBodyText(text);
    if (facts.Escapes) {
        if (borrowed) owned.assign(text);
        borrowed = false;
        SubstituteBodyBreaksInPlace(owned);
        text = owned;
        facts = ScanBodyText(text);
    }
    // Strictly: an address that would change or vanish on the way is an error naming it.
    const auto set_list = [&settings](TIdEMailAddressList& list, std::string_view text,
                                      std::string_view role) {
        if (settings.StrictAddresses) {
            SetMailboxListStrict(list, text, role);
        } else {
            list.SetListText(text);
        }
    };
    if (settings.StrictAddresses) {
        SetMailboxStrict(message.From(), request.Sender, "Sender");
    } else {
        message.From().SetText(request.Sender);
    }
    set_list(message.Recipients(), request.To, "Recipient");
    if (!request.Cc.empty()) set_list(message.CCList(), request.Cc, "Cc recipient");
    if (!request.Bcc.empty()) set_list(message.BccList(), request.Bcc, "Bcc recipient");
    if (!settings.BlindCopy.empty()) message.BccList().Add()->SetAddress(settings.BlindCopy);
    message.SetSubject(request.Subject);
    if (!request.ReplyTo.empty()) set_list(message.ReplyTo(), request.ReplyTo, "Reply-To address");
    message.SetDate(Now());
    AddExtraFields(message, request.ExtraHeaders);
    if (!request.Priority.empty()) ApplyMailPriority(message, ParseMailPriority(request.Priority));

    // International domains go out as A-labels, in the envelope and in the header alike.
    TIdEMailAddressItem& from = message.From();
    if (!IsAscii(from.Address())) from.SetAddress(AddressToAscii(from.Address()));
    AddressesToAscii(message.Recipients());
    AddressesToAscii(message.CCList());
    AddressesToAscii(message.BccList());
    AddressesToAscii(message.ReplyTo());

    // The bytes are labelled with their character set, never converted.
    std::string names;
    for (const MailContentFile& file : request.Attachments) names += file.FileName;
    const std::string charset =
        // The escapes only turn ASCII into ASCII: the text after them says what it said. An
        // ASCII text adds nothing to the choice.
        ChooseTextCharset({request.Sender, request.To, request.Subject,
                           facts.EightBit ? text : std::string_view(), request.Cc, request.ReplyTo,
                           request.Html, names},
                          settings.MailCharset, request.Charset);
    if (!charset.empty()) {
        message.OnInitializeISO = [charset](TTransfer&, char&, std::string& header_charset) {
            header_charset = charset;
        };
    }
    if (!request.Html.empty() || !request.Attachments.empty()) {
        // The nested layout: text parts quoted-printable in the request's charset.
        MailContent content;
        TStringList lines;
        lines.SetText(text);
        content.Text = lines.Text();
        content.Html = request.Html;
        content.Charset = charset.empty() ? kAsciiCharsetName : charset;
        content.Attachments = request.Attachments;
        message.Body().Clear();
        AddMailContent(message, content);
    } else {
        // The text stays one buffer: the writer sends it in one pass.
        if (facts.NeedsEncoding()) {
            // RFC 2045 6.7: quoted-printable keeps the wire 7-bit and every line within 76.
            message.SetContentType("text/plain");
            message.SetCharSet(facts.EightBit ? charset : kAsciiCharsetName);
            message.SetContentTransferEncoding("quoted-printable");
        }
        if (borrowed) {
            message.SetBodyTextView(text);
        } else {
            message.SetBodyText(std::move(owned));
        }
    }
    message.SetMessageId(NewMessageId(MessageIdDomain(from.Address())));
}

bool ReadsBorrowedText(const MailRequest& request) noexcept {
    return request.Text.empty() && !request.BorrowedText.empty();
}

}  // namespace

void ComposeMessage(TIdMessage& message, const MailRequest& request,
                    const ComposeSettings& settings) {
    const bool borrowed = ReadsBorrowedText(request);
    Compose(message, request, borrowed ? std::string() : request.Text, borrowed, settings);
}

void ComposeMessage(TIdMessage& message, MailRequest&& request, const ComposeSettings& settings) {
    const bool borrowed = ReadsBorrowedText(request);
    std::string text = std::move(request.Text);
    request.Text.clear();
    Compose(message, request, std::move(text), borrowed, settings);
}

}  // namespace korvalo
