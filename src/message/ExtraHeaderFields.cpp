// Extra header fields.
#include "message/ExtraHeaderFields.h"

#include "runtime/IdException.h"
#include "runtime/Text.h"

namespace korvalo {

namespace {

// Splits a caller's block of text into name and value pairs and refuses, by exception, what must
// not enter a message header. Parsing cuts the text into lines and passes each pair through the
// same single-field check that callers can use directly. The first bad line ends the parse, so no
// partial list is returned.
constexpr std::string_view kReserved[] = {
    "Bcc",          "Cc",        "Date",     "From",        "Importance", "Message-ID",
    "MIME-Version", "Received",  "Reply-To", "Return-Path", "Sender",     "Subject",
    "To",           "X-Library", "X-Mailer", "X-Priority",
};
constexpr std::string_view kContentPrefix = "Content-";

// What an error shows of a caller's text: no line break, at most 64 bytes.
std::string Shown(std::string_view text) {
    std::string out;
    for (char c : text.substr(0, 64)) out += (c == '\r' || c == '\n' || c == '\0') ? ' ' : c;
    if (text.size() > 64) out += "...";
    return out;
}

}  // namespace

bool IsHeaderFieldName(std::string_view name) noexcept {
    if (name.empty()) return false;
    for (char c : name) {
        // Bytes above 127 fail whether char is signed (negative, so below 33) or unsigned (above
        // 126).
        if (c < 33 || c > 126 || c == ':') return false;
    }
    return true;
}

bool IsReservedHeaderName(std::string_view name) noexcept {
    for (std::string_view reserved : kReserved) {
        if (SameText(name, reserved)) return true;
    }
    return name.size() >= kContentPrefix.size() &&
           SameText(name.substr(0, kContentPrefix.size()), kContentPrefix);
}

// The name is checked first, so the two later messages can quote it whole without Shown.
void CheckExtraHeaderField(std::string_view name, std::string_view value) {
    if (!IsHeaderFieldName(name))
        throw EIdMessageException("Extra header field name is not valid: " + Shown(name));
    if (IsReservedHeaderName(name))
        throw EIdMessageException("Extra header field not allowed: " + std::string(name));
    // The explicit length 3 keeps the NUL in the search set; a plain literal would end before it.
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
        throw EIdMessageException("Extra header field holds a line break: " + std::string(name));
}

std::vector<ExtraHeaderField> ParseExtraHeaderFields(std::string_view text) {
    std::vector<ExtraHeaderField> fields;
    size_t start = 0;
    // With "<=", text ending in LF gets one last empty line, which is skipped; otherwise start
    // becomes size + 1 and the loop ends.
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        start = end + 1;
        // Must come before line.front(), which needs a non-empty line.
        if (Trim(line).empty()) continue;
        if (line.front() == ' ' || line.front() == '\t') {
            const std::string above = fields.empty() ? Shown(Trim(line)) : fields.back().Name;
            throw EIdMessageException("Extra header field holds a line break: " + above);
        }
        // Only the first colon separates: "X-Time: 10:30" gives "X-Time" and "10:30".
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos)
            throw EIdMessageException("Extra header line has no field name: " + Shown(line));
        std::string_view name = line.substr(0, colon);
        // RFC 5322 4.5.3 obsolete syntax allows blanks before the colon; the name is without them.
        while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
        const std::string value = Trim(line.substr(colon + 1));
        // A CR left inside the line is caught here, since lines are cut at LF only.
        CheckExtraHeaderField(name, value);
        fields.push_back({std::string(name), value});
    }
    return fields;
}

}  // namespace korvalo
