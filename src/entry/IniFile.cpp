// The INI file: parsing, lookups, the text it is written as, and the locked in-place rewrite.
#include "entry/IniFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <memory>
#include <thread>

#include "runtime/SystemCall.h"
#include "runtime/Text.h"

namespace korvalo {

namespace {

// A file the library creates may hold a password: owner only.
constexpr mode_t kCreateMode = 0600;

// O_NONBLOCK: a FIFO or a device in the file's place must not hold the call in open().
// O_NOCTTY: nor become the process's controlling terminal.
constexpr int kOpenFlags = O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// The waits between two tries of a lock that another holder keeps: short at first, since most
// holders are other calls that are done within a millisecond.
constexpr std::chrono::milliseconds kFirstLockPause{1};
constexpr std::chrono::milliseconds kLongestLockPause{20};

// The first read asks for this much more than the size the file had before it was locked.
constexpr size_t kReadSlack = 4096;

// A settings file is a few hundred bytes; far more is a mistake, and is never read whole.
constexpr size_t kMaxFileSize = 1024 * 1024;

// A read is trusted once the file has not changed for this long: a writer that takes no lock
// writes a file of this size within it.
constexpr std::chrono::nanoseconds kQuietTime = std::chrono::seconds(2);
// The pauses between reads of a file that is not yet quiet, and how long a reader without a
// deadline of its own waits for it.
constexpr std::chrono::milliseconds kFirstQuietPause{20};
constexpr std::chrono::milliseconds kLongestQuietPause{250};
constexpr std::chrono::milliseconds kUnlimitedQuietWait{10000};

std::chrono::nanoseconds Nanoseconds(const timespec& t) {
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

// The same file with the same content, as far as its metadata tell (nanosecond times where the
// file system keeps them).
bool SameState(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           Nanoseconds(a.st_mtim) == Nanoseconds(b.st_mtim) &&
           Nanoseconds(a.st_ctim) == Nanoseconds(b.st_ctim);
}

// A rewrite of ours leaves a mark in the sub-millisecond digits of the file's modification time:
// a number derived from the file's identity, size and second of change. Every process runs the
// step afresh (a Classic server starts one per connection), so the file itself is the only place
// another step can learn that the last write was a whole, locked one of ours and need not wait
// for the file to be quiet. A writer that takes no lock sets the time from the kernel's clock,
// which matches the mark once in a million writes at most; a file system that keeps coarser
// times loses the mark, and its readers wait as for any other writer.
constexpr long kMarkModulus = 1000000;

long RewriteMark(const struct stat& st) {
    uint64_t h = 1469598103934665603ULL;
    for (const uint64_t v :
         {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
          static_cast<uint64_t>(st.st_size), static_cast<uint64_t>(st.st_mtim.tv_sec)}) {
        h = (h ^ v) * 1099511628211ULL;
    }
    return 1 + static_cast<long>(h % static_cast<uint64_t>(kMarkModulus - 1));
}

// The change time moves with every write and with the mark itself; a mark more than this far
// behind it was set by something else (a copy that keeps times, say).
constexpr std::chrono::nanoseconds kMarkToChange = std::chrono::milliseconds(500);

bool MarkedAsRewritten(const struct stat& st) {
    const auto gap = Nanoseconds(st.st_ctim) - Nanoseconds(st.st_mtim);
    return st.st_mtim.tv_nsec % kMarkModulus == RewriteMark(st) && gap < kMarkToChange &&
           gap > -kMarkToChange;
}

// Whether the file holds exactly `text` and is `size` long now.
bool HoldsExactly(int fd, std::string_view text, struct stat& st) {
    if (::fstat(fd, &st) != 0 || st.st_size != static_cast<off_t>(text.size())) return false;
    std::string now(text.size() + 1, '\0');
    size_t got = 0;
    while (got < now.size()) {
        const ssize_t n = ::pread(fd, now.data() + got, now.size() - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    return got == text.size() && std::string_view(now.data(), got) == text;
}

// Sets the mark after a rewrite of `text`, only while the file holds exactly that: a writer that
// takes no lock may have truncated or written it meanwhile, and its half-written file must never
// carry the mark. Checked again after the mark is set, which is taken back if the file changed
// in between. Where the times cannot be set, the file simply stays unmarked.
void MarkRewritten(int fd, std::string_view text) {
    struct stat st {};
    if (!HoldsExactly(fd, text, st)) return;
    timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1] = st.st_mtim;
    times[1].tv_nsec = st.st_mtim.tv_nsec - st.st_mtim.tv_nsec % kMarkModulus + RewriteMark(st);
    if (::futimens(fd, times) != 0) return;
    struct stat marked {};
    if (!HoldsExactly(fd, text, marked)) {
        times[1].tv_sec = 0;
        times[1].tv_nsec = UTIME_NOW;
        ::futimens(fd, times);
    }
}

// Written within the last kQuietTime (or that far ahead of this clock) by anything but a rewrite
// of ours.
// An empty file is judged by its change time too: truncation (open with O_TRUNC, as `cat >` and
// `echo >` do) sets the change time at once, but on some kernels the modification time only with
// the first write after it, so a file just emptied by a writer still to write can carry the old
// modification time. Any other file a writer left half written has had a write, which sets it.
bool ChangedRecently(const struct stat& st) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const auto recent = [&](const timespec& t) {
        const auto age = Nanoseconds(now) - Nanoseconds(t);
        return age < kQuietTime && age > -kQuietTime;
    };
    if (st.st_size == 0 && recent(st.st_ctim)) return true;
    return recent(st.st_mtim) && !MarkedAsRewritten(st);
}

std::string CannotOpen(const std::string& path, int error) {
    return Format("Cannot open file \"%s\". %s", {ExpandFileName(path), SysErrorMessage(error)});
}

std::string CannotCreate(const std::string& path, int error) {
    return Format("Cannot create file \"%s\". %s", {ExpandFileName(path), SysErrorMessage(error)});
}

std::string WriteFailed(int error) {
    return Format("Stream write error. %s", {SysErrorMessage(error)});
}

int OpenFile(const std::string& path, int flags, mode_t mode = 0) {
    return RetryOnInterrupt([&] { return ::open(path.c_str(), flags | kOpenFlags, mode); });
}

// Takes the lock `lock` (LOCK_EX or LOCK_SH) on `fd`. Another holder is waited for with short
// pauses until the deadline; an unlimited deadline blocks in flock itself. A file system without
// flock support leaves the step unserialised rather than failing it.
// Returns whether it had to wait.
bool Lock(int fd, int lock, const std::string& path, const DeliveryDeadline& deadline) {
    if (RetryOnInterrupt([fd, lock] { return ::flock(fd, lock | LOCK_NB); }) == 0) return false;
    if (errno != EWOULDBLOCK) return false;
    if (deadline.Unlimited()) {
        RetryOnInterrupt([fd, lock] { return ::flock(fd, lock); });
        return true;
    }
    std::chrono::milliseconds pause = kFirstLockPause;
    for (;;) {
        if (RetryOnInterrupt([fd, lock] { return ::flock(fd, lock | LOCK_NB); }) == 0) return true;
        if (errno != EWOULDBLOCK) return true;
        const int32_t left = deadline.RemainingMs();
        if (left == 0) {
            throw LockTimeoutError(
                Format("Lock Timeout: file \"%s\" stays locked by another process",
                       {ExpandFileName(path)}));
        }
        std::this_thread::sleep_for(std::min(pause, std::chrono::milliseconds(left)));
        pause = std::min(pause * 2, kLongestLockPause);
    }
}

// The whole file from the current position. A regular file returns less than asked only at its
// end, so a file that fits the first buffer costs one read.
std::string ReadToEnd(TFileStream& file, size_t size_hint) {
    // The first read goes to space that is not cleared first; what it brought is copied once.
    size_t capacity = size_hint + kReadSlack;
    auto space = std::make_unique_for_overwrite<char[]>(capacity);
    size_t got = file.Read(space.get(), capacity);
    if (got < capacity) return std::string(space.get(), got);
    std::string data(space.get(), got);
    // Past the largest file read, one byte more is enough to tell that the file grew.
    while (got <= kMaxFileSize) {
        data.resize(std::min(data.size() * 2, kMaxFileSize + 1));
        const size_t n = file.Read(data.data() + got, data.size() - got);
        got += n;
        if (n == 0 || got < data.size()) break;
    }
    data.resize(got);
    return data;
}

}  // namespace

TIniFile::TIniFile(const std::string& path, const DeliveryDeadline& lock_deadline)
    : TIniFile(path, lock_deadline, std::string_view()) {
    Parse();
}

TIniFile::TIniFile(const std::string& path, const DeliveryDeadline& lock_deadline,
                   std::string_view known)
    : path_(path) {
    int fd = OpenFile(path, O_RDONLY);
    if (fd < 0 && errno == ENOENT) {
        // O_EXCL: only a plain file is created here; a dangling symbolic link in the path's place
        // is never followed to create the file it points to.
        fd = OpenFile(path, O_RDWR | O_CREAT | O_EXCL, kCreateMode);
        file_writable_ = fd >= 0;
        if (fd < 0 && errno == EEXIST) {
            fd = OpenFile(path, O_RDONLY);  // another step created it meanwhile
            if (fd < 0 && errno == ENOENT) {
                dangling_link_ = true;
                create_error_ = ENOENT;
                return;
            }
        }
    }
    if (fd < 0) {
        const int error = errno;
        struct stat st {};
        // Only a file that exists for us is an error to open; otherwise start empty and let the
        // rewrite report why the file cannot be created.
        if (::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
            throw EFOpenError(CannotOpen(path, error));
        }
        create_error_ = error;
        return;
    }
    file_.emplace(path, fd);
    Load(LOCK_EX, lock_deadline, &known);
}

void TIniFile::Parse() {
    if (parsed_) return;
    SetText(read_);
    parsed_ = true;
}

TIniFile::TIniFile(const std::string& path, ReadOnly) : path_(path), read_only_(true) {
    const int fd = OpenFile(path, O_RDONLY);
    if (fd < 0) {
        const int error = errno;
        throw EFOpenError(CannotOpen(path, error));
    }
    file_.emplace(path, fd);
    Load(LOCK_SH, DeliveryDeadline());
    if (!file_) throw EFOpenError(CannotOpen(path, EISDIR));
}

void TIniFile::Load(int lock, const DeliveryDeadline& lock_deadline,
                    const std::string_view* known) {
    struct stat held {};
    if (::fstat(file_->Handle(), &held) != 0) {
        const int error = errno;
        throw EFOpenError(CannotOpen(path_, error));
    }
    if (S_ISDIR(held.st_mode)) {
        // A directory is no file: nothing to read, and it cannot be created as one.
        file_.reset();
        create_error_ = EISDIR;
        return;
    }
    if (!S_ISREG(held.st_mode)) {
        // A FIFO, device or socket: reading it could wait for ever or never end.
        throw EFOpenError(
            Format("Cannot open file \"%s\". Not a regular file", {ExpandFileName(path_)}));
    }
    device_ = held.st_dev;
    inode_ = held.st_ino;
    lock_waited_ = Lock(file_->Handle(), lock, path_, lock_deadline);
    // A file renamed over the path after the open is not chased: this step then reads and keeps
    // the file that was the configuration when it began, as if it had run just before the
    // rename, and UpdateFile leaves the new file to the next step.
    // Writers that take no lock (`cat >`, `echo >`, editors that write in place) leave the file
    // half written for a moment: a read is trusted only when the file did not change while it
    // was read and has been quiet for kQuietTime or was last written whole by a step's rewrite
    // (its mark); otherwise it is read again.
    const DeliveryDeadline quiet_limit =
        lock_deadline.Unlimited() ? DeliveryDeadline(kUnlimitedQuietWait) : lock_deadline;
    std::chrono::milliseconds pause = kFirstQuietPause;
    for (;;) {
        struct stat before {};
        if (::fstat(file_->Handle(), &before) != 0) {
            const int error = errno;
            throw EFOpenError(CannotOpen(path_, error));
        }
        if (before.st_size > static_cast<off_t>(kMaxFileSize)) {
            throw EReadError(Format(
                "Cannot read file \"%s\": it is larger than 1 MiB (%d bytes); it is left as it is",
                {ExpandFileName(path_), static_cast<int64_t>(before.st_size)}));
        }
        file_->SetPosition(0);
        read_ = ReadToEnd(*file_, static_cast<size_t>(std::max<off_t>(before.st_size, 0)));
        struct stat after {};
        if (::fstat(file_->Handle(), &after) != 0) {
            const int error = errno;
            throw EFOpenError(CannotOpen(path_, error));
        }
        // A file this step created is its own: nobody else writes it under the lock.
        if (SameState(before, after) && read_.size() == static_cast<size_t>(after.st_size) &&
            (file_writable_ || !ChangedRecently(after))) {
            state_ = after;
            break;
        }
        const int32_t left = quiet_limit.RemainingMs();
        if (left == 0) {
            throw EReadError(
                Format("Cannot read file \"%s\": the configuration file kept changing while it "
                       "was read",
                       {ExpandFileName(path_)}));
        }
        quiet_waited_ = true;
        quiet_waited_ = true;
        std::this_thread::sleep_for(std::min(pause, std::chrono::milliseconds(left)));
        pause = std::min(pause * 2, kLongestQuietPause);
    }
    // A NUL byte is no text: most often a block of zeros a crash left behind. Cutting the text
    // there and writing the rest back would lose the administrator's settings for good.
    const size_t nul = read_.find('\0');
    if (nul != std::string::npos) {
        throw EReadError(
            Format("Cannot read file \"%s\": it holds a NUL byte at offset %d; it is left as it is",
                   {ExpandFileName(path_), static_cast<int64_t>(nul)}));
    }
    if (known != nullptr && !read_.empty() && read_ == *known) {
        parsed_ = false;
        return;
    }
    SetText(read_);
}

void TIniFile::SetText(std::string_view text) {
    sections_.clear();
    // A NUL byte ends the text.
    const size_t nul = text.find('\0');
    if (nul != std::string_view::npos) text = text.substr(0, nul);

    Section* current = nullptr;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = FindLineBreak(text, pos);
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

bool TIniFile::ValueExists(std::string_view section, std::string_view key) const {
    const Section* found = FindSection(section);
    return found != nullptr && FindKey(found->lines, key) >= 0;
}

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

std::vector<std::string> TIniFile::SectionNames() const {
    std::vector<std::string> names;
    for (const Section& section : sections_) {
        if (std::find(names.begin(), names.end(), section.name) == names.end())
            names.push_back(section.name);
    }
    return names;
}

std::vector<std::string> TIniFile::KeyNames(std::string_view section) const {
    std::vector<std::string> keys;
    const Section* found = FindSection(section);
    if (found == nullptr) return keys;
    for (const std::string& line : found->lines) {
        const size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string key = line.substr(0, eq);
        if (!key.empty() && std::find(keys.begin(), keys.end(), key) == keys.end())
            keys.push_back(std::move(key));
    }
    return keys;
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
    if (path_.empty() || read_only_ || !parsed_) return;
    if (dangling_link_) {
        throw EFCreateError(
            Format("Cannot create file \"%s\". It is a symbolic link to a file that does not exist",
                   {ExpandFileName(path_)}));
    }
    if (create_error_ != 0 || !file_) throw EFCreateError(CannotCreate(path_, create_error_));
    const std::string text = Text();
    if (text == read_) return;

    // The lock is held on the descriptor that read the file; the rewrite goes through one opened
    // for writing only now, so that a file already in its written form never needs write access.
    std::optional<TFileStream> reopened;
    TFileStream* out = &*file_;
    if (!file_writable_) {
        const int fd = OpenFile(path_, O_RDWR);
        if (fd < 0) {
            const int error = errno;
            // The file that was read is gone: there is nothing left to bring up to date.
            if (error == ENOENT) return;
            throw EFCreateError(CannotCreate(path_, error));
        }
        reopened.emplace(path_, fd);
        struct stat named {};
        // Another file was put in its place after it was read: it is the next step's to rewrite.
        if (::fstat(fd, &named) != 0 || named.st_dev != device_ || named.st_ino != inode_) return;
        out = &*reopened;
    }
    const int fd = out->Handle();
    // A writer that takes no lock began since the read: what it writes wins, and the next step
    // brings it into the written form once it is quiet.
    struct stat now {};
    if (::fstat(fd, &now) != 0 || !SameState(now, state_)) return;
    const auto size = static_cast<off_t>(text.size());
    // Claim the blocks first, so that a full disk fails before a byte of the old content is
    // overwritten. File systems without fallocate go straight to the write.
    if (size > 0 && ::fallocate(fd, 0, 0, size) != 0) {
        const int error = errno;
        if (error == ENOSPC || error == EDQUOT || error == EFBIG) {
            throw EWriteError(WriteFailed(error));
        }
    }
    // Write in place from offset 0, then cut the rest: readers that take the lock never see
    // the file between the two, and the inode keeps its owner and permissions.
    out->SetPosition(0);
    out->WriteBuffer(text.data(), text.size());
    if (::ftruncate(fd, size) != 0) {
        const int error = errno;
        throw EFCreateError(CannotCreate(path_, error));
    }
    MarkRewritten(fd, text);
}

}  // namespace korvalo
