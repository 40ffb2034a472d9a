// An Internet message as Python's email package reads it (tests/support/parse_mail.py), so tests
// can check what we compose with an independent parser.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace korvalo::test {

struct ParsedMail {
    std::string contentType;  // lower case, "text/plain" when absent
    std::vector<std::pair<std::string, std::string>> headers;  // raw values, folds kept
    std::vector<std::pair<std::string, std::string>> decoded;  // encoded words decoded (UTF-8)
    std::vector<std::pair<std::string, std::string>> params;   // Content-Type parameters
    std::string filename;
    bool hasFilename = false;
    std::vector<std::string> defects;
    std::string preamble, epilogue;  // multipart only
    std::string body;                // non-multipart: payload after transfer decoding
    std::string raw;                 // non-multipart: payload as it stands
    std::vector<ParsedMail> parts;

    bool IsMultipart() const { return contentType.rfind("multipart/", 0) == 0; }
    // Value of the first field `name` (case-insensitive), "" when absent.
    std::string Header(const std::string& name) const;
    std::string DecodedHeader(const std::string& name) const;
    std::string Param(const std::string& name) const;
    int HeaderCount(const std::string& name) const;
    std::vector<std::string> HeaderNames() const;
};

// Parses `text` with parse_mail.py run by /usr/bin/python3. `ok` (when given) is false when the
// parser could not run or its output could not be read; a test failure is recorded then too.
ParsedMail ParseMail(const std::string& text, bool* ok = nullptr);

// The text of a record value of parse_mail.py or decode_mail.py: \\ \r \n \t and \xNN undone.
std::string UnescapeRecord(const std::string& text);

}  // namespace korvalo::test
