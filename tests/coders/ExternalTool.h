// Runs an independent decoder (Debian's python3, sharutils) over bytes the coders produced.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "support/TempDir.h"

namespace korvalo::test {

// Debian's own interpreter; the python3 first on PATH may be another build.
inline constexpr const char* kPython = "/usr/bin/python3";

// Runs `command` with `input` in the file named by $IN and returns what it wrote to the file
// named by $OUT. The run is bounded; a non-zero exit fails the test.
inline std::string RunTool(const std::string& command, const std::string& input) {
    TempDir dir;
    const std::string in = dir.File("in");
    const std::string out = dir.File("out");
    WriteFile(in, input);
    WriteFile(out, "");
    const std::string line =
        "IN='" + in + "' OUT='" + out + "' timeout 60 sh -c '" + command + "' </dev/null";
    const int rc = std::system(line.c_str());
    EXPECT_EQ(rc, 0) << line;
    return ReadFile(out);
}

// Runs a python script (given inline; it reads sys.argv[1] and writes sys.argv[2]).
inline std::string RunPython(const std::string& script, const std::string& input) {
    TempDir dir;
    const std::string path = dir.File("check.py");
    WriteFile(path, script);
    return RunTool(std::string(kPython) + " " + path + " \"$IN\" \"$OUT\"", input);
}

}  // namespace korvalo::test
