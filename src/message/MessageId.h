// Message-ID values (RFC 5322 3.6.4) that are unique across processes, threads and hosts.
#pragma once

#include <string>
#include <string_view>

namespace korvalo {

// True when `text` is an RFC 5322 dot-atom-text: atext runs joined by single dots, no leading
// or trailing dot.
bool IsDotAtomText(std::string_view text) noexcept;

// The right side of a new Message-ID for a message from `sender_address`: the address's
// domain when it is a dot-atom-text (an A-label domain is one), else this host's name when it
// is one, else "localhost".
std::string MessageIdDomain(std::string_view sender_address);

// A new msg-id "<left@right>" with `domain` as right side. The left side is the time in
// microseconds in base 36, ".", and 128 random bits from getrandom(2) in hexadecimal: letters
// and digits only apart from that one dot. Raises EIdException when the system gives no
// random bytes.
std::string NewMessageId(std::string_view domain);

}  // namespace korvalo
