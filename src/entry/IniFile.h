// The INI file of the library's settings: its in-memory form (sections of stored lines), the
// rules for reading and writing values, and the locked read-and-rewrite of the file itself.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korvalo {

class TIniFile {
  public:
    // An empty in-memory form bound to no file; UpdateFile does nothing.
    TIniFile() = default;

    // Opens `path`, takes an exclusive advisory lock (flock) on it and reads it into memory. The
    // lock is held until the object is destroyed, so that a read and the rewrite that follows
    // are one step for every other holder of the lock, in this process or another one.
    // A file that does not exist is created with mode 0600 and read as empty; when it cannot be
    // created, or exists but cannot be written, the form is still read (as empty or from the
    // file) and UpdateFile raises EFCreateError ("Cannot create file "%s". %s"). A file that
    // exists but cannot be read raises EFOpenError ("Cannot open file "%s". %s").
    explicit TIniFile(const std::string& path);
    // Read only: opens `path` for reading under a shared lock (held until destruction) and
    // reads it; never creates it, and UpdateFile does nothing. A file that cannot be opened
    // raises EFOpenError ("Cannot open file "%s". %s").
    struct ReadOnly {};
    TIniFile(const std::string& path, ReadOnly);
    TIniFile(const TIniFile&) = delete;
    TIniFile& operator=(const TIniFile&) = delete;
    ~TIniFile();

    // Replaces the in-memory form by `text` parsed by the reading rules.
    void SetText(std::string_view text);
    // The file text the form is written as: "[name]", its stored lines, one empty line; each
    // line ended by LF.
    std::string Text() const;

    // The value of `key` in `section`, or `fallback` when absent.
    std::string ReadString(std::string_view section, std::string_view key,
                           std::string_view fallback) const;
    // As ReadString, and `fallback` also when the value is not a valid integer.
    int32_t ReadInteger(std::string_view section, std::string_view key, int32_t fallback) const;
    void WriteString(std::string_view section, std::string_view key, std::string_view value);
    void WriteInteger(std::string_view section, std::string_view key, int32_t value);

    // Rewrites the file from the in-memory form, in place: owner and permissions stay.
    void UpdateFile();

  private:
    struct Section {
        std::string name;
        std::vector<std::string> lines;
    };

    const Section* FindSection(std::string_view name) const;
    Section* FindSection(std::string_view name);

    std::vector<Section> sections_;
    std::string path_;
    int fd_ = -1;
    // errno of the failed attempt to open the file for writing; 0 when it is writable.
    int create_error_ = 0;
};

}  // namespace korvalo
