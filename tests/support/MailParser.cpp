// Runs parse_mail.py and reads its record lines back into a ParsedMail tree.
#include "support/MailParser.h"

#include <gtest/gtest.h>
#include <strings.h>

#include <sstream>

#include "support/Subprocess.h"

namespace korvalo::test {

namespace {

// Any other character counts as 0, so a malformed escape still yields a byte and no error.
int Hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 0;
}

// Splits at the first tab before unescaping, because a tab inside a name or value is written as \t
// and must not act as the separator. Without a tab the whole text is the name.
std::pair<std::string, std::string> NameValue(const std::string& rest) {
    size_t tab = rest.find('\t');
    if (tab == std::string::npos) return {UnescapeRecord(rest), {}};
    return {UnescapeRecord(rest.substr(0, tab)), UnescapeRecord(rest.substr(tab + 1))};
}

// Reads one BEGIN ... END node; `line` holds the BEGIN record.
bool ReadNode(std::istringstream& in, const std::string& begin, ParsedMail& node) {
    // Skips the six characters of "BEGIN ".
    node.contentType = UnescapeRecord(begin.substr(6));
    std::string line;
    while (std::getline(in, line)) {
        // A record without a space, such as "END", is all tag: find gives npos, substr takes the
        // whole line, and rest stays empty.
        std::string tag = line.substr(0, line.find(' '));
        std::string rest = line.size() > tag.size() ? line.substr(tag.size() + 1) : "";
        if (tag == "END") return true;
        if (tag == "BEGIN") {
            node.parts.emplace_back();
            // The nested call reads from the same stream up to its own END, so this loop goes on
            // with the parent's next record. The reference to the new part stays valid because
            // this node's list does not grow meanwhile.
            if (!ReadNode(in, line, node.parts.back())) return false;
        } else if (tag == "HEADER") {
            node.headers.push_back(NameValue(rest));
        } else if (tag == "DECODED") {
            node.decoded.push_back(NameValue(rest));
        } else if (tag == "PARAM") {
            node.params.push_back(NameValue(rest));
        } else if (tag == "FILENAME") {
            node.filename = UnescapeRecord(rest);
            // Tells an empty file name from none at all.
            node.hasFilename = true;
        } else if (tag == "DEFECT") {
            node.defects.push_back(rest);
        } else if (tag == "PREAMBLE") {
            node.preamble = UnescapeRecord(rest);
        } else if (tag == "EPILOGUE") {
            node.epilogue = UnescapeRecord(rest);
        } else if (tag == "BODY") {
            node.body = UnescapeRecord(rest);
        } else if (tag == "RAW") {
            node.raw = UnescapeRecord(rest);
        } else {
            // An unknown tag fails the whole parse, so a new record kind in the script needs a
            // branch here.
            return false;
        }
    }
    // The output ended before this node's END.
    return false;
}

// The first match wins. An absent name and an empty value both give "", so use HeaderCount to tell
// them apart for headers.
std::string Find(const std::vector<std::pair<std::string, std::string>>& list,
                 const std::string& name) {
    for (const auto& [k, v] : list)
        if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
    return {};
}

}  // namespace

std::string UnescapeRecord(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        // A backslash at the very end has nothing to escape and is kept.
        if (s[i] != '\\' || i + 1 >= s.size()) {
            out += s[i];
            continue;
        }
        char c = s[++i];
        if (c == 'r') {
            out += '\r';
        } else if (c == 'n') {
            out += '\n';
        } else if (c == 't') {
            out += '\t';
        } else if (c == 'x' && i + 2 < s.size()) {
            // Here i stands on the x: \x41 gives 4 * 16 + 1 = 65, "A". Both digits are then
            // skipped.
            out += static_cast<char>(Hex(s[i + 1]) * 16 + Hex(s[i + 2]));
            i += 2;
        } else {
            // Turns a doubled backslash into one. An unknown escape, or an x with fewer than two
            // characters after it, loses just its backslash.
            out += c;
        }
    }
    return out;
}

std::string ParsedMail::Header(const std::string& name) const { return Find(headers, name); }
std::string ParsedMail::DecodedHeader(const std::string& name) const { return Find(decoded, name); }
std::string ParsedMail::Param(const std::string& name) const { return Find(params, name); }

int ParsedMail::HeaderCount(const std::string& name) const {
    int n = 0;
    for (const auto& [k, v] : headers) n += strcasecmp(k.c_str(), name.c_str()) == 0 ? 1 : 0;
    return n;
}

std::vector<std::string> ParsedMail::HeaderNames() const {
    std::vector<std::string> out;
    for (const auto& [k, v] : headers) out.push_back(k);
    return out;
}

ParsedMail ParseMail(const std::string& text, bool* ok) {
    std::string output;
    int rc = RunProcess({"/usr/bin/python3", KORVALO_SOURCE_DIR "/tests/support/parse_mail.py"},
                        text, &output);
    ParsedMail mail;
    std::istringstream in(output);
    std::string first;
    // The checks run in this order so that ReadNode starts only on a line known to begin with
    // "BEGIN ".
    bool good = rc == 0 && std::getline(in, first) && first.rfind("BEGIN ", 0) == 0 &&
                ReadNode(in, first, mail);
    // The test goes on after this, and the returned tree holds whatever was read before the
    // failure.
    if (!good) ADD_FAILURE() << "parse_mail.py failed (exit " << rc << "):\n" << output;
    if (ok != nullptr) *ok = good;
    return mail;
}

}  // namespace korvalo::test
