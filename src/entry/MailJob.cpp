// The mail job.
#include "entry/MailJob.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <memory>
#include <vector>

#include "entry/ActivityLog.h"
#include "entry/RelayDelivery.h"
#include "entry/TokenExpiry.h"
#include "runtime/Exception.h"
#include "runtime/IdException.h"
#include "runtime/RegularFile.h"
#include "runtime/Text.h"
#include "smtp/IdSMTP.h"
#include "transport/IdIOHandlerSocket.h"
#include "transport/IdStack.h"

namespace korvalo {

namespace {

// Levels of the success lines: recipients, sender and subject, server.
constexpr int32_t kRecipientsLevel = 2;
constexpr int32_t kSenderLevel = 3;
constexpr int32_t kServerLevel = 4;

// The success lines never change the result of a call: whatever goes wrong in them is dropped.
void LogSuccess(const TConfiguration& config, const MailRequest& request,
                const std::string& log_path, const std::string& tls_summary,
                const std::string& address) noexcept {
    try {
        // One open and one write for the lines of one call.
        const std::string recipients = RecipientsLogText(request);
        const std::string sender = SenderLogText(request);
        const std::string server = ServerLogText(config);
        const std::string used = AddressLogText(config, address);
        const std::string tls = tls_summary.empty() ? "" : "               TLS: " + tls_summary;
        std::vector<TLogLine> lines{
            {kRecipientsLevel, recipients}, {kSenderLevel, sender}, {kServerLevel, server}};
        if (!used.empty()) lines.push_back({kServerLevel, used});
        if (!tls.empty()) lines.push_back({kServerLevel, tls});
        WriteLogLines(log_path, lines);
    } catch (...) {
    }
}

// The address the client is connected to ("" when it is no socket).
std::string PeerAddressOf(const TIdSMTP& client) {
    const TIdIOHandlerSocket* socket = client.SocketTransport();
    if (socket == nullptr || socket->Binding() == nullptr) return {};
    return socket->Binding()->PeerIP();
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

ComposeSettings ComposeSettingsOf(const TConfiguration& config) {
    return ComposeSettings{config.MailCharset, config.Bcc};
}

void ComposeMessage(TIdMessage& message, const TConfiguration& config, const MailRequest& request) {
    ComposeMessage(message, request, ComposeSettingsOf(config));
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
        // korvalo-token writes the expiry beside the token; a token about to expire is not
        // offered (the system clock decides).
        CheckTokenExpiry(config.SmtpOAuth2TokenFile, static_cast<int64_t>(std::time(nullptr)));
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

namespace {

// The delivery of a composed message, relay by relay (RunMailJob).
void DeliverMessage(TIdMessage& message, const TConfiguration& config, const MailRequest& request,
                    const std::string& log_path, const DeliveryDeadline& deadline) {
    // [Korvalo], then the relays its smtp_fallback names, until one takes the mail.
    std::vector<const TConfiguration*> relays{&config};
    for (const TConfiguration& fallback : config.Fallbacks) relays.push_back(&fallback);
    for (size_t i = 0; i < relays.size(); ++i) {
        const TConfiguration& relay = *relays[i];
        const bool last = i + 1 == relays.size();
        // Each relay before the last gets an equal part of what is left, and no more than its
        // own smtp_timeout; the last one all that is left.
        DeliveryDeadline share;
        const DeliveryDeadline* bound = &deadline;
        if (!last || (i > 0 && relay.SmtpTimeoutSeconds)) {
            int32_t ms = RelayShareMs(deadline.RemainingMs(), relays.size() - i);
            if (i > 0 && relay.SmtpTimeoutSeconds) {
                ms = deadline.Bound(*relay.SmtpTimeoutSeconds * 1000);
                if (!last)
                    ms = std::min(ms, RelayShareMs(deadline.RemainingMs(), relays.size() - i));
            }
            if (ms >= 0) {
                share = DeliveryDeadline(std::chrono::milliseconds(ms));
                bound = &share;
            }
        }
        // The client goes at the end of each try on every path, before the message.
        std::unique_ptr<TStagedSmtp> client;
        bool prepared = false;
        try {
            client = std::make_unique<TStagedSmtp>();
            ConfigureClient(*client, relay, log_path);
            // No limit per reply of its own: every wait takes what is left of the relay's
            // share of the call's deadline.
            client->SetDeadline(bound);
            prepared = true;

            client->Connect(kConnectLimit);
            const std::string address = PeerAddressOf(*client);
            client->Send(message);
            const std::string tls_summary = client->TlsSummary();
            client->Disconnect();
            LogSuccess(relay, request, log_path, tls_summary, address);
            return;
        } catch (const std::exception& error) {
            // A relay's own settings that cannot be used (a token file) are its failure too.
            const bool relays_fault =
                !prepared || ConcernsTheRelay(client ? client->Stage() : SmtpStage::Connect, error);
            if (last || !relays_fault) throw;
            if (LogLevel.load() >= kServerLevel) {
                WriteLog(log_path, kServerLevel,
                         RelayFailureLogText(relay, CurrentExceptionText(), *relays[i + 1]));
            }
        }
    }
}

}  // namespace

void RunMailJob(const TConfiguration& config, const MailRequest& request,
                const std::string& log_path, const DeliveryDeadline& deadline) {
    auto message = std::make_unique<TIdMessage>();
    ComposeMessage(*message, config, request);
    DeliverMessage(*message, config, request, log_path, deadline);
}

void RunMailJob(const TConfiguration& config, MailRequest&& request, const std::string& log_path,
                const DeliveryDeadline& deadline) {
    auto message = std::make_unique<TIdMessage>();
    ComposeMessage(*message, std::move(request), ComposeSettingsOf(config));
    DeliverMessage(*message, config, request, log_path, deadline);
}

std::string RecipientsLogText(const MailRequest& request) {
    return "          OK -  To: " + request.To;
}

std::string SenderLogText(const MailRequest& request) {
    return "              From: " + request.Sender + " Subject: " + request.Subject;
}

std::string ServerLogText(const TConfiguration& config) {
    return "              SMTP: " + config.SmtpHost + ": " + IntToStr(config.SmtpPort);
}

std::vector<std::pair<int32_t, std::string>> FailureLogLines(const TConfiguration& config,
                                                             const MailRequest& request,
                                                             std::string error_entry) {
    // Lines of their own form, so that none reads as a sent mail's.
    return {
        {kRecipientsLevel, "    NOT SENT -  To: " + request.To},
        {kSenderLevel, "    NOT SENT - From: " + request.Sender + " Subject: " + request.Subject},
        {kServerLevel,
         "    NOT SENT - SMTP: " + config.SmtpHost + ": " + IntToStr(config.SmtpPort)},
        {0, std::move(error_entry)}};
}

std::string AddressLogText(const TConfiguration& config, const std::string& address) {
    if (address.empty() || address == config.SmtpHost || SameText(config.SmtpHost, "LOCALHOST"))
        return {};
    return "           Address: " + AddressWithPort(address, config.SmtpPort);
}

}  // namespace korvalo
