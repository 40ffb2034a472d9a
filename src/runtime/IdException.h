// The error classes of the mail and network layers. Each carries its fixed English message
// text; EIdSocketError and EIdProtocolReplyError carry a number as well.
#pragma once

#include <cstdint>
#include <string>

#include "runtime/Exception.h"

namespace korvalo {

class EIdException : public Exception {
  public:
    using Exception::Exception;
};

#define KORVALO_ID_ERROR(Name, Base) \
    class Name : public Base {       \
      public:                        \
        using Base::Base;            \
    }

#define KORVALO_ID_ERROR_TEXT(Name, Base, DefaultText) \
    class Name : public Base {                         \
      public:                                          \
        using Base::Base;                              \
        Name() : Base(DefaultText) {}                  \
    }

KORVALO_ID_ERROR(EIdSilentException, EIdException);
KORVALO_ID_ERROR_TEXT(EIdConnClosedGracefully, EIdSilentException, "Connection Closed Gracefully.");
KORVALO_ID_ERROR_TEXT(EIdAlreadyConnected, EIdException, "Already connected.");
KORVALO_ID_ERROR_TEXT(EIdClosedSocket, EIdException, "Disconnected.");
KORVALO_ID_ERROR_TEXT(EIdReadTimeout, EIdException, "Read Timeout");
// A send that found no room in the socket before the call's deadline: the peer stopped reading.
KORVALO_ID_ERROR_TEXT(EIdWriteTimeout, EIdException, "Write Timeout");
// A server reply beyond the bounds of a reply (lines, bytes, empty lines in a row).
KORVALO_ID_ERROR(EIdReplyLimitExceeded, EIdException);
KORVALO_ID_ERROR_TEXT(EIdReadLnMaxLineLengthExceeded, EIdException, "Max line length exceeded.");
KORVALO_ID_ERROR(EIdInvalidServiceName, EIdException);  // "%s is not a valid service."
KORVALO_ID_ERROR_TEXT(EIdConnectTimeout, EIdException, "Connect timed out.");
KORVALO_ID_ERROR(EIdConnectException, EIdException);
KORVALO_ID_ERROR_TEXT(EIdInvalidSocket, EIdException, "Cannot allocate socket.");
KORVALO_ID_ERROR_TEXT(EIdSetSizeExceeded, EIdException, "Set Size Exceeded.");
KORVALO_ID_ERROR(EIdEmailParseError, EIdException);
KORVALO_ID_ERROR(EIdSocketHandleError, EIdException);
KORVALO_ID_ERROR_TEXT(EIdCouldNotBindSocket, EIdSocketHandleError,
                      "Could not bind socket. Address and port are already in use.");
KORVALO_ID_ERROR(EIdCanNotBindPortInRange,
                 EIdSocketHandleError);  // "Can not bind in port range (%d - %d)"
KORVALO_ID_ERROR(EIdInvalidPortRange, EIdSocketHandleError);  // "Invalid Port Range (%d - %d)"
KORVALO_ID_ERROR(EIdTCPConnectionError, EIdException);
KORVALO_ID_ERROR_TEXT(EIdObjectTypeNotSupported, EIdTCPConnectionError,
                      "Object type not supported.");
KORVALO_ID_ERROR_TEXT(EIdNotEnoughDataInBuffer, EIdTCPConnectionError,
                      "Not enough data in buffer.");
KORVALO_ID_ERROR_TEXT(EIdNoDataToRead, EIdTCPConnectionError, "No data to read.");
KORVALO_ID_ERROR_TEXT(EIdNotConnected, EIdTCPConnectionError, "Not Connected");
KORVALO_ID_ERROR(EIdFileNotFound, EIdTCPConnectionError);  // "File "%s" not found"
KORVALO_ID_ERROR(EIdEndOfStream, EIdException);
KORVALO_ID_ERROR(EIdMessageException, EIdException);
KORVALO_ID_ERROR_TEXT(EIdCanNotCreateMessagePart, EIdMessageException,
                      "TIdMessagePart can not be created.  Use descendant classes. ");

#undef KORVALO_ID_ERROR
#undef KORVALO_ID_ERROR_TEXT

// A failed socket or resolver call: the system's error number and its text.
class EIdSocketError : public EIdException {
  public:
    EIdSocketError(int32_t error_number, std::string message)
        : EIdException(std::move(message)), error_number_(error_number) {}
    int32_t ErrorNumber() const noexcept { return error_number_; }

  private:
    int32_t error_number_;
};

// A server reply with a code the command did not accept; the message is the reply text.
class EIdProtocolReplyError : public EIdException {
  public:
    EIdProtocolReplyError(int32_t reply_code, std::string message)
        : EIdException(std::move(message)), reply_code_(reply_code) {}
    int32_t ReplyCode() const noexcept { return reply_code_; }

  private:
    int32_t reply_code_;
};

}  // namespace korvalo
