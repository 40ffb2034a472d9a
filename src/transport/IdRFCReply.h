// One numeric reply of a line-oriented server (RFC 5321 section 4.2): the three-digit code as a
// number and as text, and the text lines without their codes.
#pragma once

#include <cstdint>
#include <string>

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

    const TStringList& Text() const noexcept { return text_; }
    TStringList& Text() noexcept { return text_; }
    void SetText(const TStringList& value) { text_.Assign(value); }

    // NumericCode 0, no lines, empty TextCode.
    void Clear() noexcept;
    // Clears this reply, then copies code, lines and code text from `source`.
    void Assign(const TIdRFCReply& source);

    // Fills the reply from the raw lines of one reply ("250-first", ..., "250 last"): the code
    // from the first line, one Text entry per line from its fifth byte on.
    void ParseReplyLines(const TStringList& raw_lines);

    // The lines of Text, each followed by LF; the code is not part of it.
    std::string ReplyText() const;
    // ReplyText as the text of an error, which ends up as one entry of a log: every line after
    // the first starts with two spaces, and a CR or LF inside a line is written as a space, so
    // a server cannot make a line of its text look like an entry of its own.
    std::string ErrorText() const;

  private:
    int32_t numeric_code_ = 0;
    TStringList text_;
    std::string text_code_;
};

}  // namespace korvalo
