// The outbox benchmark's clients without a database, to set the worker's figures against:
//   korvalo-outbox-bench floor PORT COUNT [--pipelining]
//       COUNT messages over one connection to 127.0.0.1:PORT with plain sockets (RSET between
//       messages; with --pipelining the envelope goes as one group, RFC 2920)
//   korvalo-outbox-bench sendmail CONFIG LOG COUNT
//       COUNT calls of SendMail's whole work in this process, one connection each
// The messages are the ones scripts/bench-outbox.sh queues for the worker: row i goes from
// "Bulk <bulk@example.com>" to ri@example.com with subject "bulk i" and body "row i".
// Prints one line: "<count> messages in <seconds> s".
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "FloorClient.h"
#include "LibrarySide.h"

namespace {

using korvalo::bench::FloorJob;

// The text of row i as the worker sends it: the header fields it writes, the body, CR LF.
std::string RowData(int i) {
    const std::string n = std::to_string(i);
    return "From: Bulk <bulk@example.com>\r\n"
           "Subject: bulk " +
           n +
           "\r\n"
           "To: r" +
           n +
           "@example.com\r\n"
           "Date: Wed, 23 Dec 2026 20:00:00 +0000\r\n"
           "MIME-Version: 1.0\r\n"
           "Content-Type: text/plain; charset=\"utf-8\"\r\n"
           "Content-Transfer-Encoding: 8bit\r\n"
           "Message-ID: <korvalo." +
           n +
           ".0123456789abcdef@bench>\r\n"
           "X-Mailer: Korvalo UDF for Firebird\r\n"
           "\r\n"
           "row " +
           n + "\r\n";
}

int Usage() {
    std::fprintf(stderr,
                 "usage: korvalo-outbox-bench floor PORT COUNT [--pipelining]\n"
                 "       korvalo-outbox-bench sendmail CONFIG LOG COUNT\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) return Usage();
    const std::string mode = argv[1];
    try {
        const auto start = std::chrono::steady_clock::now();
        int count = 0;
        if (mode == "floor") {
            const int port = std::atoi(argv[2]);
            count = std::atoi(argv[3]);
            const bool pipelining = argc > 4 && std::string(argv[4]) == "--pipelining";
            std::vector<FloorJob> jobs;
            jobs.reserve(static_cast<size_t>(count));
            for (int i = 0; i < count; ++i) {
                FloorJob job;
                job.port = port;
                job.heloName = "bench";
                job.mailFrom = "bulk@example.com";
                // Appended, not chained with +: GCC 12 warns falsely (-Wrestrict) on that at -O3.
                std::string to = "r";
                to.append(std::to_string(i)).append("@example.com");
                job.rcptTo = {std::move(to)};
                job.data = RowData(i);
                jobs.push_back(std::move(job));
            }
            korvalo::bench::FloorSendBatch(jobs, pipelining);
        } else if (mode == "sendmail" && argc >= 5) {
            count = std::atoi(argv[4]);
            for (int i = 0; i < count; ++i) {
                const std::string n = std::to_string(i);
                korvalo::bench::SendMailInProcess(
                    argv[2], argv[3],
                    {"Bulk <bulk@example.com>", "r" + n + "@example.com", "bulk " + n, "row " + n});
            }
        } else {
            return Usage();
        }
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        std::printf("%d messages in %.3f s\n", count, took.count());
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "korvalo-outbox-bench: %s\n", e.what());
        return 1;
    }
}
