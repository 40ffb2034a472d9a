// The outbox's SMTP session.
#include "outbox/SmtpSession.h"

#include "entry/MailJob.h"
#include "message/IdMessage.h"

namespace korvalo {

void TOutboxSmtpSession::Open(const TConfiguration& config, const TSmtpTimeouts& timeouts,
                              const std::string& log_path) {
    timeouts_ = timeouts;
    transactions_ = 0;
    SetMailAgent(kMailAgent);
    SetHost(config.SmtpHost);
    SetPort(config.SmtpPort);
    SetUsername(config.SmtpUsername);
    SetPassword(config.SmtpPassword);
    ApplyTransportSettings(*this, config, log_path);
    SetAuthenticationType(config.SmtpUsername.empty() ? atNone : atLogin);
    SetReadTimeout(timeouts_.Greeting);
    Connect(timeouts_.Greeting);
    try {
        // The login now, so that a refused one stops the batch before its first message.
        if (AuthenticationType() != atNone && IsAuthSchemeAvailable(AuthenticationType()))
            Authenticate();
    } catch (...) {
        Close();
        throw;
    }
}

TransactionOutcome TOutboxSmtpSession::Send(TIdMessage& message, const std::string& from,
                                            const std::vector<std::string>& recipients) {
    TransactionOptions options;
    options.Reset = transactions_ > 0;
    options.Pipelining = true;
    options.Timeouts = {timeouts_.Mail, timeouts_.Rcpt, timeouts_.DataStart, timeouts_.DataEnd};
    ++transactions_;
    return MailTransaction(*this).Send(message, from, recipients, options);
}

void TOutboxSmtpSession::Close() noexcept {
    try {
        Disconnect();
    } catch (...) {
    }
}

}  // namespace korvalo
