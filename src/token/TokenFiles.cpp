// The token's files.
#include "token/TokenFiles.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <random>
#include <thread>

#include "runtime/SystemCall.h"
#include "runtime/Text.h"

namespace korvalo {

namespace {

// Tokens, secrets and keys: owner only.
constexpr mode_t kMode = 0600;
// O_NONBLOCK lets the open of a FIFO return at once, so that the file type can be checked on the
// descriptor; O_CLOEXEC keeps the descriptor out of programs started later.
constexpr int kReadFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

std::string Cause(int error) { return std::strerror(error); }

// Takes the error as an argument because close and unlink may overwrite errno; callers that clean
// up first save it.
[[noreturn]] void Fail(const std::string& what, const std::string& path, int error) {
    throw TokenFileError(what + " " + path + ": " + Cause(error));
}

// The directory for the temporary file, which must be the target's own since rename does not cross
// file systems. "token" gives ".", "/token" gives "/", "/a/token" gives "/a".
std::string Directory(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string BaseName(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Takes the file's path and syncs its parent, so that the rename itself survives a crash. This is
// best effort: by now the new file is in place, and a failure here is not reported.
void SyncDirectory(const std::string& path) {
    const int fd = RetryOnInterrupt(
        [&] { return ::open(Directory(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

// write may take fewer bytes than asked: if 4 of 10 go out, the next round offers the other 6.
// Empty content makes no call.
void WriteAll(int fd, const std::string& content, const std::string& path) {
    size_t done = 0;
    while (done < content.size()) {
        const ssize_t n = RetryOnInterrupt(
            [&] { return ::write(fd, content.data() + done, content.size() - done); });
        if (n < 0) Fail("cannot write", path, errno);
        done += static_cast<size_t>(n);
    }
}

// A new file beside `path` that no one else opens: ".NAME.XXXXXX" with a random tail.
std::string CreateTemporary(const std::string& path, const std::string& content) {
    // One generator per thread, since the engine may not be shared between threads without a lock.
    static thread_local std::mt19937_64 random{std::random_device{}()};
    const std::string dir = Directory(path);
    const std::string base = BaseName(path);
    for (int attempt = 0; attempt < 100; ++attempt) {
        // 16 hexadecimal digits and the closing zero byte.
        char tail[17];
        std::snprintf(tail, sizeof tail, "%016llx", static_cast<unsigned long long>(random()));
        const std::string temporary = dir + "/." + base + "." + tail;
        const int fd = RetryOnInterrupt([&] {
            return ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          kMode);
        });
        // O_EXCL makes the open fail when the name is taken, so no existing file is ever reused.
        // Only that case earns another name; other errors would recur.
        if (fd < 0 && errno == EEXIST) continue;
        if (fd < 0) Fail("cannot create a file beside", path, errno);
        // The cleanup happens here because a throw leaves the StagedFile constructor unfinished,
        // and its destructor would then not run.
        try {
            // The mode asked for at creation is cut by the umask; 0600 is what we want.
            if (::fchmod(fd, kMode) != 0) Fail("cannot set the mode of", temporary, errno);
            WriteAll(fd, content, temporary);
            if (::fsync(fd) != 0) Fail("cannot sync", temporary, errno);
        } catch (...) {
            ::close(fd);
            ::unlink(temporary.c_str());
            throw;
        }
        // Some file systems report a failed write only at close, so the file counts as complete
        // only after this succeeds.
        if (::close(fd) != 0) {
            const int error = errno;
            ::unlink(temporary.c_str());
            Fail("cannot write", temporary, error);
        }
        return temporary;
    }
    throw TokenFileError("cannot create a file beside " + path + ": no free name");
}

}  // namespace

StagedFile::StagedFile(const std::string& path, const std::string& content)
    : path_(path), temporary_(CreateTemporary(path, content)) {}

// A name still held in temporary_ means that no Commit succeeded, and the file is removed.
StagedFile::~StagedFile() {
    if (!temporary_.empty()) ::unlink(temporary_.c_str());
}

void StagedFile::Commit() {
    if (::rename(temporary_.c_str(), path_.c_str()) != 0) Fail("cannot replace", path_, errno);
    // From here on the destructor has nothing to remove. When the rename fails, the name stays set
    // and the destructor deletes the temporary file.
    temporary_.clear();
    SyncDirectory(path_);
}

void ReplaceFile(const std::string& path, const std::string& content) {
    StagedFile staged(path, content);
    staged.Commit();
}

std::string ReadSmallFile(const std::string& path, const std::string& what, size_t limit) {
    const int fd = RetryOnInterrupt([&] { return ::open(path.c_str(), kReadFlags); });
    if (fd < 0) Fail("cannot read " + what, path, errno);
    struct stat info {};
    // Checks the open descriptor rather than the path, so the file examined is the one read even
    // if the path is replaced meanwhile.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        throw TokenFileError("cannot read " + what + " " + path + ": not a regular file");
    }
    // One byte more than allowed tells a file of exactly `limit` bytes from a larger one: with
    // 65536, reading 65537 bytes means too large.
    std::string text(limit + 1, '\0');
    size_t got = 0;
    while (got < text.size()) {
        const ssize_t n =
            RetryOnInterrupt([&] { return ::read(fd, text.data() + got, text.size() - got); });
        if (n < 0) {
            const int error = errno;
            ::close(fd);
            Fail("cannot read " + what, path, error);
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    if (got > limit)
        throw TokenFileError(what + " " + path + " is larger than " + std::to_string(limit) +
                             " bytes");
    text.resize(got);
    return text;
}

std::string ReadFirstLine(const std::string& path, const std::string& what, size_t limit) {
    std::string text = ReadSmallFile(path, what, limit);
    const size_t end = text.find_first_of("\r\n");
    // Cuts at the first CR or LF, so both kinds of line end work: " abc \r\nnote" gives "abc". If
    // the first line is blank, the file counts as empty even when later lines hold text.
    if (end != std::string::npos) text.resize(end);
    text = Trim(text);
    if (text.empty()) throw TokenFileError(what + " " + path + " is empty");
    return text;
}

std::optional<int64_t> FileTime(const std::string& path) {
    struct stat info {};
    // Any failure of stat gives nothing, a denied directory as well as an absent file.
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    return static_cast<int64_t>(info.st_mtime);
}

TokenLock::TokenLock(const std::string& token_file, std::chrono::milliseconds wait) {
    // The lock needs a file of its own: the token file is replaced by rename, and a lock on the
    // old file would not stop a process that opens the new one.
    const std::string path = token_file + ".lock";
    fd_ = RetryOnInterrupt([&] {
        return ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, kMode);
    });
    if (fd_ < 0) Fail("cannot open the lock file", path, errno);
    const auto until = std::chrono::steady_clock::now() + wait;
    auto pause = std::chrono::milliseconds(5);
    // Polls instead of blocking, because a blocking flock has no time limit. The pauses run 5, 10,
    // 20, 40, 80, 160 and then 200 ms.
    while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        if (error == EINTR) continue;
        // An error other than "held by someone else" ends the wait at once. A `wait` of zero still
        // makes one try.
        if (error != EWOULDBLOCK || std::chrono::steady_clock::now() >= until) {
            ::close(fd_);
            if (error == EWOULDBLOCK)
                throw TokenFileError("the lock file " + path +
                                     " is held by another refresher for too long");
            Fail("cannot lock", path, error);
        }
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(200));
    }
}

// Closing the descriptor releases the lock. The lock file itself stays: deleting it could let two
// processes hold locks on different files of the same name.
TokenLock::~TokenLock() {
    if (fd_ >= 0) ::close(fd_);
}

std::string TokenStateFile(const std::string& token_file) { return token_file + ".state"; }

// Reads line by line. Unknown keys and lines without "=" are skipped, missing keys keep their
// defaults, and the last of several equal keys wins.
TokenState ParseTokenState(const std::string& text) {
    TokenState state;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        // The last line may lack its line end.
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        // Only the first "=" separates, so an error text may hold more of them: "last_error=a=b"
        // gives "a=b".
        const size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = line.substr(0, eq);
        const std::string value = line.substr(eq + 1);
        auto number = [&](auto& into) {
            // from_chars leaves the target as it was when no number is found, so a damaged value
            // keeps the default.
            std::from_chars(value.data(), value.data() + value.size(), into);
        };
        if (key == "last_refresh") number(state.LastRefresh);
        if (key == "lifetime") number(state.Lifetime);
        if (key == "last_attempt") number(state.LastAttempt);
        if (key == "failures") number(state.Failures);
        if (key == "last_error") state.LastError = value;
    }
    return state;
}

std::string TokenStateText(const TokenState& state) {
    std::string error = state.LastError;
    // A line break in the error would start a new line that the parser could take for a key:
    // "x\nfailures=9" must stay one value.
    for (char& c : error)
        if (c == '\r' || c == '\n') c = ' ';
    return "last_refresh=" + std::to_string(state.LastRefresh) +
           "\nlifetime=" + std::to_string(state.Lifetime) +
           "\nlast_attempt=" + std::to_string(state.LastAttempt) +
           "\nfailures=" + std::to_string(state.Failures) + "\nlast_error=" + error + "\n";
}

TokenState ReadTokenState(const std::string& token_file) {
    try {
        return ParseTokenState(ReadSmallFile(TokenStateFile(token_file), "the state file"));
    } catch (const TokenFileError&) {
        return TokenState{};
    }
}

// Unlike the read, a failed write raises TokenFileError.
void WriteTokenState(const std::string& token_file, const TokenState& state) {
    ReplaceFile(TokenStateFile(token_file), TokenStateText(state));
}

}  // namespace korvalo
