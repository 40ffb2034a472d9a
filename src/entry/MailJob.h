// The mail job of one SendMail call: compose the message of the call's request with the
// settings, deliver it over SMTP, log the success; plus the pure text helpers it uses.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "entry/ActivityLog.h"
#include "entry/Configuration.h"
#include "message/IdMessage.h"
#include "message/MailComposer.h"
#include "message/MailRequest.h"
#include "runtime/DeliveryDeadline.h"

namespace korvalo {

class TIdSMTP;

// The client's MailAgent, sent as the "X-Mailer" header.
inline constexpr char kMailAgent[] = "Korvalo UDF for Firebird";

// The texts of the three success lines (levels 2, 3 and 4).
std::string RecipientsLogText(const MailRequest& request);
std::string SenderLogText(const MailRequest& request);
std::string ServerLogText(const TConfiguration& config);
// The lines a failed call writes: what its sent-mail lines would have named (recipients at 2,
// sender and subject at 3, the server at 4), each as "    NOT SENT - ...", then
// `error_entry` at level 0.
std::vector<std::pair<int32_t, std::string>> FailureLogLines(const TConfiguration& config,
                                                             const MailRequest& request,
                                                             std::string error_entry);
// The level-4 line that names the address connected to, when the host is a name that had to be
// looked up (empty otherwise: the SMTP line names the address already, and LOCALHOST is always
// 127.0.0.1).
std::string AddressLogText(const TConfiguration& config, const std::string& address);

// What the configuration adds to every message: mail_charset and the blind copy of bcc.
ComposeSettings ComposeSettingsOf(const TConfiguration& config);

// ComposeMessage (message/MailComposer.h) with the settings of `config`.
void ComposeMessage(TIdMessage& message, const TConfiguration& config, const MailRequest& request);

// The optional transport keys on a client: the EHLO name, smtp_security, the TLS trust settings
// and the OAuth 2.0 token (read from smtp_oauth2_token_file, raising EIdException when it holds
// no single-line token, or when its FILE.expires says it expires within kTokenExpiryMargin). Warns
// once per process in the log at `log_path` when the certificate is not checked.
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
void RunMailJob(const TConfiguration& config, const MailRequest& request,
                const std::string& log_path, const DeliveryDeadline& deadline);
// The same, taking the request's Text into the message (a large body is held once); the
// request's other members stay as they are.
void RunMailJob(const TConfiguration& config, MailRequest&& request, const std::string& log_path,
                const DeliveryDeadline& deadline);

}  // namespace korvalo
