// One SMTP session of the outbox service that carries many messages: connect, EHLO and the
// login once, then one mail transaction per message (RSET between them, RFC 5321 4.1.1.5),
// with the commands of the envelope sent as one group when the server offers PIPELINING
// (RFC 2920), and the outcome of every recipient kept apart. SendMail's own dialogue
// (TIdSMTP::Send) is not used here and stays as it is.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "entry/Configuration.h"
#include "outbox/OutboxPolicy.h"
#include "smtp/IdSMTP.h"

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

struct TDeliveryResult {
    std::vector<TRecipientOutcome> Recipients;  // one per envelope recipient, in order
    std::string FinalReply;  // the reply to the final dot, e.g. "250 2.0.0 Ok: queued as X"
    bool Backoff = false;    // a 421 or 4.7.x reply: the whole session should pause
    bool Broken = false;     // the connection is unusable now and has been closed
    // The connection failed before the server answered anything of this transaction (a
    // reused connection the server had closed while idle): the message cannot have been
    // accepted, so it may go again at once over a new connection.
    bool Unanswered = false;
    // The connection failed after the final dot went out, before its reply: the server may
    // have taken the message.
    bool AfterData = false;
};

class TOutboxSmtpSession : public TIdSMTP {
  public:
    TOutboxSmtpSession() = default;

    // Connects to the configured server with its transport settings (smtp_security, the TLS
    // trust keys, smtp_helo_name, the OAuth 2.0 token: the same as SendMail), reads the greeting,
    // EHLO (HELO as fallback), and logs in when a user name is configured and the server offers
    // a mechanism that fits. A warning of the settings goes to the log at `log_path`.
    void Open(const TConfiguration& config, const TSmtpTimeouts& timeouts, bool use_pipelining,
              const std::string& log_path);

    // One mail transaction: envelope from `from` to `recipients`, the message text, the final
    // dot. Never raises for a reply or a network failure: they become the outcomes.
    TDeliveryResult Deliver(TIdMessage& message, const std::string& from,
                            const std::vector<std::string>& recipients);

    // QUIT and close; errors are dropped.
    void Close() noexcept;

  private:
    std::string ReplyLine() const;
    TSmtpTimeouts timeouts_;
    bool pipelining_ = false;
    int32_t transactions_ = 0;
};

}  // namespace korvalo
