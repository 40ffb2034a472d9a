// Header fields a caller adds to a message beyond the ones it is composed with: their names
// checked (RFC 5322 3.6.8), the fields this system writes itself refused, no line break let in.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace korvalo {

struct ExtraHeaderField {
    std::string Name;
    std::string Value;  // without the blanks around it
};

// True for an RFC 5322 3.6.8 field name: 1 or more printable ASCII characters other than ":".
bool IsHeaderFieldName(std::string_view name) noexcept;

// True for a field the message writes itself or a transfer adds, which a caller may not set:
// From, To, Cc, Bcc, Reply-To, Sender, Subject, Date, Message-ID, MIME-Version, every
// Content-*, X-Priority, Importance, X-Mailer, X-Library, Return-Path, Received (letter case
// does not matter).
bool IsReservedHeaderName(std::string_view name) noexcept;

// Checks one field; raises EIdMessageException naming it when the name is not a field name
// ("Extra header field name is not valid: ..."), is reserved ("Extra header field not allowed:
// From"), or the value holds a CR, LF or NUL ("Extra header field holds a line break:
// X-Report").
void CheckExtraHeaderField(std::string_view name, std::string_view value);

// The fields of `text`, one "Name: value" a line (lines end in LF or CR LF; empty lines are
// skipped), each checked with CheckExtraHeaderField. A line that starts with a blank or a tab
// would continue the field above across a line break and is refused as one; a line without ":"
// raises "Extra header line has no field name: ...".
std::vector<ExtraHeaderField> ParseExtraHeaderFields(std::string_view text);

}  // namespace korvalo
