// Bounded, non-blocking reads of regular files.
#include "runtime/RegularFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "runtime/SystemCall.h"

namespace korvalo {

namespace {

// Owns one descriptor, so that each return of ReadRegularFile closes it. Copying is deleted
// because two owners would close the same number twice.
class Descriptor {
  public:
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const noexcept { return fd_; }

  private:
    int fd_;
};

}  // namespace

RegularFileRead ReadRegularFile(const std::string& path, size_t limit) {
    RegularFileRead result;
    const Descriptor fd(RetryOnInterrupt(
        [&] { return ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC); }));
    if (fd.get() < 0) {
        // Status keeps its default, rfCannotOpen, here and after a failed fstat.
        result.Error = errno;
        // A directory opens read-only; anything else that fails is the system's to explain.
        return result;
    }
    struct stat st {};
    // Type and size are asked of the open descriptor, not of the path, so they describe the file
    // that is read even if the path is replaced meanwhile.
    if (::fstat(fd.get(), &st) != 0) {
        result.Error = errno;
        return result;
    }
    if (!S_ISREG(st.st_mode)) {
        result.Status = RegularFileStatus::rfNotRegular;
        return result;
    }
    if (static_cast<unsigned long long>(st.st_size) > limit) {
        result.Status = RegularFileStatus::rfTooLarge;
        return result;
    }
    // The size may grow between fstat and the reads: one byte more than the limit tells.
    std::string text(static_cast<size_t>(st.st_size) + 1, '\0');
    size_t got = 0;
    for (;;) {
        // Only a read of 0 bytes proves the end of the file. With a limit of 100, a 10-byte file
        // gets an 11-byte buffer: once 10 bytes are in, the next read returns 0. If the file
        // grows, the buffer goes to 22, 44, 88 and 101 bytes, and the loop stops when byte 101 has
        // arrived.
        if (got == text.size()) {
            if (text.size() > limit) break;
            text.resize(std::min(limit + 1, text.size() * 2));
        }
        const ssize_t n = RetryOnInterrupt(
            [&] { return ::read(fd.get(), text.data() + got, text.size() - got); });
        if (n < 0) {
            result.Status = RegularFileStatus::rfReadFailed;
            result.Error = errno;
            return result;
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    if (got > limit) {
        result.Status = RegularFileStatus::rfTooLarge;
        return result;
    }
    // Cuts off the unused zero bytes behind the last byte read.
    text.resize(got);
    result.Status = RegularFileStatus::rfRead;
    result.Text = std::move(text);
    return result;
}

std::string RegularFileFailure(const RegularFileRead& read, size_t limit) {
    switch (read.Status) {
        case RegularFileStatus::rfRead:
            return {};
        case RegularFileStatus::rfNotRegular:
            return "not a regular file";
        case RegularFileStatus::rfTooLarge:
            return "larger than " + std::to_string(limit) + " bytes";
        case RegularFileStatus::rfCannotOpen:
        case RegularFileStatus::rfReadFailed:
            break;
    }
    // Both remaining statuses come with an errno value in Error.
    return std::strerror(read.Error);
}

}  // namespace korvalo
