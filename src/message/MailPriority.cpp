// A caller's priority word.
#include "message/MailPriority.h"

#include "runtime/IdException.h"
#include "runtime/Text.h"

namespace korvalo {

// Maps a caller's word to a priority level and an Importance value, which ApplyMailPriority then
// writes to a message; an empty or blank word matches nothing and raises.
MailPriority ParseMailPriority(std::string_view word) {
    const std::string trimmed = Trim(word);
    if (SameText(trimmed, "high")) return {mpHighest, "high"};
    if (SameText(trimmed, "normal")) return {mpNormal, "normal"};
    if (SameText(trimmed, "low")) return {mpLowest, "low"};
    // Shortened and kept on one line, because the caller chose this text.
    std::string shown = trimmed.substr(0, 32);
    for (char& c : shown)
        if (c == '\r' || c == '\n') c = ' ';
    throw EIdMessageException("Priority must be high, normal or low: " + shown);
}

void ApplyMailPriority(TIdMessage& message, const MailPriority& priority) {
    message.SetPriority(priority.Priority);
    message.ExtraHeaders().SetValues("Importance", priority.Importance);
}

}  // namespace korvalo
