// Reply framing apart from any I/O.
#include "transport/ReplyAssembler.h"

#include "runtime/IdException.h"
#include "runtime/Text.h"

namespace korvalo {

size_t ReplyAssembler::Feed(std::string_view bytes) {
    size_t used = 0;
    const auto exceeds = [this](size_t length) {
        return max_line_length_ > 0 && length > static_cast<size_t>(max_line_length_);
    };
    while (!complete_) {
        const std::string_view rest = bytes.substr(used);
        const size_t lf = rest.find('\n', searched_);
        const size_t length = lf == std::string_view::npos ? rest.size() : lf;
        std::string line;
        if (exceeds(length)) {
            if (!split_long_lines_) throw EIdReadLnMaxLineLengthExceeded();
            line.assign(rest.substr(0, static_cast<size_t>(max_line_length_)));
            used += line.size();
        } else if (lf == std::string_view::npos) {
            searched_ = rest.size();
            return used;
        } else {
            line.assign(rest.substr(0, lf));
            if (!line.empty() && line.back() == '\r') line.pop_back();
            used += lf + 1;
        }
        searched_ = 0;
        AddLine(std::move(line));
    }
    return used;
}

void ReplyAssembler::AddLine(std::string line) {
    bytes_ += line.size() + 2;
    if (bytes_ > kMaxReplyBytes) {
        throw EIdReplyLimitExceeded(
            Format("Reply too long: more than %d bytes.", {int64_t{kMaxReplyBytes}}));
    }
    TrimInPlace(line);
    if (line.empty()) {
        if (++empty_in_row_ > kMaxEmptyReplyLines) {
            throw EIdReplyLimitExceeded(Format("Reply has more than %d empty lines in a row.",
                                               {int64_t{kMaxEmptyReplyLines}}));
        }
        return;
    }
    empty_in_row_ = 0;
    if (lines_.Empty()) {
        // RFC 5321 4.2.1: "250-" continues a reply, the line starting "250 " ends it.
        if (line.size() > 3 && line[3] == '-') {
            end_marker_ = line.substr(0, 3) + ' ';
        } else {
            complete_ = true;
        }
        lines_.Add(std::move(line));
    } else {
        complete_ = line.size() < 4 || SameText(std::string_view(line).substr(0, 4), end_marker_);
        lines_.Add(std::move(line));
    }
    if (!complete_ && lines_.Count() == kMaxReplyLines) {
        throw EIdReplyLimitExceeded(
            Format("Reply too long: more than %d lines.", {int64_t{kMaxReplyLines}}));
    }
}

}  // namespace korvalo
