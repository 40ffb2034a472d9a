// The metrics file: the Prometheus text exposition format (checked by a strict reader of the
// format, not by the writer's own rules) and a file that a reader never sees in part.
#include "outbox/MetricsFile.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cctype>
#include <set>
#include <thread>

#include "support/TempDir.h"

namespace korvalo {
namespace {

bool NameChar(char c, bool first, bool colon) {
    const bool alpha =
        std::isalpha(static_cast<unsigned char>(c)) || c == '_' || (colon && c == ':');
    return first ? alpha : alpha || std::isdigit(static_cast<unsigned char>(c));
}

// Reads a name at `at`; empty when none.
std::string NameAt(const std::string& line, size_t& at, bool colon) {
    const size_t start = at;
    while (at < line.size() && NameChar(line[at], at == start, colon)) ++at;
    return line.substr(start, at - start);
}

bool IsValue(const std::string& text) {
    if (text == "NaN" || text == "+Inf" || text == "-Inf") return true;
    if (text.empty()) return false;
    char* end = nullptr;
    std::strtod(text.c_str(), &end);
    return end == text.c_str() + text.size() && !std::isspace(static_cast<unsigned char>(text[0]));
}

// The first fault of `text` by the text exposition format (version 0.0.4), read strictly:
// every line a "# HELP name text", a "# TYPE name type" before the family's first sample and
// once, another comment, or `name{label="value",...} value`; label values with only \\, \" and
// \n escapes; no series twice; the text ends with a line feed. Empty: none.
std::string ExpositionFault(const std::string& text) {
    if (text.empty() || text.back() != '\n') return "does not end with a line feed";
    std::set<std::string> typed, sampled_families, series;
    std::string family;  // of the lines just read
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        const std::string line = text.substr(start, end - start);
        const std::string where = " in line \"" + line + "\"";
        if (line.empty()) return "an empty line";
        if (line[0] == '#') {
            if (line.rfind("# HELP ", 0) != 0 && line.rfind("# TYPE ", 0) != 0) continue;
            size_t at = 7;
            const std::string name = NameAt(line, at, true);
            if (name.empty() || at >= line.size() || line[at] != ' ') return "no name" + where;
            if (line.rfind("# TYPE ", 0) == 0) {
                static const std::set<std::string> types{"counter", "gauge", "histogram", "summary",
                                                         "untyped"};
                if (!types.count(line.substr(at + 1))) return "unknown type" + where;
                if (!typed.insert(name).second) return "a second TYPE" + where;
                if (sampled_families.count(name)) return "TYPE after samples" + where;
            }
            family = name;
            continue;
        }
        size_t at = 0;
        const std::string name = NameAt(line, at, true);
        if (name.empty()) return "no metric name" + where;
        std::string labels;
        if (at < line.size() && line[at] == '{') {
            ++at;
            std::set<std::string> seen;
            while (at < line.size() && line[at] != '}') {
                const std::string label = NameAt(line, at, false);
                if (label.empty() || !seen.insert(label).second) return "bad label name" + where;
                if (line.compare(at, 2, "=\"") != 0) return "no =\"" + where;
                at += 2;
                std::string value;
                for (; at < line.size() && line[at] != '"'; ++at) {
                    if (line[at] == '\\') {
                        if (++at >= line.size() ||
                            std::string("\\\"n").find(line[at]) == std::string::npos)
                            return "bad escape" + where;
                    }
                    value += line[at];
                }
                if (at >= line.size()) return "unterminated label value" + where;
                ++at;
                labels += label + "=" + value + ";";
                if (at < line.size() && line[at] == ',') ++at;
            }
            if (at >= line.size()) return "no }" + where;
            ++at;
        }
        if (at >= line.size() || line[at] != ' ') return "no blank before the value" + where;
        std::string value = line.substr(at + 1);
        const size_t blank = value.find(' ');
        if (blank != std::string::npos) {
            const std::string stamp = value.substr(blank + 1);
            value.resize(blank);
            if (stamp.empty() || stamp.find_first_not_of("-0123456789") != std::string::npos)
                return "bad timestamp" + where;
        }
        if (!IsValue(value)) return "bad value" + where;
        if (name != family || !typed.count(name)) return "a sample outside its family" + where;
        sampled_families.insert(name);
        if (!series.insert(name + "|" + labels).second) return "a series twice" + where;
    }
    return {};
}

TEST(MetricsFile, TheStrictReaderRefusesWhatTheFormatDoesNotAllow) {
    const std::string good = "# HELP a_b x\n# TYPE a_b gauge\na_b{l=\"v\\\"\\n\"} 1.5\n";
    ASSERT_EQ(ExpositionFault(good), "");
    for (const char* bad : {
             "# TYPE a gauge\na 1",                    // no final line feed
             "# TYPE a gauge\n\na 1\n",                // empty line
             "a 1\n",                                  // no TYPE
             "# TYPE a gauge\na{l=\"v} 1\n",           // unterminated
             "# TYPE a gauge\na{l=\"\\t\"} 1\n",       // escape the format lacks
             "# TYPE a gauge\na{l=\"v\"} one\n",       // not a number
             "# TYPE a gauge\na 1\na 2\n",             // one series twice
             "# TYPE a gauge\na 1\n# TYPE a gauge\n",  // TYPE twice
             "# TYPE a meter\na 1\n",                  // no such type
             "# TYPE a gauge\n# TYPE b gauge\na 1\n",  // a's sample after b's lines
             "# TYPE 1a gauge\n1a 1\n",                // name
         })
        EXPECT_NE(ExpositionFault(bad), "") << bad;
}

TEST(MetricsFile, WritesEveryFamilyInTheExpositionFormat) {
    TOutboxMetrics m;
    m.Counts = {3, 1, 20, 2, 1, 75, 4};
    m.LastSentUnix = 1766646000;
    m.RelayErrors = {{"[Korvalo]", 2}, {"backup", 0}, {"we\"ird\\na\nme", 5}};
    const std::string text = FormatOutboxMetrics(m);
    EXPECT_EQ(ExpositionFault(text), "") << text;
    for (const char* line : {
             "# TYPE korvalo_outbox_rows gauge\n",
             "\nkorvalo_outbox_rows{status=\"queued\"} 3\n",
             "\nkorvalo_outbox_rows{status=\"sending\"} 1\n",
             "\nkorvalo_outbox_rows{status=\"sent\"} 20\n",
             "\nkorvalo_outbox_rows{status=\"failed\"} 2\n",
             "\nkorvalo_outbox_stuck_rows 1\n",
             "\nkorvalo_outbox_oldest_queued_age_seconds 75\n",
             "\nkorvalo_outbox_last_sent_timestamp_seconds 1766646000\n",
             "# TYPE korvalo_outbox_relay_errors_total counter\n",
             "\nkorvalo_outbox_relay_errors_total{relay=\"[Korvalo]\"} 2\n",
             "\nkorvalo_outbox_relay_errors_total{relay=\"backup\"} 0\n",
             "\nkorvalo_outbox_relay_errors_total{relay=\"we\\\"ird\\\\na\\nme\"} 5\n",
         })
        EXPECT_NE(text.find(line), std::string::npos) << line << "in:\n" << text;

    // Nothing queued and no sent row: the age is 0 and the time of the last delivery unknown.
    TOutboxMetrics empty;
    const std::string none = FormatOutboxMetrics(empty);
    EXPECT_EQ(ExpositionFault(none), "") << none;
    EXPECT_NE(none.find("\nkorvalo_outbox_oldest_queued_age_seconds 0\n"), std::string::npos);
    EXPECT_EQ(none.find("last_sent"), std::string::npos) << none;
}

TEST(MetricsFile, AReaderSeesTheOldFileOrTheNewOneNeverAPart) {
    test::TempDir dir;
    const std::string path = dir.File("korvalo.prom");
    // Two texts of different lengths, the longer one past a page, so that a torn or short
    // read would show.
    const std::string a(100000, 'a'), b = "b\n";
    WriteFileAtomically(path, a);
    std::atomic<bool> done{false};
    std::atomic<int> reads{0}, torn{0};
    std::thread reader([&] {
        while (!done) {
            FILE* f = std::fopen(path.c_str(), "rb");
            if (!f) {
                ++torn;  // the file is never missing
                continue;
            }
            std::string got;
            char buffer[65536];
            for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;)
                got.append(buffer, n);
            std::fclose(f);
            if (got != a && got != b) ++torn;
            ++reads;
        }
    });
    for (int i = 0; i < 300; ++i) WriteFileAtomically(path, i % 2 ? a : b);
    done = true;
    reader.join();
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(torn.load(), 0) << "of " << reads.load() << " reads";

    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);  // node_exporter runs as a user of its own
    // No temporary file stays behind.
    int entries = 0;
    DIR* d = ::opendir(dir.Path().c_str());
    while (dirent* e = ::readdir(d))
        if (e->d_name[0] != '.' ||
            (std::string(e->d_name) != "." && std::string(e->d_name) != ".."))
            ++entries;
    ::closedir(d);
    EXPECT_EQ(entries, 1);
}

TEST(MetricsFile, AFileThatCannotBeWrittenRaisesNamingIt) {
    test::TempDir dir;
    const std::string path = dir.File("missing/korvalo.prom");
    try {
        WriteFileAtomically(path, "x\n");
        FAIL() << "no error";
    } catch (const EMetricsFileError& e) {
        EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("No such file or directory"), std::string::npos)
            << e.what();
    }
}

}  // namespace
}  // namespace korvalo
