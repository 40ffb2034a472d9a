// The header lines of a message or message part: field lines ("Name: value") and their
// continuation lines, with access by field name, folding on write and unfolding on read.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "runtime/StringList.h"

namespace korvalo {

// RFC 5322 2.1.1: lines should not be longer than 78 characters without the CR LF.
constexpr int32_t kHeaderFoldLength = 78;

// Breaks `line` after the last break character (or the break text) that lies within `limit`
// columns and outside double quotes, inserting `break_text` there; a break position found only
// at the very end of the line gives no break. An occurrence of `break_text` already in the line
// (letter case ignored) is always a break. Positions and columns count from 1.
std::string WrapHeaderText(std::string_view line, std::string_view break_text,
                           std::string_view break_chars, int32_t limit);

// Entries are field lines (name, separator, value) or continuation lines, which begin with a
// blank or a TAB and belong to the field line above them (RFC 5322 2.2.3). No operation raises
// for an absent name or an index outside the list.
class TIdHeaderList : public TStringList {
  public:
    TIdHeaderList() = default;

    // Written between name and value; a name ends before the first occurrence of the separator
    // without its trailing blanks (":" for the default).
    const std::string& Separator() const noexcept { return separator_; }
    void SetSeparator(std::string value) { separator_ = std::move(value); }
    // When false, NameAt gives names upper-cased. Lookups by name ignore case either way.
    bool CaseSensitive() const noexcept { return case_sensitive_; }
    void SetCaseSensitive(bool value) noexcept { case_sensitive_ = value; }
    // Reading a value joins its continuation lines.
    bool UnfoldLines() const noexcept { return unfold_lines_; }
    void SetUnfoldLines(bool value) noexcept { unfold_lines_ = value; }
    // Writing a value folds the line and replaces the old continuation lines.
    bool FoldLines() const noexcept { return fold_lines_; }
    void SetFoldLines(bool value) noexcept { fold_lines_ = value; }
    int32_t FoldLength() const noexcept { return fold_length_; }
    void SetFoldLength(int32_t value) noexcept { fold_length_ = value; }

    // The unfolded value of the first field line called `name`; empty when there is none.
    std::string Values(std::string_view name) const;
    // A non-empty value replaces the first field of that name in its place (written with the
    // caller's letter case) or appends it; an empty value removes the field with its
    // continuation lines. A CR or LF in the value never starts a new field or an empty line.
    void SetValues(std::string_view name, std::string_view value);

    // Index of the first entry whose name equals `name` regardless of letter case, or -1.
    int32_t IndexOfName(std::string_view name) const;
    // The entry's name (upper-cased unless CaseSensitive); empty outside the list.
    std::string NameAt(int32_t index) const;
    // The entry's value, unfolded when UnfoldLines; empty outside the list.
    std::string ValueAt(int32_t index) const;

    // The lines into which the complete field line `text` is folded at FoldLength: the first
    // is the field line, every other one begins with a blank or TAB, none is empty. Every CR,
    // LF or CR LF in the text is a cut point, so caller text cannot end the field.
    TStringList FoldLine(std::string_view text) const;

    // Deletes the continuation lines that follow the entry at `index`.
    void RemoveContinuations(int32_t index);
    // Puts the folded form of `text` in place of the entry at `index`.
    void ReplaceFolded(std::string_view text, int32_t index);
    void ReplaceFolded(std::string&& text, int32_t index);

  private:
    // A view into `line`.
    std::string_view NameOf(std::string_view line) const;

    std::string separator_ = ": ";
    bool case_sensitive_ = false;
    bool unfold_lines_ = true;
    bool fold_lines_ = true;
    int32_t fold_length_ = kHeaderFoldLength;
};

// The lines that SetValues(name, value) adds to a TIdHeaderList of the default settings that
// holds no field `name`, passed to `line` in order without making a list (none for an empty
// value). `scratch` is working space.
void FoldNewHeaderField(std::string_view name, std::string_view value, std::string& scratch,
                        const std::function<void(std::string_view line)>& line);

}  // namespace korvalo
