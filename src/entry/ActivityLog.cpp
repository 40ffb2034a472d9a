// The activity log.
#include "entry/ActivityLog.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

namespace korvalo {

std::atomic<int32_t> LogLevel{0};

namespace {
// Readable by the administrators' group, not by everyone: lines may name addresses.
constexpr mode_t kLogCreateMode = 0640;
}  // namespace

std::string FormatLogLine(time_t instant, std::string_view text) {
    struct tm local {};
    localtime_r(&instant, &local);
    char stamp[80];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    std::string line;
    line.reserve(32 + text.size());
    line += stamp;
    line += " - ";
    line += text;
    line += '\n';
    return line;
}

void WriteLog(const std::string& path, int32_t level, std::string_view text) noexcept {
    if (level > LogLevel.load()) return;
    try {
        const std::string line = FormatLogLine(std::time(nullptr), text);
        const int fd =
            ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kLogCreateMode);
        if (fd < 0) return;
        // One write of the whole line: O_APPEND places it at the end as one piece. A short
        // write (disk full) is not continued, since the rest would no longer be one piece.
        while (::write(fd, line.data(), line.size()) < 0 && errno == EINTR) {
        }
        ::close(fd);
    } catch (...) {
        // Logging never reports failure, not even running out of memory.
    }
}

}  // namespace korvalo
