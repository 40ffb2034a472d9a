// The media type of a file name: the system table, a file of our own, the built-in table.
#include "coders/MediaTypes.h"

#include <gtest/gtest.h>

#include <string>

#include "support/TempDir.h"

namespace korvalo {
namespace {

// Checks how a file name leads to a media type: the extension is the key, a table built without a
// file, from a given file or from the system's gives the type, and a name the table cannot place
// gets kOctetStream. The syntax check for a type stands apart and needs no table. The tests use
// fixed names and a file of their own, except the system one, whose later checks depend on the
// machine.
TEST(MediaTypes, FileExtensionIsTheLastOneInLowerCase) {
    // A dot counts only inside the last path part and with something on both sides of it:
    // "dir.d/file" and ".profile" give "", while "archive.tar.GZ" gives "gz", not "tar.gz".
    const std::pair<std::string, std::string> cases[] = {
        {"report.csv", "csv"},
        {"archive.tar.GZ", "gz"},
        {"noext", ""},
        {"trailing.", ""},
        {".profile", ""},
        {"dir.d/file", ""},
        {"dir/Photo.JPG", "jpg"},
        {"", ""},
        {"Bericht M\xC3\xA4rz.Xlsx", "xlsx"},
        {"virus.pdf.exe", "exe"},
    };
    for (const auto& [name, want] : cases) EXPECT_EQ(FileExtension(name), want) << name;
}

TEST(MediaTypes, BuiltInTableAndTheFallback) {
    const MediaTypes table;
    const std::pair<std::string, std::string> cases[] = {
        {"a.csv", "text/csv"},
        {"A.PDF", "application/pdf"},
        {"logo.png", "image/png"},
        {"x.xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
        {"x.unknownext", kOctetStream},
        {"noext", kOctetStream},
    };
    for (const auto& [name, want] : cases) EXPECT_EQ(table.ForFileName(name), want) << name;
}

TEST(MediaTypes, FileEntriesOverTheBuiltInTable) {
    test::TempDir dir;
    const std::string path = dir.File("mime.types");
    test::WriteFile(path,
                    "# comment line\n"
                    "text/x-korvalo\t\tkrv KRW   # trailing comment\n"
                    "application/x-first\tdup\n"
                    "application/x-second\tdup\n"
                    "text/plain-override\tcsv\n"
                    "not-a-type\tbad\n"
                    "application/no-extension\n");
    const MediaTypes table(path);
    EXPECT_EQ(table.ForFileName("a.krv"), "text/x-korvalo");
    EXPECT_EQ(table.ForFileName("a.krw"), "text/x-korvalo") << "extensions without regard to case";
    EXPECT_EQ(table.ForFileName("a.dup"), "application/x-first") << "the first type listed wins";
    EXPECT_EQ(table.ForFileName("a.csv"), "text/plain-override") << "the file over the built-in";
    EXPECT_EQ(table.ForFileName("a.bad"), kOctetStream) << "a line without a type/subtype";
    EXPECT_EQ(table.ForFileName("a.png"), "image/png") << "the built-in table stays below";
    // A path that does not exist raises no error; equal sizes show that nothing was added to or
    // lost from the built-in entries.
    const MediaTypes missing(dir.File("absent"));
    EXPECT_EQ(missing.ForFileName("a.csv"), "text/csv");
    EXPECT_EQ(missing.Size(), MediaTypes().Size());
}

TEST(MediaTypes, SystemTableReadsEtcMimeTypes) {
    const MediaTypes& system = MediaTypes::System();
    EXPECT_EQ(system.ForFileName("r.csv"), "text/csv");
    // Addresses are compared, not contents, because two equal tables would not show that the
    // object is shared.
    EXPECT_EQ(&system, &MediaTypes::System()) << "read once";
    // Without this file the checks inside are left out, but the csv lookup above must still
    // succeed.
    if (FILE* f = std::fopen("/etc/mime.types", "r")) {
        std::fclose(f);
        // Debian's file knows far more than the built-in table.
        EXPECT_GT(system.Size(), MediaTypes().Size() * 10);
        EXPECT_EQ(system.ForFileName("a.odg"), "application/vnd.oasis.opendocument.graphics");
    }
}

TEST(MediaTypes, MediaTypeSyntax) {
    // A line break has to fail, because in a header it would end the field and begin another, here
    // a Bcc.
    const std::pair<std::string, bool> cases[] = {
        {"text/csv", true},
        {"text/csv; charset=\"UTF-8\"", true},
        {"application/vnd.ms-excel", true},
        {"image/svg+xml", true},
        {"text", false},
        {"/csv", false},
        {"text/", false},
        {"te xt/csv", false},
        {"text/csv\r\nBcc: x@example.org", false},
        {"text/c\xC3\xA4sv", false},
        {"text/csv/x", false},
        {"", false},
    };
    for (const auto& [type, want] : cases) EXPECT_EQ(IsMediaType(type), want) << type;
}

}  // namespace
}  // namespace korvalo
