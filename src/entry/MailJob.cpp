// The mail job.
#include "entry/MailJob.h"

#include <algorithm>
#include <memory>

#include "coders/InternationalAddress.h"
#include "entry/ActivityLog.h"
#include "message/MessageId.h"
#include "runtime/DateTime.h"
#include "runtime/Text.h"
#include "smtp/IdSMTP.h"
#include "transport/IdStack.h"

namespace korvalo {

namespace {

// Levels of the success lines: recipients, sender and subject, server.
constexpr int32_t kRecipientsLevel = 2;
constexpr int32_t kSenderLevel = 3;
constexpr int32_t kServerLevel = 4;

// The success lines never change the result of a call: whatever goes wrong in them is dropped.
void LogSuccess(const TConfiguration& config, const TMailArguments& arguments,
                const std::string& log_path) noexcept {
    try {
        WriteLog(log_path, kRecipientsLevel, RecipientsLogText(arguments));
        WriteLog(log_path, kSenderLevel, SenderLogText(arguments));
        WriteLog(log_path, kServerLevel, ServerLogText(config));
    } catch (...) {
    }
}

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

}  // namespace

std::string SubstituteBodyBreaks(std::string_view body) {
    static constexpr struct {
        std::string_view from;
        std::string_view to;
    } kPasses[] = {{"\\N", "\r"}, {"\\R", "\n"},  {"\\n", "\r"},
                   {"\\r", "\n"}, {"<br>", "\r"}, {"<BR>", "\r"}};
    std::string text(body);
    for (const auto& pass : kPasses) text = ReplaceAll(text, pass.from, pass.to);
    return text;
}

void ComposeMessage(TIdMessage& message, const TConfiguration& config,
                    const TMailArguments& arguments) {
    message.From().SetText(arguments.Sender);
    message.Recipients().SetListText(arguments.Recipients);
    message.Body().SetText(SubstituteBodyBreaks(arguments.Body));
    if (!config.Bcc.empty()) message.BccList().Add()->SetAddress(config.Bcc);
    message.SetSubject(arguments.Subject);
    message.SetDate(Now());

    // International domains go out as A-labels, in the envelope and in the header alike.
    TIdEMailAddressItem& from = message.From();
    if (!IsAscii(from.Address())) from.SetAddress(AddressToAscii(from.Address()));
    AddressesToAscii(message.Recipients());
    AddressesToAscii(message.BccList());

    // The bytes are labelled with their character set, never converted.
    const std::string charset = ChooseTextCharset(
        {arguments.Sender, arguments.Recipients, arguments.Subject, arguments.Body},
        config.MailCharset, arguments.Charset);
    if (!charset.empty()) {
        message.OnInitializeISO = [charset](TTransfer&, char&, std::string& header_charset) {
            header_charset = charset;
        };
    }
    if (BodyNeedsEncoding(message.Body())) {
        // RFC 2045 6.7: quoted-printable keeps the wire 7-bit and every line within 76.
        message.SetContentType("text/plain");
        message.SetCharSet(IsAscii(arguments.Body) ? kAsciiCharsetName : charset);
        message.SetContentTransferEncoding("quoted-printable");
    }
    message.SetMessageId(NewMessageId(MessageIdDomain(from.Address())));
}

void RunMailJob(const TConfiguration& config, const TMailArguments& arguments,
                const std::string& log_path, const DeliveryDeadline& deadline) {
    // Both objects go at the end of the job on every path, the message first (it is declared
    // last).
    std::unique_ptr<TIdSMTP> client;
    auto message = std::make_unique<TIdMessage>();
    ComposeMessage(*message, config, arguments);

    client = std::make_unique<TIdSMTP>();
    client->SetMailAgent(kMailAgent);
    client->SetHost(config.SmtpHost);
    client->SetPort(config.SmtpPort);
    client->SetUsername(config.SmtpUsername);
    client->SetPassword(config.SmtpPassword);
    // Configured credentials are used whenever the server offers AUTH LOGIN (RFC 4954); with
    // no user name the session never logs in.
    if (!config.SmtpUsername.empty()) client->SetAuthenticationType(atLogin);
    // No limit per reply of its own: every wait takes what is left of the call's deadline.
    client->SetDeadline(&deadline);

    client->Connect(kConnectLimit);
    client->Send(*message);
    client->Disconnect();
    LogSuccess(config, arguments, log_path);
}

std::string RecipientsLogText(const TMailArguments& arguments) {
    return "          OK -  To: " + arguments.Recipients;
}

std::string SenderLogText(const TMailArguments& arguments) {
    return "              From: " + arguments.Sender + " Subject: " + arguments.Subject;
}

std::string ServerLogText(const TConfiguration& config) {
    return "              SMTP: " + config.SmtpHost + ": " + IntToStr(config.SmtpPort);
}

}  // namespace korvalo
