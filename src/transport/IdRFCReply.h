// One numeric reply of a line-oriented server (RFC 5321 section 4.2): the three-digit code as a
// number and as text, and the text lines without their codes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/StringList.h"

namespace korvalo {

class TIdRFCReply {
  public:
    TIdRFCReply() = default;
    TIdRFCReply(const TIdRFCReply& other) { Assign(other); }
    TIdRFCReply& operator=(const TIdRFCReply& other) {
        if (this != &other) Assign(other);
        return *this;
    }
    virtual ~TIdRFCReply() = default;

    int32_t NumericCode() const noexcept { return numeric_code_; }
    // A code above 0 also sets TextCode to its decimal text; 0 or less leaves TextCode alone.
    void SetNumericCode(int32_t value);

    const std::string& TextCode() const noexcept { return text_code_; }
    // A non-empty text also sets NumericCode to its integer value, or to 0 when it is not a
    // number; an empty text leaves NumericCode alone.
    void SetTextCode(const std::string& value);

    // The text lines as a list, made on first use for a reply read from a server.
    const TStringList& Text() const;
    TStringList& Text();
    void SetText(const TStringList& value);

    // Calls `visit(std::string_view line)` for every line of Text, in order, without making the
    // list.
    template <class Visit>
    void ForEachLine(Visit&& visit) const {
        if (!from_block_) {
            for (const std::string& line : text_) visit(std::string_view(line));
            return;
        }
        std::string_view rest = block_;
        while (!rest.empty()) {
            const size_t lf = rest.find('\n');
            visit(TextOfRawLine(rest.substr(0, lf)));
            rest.remove_prefix(lf + 1);
        }
    }

    // NumericCode 0, no lines, empty TextCode.
    void Clear() noexcept;
    // Clears this reply, then copies code, lines and code text from `source`.
    void Assign(const TIdRFCReply& source);

    // Fills the reply from the raw lines of one reply ("250-first", ..., "250 last"): the code
    // from the first line, one Text entry per line from its fifth byte on.
    void ParseReplyLines(const TStringList& raw_lines);
    // The same from the raw lines each followed by LF, in one block (a ReplyAssembler's); the
    // block is taken over, and `block` holds this reply's former storage afterwards.
    // REQUIRES: no raw line holds an LF.
    void TakeReplyBlock(std::string& block);

    // The lines of Text, each followed by LF; the code is not part of it.
    std::string ReplyText() const;
    // ReplyText as the text of an error, which ends up as one entry of a log: every line after
    // the first starts with two spaces, and a CR or LF inside a line is written as a space, so
    // a server cannot make a line of its text look like an entry of its own.
    std::string ErrorText() const;

  private:
    // "250-text" / "250 text": the text from the fifth byte on.
    static std::string_view TextOfRawLine(std::string_view raw) noexcept {
        return raw.size() > 4 ? raw.substr(4) : std::string_view();
    }
    void SetCodeFromFirstLine(std::string_view first);
    void MakeText() const;

    int32_t numeric_code_ = 0;
    // The raw lines each followed by LF; they hold the text while from_block_ is set.
    std::string block_;
    bool from_block_ = false;
    // The lines of the text; made from block_ on demand while from_block_ is set.
    mutable TStringList text_;
    mutable bool text_made_ = true;
    std::string text_code_;
};

}  // namespace korvalo
