// Byte streams: the abstract stream, an in-memory stream, a read-only view of memory, and a
// file stream. Streams move raw bytes; they never convert text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace korvalo {

enum class SeekOrigin { Beginning, Current, End };

class TStream {
  public:
    TStream() = default;
    TStream(const TStream&) = delete;
    TStream& operator=(const TStream&) = delete;
    virtual ~TStream() = default;

    // Reads up to `count` bytes; returns how many were read (0 at the end).
    virtual size_t Read(void* buffer, size_t count) = 0;
    // Writes up to `count` bytes; returns how many were written.
    virtual size_t Write(const void* buffer, size_t count) = 0;
    // Moves the position and returns the new one.
    virtual int64_t Seek(int64_t offset, SeekOrigin origin) = 0;

    int64_t Position() { return Seek(0, SeekOrigin::Current); }
    void SetPosition(int64_t position) { Seek(position, SeekOrigin::Beginning); }
    virtual int64_t Size();

    // Read or write exactly `count` bytes or raise EReadError / EWriteError.
    void ReadBuffer(void* buffer, size_t count);
    void WriteBuffer(const void* buffer, size_t count);
    void WriteString(std::string_view text) { WriteBuffer(text.data(), text.size()); }
};

// A growable stream in memory.
class TMemoryStream : public TStream {
  public:
    TMemoryStream() = default;
    explicit TMemoryStream(std::string data) : data_(std::move(data)) {}

    size_t Read(void* buffer, size_t count) override;
    size_t Write(const void* buffer, size_t count) override;
    int64_t Seek(int64_t offset, SeekOrigin origin) override;
    int64_t Size() override { return static_cast<int64_t>(data_.size()); }

    const std::string& DataString() const noexcept { return data_; }
    void Clear() noexcept {
        data_.clear();
        position_ = 0;
    }

  private:
    std::string data_;
    size_t position_ = 0;
};

// Reads the bytes of a view without copying them. The viewed bytes must outlive the stream.
// Writing raises EWriteError.
class TReadOnlyMemoryStream : public TStream {
  public:
    explicit TReadOnlyMemoryStream(std::string_view data) : data_(data) {}

    size_t Read(void* buffer, size_t count) override;
    size_t Write(const void* buffer, size_t count) override;
    int64_t Seek(int64_t offset, SeekOrigin origin) override;
    int64_t Size() override { return static_cast<int64_t>(data_.size()); }

  private:
    std::string_view data_;
    size_t position_ = 0;
};

// A file opened for reading (fmOpenRead) or created/truncated for writing (fmCreate). The
// descriptor is opened close-on-exec and closed by the destructor.
class TFileStream : public TStream {
  public:
    enum Mode { fmOpenRead, fmCreate };

    // Raises EFOpenError ("Cannot open file "%s". %s") or EFCreateError ("Cannot create file
    // "%s". %s") with the full path and the system's error text. `create_mode` gives the
    // permission bits of a file that fmCreate creates.
    TFileStream(const std::string& path, Mode mode, unsigned create_mode = 0666);
    // Takes over `fd`, a descriptor the caller opened on `path` itself (with flags of its own
    // choice); the stream closes it, also when this constructor fails.
    TFileStream(const std::string& path, int fd);
    ~TFileStream() override;

    size_t Read(void* buffer, size_t count) override;
    size_t Write(const void* buffer, size_t count) override;
    int64_t Seek(int64_t offset, SeekOrigin origin) override;

    int Handle() const noexcept { return fd_; }
    const std::string& FileName() const noexcept { return path_; }

  private:
    std::string path_;
    int fd_ = -1;
};

// The text of a system error number, as strerror gives it (thread-safe).
std::string SysErrorMessage(int error_number);

// Full path of `path` relative to the working directory (no symbolic links resolved).
std::string ExpandFileName(const std::string& path);

}  // namespace korvalo
