// The INI file of the library's settings: its in-memory form (sections of stored lines), the
// rules for reading and writing values, and the locked read-and-rewrite of the file itself.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/DeliveryDeadline.h"
#include "runtime/Exception.h"
#include "runtime/Streams.h"

namespace korvalo {

// Raised when another holder keeps the file's lock past the deadline of the step
// ("Lock Timeout: ...").
class LockTimeoutError : public Exception {
  public:
    using Exception::Exception;
};

// Thread safety: one object per step, not shared; steps take turns on the file by its flock.
class TIniFile {
  public:
    // An empty in-memory form bound to no file; UpdateFile does nothing.
    TIniFile() = default;

    // Opens `path` read-only, takes an exclusive advisory lock (flock) on it and reads it into
    // memory. The lock is held until the object is destroyed, so that a read and the rewrite
    // that follows are one step for every other holder of the lock, in this process or another
    // one. While another holder keeps the lock the step waits, until `lock_deadline` runs out
    // (LockTimeoutError); an unlimited deadline waits for as long as it takes.
    // A file that does not exist is created with mode 0600 and read as empty; when it cannot be
    // created the form is still read (as empty) and UpdateFile raises EFCreateError ("Cannot
    // create file "%s". %s"). A file that exists but cannot be read, or is no regular file,
    // raises EFOpenError ("Cannot open file "%s". %s"); one that holds a NUL byte raises
    // EReadError and is left as it is.
    explicit TIniFile(const std::string& path,
                      const DeliveryDeadline& lock_deadline = DeliveryDeadline());
    // The same, except that a file whose bytes are exactly `known` (what the caller parsed
    // before) is not parsed: the form stays empty until Parse, and UpdateFile does nothing
    // until then (the caller knows that text needs no rewrite).
    TIniFile(const std::string& path, const DeliveryDeadline& lock_deadline,
             std::string_view known);
    // Read only, for a reader that never rewrites: opens `path` for reading under a shared lock
    // (held until destruction, so that no rewrite is read half done) and reads it; never creates
    // it, and UpdateFile does nothing. A file that cannot be opened or is no regular file raises
    // EFOpenError, one that holds a NUL byte EReadError.
    struct ReadOnly {};
    TIniFile(const std::string& path, ReadOnly);
    TIniFile(const TIniFile&) = delete;
    TIniFile& operator=(const TIniFile&) = delete;
    ~TIniFile() = default;

    // Replaces the in-memory form by `text` parsed by the reading rules.
    void SetText(std::string_view text);
    // The file held the known text, and it has not been parsed yet.
    bool HeldKnownText() const noexcept { return !parsed_; }
    // Parses what was read, when that was left for later.
    void Parse();
    // The bytes the file held when it was read.
    const std::string& ReadText() const noexcept { return read_; }
    // The file text the form is written as: "[name]", its stored lines, one empty line; each
    // line ended by LF.
    std::string Text() const;

    // Whether the form has a section of that name (compared as a lookup compares it).
    bool SectionExists(std::string_view section) const { return FindSection(section) != nullptr; }
    // Whether `section` holds a line for `key` (with any value, also an empty one).
    bool ValueExists(std::string_view section, std::string_view key) const;
    // The value of `key` in `section`, or `fallback` when absent.
    std::string ReadString(std::string_view section, std::string_view key,
                           std::string_view fallback) const;
    // As ReadString, and `fallback` also when the value is not a valid integer.
    int32_t ReadInteger(std::string_view section, std::string_view key, int32_t fallback) const;
    // The names of the sections, in file order, each once; the keys of `section` (the one that
    // lookups use) in the order they first appear, each once. For reports of what a file holds.
    std::vector<std::string> SectionNames() const;
    std::vector<std::string> KeyNames(std::string_view section) const;
    void WriteString(std::string_view section, std::string_view key, std::string_view value);
    void WriteInteger(std::string_view section, std::string_view key, int32_t value);

    // Rewrites the file from the in-memory form, in place (owner and permissions stay), when its
    // text differs from the bytes that were read; a file already in that form is not touched,
    // not even opened for writing.
    void UpdateFile();
    // Whether UpdateFile would write: the form's text differs from the bytes that were read.
    bool TextChanged() const { return Text() != read_; }

    // Whether another holder kept the lock when this step asked for it.
    bool LockWaited() const noexcept { return lock_waited_; }
    // Whether the file had to be read again because it changed during or just before the read.
    bool QuietWaited() const noexcept { return quiet_waited_; }

  private:
    struct Section {
        std::string name;
        std::vector<std::string> lines;
    };

    // Checks that the open file is a regular one, locks it with `lock` (LOCK_EX or LOCK_SH) and
    // reads it into the form.
    void Load(int lock, const DeliveryDeadline& lock_deadline,
              const std::string_view* known = nullptr);

    const Section* FindSection(std::string_view name) const;
    Section* FindSection(std::string_view name);

    std::vector<Section> sections_;
    std::string path_;
    // The descriptor that holds the lock: read-only, unless the step created the file.
    std::optional<TFileStream> file_;
    bool file_writable_ = false;
    // Which file was read (to tell it from one put in its place since) and what it held.
    dev_t device_ = 0;
    ino_t inode_ = 0;
    std::string read_;
    // False while what was read is the caller's known text and not yet parsed.
    bool parsed_ = true;
    // errno of the failed attempt to open or create the file; 0 when there is a file.
    int create_error_ = 0;
    // The path is a symbolic link whose target does not exist: nothing is created.
    bool dangling_link_ = false;
    bool lock_waited_ = false;
    bool quiet_waited_ = false;
    bool read_only_ = false;
    // The file's metadata at the trusted read.
    struct stat state_ {};
};

}  // namespace korvalo
