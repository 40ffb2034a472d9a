// The worker's metrics for Prometheus.
#include "outbox/MetricsFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "runtime/SystemCall.h"

namespace korvalo {

namespace {

// Turns the outbox counts and relay failures into Prometheus text and puts that text on disk in
// one step. FormatOutboxMetrics only builds a string, in which Family writes the heading of a
// metric and Sample one value line below it. WriteFileAtomically knows nothing of the format: it
// fills a temporary file and renames it over the target, removing the temporary file if a step
// after its creation fails. The help text goes out unescaped, so it must hold no line feed or
// backslash.
void Family(std::string& out, const char* name, const char* type, const char* help) {
    out += "# HELP ";
    out += name;
    out += ' ';
    out += help;
    out += "\n# TYPE ";
    out += name;
    out += ' ';
    out += type;
    out += '\n';
}

// `labels` goes between the braces as it is, so the caller quotes and escapes the values; an empty
// string leaves the braces out.
void Sample(std::string& out, const char* name, const std::string& labels, uint64_t value) {
    out += name;
    if (!labels.empty()) out += "{" + labels + "}";
    out += ' ';
    out += std::to_string(value);
    out += '\n';
}

// Reads errno, so it has to run before any cleanup call that could change it.
std::string SystemError(const std::string& what, const std::string& path) {
    return "metrics file \"" + path + "\": " + what + ": " + std::strerror(errno);
}

}  // namespace

// Works on single bytes, so UTF-8 text passes through whole. For example, a"b becomes a\"b.
std::string MetricLabelValue(std::string_view value) {
    std::string out;
    for (const char c : value) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '"') {
            out += "\\\"";
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

std::string FormatOutboxMetrics(const TOutboxMetrics& m) {
    std::string out;
    const TOutboxCounts& c = m.Counts;
    Family(out, "korvalo_outbox_rows", "gauge", "Rows of KORVALO_OUTBOX by status.");
    const std::pair<const char*, int64_t> statuses[] = {{kStatusQueued, c.Queued},
                                                        {kStatusSending, c.Sending},
                                                        {kStatusSent, c.Sent},
                                                        {kStatusFailed, c.Failed}};
    // Each status gets a sample even at zero, so no series vanishes when its rows do. The clamp
    // comes before the cast because -1 as uint64_t would be written as 18446744073709551615.
    for (const auto& [status, n] : statuses)
        Sample(out, "korvalo_outbox_rows", std::string("status=\"") + status + "\"",
               static_cast<uint64_t>(std::max<int64_t>(n, 0)));
    Family(out, "korvalo_outbox_stuck_rows", "gauge",
           "Rows in sending whose lease ran out: no worker holds them.");
    Sample(out, "korvalo_outbox_stuck_rows", "",
           static_cast<uint64_t>(std::max<int64_t>(c.Stuck, 0)));
    Family(out, "korvalo_outbox_oldest_queued_age_seconds", "gauge",
           "Age of the oldest queued row; 0 when none is queued.");
    Sample(out, "korvalo_outbox_oldest_queued_age_seconds", "",
           static_cast<uint64_t>(std::max<int64_t>(c.OldestQueuedAge, 0)));
    // Without a known time the whole family is left out; a sample of 0 would read as a row sent in
    // 1970.
    if (m.LastSentUnix > 0) {
        Family(out, "korvalo_outbox_last_sent_timestamp_seconds", "gauge",
               "When a row was last marked sent, in seconds since the Unix epoch.");
        Sample(out, "korvalo_outbox_last_sent_timestamp_seconds", "",
               static_cast<uint64_t>(m.LastSentUnix));
    }
    Family(out, "korvalo_outbox_relay_errors_total", "counter",
           "Relay failures (no connection, TLS, 421 or 4.7.x, a broken session) this worker met "
           "since it started.");
    // With no failures the family has its heading but no sample; a relay appears once it is in the
    // map.
    for (const auto& [relay, n] : m.RelayErrors)
        Sample(out, "korvalo_outbox_relay_errors_total",
               "relay=\"" + MetricLabelValue(relay) + "\"", n);
    return out;
}

void WriteFileAtomically(const std::string& path, std::string_view text) {
    // In the same directory (a rename does not cross file systems), under a name the textfile
    // collector skips (it reads *.prom only) and no other writer uses.
    const size_t slash = path.rfind('/');
    const size_t base = slash == std::string::npos ? 0 : slash + 1;
    // "/var/m/korvalo.prom" gives "/var/m/.korvalo.prom.XXXXXX"; a path without a slash gives a
    // name in the current directory.
    const std::string temp_name = path.substr(0, base) + "." + path.substr(base) + ".XXXXXX";
    // mkostemp writes the chosen name over the X's, so it needs a writable, null-terminated
    // buffer.
    std::vector<char> temp(temp_name.begin(), temp_name.end());
    temp.push_back('\0');
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) throw EMetricsFileError(SystemError("cannot create a file beside it", path));
    const std::string temp_path(temp.data());
    auto fail = [&](const std::string& what) {
        // The message is built first, since close and unlink may overwrite errno.
        const std::string error = SystemError(what, path);
        ::close(fd);
        ::unlink(temp_path.c_str());
        throw EMetricsFileError(error);
    };
    size_t done = 0;
    while (done < text.size()) {
        // write may take only part of the text, so the loop goes on from `done` until all of it is
        // out.
        const ssize_t n =
            RetryOnInterrupt([&] { return ::write(fd, text.data() + done, text.size() - done); });
        if (n <= 0) fail("cannot write");
        done += static_cast<size_t>(n);
    }
    // mkostemp creates the file with mode 0600, which would keep a collector under another user
    // from reading it. fchmod is not subject to the umask.
    if (::fchmod(fd, 0644) != 0) fail("cannot set its mode");
    // Flushed before the rename, so that a crash cannot leave the new name on a file whose data
    // never reached the disk.
    if (::fsync(fd) != 0) fail("cannot flush it to the disk");
    // `fail` is not used from here on: it would close the descriptor a second time.
    if (::close(fd) != 0) {
        const std::string error = SystemError("cannot close", path);
        ::unlink(temp_path.c_str());
        throw EMetricsFileError(error);
    }
    if (::rename(temp_path.c_str(), path.c_str()) != 0) {
        const std::string error = SystemError("cannot rename the new file over it", path);
        ::unlink(temp_path.c_str());
        throw EMetricsFileError(error);
    }
}

}  // namespace korvalo
