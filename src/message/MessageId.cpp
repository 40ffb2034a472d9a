// Message-ID generation.
#include "message/MessageId.h"

#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>

#include "runtime/IdException.h"

namespace korvalo {

namespace {

// RFC 5322 3.2.3 atext.
bool IsAtext(char c) noexcept {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-/=?^_`{|}~").find(c) != std::string_view::npos;
}

// The first 16 entries double as the hexadecimal digits of AppendRandomBits.
constexpr char kDigits36[] = "0123456789abcdefghijklmnopqrstuvwxyz";

// `value` in base 36, at least one digit.
void AppendBase36(std::string& out, uint64_t value) {
    char buffer[32];
    size_t n = 0;
    // Digits come out lowest first and are copied back in reverse: 71 gives "z", then "1", and
    // ends as "1z". Testing after the first round makes 0 yield "0". A 64-bit value needs at most
    // 13 digits, so the buffer suffices.
    do {
        buffer[n++] = kDigits36[static_cast<size_t>(value % 36)];
        value /= 36;
    } while (value != 0);
    while (n > 0) out += buffer[--n];
}

// 16 bytes (128 bits) from the kernel's generator, in 32 lower-case hexadecimal digits.
void AppendRandomBits(std::string& out) {
    unsigned char bytes[16];
    size_t got = 0;
    // getrandom may deliver fewer bytes than asked for or be interrupted by a signal, so the loop
    // goes on until all 16 are there.
    while (got < sizeof bytes) {
        const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw EIdException(std::string("Message-ID: no random bytes (getrandom: ") +
                               std::strerror(errno) + ").");
        }
        got += static_cast<size_t>(n);
    }
    for (unsigned char b : bytes) {
        out += kDigits36[b >> 4];
        out += kDigits36[b & 15];
    }
}

std::string HostName() {
    // The zeroed last byte is never offered to gethostname, so the name stays terminated even when
    // it is cut. A failure gives an empty name, which IsDotAtomText refuses.
    char name[HOST_NAME_MAX + 1] = {};
    if (gethostname(name, sizeof name - 1) != 0) return {};
    return name;
}

}  // namespace

bool IsDotAtomText(std::string_view text) noexcept {
    if (text.empty() || text.front() == '.' || text.back() == '.') return false;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '.') {
            // Index i - 1 exists, because a leading dot was refused above.
            if (text[i - 1] == '.') return false;
        } else if (!IsAtext(text[i])) {
            return false;
        }
    }
    return true;
}

std::string MessageIdDomain(std::string_view sender_address) {
    // The last "@" is the separator, since a quoted local part may hold others.
    const size_t at = sender_address.rfind('@');
    if (at != std::string_view::npos) {
        const std::string_view domain = sender_address.substr(at + 1);
        if (IsDotAtomText(domain)) return std::string(domain);
    }
    std::string host = HostName();
    if (IsDotAtomText(host)) return host;
    return "localhost";
}

std::string NewMessageId(std::string_view domain) {
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    std::string id;
    id.reserve(48 + domain.size());
    id += '<';
    // A clock set before 1970 counts as 0; the random bits still tell the values apart.
    AppendBase36(id, static_cast<uint64_t>(micros < 0 ? 0 : micros));
    id += '.';
    AppendRandomBits(id);
    id += '@';
    id += domain;
    id += '>';
    return id;
}

}  // namespace korvalo
