// The mail job of one SendMail call: compose the message from the call's four texts and the
// settings, deliver it over SMTP, log the success; plus the pure text helpers it uses.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "entry/Configuration.h"
#include "message/IdMessage.h"
#include "runtime/DeliveryDeadline.h"

namespace korvalo {

// The four texts of a call, copied from the caller (a null pointer gives an empty text).
struct TMailArguments {
    std::string Sender;
    std::string Recipients;
    std::string Subject;
    std::string Body;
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
// copy as one address taken verbatim, Subject as it is, Date the current local time. Raises
// EIdEmailParseError for an address text that cannot be parsed.
void ComposeMessage(TIdMessage& message, const TConfiguration& config,
                    const TMailArguments& arguments);

// The time budget of a call when the configuration names none (`smtp_timeout` absent), and the
// longest a connect may take within any budget. RFC 5321 4.5.3.2 asks an MTA to wait minutes
// per step; a call inside a database transaction must not, so this departs from it on purpose.
inline constexpr std::chrono::seconds kDefaultCallBudget{120};
inline constexpr int32_t kConnectLimit = 30 * 1000;  // milliseconds

// Composes and sends one message and writes the success lines to the log at `log_path`. Raises
// the first error of composing, connecting, sending or disconnecting; every wait of the session
// ends when `deadline` runs out ("Connect timed out.", "Read Timeout", "Write Timeout"), and a
// connect after kConnectLimit at most. Message and client are released on every path.
void RunMailJob(const TConfiguration& config, const TMailArguments& arguments,
                const std::string& log_path, const DeliveryDeadline& deadline);
// The same with a deadline of kDefaultCallBudget from now.
void RunMailJob(const TConfiguration& config, const TMailArguments& arguments,
                const std::string& log_path);

}  // namespace korvalo
