// One SMTP session of the outbox service that carries many messages: connect, EHLO and the
// login once, then one mail transaction per message (smtp/MailTransaction: RSET between them,
// RFC 5321 4.1.1.5, checked; the envelope pipelined when the server offers PIPELINING, RFC
// 2920; an outcome per recipient).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "entry/Configuration.h"
#include "smtp/IdSMTP.h"
#include "smtp/MailTransaction.h"

namespace korvalo {

class TIdMessage;

// Time limits of RFC 5321 4.5.3.2 for the replies, in milliseconds.
struct TSmtpTimeouts {
    int32_t Greeting = 5 * 60 * 1000;
    int32_t Mail = 5 * 60 * 1000;
    int32_t Rcpt = 5 * 60 * 1000;
    int32_t DataStart = 2 * 60 * 1000;
    int32_t DataEnd = 10 * 60 * 1000;  // the reply to the final dot
    // One limit for every step (the --timeout of the service).
    static TSmtpTimeouts Uniform(int32_t ms) { return {ms, ms, ms, ms, ms}; }
};

// Thread safety: one thread uses a session.
class TOutboxSmtpSession : public TIdSMTP {
  public:
    TOutboxSmtpSession() = default;

    // The one-message Send of TIdSMTP stays callable beside the transaction below.
    using TIdSMTP::Send;

    // Connects to the configured server with its transport settings (smtp_security, the TLS
    // trust keys, smtp_helo_name, the OAuth 2.0 token: the same as SendMail), reads the greeting,
    // EHLO (HELO as fallback), and logs in when a user name is configured and the server offers
    // a mechanism that fits. A warning of the settings goes to the log at `log_path`.
    void Open(const TConfiguration& config, const TSmtpTimeouts& timeouts,
              const std::string& log_path);

    // One mail transaction from `from` to `recipients`; never raises for a reply or a network
    // failure: they become the outcomes. A Broken outcome has closed the session.
    TransactionOutcome Send(TIdMessage& message, const std::string& from,
                            const std::vector<std::string>& recipients);

    // QUIT and close; errors are dropped.
    void Close() noexcept;

  private:
    TSmtpTimeouts timeouts_;
    int32_t transactions_ = 0;
};

}  // namespace korvalo
