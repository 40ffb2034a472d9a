// The token expiry check.
#include "entry/TokenExpiry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <ctime>

#include "runtime/IdException.h"
#include "runtime/SystemCall.h"
#include "runtime/Text.h"

namespace korvalo {

// Reads an expiry time from a small file beside the token file and raises an error when that time
// is too near. CheckTokenExpiry takes the value from ReadTokenExpiry and formats it for its
// message; an expiry that cannot be read lets the token pass.
std::string TokenExpiryFile(const std::string& token_file) { return token_file + ".expires"; }

std::optional<int64_t> ReadTokenExpiry(const std::string& token_file) {
    const std::string path = TokenExpiryFile(token_file);
    const int fd = RetryOnInterrupt(
        [&] { return ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC); });
    if (fd < 0) return std::nullopt;
    struct stat info {};
    char buffer[64];
    ssize_t got = -1;
    // The type is checked on the open descriptor, so the file checked is the file read. On failure
    // `got` stays -1 and the descriptor is still closed.
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode))
        got = RetryOnInterrupt([&] { return ::read(fd, buffer, sizeof buffer); });
    ::close(fd);
    if (got <= 0) return std::nullopt;
    const std::string text = Trim(std::string_view(buffer, static_cast<size_t>(got)));
    int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The number must fill the whole trimmed text: "1700x" gives nothing, not 1700.
    if (error != std::errc() || end != text.data() + text.size() || text.empty())
        return std::nullopt;
    return value;
}

std::string FormatUtcTime(int64_t unix_seconds) {
    const time_t instant = static_cast<time_t>(unix_seconds);
    struct tm parts {};
    // A year too large for `tm` makes gmtime_r fail; the plain number is then shown.
    if (::gmtime_r(&instant, &parts) == nullptr) return std::to_string(unix_seconds);
    char text[32];
    const size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts);
    return n == 0 ? std::to_string(unix_seconds) : std::string(text, n);
}

void CheckTokenExpiry(const std::string& token_file, int64_t now) {
    const std::optional<int64_t> expires = ReadTokenExpiry(token_file);
    // With `now` at 1000 an expiry of 1060 raises and 1061 passes.
    if (expires && *expires <= now + kTokenExpiryMargin) {
        throw EIdException("the OAuth 2.0 token in " + token_file + " expired at " +
                           FormatUtcTime(*expires) + "; is korvalo-token running?");
    }
}

}  // namespace korvalo
