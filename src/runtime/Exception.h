// The base exception of the system: every error carries one message text, which is what the
// entry point writes into the activity log.
#pragma once

#include <exception>
#include <string>
#include <utility>

namespace korvalo {

class Exception : public std::exception {
  public:
    explicit Exception(std::string message) : message_(std::move(message)) {}
    ~Exception() override = default;

    const std::string& Message() const noexcept { return message_; }
    void SetMessage(std::string message) { message_ = std::move(message); }
    const char* what() const noexcept override { return message_.c_str(); }

  private:
    std::string message_;
};

// Raised when a file exists but cannot be opened ("Cannot open file "%s". %s").
class EFOpenError : public Exception {
  public:
    using Exception::Exception;
};

// Raised when a file cannot be created or truncated ("Cannot create file "%s". %s").
class EFCreateError : public Exception {
  public:
    using Exception::Exception;
};

// Raised when a stream cannot deliver or accept the number of bytes asked for.
class EReadError : public Exception {
  public:
    using Exception::Exception;
};
class EWriteError : public Exception {
  public:
    using Exception::Exception;
};

// Raised when an object is copied from an object of a class it cannot take values from.
class EConvertError : public Exception {
  public:
    using Exception::Exception;
};

// Raised for an index outside a list or collection ("List index out of bounds (%d)").
class EListError : public Exception {
  public:
    using Exception::Exception;
};

// The message text of the exception being handled, as the log says it: an Exception's Message,
// "Out of memory" for std::bad_alloc, what() of another standard exception, else "Unknown
// error"; empty when even the copy of the text runs out of memory. Call it only in a handler.
std::string CurrentExceptionText() noexcept;

}  // namespace korvalo
