// The INI file: parsing, lookups, the text it is written as, and the locked in-place rewrite.
#include "entry/IniFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "runtime/Exception.h"
#include "runtime/Streams.h"
#include "runtime/Text.h"

namespace korvalo {

namespace {

// A file the library creates may hold a password: owner only.
constexpr mode_t kCreateMode = 0600;

// Times the path may be replaced under us (an editor renaming a new file over it) between the
// open and the lock before we give up re-opening and use what we hold.
constexpr int kReopenAttempts = 8;

std::string CannotOpen(const std::string& path, int error) {
    return Format("Cannot open file \"%s\". %s", {ExpandFileName(path), SysErrorMessage(error)});
}

std::string CannotCreate(const std::string& path, int error) {
    return Format("Cannot create file \"%s\". %s", {ExpandFileName(path), SysErrorMessage(error)});
}

std::string WriteFailed(int error) {
    return Format("Stream write error. %s", {SysErrorMessage(error)});
}

void LockExclusive(int fd) {
    // A file system without flock support leaves the step unserialised rather than failing it.
    while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
}

bool SameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

std::string ReadAll(int fd) {
    std::string data;
    char buffer[16384];
    off_t offset = 0;
    for (;;) {
        const ssize_t n = ::pread(fd, buffer, sizeof buffer, offset);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            const int error = errno;
            throw EReadError(Format("Stream read error. %s", {SysErrorMessage(error)}));
        }
        data.append(buffer, static_cast<size_t>(n));
        offset += n;
    }
    return data;
}

void WriteAllAt(int fd, std::string_view data) {
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n =
            ::pwrite(fd, data.data() + done, data.size() - done, static_cast<off_t>(done));
        if (n < 0) {
            if (errno == EINTR) continue;
            const int error = errno;
            throw EWriteError(WriteFailed(error));
        }
        if (n == 0) throw EWriteError(WriteFailed(ENOSPC));
        done += static_cast<size_t>(n);
    }
}

}  // namespace

TIniFile::TIniFile(const std::string& path) : path_(path) {
    for (int attempt = 0;; ++attempt) {
        create_error_ = 0;
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kCreateMode);
        if (fd_ < 0) {
            create_error_ = errno;
            fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd_ < 0) {
                const int error = errno;
                struct stat st {};
                // Only a file that exists for us is an error to open; otherwise start empty and
                // let the rewrite report why the file cannot be created.
                if (::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
                    throw EFOpenError(CannotOpen(path, error));
                }
                return;
            }
        }
        struct stat held {};
        if (::fstat(fd_, &held) == 0 && S_ISDIR(held.st_mode)) {
            // A directory is no file: nothing to read, and it cannot be created as one.
            ::close(fd_);
            fd_ = -1;
            create_error_ = EISDIR;
            return;
        }
        LockExclusive(fd_);
        // Lock the file the path names now, not one that was renamed away meanwhile.
        struct stat named {};
        if (attempt + 1 < kReopenAttempts && ::fstat(fd_, &held) == 0 &&
            (::stat(path.c_str(), &named) != 0 || !SameFile(held, named))) {
            ::close(fd_);
            fd_ = -1;
            continue;
        }
        break;
    }
    try {
        SetText(ReadAll(fd_));
    } catch (...) {
        ::close(fd_);
        fd_ = -1;
        throw;
    }
}

TIniFile::TIniFile(const std::string& path, ReadOnly) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) {
        const int error = errno;
        throw EFOpenError(CannotOpen(path, error));
    }
    while (::flock(fd_, LOCK_SH) != 0 && errno == EINTR) {
    }
    try {
        SetText(ReadAll(fd_));
    } catch (...) {
        ::close(fd_);
        fd_ = -1;
        throw;
    }
}

TIniFile::~TIniFile() {
    if (fd_ >= 0) ::close(fd_);
}

void TIniFile::SetText(std::string_view text) {
    sections_.clear();
    // A NUL byte ends the text.
    const size_t nul = text.find('\0');
    if (nul != std::string_view::npos) text = text.substr(0, nul);

    Section* current = nullptr;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find_first_of("\r\n", pos);
        if (end == std::string_view::npos) end = text.size();
        const std::string line = Trim(text.substr(pos, end - pos));
        pos = end;
        if (pos < text.size()) {
            pos += (text[pos] == '\r' && pos + 1 < text.size() && text[pos + 1] == '\n') ? 2 : 1;
        }

        if (line.empty() || line[0] == ';') continue;
        if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
            sections_.push_back(
                Section{Trim(std::string_view(line).substr(1, line.size() - 2)), {}});
            current = &sections_.back();
            continue;
        }
        if (current == nullptr) continue;
        const size_t eq = line.find('=');
        if (eq == std::string::npos) {
            current->lines.push_back(line);
        } else {
            const std::string_view view(line);
            current->lines.push_back(Trim(view.substr(0, eq)) + "=" + Trim(view.substr(eq + 1)));
        }
    }
}

std::string TIniFile::Text() const {
    std::string text;
    for (const Section& section : sections_) {
        text += '[';
        text += section.name;
        text += "]\n";
        for (const std::string& line : section.lines) {
            text += line;
            text += '\n';
        }
        text += '\n';
    }
    return text;
}

const TIniFile::Section* TIniFile::FindSection(std::string_view name) const {
    for (auto it = sections_.rbegin(); it != sections_.rend(); ++it) {
        if (it->name == name) return &*it;
    }
    return nullptr;
}

TIniFile::Section* TIniFile::FindSection(std::string_view name) {
    return const_cast<Section*>(static_cast<const TIniFile*>(this)->FindSection(name));
}

namespace {

// Index of the last stored line whose text before its first "=" is `key`, or -1.
int FindKey(const std::vector<std::string>& lines, std::string_view key) {
    for (size_t i = lines.size(); i-- > 0;) {
        const std::string& line = lines[i];
        const size_t eq = line.find('=');
        if (eq != std::string::npos && std::string_view(line).substr(0, eq) == key) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

}  // namespace

std::string TIniFile::ReadString(std::string_view section, std::string_view key,
                                 std::string_view fallback) const {
    const Section* found = FindSection(section);
    if (found == nullptr) return std::string(fallback);
    const int index = FindKey(found->lines, key);
    if (index < 0) return std::string(fallback);
    const std::string& line = found->lines[static_cast<size_t>(index)];
    return line.substr(line.find('=') + 1);
}

int32_t TIniFile::ReadInteger(std::string_view section, std::string_view key,
                              int32_t fallback) const {
    const Section* found = FindSection(section);
    if (found == nullptr || FindKey(found->lines, key) < 0) return fallback;
    return StrToIntDef(ReadString(section, key, ""), fallback);
}

void TIniFile::WriteString(std::string_view section, std::string_view key, std::string_view value) {
    Section* found = FindSection(section);
    if (found == nullptr) {
        sections_.push_back(Section{std::string(section), {}});
        found = &sections_.back();
    }
    std::string line = std::string(key) + "=" + std::string(value);
    const int index = FindKey(found->lines, key);
    if (index < 0) {
        found->lines.push_back(std::move(line));
    } else {
        found->lines[static_cast<size_t>(index)] = std::move(line);
    }
}

void TIniFile::WriteInteger(std::string_view section, std::string_view key, int32_t value) {
    WriteString(section, key, IntToStr(value));
}

void TIniFile::UpdateFile() {
    if (path_.empty()) return;
    if (create_error_ != 0 || fd_ < 0) throw EFCreateError(CannotCreate(path_, create_error_));
    const std::string text = Text();
    const auto size = static_cast<off_t>(text.size());
    // Claim the blocks first, so that a full disk fails before a byte of the old content is
    // overwritten. File systems without fallocate go straight to the write.
    if (size > 0 && ::fallocate(fd_, 0, 0, size) != 0) {
        const int error = errno;
        if (error == ENOSPC || error == EDQUOT || error == EFBIG) {
            throw EWriteError(WriteFailed(error));
        }
    }
    // Write in place from offset 0, then cut the rest: readers that take the lock never see
    // the file between the two, and the inode keeps its owner and permissions.
    WriteAllAt(fd_, text);
    if (::ftruncate(fd_, size) != 0) {
        const int error = errno;
        throw EFCreateError(CannotCreate(path_, error));
    }
}

}  // namespace korvalo
