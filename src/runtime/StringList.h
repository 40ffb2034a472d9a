// An ordered, unsorted list of byte strings (duplicates allowed) with a whole-text form.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace korvalo {

class TStringList {
  public:
    TStringList() = default;
    TStringList(std::initializer_list<std::string> lines) : lines_(lines) {}
    TStringList(const TStringList&) = default;
    TStringList& operator=(const TStringList&) = default;
    virtual ~TStringList() = default;

    int Count() const noexcept { return static_cast<int>(lines_.size()); }
    bool Empty() const noexcept { return lines_.empty(); }

    // REQUIRES: 0 <= index < Count().
    const std::string& operator[](int index) const { return lines_[static_cast<size_t>(index)]; }
    const std::string& Strings(int index) const { return lines_[static_cast<size_t>(index)]; }
    void Put(int index, std::string line) { lines_[static_cast<size_t>(index)] = std::move(line); }

    int Add(std::string line);
    // REQUIRES: 0 <= index <= Count().
    void Insert(int index, std::string line);
    // REQUIRES: 0 <= index < Count().
    void Delete(int index);
    void Clear() noexcept { lines_.clear(); }

    // Copies the lines only; settings of derived lists stay as they are.
    void Assign(const TStringList& source);
    void AddStrings(const TStringList& source);

    // Index of the first line equal to `line` (exact bytes), or -1.
    int IndexOf(std::string_view line) const noexcept;

    // Every line followed by CR LF.
    std::string Text() const;
    // Replaces the lines by `text` split at CR, LF or CR LF; a line end at the very end of the
    // text gives no empty last line.
    void SetText(std::string_view text);

    // The lines joined by ","; a line that holds a blank, a control byte, a comma or a double
    // quote is written in double quotes with its double quotes doubled. A list of one empty line
    // gives "\"\"".
    std::string CommaText() const;

    std::vector<std::string>::const_iterator begin() const noexcept { return lines_.begin(); }
    std::vector<std::string>::const_iterator end() const noexcept { return lines_.end(); }

    bool operator==(const TStringList& other) const { return lines_ == other.lines_; }

  private:
    std::vector<std::string> lines_;
};

// Splits `text` at CR, LF or CR LF (see TStringList::SetText).
std::vector<std::string> SplitLines(std::string_view text);

}  // namespace korvalo
