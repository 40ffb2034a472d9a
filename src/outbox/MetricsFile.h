// The worker's metrics for Prometheus (node_exporter's textfile collector): the text
// exposition format, written so that a reader only ever sees a whole file.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "outbox/OutboxStore.h"
#include "runtime/Exception.h"

namespace korvalo {

// The metrics file cannot be written; the text names the file and the system's reason.
class EMetricsFileError : public Exception {
  public:
    using Exception::Exception;
};

struct TOutboxMetrics {
    TOutboxCounts Counts;
    // Unix time of the last row marked sent; 0: unknown (no sent row in the table).
    int64_t LastSentUnix = 0;
    // Relay failures this worker met since it started, by relay (RelayKey: "[Korvalo]" or
    // NAME of [relay NAME], as RELAY_USED and --status name them).
    std::map<std::string, uint64_t> RelayErrors;
};

// A label value as the exposition format writes it: backslash, double quote and line feed
// escaped.
std::string MetricLabelValue(std::string_view value);

// The file's text: every family with its HELP and TYPE lines, then its samples.
std::string FormatOutboxMetrics(const TOutboxMetrics& metrics);

// Replaces the file at `path` by `text`: a temporary file in the same directory, written,
// flushed to the disk (fsync), made readable by all (mode 0644) and renamed over `path`, so that
// a reader sees the old file or the new one, never a part. Raises EMetricsFileError.
void WriteFileAtomically(const std::string& path, std::string_view text);

}  // namespace korvalo
