// The built libKorvaloUdr.so: what it exports and what it needs from the engine's process.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

namespace korvalo {
namespace {

const std::string kModule = std::string(KORVALO_BINARY_DIR) + "/libKorvaloUdr.so";

// The words of column `column` (0-based) of each output line of a shell command; fails the
// test when the command fails.
std::vector<std::string> Column(const std::string& command, size_t column) {
    std::vector<std::string> words;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        ADD_FAILURE() << "popen " << command;
        return words;
    }
    std::string output;
    char buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
    const int status = pclose(pipe);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command << "\n" << output;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string word;
        for (size_t i = 0; i <= column && fields >> word; ++i) {
            if (i == column) words.push_back(word);
        }
    }
    return words;
}

TEST(UdrModuleTest, ExportsOnlyTheEngineEntryPoint) {
    ASSERT_EQ(access(kModule.c_str(), R_OK), 0) << kModule << " is not built";
    EXPECT_EQ(Column("nm -D --defined-only '" + kModule + "'", 2),
              std::vector<std::string>{"firebird_udr_plugin"});
}

// The engine hands the module every interface it uses: no client library is linked in, so one
// module serves Firebird 3 and 4 alike.
TEST(UdrModuleTest, NeedsNoFirebirdLibrary) {
    ASSERT_EQ(access(kModule.c_str(), R_OK), 0) << kModule << " is not built";
    const auto needed = Column("objdump -p '" + kModule + "' | grep NEEDED", 1);
    EXPECT_FALSE(needed.empty());
    for (const auto& library : needed) {
        EXPECT_EQ(library.find("fb"), std::string::npos) << library;
        EXPECT_EQ(library.find("ib_util"), std::string::npos) << library;
    }
}

}  // namespace
}  // namespace korvalo
