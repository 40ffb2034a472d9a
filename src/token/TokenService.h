// korvalo-token's three ways to run: as a service that refreshes each token ahead of its expiry,
// once (what is due, then exit), and --status.
#pragma once

#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "token/TokenRefresher.h"

namespace korvalo {

struct TokenOptions {
    std::string Config = "/etc/Korvalo.conf";
    std::string Log = "/var/log/Korvalo.log";
    bool Once = false;
    bool Status = false;
    bool Help = false;
};

// Raises std::invalid_argument for an unknown or incomplete argument.
TokenOptions ParseTokenOptions(const std::vector<std::string>& args);
std::string TokenUsage();

// Exit codes.
inline constexpr int kTokenOk = 0;
inline constexpr int kTokenFailed = 1;  // a refresh failed, or --status found a bad token
inline constexpr int kTokenBadConfig = 2;

// What the service waits for between two rounds: a time-out, a reload (SIGHUP) or a stop.
enum class WakeReason { TimedOut, Reload, Stop };
using TokenWait = std::function<WakeReason(std::chrono::milliseconds)>;

// --once: refreshes every token that is due; 0, or 1 when a refresh failed, 2 for settings
// korvalo-token cannot use (written to `errors` and the log).
int RunTokenOnce(const TokenOptions& options, RefreshOptions refresh, std::ostream& errors);

// The service: refreshes what is due, waits until the next token is due (or a failed one is
// tried again), and so on until `wait` says stop; then 0. 2 for unusable settings at start; a
// reload with unusable settings keeps the ones it had.
int RunTokenService(const TokenOptions& options, RefreshOptions refresh, const TokenWait& wait,
                    std::ostream& errors);

// --status: one line per token (its file, expiry, last refresh, last error); 1 when a token is
// missing, has expired or its last refresh failed.
int PrintTokenStatus(const TokenOptions& options, std::ostream& out, std::ostream& errors,
                     int64_t now);

}  // namespace korvalo
