// Reply framing of line protocols (RFC 5321 4.2.1) apart from any I/O: bytes in, one reply's
// lines out. The connection feeds it from its input buffer; tests and the reply fuzzer feed it
// directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/StringList.h"

namespace korvalo {

// One reply in the making. Lines end in LF (one CR before it is dropped) and are trimmed; empty
// lines are skipped. A first line "ddd-..." continues the reply up to the line that starts with
// "ddd " (letter case ignored) or is shorter than 4 bytes; any other first line is the whole
// reply. Bounds (RFC 5321 4.5.3.1.5 allows a reply line of 512 octets and asks to accept longer
// ones within reason): more than kMaxReplyLines lines, more than kMaxReplyBytes bytes in all
// (each line counted with its CR LF) or more than kMaxEmptyReplyLines empty lines in a row
// raise EIdReplyLimitExceeded.
// The kept lines are copied once, from the bytes fed, into one block; a list of them is made
// only for a caller of Lines().
// Thread-compatible: one assembler belongs to one reader.
class ReplyAssembler {
  public:
    static constexpr int32_t kMaxReplyLines = 512;
    static constexpr size_t kMaxReplyBytes = 64 * 1024;
    static constexpr int32_t kMaxEmptyReplyLines = 10;

    // A line longer than `max_line_length` bytes (0: no limit) raises
    // EIdReadLnMaxLineLengthExceeded, or with `split_long_lines` its first max_line_length bytes
    // are taken as a line of their own. `space` is storage for the block, emptied first (its
    // capacity is what counts: a reader hands over the block of its previous reply).
    explicit ReplyAssembler(int32_t max_line_length = 0, bool split_long_lines = false,
                            std::string space = std::string()) noexcept
        : max_line_length_(max_line_length),
          split_long_lines_(split_long_lines),
          block_(std::move(space)) {
        block_.clear();
    }

    // Takes whole lines from the front of `bytes` and returns how many bytes it used; it stops
    // after the line that completes the reply, and leaves a partial line where it is.
    // REQUIRES: the bytes not used by one call stand at the front of the next call's `bytes`
    // (the assembler remembers how far it searched them).
    size_t Feed(std::string_view bytes);

    // The last line of the reply has been fed.
    bool Complete() const noexcept { return complete_; }
    // The reply's lines as they came (trimmed), code included: "250-first", ..., "250 last".
    const TStringList& Lines() const;
    // The same lines, each followed by LF, in one block (no line holds an LF of its own). The
    // block may be moved out once the reply is complete; the assembler is done then.
    std::string& Block() noexcept { return block_; }
    int32_t LineCount() const noexcept { return line_count_; }

  private:
    void AddLine(std::string_view line);

    int32_t max_line_length_;
    bool split_long_lines_;
    std::string block_;
    int32_t line_count_ = 0;
    mutable TStringList lines_;  // made from block_ on the first call of Lines()
    mutable bool lines_made_ = false;
    char end_marker_[4] = {};  // "ddd " of a continued reply
    size_t bytes_ = 0;
    int32_t empty_in_row_ = 0;
    size_t searched_ = 0;  // bytes of the partial line at the front already searched for LF
    bool complete_ = false;
};

}  // namespace korvalo
