// The outbox's SMTP session.
#include "outbox/SmtpSession.h"

#include "entry/MailJob.h"
#include "message/IdMessage.h"
#include "transport/IdIOHandlerSocket.h"
#include "transport/IdStack.h"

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
        // Every write of the session is a command, a group of them or a block of a message,
        // each followed by a wait for the server. With Nagle's rule (RFC 896) the last small
        // piece of a message, the end-of-data line, waits for the server's delayed ACK of
        // the block before it: 40 ms a message on Linux.
        if (TIdIOHandlerSocket* socket = SocketTransport(); socket && socket->Binding()) {
            const int32_t on = 1;
            socket->Binding()->SetOption(Id_SOL_TCP, Id_TCP_NODELAY, &on, sizeof on);
        }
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
