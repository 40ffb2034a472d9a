// The outbox benchmark's clients without a database, to set the worker's figures against:
//   korvalo-outbox-bench floor PORT COUNT [--pipelining]
//       COUNT messages over one connection to 127.0.0.1:PORT with plain sockets (RSET between
//       messages; with --pipelining the envelope goes as one group, RFC 2920)
//   korvalo-outbox-bench sendmail CONFIG LOG COUNT
//       COUNT calls of SendMail's whole work in this process, one connection each
//   korvalo-outbox-bench capture OUT
//       one SMTP session on a free loopback port (printed first as "port N"): its command lines
//       go to OUT.commands, the message as it came after DATA (dot-stuffed) to OUT
//   korvalo-outbox-bench blob-floor DSN OUTBOX_ID CAPTURED PORT
//       the floor of a row with one file: attaches to DSN (ISC_USER, ISC_PASSWORD), reads the
//       row's file BLOB segment by segment in one read-only transaction, and as it reads sends
//       the CAPTURED message (what the worker sent for it, already encoded) in the dialogue
//       of CAPTURED.commands to 127.0.0.1:PORT
// The messages of floor and sendmail are the ones scripts/bench-outbox.sh queues for the
// worker: row i goes from "Bulk <bulk@example.com>" to ri@example.com with subject "bulk i" and
// body "row i". Prints one line: "<count> messages in <seconds> s".
#include <fcntl.h>
#include <firebird/Interface.h>
#include <ibase.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "BenchSupport.h"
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

// The captured message, mapped (its pages come from the page cache as they are sent).
class MappedFile {
  public:
    explicit MappedFile(const std::string& path) {
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st {};
        if (fd < 0 || fstat(fd, &st) != 0 || st.st_size == 0) {
            if (fd >= 0) close(fd);
            throw std::runtime_error("cannot read " + path);
        }
        size_ = static_cast<size_t>(st.st_size);
        data_ = mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
        close(fd);
        if (data_ == MAP_FAILED) throw std::runtime_error("cannot map " + path);
    }
    ~MappedFile() { munmap(data_, size_); }
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    std::string_view View() const { return {static_cast<const char*>(data_), size_}; }

  private:
    void* data_ = nullptr;
    size_t size_ = 0;
};

// Reads the file BLOB of row `outbox_id` with the least the client library allows (segment by
// segment into one 64 KiB buffer, nothing kept) and, per buffer, sends the share of the captured
// message base64 makes of it (57 octets become a line of 76 and CR LF); the rest at the end.
void BlobFloor(const std::string& dsn, const std::string& outbox_id, const std::string& captured,
               int port) {
    using namespace Firebird;
    std::vector<std::string> commands;
    {
        std::istringstream lines(korvalo::bench::ReadFile(captured + ".commands"));
        for (std::string line; std::getline(lines, line);) commands.push_back(line);
    }
    MappedFile message(captured);
    IMaster* master = fb_get_master_interface();
    ThrowStatusWrapper status(master->getStatus());
    try {
        IXpbBuilder* dpb =
            master->getUtilInterface()->getXpbBuilder(&status, IXpbBuilder::DPB, nullptr, 0);
        for (auto [tag, variable] : {std::pair{isc_dpb_user_name, "ISC_USER"},
                                     std::pair{isc_dpb_password, "ISC_PASSWORD"}}) {
            if (const char* value = std::getenv(variable)) dpb->insertString(&status, tag, value);
        }
        IAttachment* attachment = master->getDispatcher()->attachDatabase(
            &status, dsn.c_str(), dpb->getBufferLength(&status), dpb->getBuffer(&status));
        dpb->dispose();
        const unsigned char tpb[] = {isc_tpb_version3, isc_tpb_read, isc_tpb_read_committed,
                                     isc_tpb_rec_version};
        ITransaction* transaction = attachment->startTransaction(&status, sizeof tpb, tpb);
        const std::string sql = "SELECT CONTENT FROM KORVALO_OUTBOX_ATTACHMENT WHERE OUTBOX_ID = " +
                                std::to_string(std::stoll(outbox_id));
        IStatement* statement =
            attachment->prepare(&status, transaction, 0, sql.c_str(), SQL_DIALECT_V6,
                                IStatement::PREPARE_PREFETCH_METADATA);
        IMessageMetadata* columns = statement->getOutputMetadata(&status);
        std::vector<unsigned char> row(columns->getMessageLength(&status));
        IResultSet* cursor =
            statement->openCursor(&status, transaction, nullptr, nullptr, columns, 0);
        if (cursor->fetchNext(&status, row.data()) != IStatus::RESULT_OK)
            throw std::runtime_error("row " + outbox_id + " has no file");
        ISC_QUAD id;
        std::memcpy(&id, row.data() + columns->getOffset(&status, 0), sizeof id);
        cursor->close(&status);
        columns->release();
        statement->free(&status);
        IBlob* blob = attachment->openBlob(&status, transaction, &id, 0, nullptr);

        const std::string_view all = message.View();
        size_t sent = 0;
        size_t raw = 0;
        std::vector<char> buffer(65536);
        korvalo::bench::FloorReplay(port, commands, [&](std::string_view& piece) {
            // A buffer full of the file (a segment is at most 64 KiB - 1, and getSegment gives
            // one at a time), then the message up to where base64 has taken it.
            size_t filled = 0;
            while (blob != nullptr && filled < buffer.size()) {
                unsigned got = 0;
                const auto ask =
                    static_cast<unsigned>(std::min<size_t>(buffer.size() - filled, 65535));
                const int result = blob->getSegment(&status, ask, buffer.data() + filled, &got);
                if (result == IStatus::RESULT_NO_DATA) {
                    blob->close(&status);
                    blob = nullptr;
                } else if (got == 0) {
                    throw std::runtime_error("an empty read of the file");
                }
                filled += got;
            }
            raw += filled;
            const size_t upto = blob == nullptr ? all.size() : std::min(all.size(), raw * 78 / 57);
            piece = all.substr(sent, upto - sent);  // the cut only grows
            sent = upto;
            return blob != nullptr || !piece.empty();
        });
        if (blob != nullptr || sent != all.size())
            throw std::runtime_error("the message ended before the file");
        transaction->commit(&status);
        attachment->detach(&status);
    } catch (const FbException& e) {
        char text[1024];
        master->getUtilInterface()->formatStatus(text, sizeof text, e.getStatus());
        throw std::runtime_error(text);
    }
}

int Capture(const std::string& out) {
    korvalo::bench::CaptureServer capture;
    std::printf("port %d\n", capture.Port());
    std::fflush(stdout);
    const korvalo::bench::Transcript t = capture.Wait();
    std::string commands;
    for (const std::string& line : t.commands) commands += line + "\n";
    korvalo::bench::WriteFile(out + ".commands", commands);
    korvalo::bench::WriteFile(out, t.data);
    return 0;
}

int Usage() {
    std::fprintf(stderr,
                 "usage: korvalo-outbox-bench floor PORT COUNT [--pipelining]\n"
                 "       korvalo-outbox-bench sendmail CONFIG LOG COUNT\n"
                 "       korvalo-outbox-bench capture OUT\n"
                 "       korvalo-outbox-bench blob-floor DSN OUTBOX_ID CAPTURED PORT\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return Usage();
    const std::string mode = argv[1];
    try {
        if (mode == "capture") return Capture(argv[2]);
        if (argc < 4) return Usage();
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
        } else if (mode == "blob-floor" && argc == 6) {
            BlobFloor(argv[2], argv[3], argv[4], std::atoi(argv[5]));
            count = 1;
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
