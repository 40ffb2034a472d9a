// Composing the message of one mail request.
#include "message/MailComposer.h"

#include "coders/AddressParser.h"
#include "coders/InternationalAddress.h"
#include "coders/TextCharset.h"
#include "message/ExtraHeaderFields.h"
#include "message/MailContent.h"
#include "message/MailPriority.h"
#include "message/MessageId.h"
#include "runtime/DateTime.h"
#include "runtime/IdException.h"
#include "runtime/Text.h"

namespace korvalo {

namespace {

// RFC 5322 2.1.1: a line of a message holds at most 998 octets.
constexpr size_t kMaxLineLength = 998;

void AddressesToAscii(TIdEMailAddressList& list) {
    for (int32_t i = 0; i < list.Count(); ++i) {
        TIdEMailAddressItem& item = *list.Items(i);
        if (!IsAscii(item.Address())) item.SetAddress(AddressToAscii(item.Address()));
    }
}

// A body that 7-bit SMTP cannot carry as it is: 8-bit bytes, or a line too long.
bool BodyNeedsEncoding(const TStringList& body) {
    for (int32_t i = 0; i < body.Count(); ++i) {
        if (body[i].size() > kMaxLineLength || !IsAscii(body[i])) return true;
    }
    return false;
}

void AddExtraFields(TIdMessage& message, const std::vector<ExtraHeaderField>& fields) {
    for (const ExtraHeaderField& field : fields) {
        CheckExtraHeaderField(field.Name, field.Value);
        message.ExtraHeaders().SetValues(field.Name, field.Value);
    }
}

}  // namespace

std::string SubstituteBodyBreaks(std::string_view body) {
    static constexpr struct {
        std::string_view from;
        std::string_view to;
    } kPasses[] = {{"\\N", "\r"}, {"\\R", "\n"},  {"\\n", "\r"},
                   {"\\r", "\n"}, {"<br>", "\r"}, {"<BR>", "\r"}};
    std::string text(body);
    // A pass whose text does not occur would only copy the body.
    for (const auto& pass : kPasses) {
        if (text.find(pass.from) != std::string::npos) text = ReplaceAll(text, pass.from, pass.to);
    }
    return text;
}

void ComposeMessage(TIdMessage& message, const MailRequest& request,
                    const ComposeSettings& settings) {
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
    message.Body().SetText(SubstituteBodyBreaks(request.Text));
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
        ChooseTextCharset({request.Sender, request.To, request.Subject, request.Text, request.Cc,
                           request.ReplyTo, request.Html, names},
                          settings.MailCharset, request.Charset);
    if (!charset.empty()) {
        message.OnInitializeISO = [charset](TTransfer&, char&, std::string& header_charset) {
            header_charset = charset;
        };
    }
    if (!request.Html.empty() || !request.Attachments.empty()) {
        // The nested layout: text parts quoted-printable in the request's charset.
        MailContent content;
        content.Text = message.Body().Text();
        content.Html = request.Html;
        content.Charset = charset.empty() ? kAsciiCharsetName : charset;
        content.Attachments = request.Attachments;
        message.Body().Clear();
        AddMailContent(message, content);
    } else if (BodyNeedsEncoding(message.Body())) {
        // RFC 2045 6.7: quoted-printable keeps the wire 7-bit and every line within 76.
        message.SetContentType("text/plain");
        message.SetCharSet(IsAscii(request.Text) ? kAsciiCharsetName : charset);
        message.SetContentTransferEncoding("quoted-printable");
    }
    message.SetMessageId(NewMessageId(MessageIdDomain(from.Address())));
}

}  // namespace korvalo
