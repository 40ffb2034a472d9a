// The files korvalo-token writes beside an access token: each replaced atomically (a temporary
// file in the same directory, fsync, rename, fsync of the directory), mode 0600, and the lock
// file that makes one refresh at a time across processes and hosts that share the directory.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "runtime/Exception.h"

namespace korvalo {

// Raised when a file cannot be read, written or locked; the text names the file and the cause.
class TokenFileError : public Exception {
  public:
    using Exception::Exception;
};

// Replaces `path` by a file holding `content`, mode 0600, owned by this process's account.
// A reader sees the old file or the new one, never a part. Raises TokenFileError.
void ReplaceFile(const std::string& path, const std::string& content);

// The same in two steps: Stage writes and syncs the temporary file, Commit renames it into
// place (and syncs the directory); a staged file that is never committed is removed.
class StagedFile {
  public:
    StagedFile(const std::string& path, const std::string& content);
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;
    ~StagedFile();
    void Commit();

  private:
    std::string path_;
    std::string temporary_;
};

// The first line of a regular file of at most `limit` bytes, without its line end and the
// blanks around it. Opens without blocking (a FIFO in its place never holds us). Raises
// TokenFileError naming `what` (the key that names the file).
std::string ReadFirstLine(const std::string& path, const std::string& what, size_t limit = 65536);

// A regular file's whole text, at most `limit` bytes; raises TokenFileError naming `what`.
std::string ReadSmallFile(const std::string& path, const std::string& what, size_t limit = 65536);

// The modification time (Unix seconds) of `path`, or nothing when it does not exist.
std::optional<int64_t> FileTime(const std::string& path);

// An exclusive lock (flock) on `token_file` + ".lock", created 0600 when missing, held until
// the object goes. Waits for another holder until `wait` has passed, then raises
// TokenFileError.
class TokenLock {
  public:
    TokenLock(const std::string& token_file, std::chrono::milliseconds wait);
    TokenLock(const TokenLock&) = delete;
    TokenLock& operator=(const TokenLock&) = delete;
    ~TokenLock();

  private:
    int fd_ = -1;
};

// What --status reports of a token, kept in FILE.state as "key=value" lines.
struct TokenState {
    int64_t LastRefresh = 0;  // Unix seconds of the last refresh that succeeded; 0: none
    int64_t Lifetime = 0;     // expires_in of that refresh
    int64_t LastAttempt = 0;  // Unix seconds of the last try, successful or not
    std::string LastError;    // the error of the last try; empty when it succeeded
    int32_t Failures = 0;     // tries that failed in a row
};

std::string TokenStateFile(const std::string& token_file);
// The state, or a default one when the file is absent or unreadable.
TokenState ReadTokenState(const std::string& token_file);
void WriteTokenState(const std::string& token_file, const TokenState& state);

// The parse and the text of a state file, apart from I/O.
TokenState ParseTokenState(const std::string& text);
std::string TokenStateText(const TokenState& state);

}  // namespace korvalo
