// The expiry that korvalo-token writes beside an OAuth 2.0 access token (FILE.expires, Unix
// seconds), and the check that keeps a token about to expire from being offered to a server.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace korvalo {

// A token that expires within this many seconds is not offered: the session would fail at AUTH
// or soon after it.
inline constexpr int64_t kTokenExpiryMargin = 60;

// The name of the file that holds the expiry of the token in `token_file`.
std::string TokenExpiryFile(const std::string& token_file);

// The expiry of the token in `token_file` (Unix seconds), or nothing when FILE.expires is
// absent, no regular file, unreadable or holds no number: then nothing is known and the token
// is used as before. Opens without blocking, so a FIFO in its place never holds the caller.
std::optional<int64_t> ReadTokenExpiry(const std::string& token_file);

// "yyyy-mm-dd hh:nn:ss UTC".
std::string FormatUtcTime(int64_t unix_seconds);

// Raises EIdException ("the OAuth 2.0 token in FILE expired at TIME; is korvalo-token
// running?") when FILE.expires says the token expires within kTokenExpiryMargin seconds of `now`
// (or has expired). Nothing is connected then, so no AUTH is tried with it.
void CheckTokenExpiry(const std::string& token_file, int64_t now);

}  // namespace korvalo
