// The mail job of one SendMail call: compose the message from the call's four texts and the
// settings, deliver it over SMTP, log the success; plus the pure text helpers it uses.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "coders/TextCharset.h"
#include "entry/Configuration.h"
#include "message/IdMessage.h"
#include "runtime/DeliveryDeadline.h"

namespace korvalo {

class TIdSMTP;

// The four texts of a call, copied from the caller (a null pointer gives an empty text).
struct TMailArguments {
    std::string Sender;
    std::string Recipients;
    std::string Subject;
    std::string Body;
    // What the caller knows of the texts' character set. SendMail passes bytes of unknown
    // encoding (Unknown: the configured mail_charset, else a guess); an entry that holds
    // UTF-8 text sets Utf8, which labels non-ASCII text UTF-8 whatever is configured.
    TextCharset Charset = TextCharset::Unknown;
};

// The client's MailAgent, sent as the "X-Mailer" header.
inline constexpr char kMailAgent[] = "Korvalo UDF for Firebird";

// The body escapes, applied in this order, each a pass over the whole text: "\N" and "\n"
// become CR, "\R" and "\r" become LF, "<br>" and "<BR>" become CR.
std::string SubstituteBodyBreaks(std::string_view body);

// The texts of the three success lines (levels 2, 3 and 4).
std::string RecipientsLogText(const TMailArguments& arguments);
std::string SenderLogText(const TMailArguments& arguments);
std::string ServerLogText(const TConfiguration& config);

// Fills a new message from the call, in this order: From (parsed as one address), Recipients
// (parsed as an address list), Body (after the escapes, split into lines), the configured blind
// copy as one address taken verbatim, Subject as it is, Date the current local time. Then:
// every address's domain in its IDNA2008 ASCII form; for non-ASCII text the character set of
// the call (ChooseTextCharset of the four texts) as the charset of the encoded header words;
// a body with 8-bit bytes or a line over 998 octets (RFC 5322 2.1.1) labelled text/plain with
// that charset ("US-ASCII" for ASCII) and sent quoted-printable; a new Message-ID. Raises
// EIdEmailParseError for an address text that cannot be parsed, EIdException for an address
// whose non-ASCII bytes are not UTF-8 or whose domain has no IDNA2008 form.
void ComposeMessage(TIdMessage& message, const TConfiguration& config,
                    const TMailArguments& arguments);

// The optional transport keys on a client: the EHLO name, smtp_security, the TLS trust settings
// and the OAuth 2.0 token (read from smtp_oauth2_token_file, raising EIdException when it holds
// no single-line token). Warns once per process in the log at `log_path` when the certificate
// is not checked.
void ApplyTransportSettings(TIdSMTP& client, const TConfiguration& config,
                            const std::string& log_path);

// A mail job's client from the settings: MailAgent, host, port and credentials, the transport
// keys (ApplyTransportSettings) and the login rule: AUTH LOGIN (or PLAIN) whenever a user name
// is configured. Raises what ApplyTransportSettings raises.
void ConfigureClient(TIdSMTP& client, const TConfiguration& config, const std::string& log_path);

// The longest a connect may take within any budget (the call's budget is kDefaultSmtpTimeout
// unless `smtp_timeout` names one). RFC 5321 4.5.3.2 asks an MTA to wait minutes per step; a
// call inside a database transaction must not, so this departs from it on purpose.
inline constexpr int32_t kConnectLimit = 30 * 1000;  // milliseconds

// Composes and sends one message and writes the success lines to the log at `log_path`. Raises
// the first error of composing, connecting, sending or disconnecting; every wait of the session
// ends when `deadline` runs out ("Connect timed out.", "Read Timeout", "Write Timeout"), and a
// connect after kConnectLimit at most. Message and client are released on every path.
void RunMailJob(const TConfiguration& config, const TMailArguments& arguments,
                const std::string& log_path, const DeliveryDeadline& deadline);

}  // namespace korvalo
