// Reading a small file named by a setting: only a regular file, opened without blocking, at most
// a given number of bytes.
#pragma once

#include <cstddef>
#include <string>

namespace korvalo {

enum class RegularFileStatus {
    rfRead,        // Text holds the whole file
    rfCannotOpen,  // open() or fstat() failed; Error is errno
    rfNotRegular,  // a FIFO, device, socket or directory: never read, never waited for
    rfTooLarge,    // the file holds more than the limit; Text is empty
    rfReadFailed,  // read() failed; Error is errno
};

struct RegularFileRead {
    RegularFileStatus Status = RegularFileStatus::rfCannotOpen;
    int Error = 0;
    std::string Text;
};

// Reads the file at `path` whole. The open never blocks (O_NONBLOCK: a FIFO without a writer
// would wait in open() for ever, one with a writer in read()); what is not a regular file once
// opened is refused before a byte is read; more than `limit` bytes is refused without keeping
// them. A symbolic link is followed.
RegularFileRead ReadRegularFile(const std::string& path, size_t limit);

// "not a regular file", "larger than N bytes" or the system's text for Error: why a read that
// did not end in rfRead failed, for an error message that names the file itself.
std::string RegularFileFailure(const RegularFileRead& read, size_t limit);

}  // namespace korvalo
