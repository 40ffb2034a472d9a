// Byte streams: memory, read-only view, files and their error texts.
#include "runtime/Streams.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "runtime/Exception.h"
#include "support/ExpectThrow.h"
#include "support/TempDir.h"

namespace korvalo {
namespace {

TEST(MemoryStream, ReadsWritesAndSeeks) {
    TMemoryStream stream;
    stream.WriteString("hello");
    EXPECT_EQ(stream.Size(), 5);
    // Writing in the middle overwrites and does not insert: "EL" replaces bytes 1 and 2 of
    // "hello". DataString() gives the whole content, wherever the position stands.
    stream.SetPosition(1);
    stream.WriteString("EL");
    EXPECT_EQ(stream.DataString(), "hELlo");
    stream.SetPosition(3);
    char buffer[8];
    // Read may return less than asked: from position 3 of 5 it gets 2 bytes, then 0 at the end.
    // ReadBuffer needs the full count and raises instead.
    EXPECT_EQ(stream.Read(buffer, sizeof buffer), 2u);
    EXPECT_EQ(stream.Read(buffer, sizeof buffer), 0u);
    EXPECT_THROW(stream.ReadBuffer(buffer, 1), EReadError);
}

TEST(ReadOnlyMemoryStream, ViewsWithoutCopyingAndRefusesWrites) {
    // The stream only views these bytes, so the string must outlive it.
    const std::string data = "abcdef";
    TReadOnlyMemoryStream stream(data);
    char buffer[4];
    stream.ReadBuffer(buffer, 4);
    EXPECT_EQ(std::string(buffer, 4), "abcd");
    EXPECT_EQ(stream.Position(), 4);
    EXPECT_EQ(stream.Size(), 6);
    EXPECT_THROW(stream.WriteString("x"), EWriteError);
}

TEST(FileStream, CreatesReadsAndReportsErrorsWithFullPath) {
    test::TempDir dir;
    const std::string path = dir.File("f.bin");
    {
        // The inner block closes the file before it is examined and opened again.
        TFileStream out(path, TFileStream::fmCreate, 0600);
        // The explicit length 3 keeps the NUL byte; without it the string would end after "a".
        out.WriteString(std::string("a\0b", 3));
        EXPECT_GE(fcntl(out.Handle(), F_GETFD) & FD_CLOEXEC, 1);
    }
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    TFileStream in(path, TFileStream::fmOpenRead);
    EXPECT_EQ(in.Size(), 3);
    test::ExpectThrowMessage<EFOpenError>(
        [&] { TFileStream missing(dir.File("none"), TFileStream::fmOpenRead); },
        "Cannot open file \"" + dir.File("none") + "\". No such file or directory");
    test::ExpectThrowMessage<EFCreateError>(
        [&] { TFileStream bad(dir.File("no/dir/x"), TFileStream::fmCreate); },
        "Cannot create file \"" + dir.File("no/dir/x") + "\". No such file or directory");
}

TEST(FileStream, RelativePathsAreReportedInFull) {
    EXPECT_EQ(ExpandFileName("/abs/x"), "/abs/x");
    const std::string full = ExpandFileName("rel-x");
    EXPECT_EQ(full.front(), '/');
    // The working directory is not known here, so only the leading slash and the last six bytes,
    // separator included, are checked.
    EXPECT_EQ(full.substr(full.size() - 6), "/rel-x");
}

}  // namespace
}  // namespace korvalo
