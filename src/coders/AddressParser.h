// Strict reading of the addresses a caller writes: one address or a list of them, each with its
// display name, or the element that is not an address and why. Used for the envelope and header
// addresses of a mail, where a text that changed silently would send the mail wrong.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "coders/IdEMailAddress.h"

namespace korvalo {

// One mailbox as written: Address is local-part "@" domain exactly as it goes into MAIL FROM or
// RCPT TO (a quoted local part stays quoted, RFC 5321 4.1.2); Name is the display name with its
// quotes and escapes removed, comments dropped, runs of white space made one blank.
struct ParsedMailbox {
    std::string Name;
    std::string Address;
};

// The element of the text that is no address (trimmed, as the caller wrote it) and why, in a
// few words ("it has no @", "text after the address").
struct AddressProblem {
    std::string Element;
    std::string Reason;
};

struct AddressParse {
    std::vector<ParsedMailbox> Mailboxes;
    std::optional<AddressProblem> Problem;  // set: the text is refused, Mailboxes is incomplete
    bool Ok() const noexcept { return !Problem.has_value(); }
};

// Exactly one mailbox ("Name <local@domain>", "local@domain (comment)", "\"a b\"@domain"), or
// none for an empty or all-blank text. Anything else (a second address, a group, text after
// the address, an element without an address) is a Problem. Lengths are not checked (RFC 5321
// 4.5.3.1: the server judges them).
AddressParse ParseMailboxText(std::string_view text);

// A list of mailboxes separated by commas (or semicolons), with RFC 5322 groups ("Team: a@x,
// b@y;"): a group name is no element of its own. Empty elements (",,", a trailing comma) are
// skipped; every other element must be one mailbox, else it is the Problem.
AddressParse ParseMailboxListText(std::string_view text);

// "<role> \"<element>\" is not an address: <reason>", for example
// "Recipient \"ops\" is not an address: it has no @".
std::string AddressProblemText(std::string_view role, const AddressProblem& problem);

// Sets `item` from ParseMailboxText(text); a Problem raises EIdEmailParseError with
// AddressProblemText(role, ...). An empty text leaves the item empty.
void SetMailboxStrict(TIdEMailAddressItem& item, std::string_view text, std::string_view role);
// Replaces the list by ParseMailboxListText(text); a Problem raises EIdEmailParseError.
void SetMailboxListStrict(TIdEMailAddressList& list, std::string_view text, std::string_view role);

// Why a text given verbatim as an address (the configured blind copy) cannot go into an SMTP
// command: a line break or another control byte; nullopt when it can.
std::optional<std::string> VerbatimAddressProblem(std::string_view address);

}  // namespace korvalo
