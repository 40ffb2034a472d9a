// The part encoders read and write an attachment line by line: the peak resident size of a
// process that encodes a 100 MiB file is that of one that encodes 1 MiB.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>

#include "coders/IdMessageCoder.h"
#include "support/TempDir.h"

namespace korvalo {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;  // the allocator's quarantine keeps freed lines resident
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// Counts what it is given and keeps nothing.
class NullStream : public TStream {
  public:
    size_t Read(void*, size_t) override { return 0; }
    size_t Write(const void*, size_t count) override {
        bytes += static_cast<int64_t>(count);
        ++writes;
        return count;
    }
    int64_t Seek(int64_t, SeekOrigin) override { return 0; }
    int64_t bytes = 0;
    int64_t writes = 0;
};

void WriteRandomFile(const std::string& path, int64_t mebibytes) {
    std::ofstream out(path, std::ios::binary);
    std::mt19937_64 rng(42);
    std::string chunk(1 << 20, '\0');
    for (int64_t m = 0; m < mebibytes; ++m) {
        for (size_t i = 0; i < chunk.size(); i += 8) {
            const uint64_t v = rng();
            std::memcpy(&chunk[i], &v, 8);
        }
        out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    }
    ASSERT_TRUE(out.good());
}

struct EncodeRun {
    long peak_kib = -1;
    int64_t bytes = 0;
    int64_t writes = 0;
};

// Encodes the file in a child process and returns the child's peak resident size.
EncodeRun EncodeInChild(const std::string& encoder_name, const std::string& path) {
    int fds[2];
    if (pipe(fds) != 0) return {};
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        EncodeRun run;
        try {
            auto encoder = TIdMessageEncoderList::FindEncoderInfo(encoder_name)->CreateEncoder();
            encoder->SetFilename("big.bin");
            NullStream dest;
            encoder->EncodeFile(path, dest);
            rusage usage{};
            getrusage(RUSAGE_SELF, &usage);
            run.peak_kib = usage.ru_maxrss;
            run.bytes = dest.bytes;
            run.writes = dest.writes;
        } catch (...) {
        }
        const ssize_t ignored = write(fds[1], &run, sizeof run);
        (void)ignored;
        _exit(0);
    }
    close(fds[1]);
    EncodeRun run;
    const ssize_t n = read(fds[0], &run, sizeof run);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (n != static_cast<ssize_t>(sizeof run)) return {};
    return run;
}

TEST(PartEncoderMemory, PeakResidentSizeDoesNotGrowWithTheFile) {
    if (kSanitized) GTEST_SKIP() << "resident size is not meaningful under AddressSanitizer";
    test::TempDir dir;
    const std::string small = dir.File("small.bin");
    const std::string big = dir.File("big.bin");
    WriteRandomFile(small, 1);
    WriteRandomFile(big, 100);
    const int64_t big_size = int64_t{100} << 20;

    for (const std::string name : {"MIME", "UUE"}) {
        const EncodeRun a = EncodeInChild(name, small);
        const EncodeRun b = EncodeInChild(name, big);
        ASSERT_GT(a.peak_kib, 0) << name;
        ASSERT_GT(b.peak_kib, 0) << name;
        std::printf("%s: peak RSS %ld KiB for 1 MiB, %ld KiB for 100 MiB (%lld bytes out)\n",
                    name.c_str(), a.peak_kib, b.peak_kib, static_cast<long long>(b.bytes));
        EXPECT_LT(b.peak_kib - a.peak_kib, 2048) << name;
        if (name == "MIME") {
            // Every write is one line of 76 characters and CR LF, the last one shorter.
            const int64_t lines = (big_size + 56) / 57;
            EXPECT_EQ(b.writes, lines);
            EXPECT_EQ(b.bytes, (big_size / 57) * 78 + (big_size % 57 + 2) / 3 * 4 + 2);
        }
    }
}

}  // namespace
}  // namespace korvalo
