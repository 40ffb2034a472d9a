// The activity log.
#include "entry/ActivityLog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "runtime/Streams.h"
#include "runtime/SystemCall.h"

namespace korvalo {

std::atomic<int32_t> LogLevel{0};

namespace {
// Readable by the administrators' group, not by everyone: lines may name addresses.
constexpr mode_t kLogCreateMode = 0640;
}  // namespace

namespace {

// "yyyy-mm-dd hh:nn:ss" in local time.
std::string FormatLogStamp(time_t instant) {
    struct tm local {};
    localtime_r(&instant, &local);
    const int year = local.tm_year + 1900;
    if (year < 0 || year > 9999) {
        char stamp[80];
        std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d", year, local.tm_mon + 1,
                      local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
        return stamp;
    }
    // The usual case written digit by digit, as the format above writes it.
    char stamp[] = "0000-00-00 00:00:00";
    auto two = [&](size_t at, int value) {
        stamp[at] = static_cast<char>('0' + value / 10);
        stamp[at + 1] = static_cast<char>('0' + value % 10);
    };
    two(0, year / 100);
    two(2, year % 100);
    two(5, local.tm_mon + 1);
    two(8, local.tm_mday);
    two(11, local.tm_hour);
    two(14, local.tm_min);
    two(17, local.tm_sec);
    return std::string(stamp, sizeof stamp - 1);
}

// The text of an entry by the log's one rule: a line break (CR LF or LF) inside it is kept and
// the line after it starts with two blanks, so that no text can begin a line that reads as an
// entry; a break at the very end stays an empty line. Every other control byte but TAB (a bare
// CR, NUL, ESC, DEL, ...) is written as a backslash and two hex digits, so nothing reaches a
// terminal that shows the log as a control sequence.
void AppendEntryText(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    auto special = [](unsigned char c) { return (c < 32 && c != '\t') || c == 127; };
    size_t i = 0;
    while (i < text.size()) {
        // The bytes up to the next control byte go as they are, in one piece.
        size_t end = i;
        while (end < text.size() && !special(static_cast<unsigned char>(text[end]))) ++end;
        out.append(text.substr(i, end - i));
        if (end == text.size()) break;
        i = end;
        const auto c = static_cast<unsigned char>(text[i]);
        const bool crlf = c == '\r' && i + 1 < text.size() && text[i + 1] == '\n';
        if (c == '\n' || crlf) {
            if (crlf) {
                out += '\r';
                ++i;
            }
            out += '\n';
            if (i + 1 < text.size() && text.substr(i + 1, 2) != "  ") out += "  ";
        } else {
            out += '\\';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
        ++i;
    }
}

void AppendLogLine(std::string& out, std::string_view stamp, std::string_view text) {
    out += stamp;
    out += " - ";
    AppendEntryText(out, text);
    out += '\n';
}

}  // namespace

std::string FormatLogLine(time_t instant, std::string_view text) {
    const std::string stamp = FormatLogStamp(instant);
    std::string line;
    line.reserve(32 + text.size());
    AppendLogLine(line, stamp, text);
    return line;
}

void WriteLog(const std::string& path, int32_t level, std::string_view text) noexcept {
    WriteLogLines(path, {{level, text}});
}

void WriteLogLines(const std::string& path, std::initializer_list<TLogLine> lines) noexcept {
    WriteLogLineArray(path, lines.begin(), lines.size());
}

void WriteLogLines(const std::string& path, const std::vector<TLogLine>& lines) noexcept {
    WriteLogLineArray(path, lines.data(), lines.size());
}

void WriteLogLineArray(const std::string& path, const TLogLine* lines, size_t count) noexcept {
    try {
        const int32_t threshold = LogLevel.load();
        std::string block;
        size_t size = 0;
        for (size_t i = 0; i < count; ++i) size += lines[i].second.size() + 32;
        block.reserve(size);
        std::string stamp;  // the lines of one write share their time, taken once
        for (size_t i = 0; i < count; ++i) {
            const auto& [level, text] = lines[i];
            if (level > threshold) continue;
            if (stamp.empty()) stamp = FormatLogStamp(std::time(nullptr));
            AppendLogLine(block, stamp, text);
        }
        if (block.empty()) return;
        // O_NONBLOCK: a FIFO without a reader fails the open at once (ENXIO) instead of holding
        // the call in it; O_NOCTTY: a terminal in the log's place is not taken over.
        constexpr int kFlags = O_WRONLY | O_APPEND | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
        int fd = RetryOnInterrupt([&] { return ::open(path.c_str(), kFlags); });
        // Only a plain file is created (O_EXCL): a dangling symbolic link in the log's place is
        // never followed to create the file it points to. EEXIST: another writer created it.
        for (int tries = 0; fd < 0 && errno == ENOENT && tries < 2; ++tries) {
            fd = RetryOnInterrupt(
                [&] { return ::open(path.c_str(), kFlags | O_CREAT | O_EXCL, kLogCreateMode); });
            if (fd < 0 && errno == EEXIST) {
                fd = RetryOnInterrupt([&] { return ::open(path.c_str(), kFlags); });
            }
        }
        if (fd < 0) return;
        TFileStream file(path, fd);
        // Only a regular file is a log: a FIFO with a reader, a device or a socket is skipped as
        // a full disk is.
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
        // One write of the whole block: O_APPEND places it at the end as one piece. A short
        // write (disk full) is not continued, since the rest would no longer be one piece.
        file.Write(block.data(), block.size());
    } catch (...) {
        // Logging never reports failure, not even running out of memory.
    }
}

}  // namespace korvalo
