// Reply framing apart from any I/O.
#include "transport/ReplyAssembler.h"

#include "runtime/IdException.h"
#include "runtime/Text.h"

namespace korvalo {

namespace {

// Turns fed bytes into the lines of one reply. Feed cuts the input at LF or at the length limit
// and passes each piece to AddLine, which trims it, enforces the reply bounds and decides whether
// the reply is complete. Kept lines gather in one block, and Lines splits that block into a list
// only when asked.
bool IsBlankOrControl(char c) noexcept { return static_cast<unsigned char>(c) <= 32; }

// The line without leading and trailing bytes of value 32 or less (Trim's rule).
std::string_view Trimmed(std::string_view line) noexcept {
    size_t begin = 0;
    size_t end = line.size();
    while (end > 0 && IsBlankOrControl(line[end - 1])) --end;
    while (begin < end && IsBlankOrControl(line[begin])) ++begin;
    return line.substr(begin, end - begin);
}

// The same byte, ASCII letter case ignored (UpperChar's rule, inline).
bool SameLetters(char a, char b) noexcept {
    const auto upper = [](char c) {
        return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
    };
    return upper(a) == upper(b);
}

}  // namespace

size_t ReplyAssembler::Feed(std::string_view bytes) {
    size_t used = 0;
    const auto exceeds = [this](size_t length) {
        return max_line_length_ > 0 && length > static_cast<size_t>(max_line_length_);
    };
    while (!complete_) {
        const std::string_view rest = bytes.substr(used);
        const size_t lf = rest.find('\n', searched_);
        const size_t length = lf == std::string_view::npos ? rest.size() : lf;
        std::string_view line;
        // Tested before the missing-LF case, so an endless line is caught without its LF. The
        // length still includes a CR: with a limit of 5, "12345\r\n" measures 6, and splitting
        // yields "12345" and then an empty line.
        if (exceeds(length)) {
            if (!split_long_lines_) throw EIdReadLnMaxLineLengthExceeded();
            line = rest.substr(0, static_cast<size_t>(max_line_length_));
            used += line.size();
        } else if (lf == std::string_view::npos) {
            searched_ = rest.size();
            return used;
        } else {
            line = rest.substr(0, lf);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            used += lf + 1;
        }
        // The offset counts from the front of the unused bytes, which has just moved.
        searched_ = 0;
        AddLine(line);
    }
    return used;
}

void ReplyAssembler::AddLine(std::string_view whole) {
    // Counted before trimming, so skipped empty lines use up the byte bound too.
    bytes_ += whole.size() + 2;
    if (bytes_ > kMaxReplyBytes) {
        throw EIdReplyLimitExceeded(
            Format("Reply too long: more than %d bytes.", {int64_t{kMaxReplyBytes}}));
    }
    const std::string_view line = Trimmed(whole);
    if (line.empty()) {
        if (++empty_in_row_ > kMaxEmptyReplyLines) {
            throw EIdReplyLimitExceeded(Format("Reply has more than %d empty lines in a row.",
                                               {int64_t{kMaxEmptyReplyLines}}));
        }
        return;
    }
    empty_in_row_ = 0;
    if (line_count_ == 0) {
        // RFC 5321 4.2.1: "250-" continues a reply, the line starting "250 " ends it.
        if (line.size() > 3 && line[3] == '-') {
            end_marker_[0] = line[0];
            end_marker_[1] = line[1];
            end_marker_[2] = line[2];
            end_marker_[3] = ' ';
        } else {
            complete_ = true;
        }
    } else {
        // The size test comes first because it guards the index 3 below. After "250-first", both
        // "250 last" and a bare "250" end the reply, while "250-next" continues it.
        complete_ = line.size() < 4 ||
                    (SameLetters(line[0], end_marker_[0]) && SameLetters(line[1], end_marker_[1]) &&
                     SameLetters(line[2], end_marker_[2]) && line[3] == ' ');
    }
    block_.append(line);
    block_ += '\n';
    ++line_count_;
    lines_made_ = false;
    if (!complete_ && line_count_ == kMaxReplyLines) {
        throw EIdReplyLimitExceeded(
            Format("Reply too long: more than %d lines.", {int64_t{kMaxReplyLines}}));
    }
}

const TStringList& ReplyAssembler::Lines() const {
    if (!lines_made_) {
        lines_.Clear();
        std::string_view rest = block_;
        while (!rest.empty()) {
            const size_t lf = rest.find('\n');
            lines_.Add(std::string(rest.substr(0, lf)));
            // AddLine ends every line with LF; without one, lf + 1 would wrap to 0 and the loop
            // would never advance.
            rest.remove_prefix(lf + 1);
        }
        lines_made_ = true;
    }
    return lines_;
}

}  // namespace korvalo
