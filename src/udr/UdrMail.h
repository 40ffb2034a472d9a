// What the module's external routines do, apart from talking to the database engine: the send
// routine's call of the mail job with UTF-8 text, and the queue routine's check of the
// addresses before a row is queued.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "entry/EntryPoint.h"
#include "runtime/Exception.h"

namespace korvalo {

// One text argument as the engine hands it over: no value for SQL NULL, else its UTF-8 bytes.
using TUdrText = std::optional<std::string>;

struct TUdrMailArguments {
    TUdrText Sender{};
    TUdrText Recipients{};
    TUdrText Subject{};
    TUdrText Body{};
    // The trailing optional parameters of the full routines, in their order.
    TUdrText Cc{};
    TUdrText Bcc{};
    TUdrText ReplyTo{};
    TUdrText BodyHtml{};
    TUdrText Priority{};
    TUdrText Headers{};  // extra header fields, one "Name: value" a line
};

// The request of KORVALO_SEND_MAIL: Sender, To, Subject and Text from the four arguments, Cc,
// Bcc, ReplyTo, Html and Priority from the optional ones, SQL NULL as an empty text, labelled
// UTF-8 whatever mail_charset says; the extra header fields parsed with ParseExtraHeaderFields
// (whose EIdMessageException passes on). A text ends at its first NUL character: a message
// holds none (RFC 5322 2.3), and SendMail's texts cannot carry one.
MailRequest Utf8Request(const TUdrMailArguments& arguments);

// KORVALO_SEND_MAIL: the job, configuration, log lines and results (1, -1, -2) of SendMail on
// Utf8Request(arguments); an extra header field it refuses fails the call as a composing error
// does (-2, its text in the log).
int32_t SendUtf8MailWith(const TEntryPaths& paths, const TUdrMailArguments& arguments) noexcept;

// Raised by CheckQueueAddresses; the message names the argument and the address at fault.
class EQueueAddressError : public Exception {
  public:
    using Exception::Exception;
};

// KORVALO_QUEUE_MAIL's check before it queues: the sender, when given and not empty, must
// parse as one address local@domain; the recipients must parse as a list of at least one
// address, each local@domain; Cc, Bcc and Reply-To, when given, lists of such addresses (they
// may be empty). Parsed with the same parser the mail job uses, so a text that passes here is
// one the job can address. Raises EQueueAddressError.
void CheckQueueAddresses(const TUdrMailArguments& arguments);

// One mailbox of an address list as KORVALO_ADDRESSES returns it: the address as written and
// its domain (the text after its last "@": a quoted local part may hold one), and both as the
// mail goes out, the domain's non-ASCII labels as A-labels (RFC 5890).
struct TListedAddress {
    std::string Address;
    std::string Domain;
    std::string AsciiAddress;
    std::string AsciiDomain;
};

// KORVALO_ADDRESSES, which the outbox's recipient and sender rules use: the mailboxes of an
// address-list text in their order, read by the strict parser the mail job composes with
// (ParseMailboxListText), so a rule judges the addresses the mail would go to. An element that
// is not one mailbox local@domain raises EQueueAddressError ("KORVALO_ADDRESSES: ..."); an empty
// text has none.
std::vector<TListedAddress> ListAddresses(std::string_view text);

}  // namespace korvalo
