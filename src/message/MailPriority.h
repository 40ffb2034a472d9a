// A caller's priority word and what it sets in a message: X-Priority and Importance.
#pragma once

#include <string>
#include <string_view>

#include "message/IdMessage.h"

namespace korvalo {

struct MailPriority {
    // X-Priority 1, 3 or 5.
    TIdMessagePriority Priority = mpNormal;
    // The Importance field's value (RFC 2156 5.3.4): "high", "normal" or "low".
    std::string Importance;
};

// "high", "normal" or "low" (letter case and surrounding blanks do not matter); raises
// EIdMessageException ("Priority must be high, normal or low: ...") for anything else.
MailPriority ParseMailPriority(std::string_view word);

// Sets the message's priority and adds the Importance field to its ExtraHeaders.
void ApplyMailPriority(TIdMessage& message, const MailPriority& priority);

}  // namespace korvalo
