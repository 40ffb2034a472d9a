// The MIME tree of a message as two independent parsers decode it (tests/support/mime_tree.py
// with Python's email, tests/support/mime_tree.pl with MIME-tools), and the test data helpers
// the layout tests share.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "message/StreamAttachment.h"
#include "runtime/Streams.h"
#include "support/TempDir.h"

namespace korvalo::test {

// Runs `command` (sh) with $IN holding `input` and returns what it wrote to $OUT; bounded to
// 60 s; a non-zero exit fails the test.
inline std::string RunWithFiles(const std::string& command, const std::string& input) {
    TempDir dir;
    const std::string in = dir.File("in");
    const std::string out = dir.File("out");
    WriteFile(in, input);
    WriteFile(out, "");
    const std::string line =
        "IN='" + in + "' OUT='" + out + "' timeout 60 sh -c '" + command + "' </dev/null";
    EXPECT_EQ(std::system(line.c_str()), 0) << line;
    return ReadFile(out);
}

// Hex SHA-256 of `bytes`, by coreutils' sha256sum.
inline std::string Sha256(const std::string& bytes) {
    return RunWithFiles("sha256sum < \"$IN\" | cut -c1-64 | tr -d \"\\n\" > \"$OUT\"", bytes);
}

inline std::string PythonMimeTree(const std::string& message) {
    return RunWithFiles("/usr/bin/python3 " KORVALO_SOURCE_DIR
                        "/tests/support/mime_tree.py \"$IN\" \"$OUT\"",
                        message);
}

inline std::string PerlMimeTree(const std::string& message) {
    return RunWithFiles("/usr/bin/perl " KORVALO_SOURCE_DIR
                        "/tests/support/mime_tree.pl \"$IN\" \"$OUT\"",
                        message);
}

// The records of one kind ("LEAF", "HEADER", "DEFECT", "FIELDS"), without the kind.
inline std::vector<std::string> TreeRecords(const std::string& text, const std::string& kind) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(kind + " ", 0) == 0) out.push_back(line.substr(kind.size() + 1));
    }
    return out;
}

inline StreamAttachment::Opener BytesOpener(std::string data) {
    return [data = std::move(data)]() -> std::unique_ptr<TStream> {
        return std::make_unique<TMemoryStream>(data);
    };
}

inline std::string RandomBytes(size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string out(size, '\0');
    for (char& c : out) c = static_cast<char>(random() & 0xFF);
    return out;
}

// CR LF as LF and no line end at the end: how the tree scripts hash text parts.
inline std::string NormalizedText(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        out += text[i];
    }
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

}  // namespace korvalo::test
