// The activity log: the process-wide threshold and the routine that appends one line.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvalo {

// Lines of a level above this are not written; 0 at load, set by every configuration step
// (the last one to run wins).
// Thread safety: atomic and process-wide: concurrent calls may log with the level of another.
extern std::atomic<int32_t> LogLevel;

// The line as written: "yyyy-mm-dd hh:nn:ss - " + text + LF, in local time. `text` may hold line
// breaks of its own; they are kept.
std::string FormatLogLine(time_t instant, std::string_view text);

// Appends one line to the file at `path` when `level` <= LogLevel. The file is created (mode
// 0640) when missing, opened for appending without blocking, written with one write of the whole
// line (so lines of concurrent writers never mix) and closed again. A log that is no regular file
// (a FIFO, a device) is skipped. Every failure is silent.
void WriteLog(const std::string& path, int32_t level, std::string_view text) noexcept;

// One line of WriteLogLines: its level and its text.
using TLogLine = std::pair<int32_t, std::string_view>;

// Appends the lines whose level passes, in their order, as WriteLog appends one: one open and
// one write of them all, so they also stay together among the lines of concurrent writers.
void WriteLogLines(const std::string& path, std::initializer_list<TLogLine> lines) noexcept;
void WriteLogLines(const std::string& path, const std::vector<TLogLine>& lines) noexcept;
void WriteLogLineArray(const std::string& path, const TLogLine* lines, size_t count) noexcept;

}  // namespace korvalo
