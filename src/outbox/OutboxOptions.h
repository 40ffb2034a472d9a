// The command line of korvalo-outbox.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/Exception.h"

namespace korvalo {

// A command line that cannot be used; the text names the option.
class EOutboxUsageError : public Exception {
  public:
    using Exception::Exception;
};

// The password file cannot be read.
class EPasswordFileError : public Exception {
  public:
    using Exception::Exception;
};

struct TOutboxOptions {
    std::string Database;
    std::string User;          // empty: ISC_USER
    std::string PasswordFile;  // empty: ISC_PASSWORD
    std::string Config = "/etc/Korvalo.conf";
    std::string Log = "/var/log/Korvalo.log";
    bool Once = false;
    bool Status = false;
    bool Help = false;
    int64_t Poll = 30;                    // seconds between scans without an event
    int64_t RetryInitial = 60;            // first retry delay, doubled after every failure
    int64_t RetryMax = 3600;              // longest retry delay
    int64_t GiveUpAfter = 2 * 86400;      // a row not delivered by then is failed
    int64_t Timeout = 0;                  // seconds per SMTP step; 0: RFC 5321 4.5.3.2
    int64_t MaxPerMinute = 0;             // 0: no pacing
    int64_t PurgeAfterDays = 0;           // sent rows; 0: never purge
    int64_t PurgeFailedAfterDays = 0;     // failed rows, from when they failed; 0: never
    int64_t PurgeEventLogAfterDays = 30;  // KORVALO_EVENT_LOG; 0: never
    std::string Metrics;                  // --metrics FILE; empty: none written
    // How long a claim holds its rows (--lease); renewed at half of it.
    int64_t LeaseSeconds = 15 * 60;
    // Rows of a first claim. While the queue keeps giving whole batches the next one is
    // claimed while one is sent, each twice the size of the one before up to 100 rows; what a
    // crash can send twice is bounded apart from this (50 messages, see OutboxWorker.cpp).
    int32_t BatchSize = 25;
};

// Parses the arguments after the program name. Raises EOutboxUsageError with a message
// that names the option for anything unknown, a missing value or a value out of range.
TOutboxOptions ParseOutboxOptions(const std::vector<std::string>& args);

// The usage text of --help.
std::string OutboxUsage();

// The password: the first line of `path` (a trailing CR removed). Raises EPasswordFileError
// when it cannot be read or is not a regular file (a FIFO is refused without waiting).
std::string ReadPasswordFile(const std::string& path);

}  // namespace korvalo
