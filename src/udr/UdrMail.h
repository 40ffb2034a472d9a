// What the module's external routines do, apart from talking to the database engine: the send
// routine's call of the mail job with UTF-8 text, and the queue routine's check of the
// addresses before a row is queued.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "entry/EntryPoint.h"
#include "runtime/Exception.h"

namespace korvalo {

// One text argument as the engine hands it over: no value for SQL NULL, else its UTF-8 bytes.
using TUdrText = std::optional<std::string>;

struct TUdrMailArguments {
    TUdrText Sender;
    TUdrText Recipients;
    TUdrText Subject;
    TUdrText Body;
};

// KORVALO_SEND_MAIL: the job, configuration, log lines and results (1, -1, -2) of SendMail,
// with the text labelled UTF-8 whatever mail_charset says. SQL NULL is what a null pointer is
// to SendMail (an empty text). A text ends at its first NUL character, as SendMail's do.
int32_t SendUtf8MailWith(const TEntryPaths& paths, const TUdrMailArguments& arguments) noexcept;

// The mail job of SendUtf8MailWith: RunMailJob with the UTF-8 label.
void RunUtf8MailJob(const TConfiguration& config, const TMailArguments& arguments,
                    const std::string& log_path, const DeliveryDeadline& deadline);

// Raised by CheckQueueAddresses; the message names the argument and the address at fault.
class EQueueAddressError : public Exception {
  public:
    using Exception::Exception;
};

// KORVALO_QUEUE_MAIL's check before it queues: the sender, when given and not empty, must
// parse as one address local@domain; the recipients must parse as a list of at least one
// address, each local@domain. Parsed with the same parser the mail job uses, so a text that
// passes here is one the job can address. Raises EQueueAddressError.
void CheckQueueAddresses(const TUdrMailArguments& arguments);

}  // namespace korvalo
