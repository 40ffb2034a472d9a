// The version compiled into the layers is the one project() of the top-level CMakeLists.txt
// names, so that a new number there reaches every report of it.
#include "runtime/Version.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>

namespace korvalo {
namespace {

TEST(VersionTest, IsTheProjectVersionOfTheBuild) {
    std::ifstream file(std::string(KORVALO_SOURCE_DIR) + "/CMakeLists.txt");
    ASSERT_TRUE(file) << "CMakeLists.txt not found";
    std::stringstream text;
    text << file.rdbuf();
    std::smatch match;
    const std::string source = text.str();
    ASSERT_TRUE(std::regex_search(source, match,
                                  std::regex(R"(project\(Korvalo\s+VERSION\s+([0-9][0-9.]*))")))
        << "no project version in CMakeLists.txt";
    EXPECT_EQ(ProjectVersion(), match[1].str());
    EXPECT_TRUE(std::regex_match(std::string(ProjectVersion()), std::regex(R"(\d+(\.\d+){1,3})")))
        << ProjectVersion();
}

}  // namespace
}  // namespace korvalo
