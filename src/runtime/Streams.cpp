// Byte streams.
#include "runtime/Streams.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "runtime/Exception.h"
#include "runtime/SystemCall.h"
#include "runtime/Text.h"

namespace korvalo {

namespace {
// Computes a memory stream's new position. With size 10 and current 4, an offset of -3 from the
// end gives 7, and -6 from the current position gives -2, which becomes 0. A target beyond the end
// is kept as it is.
int64_t Reposition(int64_t size, int64_t current, int64_t offset, SeekOrigin origin) {
    int64_t target = offset;
    if (origin == SeekOrigin::Current) target = current + offset;
    if (origin == SeekOrigin::End) target = size + offset;
    return target < 0 ? 0 : target;
}
}  // namespace

// Finds the size by seeking to the end and back, so a Seek that itself calls Size needs a class
// with its own Size, or the two would recurse.
int64_t TStream::Size() {
    const int64_t position = Position();
    const int64_t size = Seek(0, SeekOrigin::End);
    Seek(position, SeekOrigin::Beginning);
    return size;
}

// Read may deliver less than asked, so the loop goes on until count is used up. A result of 0
// means no more data and throws; the bytes read until then are already in the buffer and consumed.
void TStream::ReadBuffer(void* buffer, size_t count) {
    auto* p = static_cast<char*>(buffer);
    while (count > 0) {
        const size_t n = Read(p, count);
        if (n == 0) throw EReadError("Stream read error");
        p += n;
        count -= n;
    }
}

void TStream::WriteBuffer(const void* buffer, size_t count) {
    const auto* p = static_cast<const char*>(buffer);
    while (count > 0) {
        const size_t n = Write(p, count);
        // A Write that takes nothing would keep the loop running for ever, so it counts as an
        // error.
        if (n == 0) throw EWriteError("Stream write error");
        p += n;
        count -= n;
    }
}

size_t TMemoryStream::Read(void* buffer, size_t count) {
    // The position may lie beyond the end, where the unsigned subtraction below would wrap around.
    if (position_ >= data_.size()) return 0;
    const size_t n = std::min(count, data_.size() - position_);
    std::memcpy(buffer, data_.data() + position_, n);
    position_ += n;
    return n;
}

size_t TMemoryStream::Write(const void* buffer, size_t count) {
    // Leaves before the padding below, so an empty write beyond the end does not lengthen the
    // data.
    if (count == 0) return 0;
    // A gap left by seeking beyond the end is filled with zero bytes.
    if (position_ > data_.size()) data_.resize(position_, '\0');
    // Overwrites what exists and appends the rest: with 10 bytes of data at position 8, writing 5
    // replaces 2 bytes and leaves 13.
    const size_t overlap = std::min(count, data_.size() - position_);
    data_.replace(position_, overlap, static_cast<const char*>(buffer), count);
    position_ += count;
    return count;
}

int64_t TMemoryStream::Seek(int64_t offset, SeekOrigin origin) {
    position_ =
        static_cast<size_t>(Reposition(Size(), static_cast<int64_t>(position_), offset, origin));
    return static_cast<int64_t>(position_);
}

size_t TReadOnlyMemoryStream::Read(void* buffer, size_t count) {
    if (position_ >= data_.size()) return 0;
    const size_t n = std::min(count, data_.size() - position_);
    std::memcpy(buffer, data_.data() + position_, n);
    position_ += n;
    return n;
}

// Throws even for a count of 0, unlike TMemoryStream.
size_t TReadOnlyMemoryStream::Write(const void*, size_t) {
    throw EWriteError("Can't write to a read-only memory stream");
}

int64_t TReadOnlyMemoryStream::Seek(int64_t offset, SeekOrigin origin) {
    position_ =
        static_cast<size_t>(Reposition(Size(), static_cast<int64_t>(position_), offset, origin));
    return static_cast<int64_t>(position_);
}

std::string SysErrorMessage(int error_number) {
    char buffer[256];
    // GNU strerror_r returns the text, which may or may not be the buffer.
    return std::string(strerror_r(error_number, buffer, sizeof buffer));
}

// Makes a path absolute for the error messages by putting the working directory in front; "." and
// ".." stay as written. If the directory cannot be read, the path comes back unchanged.
std::string ExpandFileName(const std::string& path) {
    if (!path.empty() && path[0] == '/') return path;
    char buffer[4096];
    if (getcwd(buffer, sizeof buffer) == nullptr) return path;
    std::string dir(buffer);
    if (dir.empty() || dir.back() != '/') dir += '/';
    return dir + path;
}

TFileStream::TFileStream(const std::string& path, Mode mode, unsigned create_mode) : path_(path) {
    if (mode == fmOpenRead) {
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ < 0) {
            // errno is saved first because getcwd and the string building for the message may
            // overwrite it.
            const int error = errno;
            throw EFOpenError(Format("Cannot open file \"%s\". %s",
                                     {ExpandFileName(path), SysErrorMessage(error)}));
        }
    } else {
        // Every mode but fmOpenRead ends here and empties an existing file. create_mode matters
        // only for a new file and is reduced by the process's umask.
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC,
                     static_cast<mode_t>(create_mode));
        if (fd_ < 0) {
            const int error = errno;
            throw EFCreateError(Format("Cannot create file \"%s\". %s",
                                       {ExpandFileName(path), SysErrorMessage(error)}));
        }
    }
}

// Takes over an open descriptor, even when construction fails. The handler closes the parameter
// because the members no longer exist by then.
TFileStream::TFileStream(const std::string& path, int fd) try : path_(path), fd_(fd) {
} catch (...) {
    // Copying the path ran out of memory: the descriptor is ours already. The handler of a
    // constructor rethrows by itself.
    ::close(fd);
}

TFileStream::~TFileStream() {
    if (fd_ >= 0) ::close(fd_);
}

// Returns 0 at the end of the file and may return less than count; ReadBuffer is the call that
// insists on all bytes.
size_t TFileStream::Read(void* buffer, size_t count) {
    const ssize_t n = RetryOnInterrupt([&] { return ::read(fd_, buffer, count); });
    if (n < 0) {
        const int error = errno;
        throw EReadError(Format("Stream read error. %s", {SysErrorMessage(error)}));
    }
    return static_cast<size_t>(n);
}

size_t TFileStream::Write(const void* buffer, size_t count) {
    const ssize_t n = RetryOnInterrupt([&] { return ::write(fd_, buffer, count); });
    if (n < 0) {
        const int error = errno;
        throw EWriteError(Format("Stream write error. %s", {SysErrorMessage(error)}));
    }
    return static_cast<size_t>(n);
}

// Reports failure as -1 instead of throwing. A target before the start of the file also fails this
// way, where the memory streams go to 0.
int64_t TFileStream::Seek(int64_t offset, SeekOrigin origin) {
    const int whence = origin == SeekOrigin::Beginning
                           ? SEEK_SET
                           : (origin == SeekOrigin::Current ? SEEK_CUR : SEEK_END);
    const off_t result = ::lseek(fd_, static_cast<off_t>(offset), whence);
    return result < 0 ? -1 : static_cast<int64_t>(result);
}

}  // namespace korvalo
