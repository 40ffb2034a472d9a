// One mail transaction over an open SMTP session (RFC 5321 3.3): RSET where due, MAIL FROM with
// the parameters the message needs, one RCPT TO per recipient, DATA, the message text and the
// final dot; with the commands of the envelope sent as one group when the server offers
// PIPELINING and the caller asks for it (RFC 2920).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace korvalo {

class TIdMessage;
class TIdSMTP;

// What became of one envelope recipient.
enum class RecipientState {
    Accepted,        // taken by the server: RCPT and the final reply were 2xx
    RefusedForGood,  // a 5xx reply, or an address that cannot go out at all: do not retry
    RefusedForNow,   // a 4xx reply, a broken reply or a network failure: retry later
};

struct RecipientOutcome {
    std::string Address{};
    RecipientState State = RecipientState::RefusedForNow;
    int32_t Code = 0;     // the reply that decided it; 0 when no reply did
    std::string Reply{};  // that reply ("550 5.1.1 unknown"), or the error's text
};

struct TransactionOutcome {
    std::vector<RecipientOutcome> Recipients{};  // one per envelope recipient, in order
    std::string FinalReply{};                    // the reply to the final dot, when the text went
    // Every reply read in this transaction as "code text" (a 421 or 4.7.x among them tells the
    // caller to slow down).
    std::vector<std::string> Replies{};
    // The session cannot carry another message (a 421, a failed RSET, a network or protocol
    // failure) and has been closed.
    bool Broken = false;
    // Broken before the server answered anything of this transaction (a reused connection the
    // server had closed while idle): the message cannot have been accepted.
    bool Unanswered = false;
};

// Per-step reply limits in milliseconds (RFC 5321 4.5.3.2); 0 leaves the session's
// ReadTimeout as it is.
struct TransactionTimeouts {
    int32_t Mail = 0;  // RSET and MAIL
    int32_t Rcpt = 0;
    int32_t DataStart = 0;
    int32_t DataEnd = 0;  // the reply to the final dot
};

struct TransactionOptions {
    // RSET before MAIL, its reply checked (2xx, else the session is Broken): a session that
    // has carried a transaction before.
    bool Reset = false;
    // Send RSET (if due), MAIL, every RCPT and DATA as one group when the server offers
    // PIPELINING (RFC 2920 3.1).
    bool Pipelining = false;
    TransactionTimeouts Timeouts{};
};

// The mail transaction of a session. A non-ASCII local part in the envelope needs SMTPUTF8
// (RFC 6531): MAIL FROM carries the parameter when the server offers it. The object uses the
// session; it does not own it.
class MailTransaction {
  public:
    explicit MailTransaction(TIdSMTP& session) noexcept : session_(session) {}

    // The dialogue of one SendMail call: RSET (any reply), the login if due, MAIL FROM, one
    // RCPT TO per recipient of Recipients, CCList and BccList, DATA, the text, ".". The first
    // reply that is not the expected one raises EIdProtocolReplyError at once: no further RCPT,
    // no DATA. A message that needs SMTPUTF8 from a server that does not offer it raises
    // EIdException before anything is sent; so does an envelope address with a line break.
    void SendOrRaise(TIdMessage& message);

    // One transaction from `from` to `recipients` (envelope addresses, in order) with an outcome
    // per recipient; never raises for a reply or a network failure. An address that is empty,
    // holds a line break (RFC 5321 2.3.8) or has a non-ASCII local part the server cannot take
    // (no SMTPUTF8) is refused for good without a command; the others go on. DATA follows when
    // at least one RCPT was accepted; the final reply decides for the accepted ones.
    TransactionOutcome Send(TIdMessage& message, const std::string& from,
                            const std::vector<std::string>& recipients,
                            const TransactionOptions& options);

  private:
    TIdSMTP& session_;
};

// The envelope addresses of a message: Recipients, CCList, BccList, in that order.
std::vector<std::string> EnvelopeRecipients(const TIdMessage& message);

// The parameters of MAIL FROM (RFC 5321 4.1.1.2), decided in this one place: " SMTPUTF8" when
// the envelope or header has a non-ASCII local part (RFC 6531 3.4); " BODY=8BITMIME" when the
// text has 8-bit bytes and the server offers 8BITMIME (RFC 6152 2); " SIZE=n" when the size of
// the text is known (`size` > 0) and the server offers SIZE (RFC 1870 3). Empty otherwise.
struct MailParameters {
    bool Utf8 = false;
    bool EightBitText = false;
    uint64_t Size = 0;
};
struct ServerExtensions {
    bool SmtpUtf8 = false;
    bool EightBitMime = false;
    bool Size = false;
    uint64_t SizeLimit = 0;  // the figure of "SIZE n" (RFC 1870 4); 0: none named
    bool Pipelining = false;
};
std::string MailFromParameters(const MailParameters& needs, const ServerExtensions& offered);

}  // namespace korvalo
