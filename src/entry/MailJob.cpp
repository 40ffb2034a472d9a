// The mail job.
#include "entry/MailJob.h"

#include <algorithm>
#include <atomic>
#include <memory>

#include "coders/InternationalAddress.h"
#include "entry/ActivityLog.h"
#include "message/MessageId.h"
#include "runtime/DateTime.h"
#include "runtime/IdException.h"
#include "runtime/RegularFile.h"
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
                const std::string& log_path, const std::string& tls_summary) noexcept {
    try {
        // One open and one write for the lines of one call.
        const std::string recipients = RecipientsLogText(arguments);
        const std::string sender = SenderLogText(arguments);
        const std::string server = ServerLogText(config);
        if (tls_summary.empty()) {
            WriteLogLines(
                log_path,
                {{kRecipientsLevel, recipients}, {kSenderLevel, sender}, {kServerLevel, server}});
        } else {
            const std::string tls = "               TLS: " + tls_summary;
            WriteLogLines(log_path, {{kRecipientsLevel, recipients},
                                     {kSenderLevel, sender},
                                     {kServerLevel, server},
                                     {kServerLevel, tls}});
        }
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

// Set once the warning about unchecked certificates has been written in this process.
std::atomic<bool> g_unverified_tls_warned{false};

// The access token of AUTH XOAUTH2, read at each call: the file's text without the white space
// around it. The text never reaches an error message.
std::string ReadOAuth2Token(const std::string& path) {
    constexpr size_t kLimit = 64 * 1024;
    const RegularFileRead file = ReadRegularFile(path, kLimit);
    if (file.Status == RegularFileStatus::rfTooLarge)
        throw EIdException("The OAuth 2.0 token file is larger than 64 KiB: " + path);
    if (file.Status != RegularFileStatus::rfRead) {
        throw EIdException(
            "Cannot read the OAuth 2.0 token file named by "
            "smtp_oauth2_token_file: " +
            path + ": " + RegularFileFailure(file, kLimit));
    }
    std::string text = Trim(file.Text);
    if (text.empty() || FindLineBreak(text) != std::string::npos)
        throw EIdException("The OAuth 2.0 token file holds no single-line token: " + path);
    return text;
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

void ApplyTransportSettings(TIdSMTP& client, const TConfiguration& config,
                            const std::string& log_path) {
    if (!config.SmtpHeloName.empty()) client.SetHeloName(config.SmtpHeloName);
    if (config.SmtpSecurity == "none") client.SetSecurity(ssNone);
    if (config.SmtpSecurity == "starttls") client.SetSecurity(ssStartTls);
    if (config.SmtpSecurity == "tls") client.SetSecurity(ssTls);
    client.SetTlsSettings(TlsSettings{config.SmtpTlsCa, config.SmtpTlsVerify});
    // A silent log (a negative level) writes nothing, so the warning waits for a call that logs.
    if (!config.SmtpTlsVerify && LogLevel.load() >= 0 && !g_unverified_tls_warned.exchange(true)) {
        WriteLog(log_path, 0,
                 "WARNING - smtp_tls_verify=0: the SMTP server's certificate is not checked; "
                 "whoever sits on the way to it can read and change the mail and the login");
    }
    if (!config.SmtpOAuth2TokenFile.empty()) {
        client.SetOAuth2Token(ReadOAuth2Token(config.SmtpOAuth2TokenFile));
    }
}

void ConfigureClient(TIdSMTP& client, const TConfiguration& config, const std::string& log_path) {
    client.SetMailAgent(kMailAgent);
    client.SetHost(config.SmtpHost);
    client.SetPort(config.SmtpPort);
    client.SetUsername(config.SmtpUsername);
    client.SetPassword(config.SmtpPassword);
    ApplyTransportSettings(client, config, log_path);
    // Configured credentials are used whenever the server offers AUTH LOGIN (RFC 4954); with
    // no user name the session never logs in.
    if (!config.SmtpUsername.empty()) client.SetAuthenticationType(atLogin);
}

void RunMailJob(const TConfiguration& config, const TMailArguments& arguments,
                const std::string& log_path, const DeliveryDeadline& deadline) {
    // Both objects go at the end of the job on every path, the message first (it is declared
    // last).
    std::unique_ptr<TIdSMTP> client;
    auto message = std::make_unique<TIdMessage>();
    ComposeMessage(*message, config, arguments);

    client = std::make_unique<TIdSMTP>();
    ConfigureClient(*client, config, log_path);
    // No limit per reply of its own: every wait takes what is left of the call's deadline.
    client->SetDeadline(&deadline);

    client->Connect(kConnectLimit);
    client->Send(*message);
    const std::string tls_summary = client->TlsSummary();
    client->Disconnect();
    LogSuccess(config, arguments, log_path, tls_summary);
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
