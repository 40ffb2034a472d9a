// A listener of a Firebird event for the end-to-end tests, on the client library's own API
// (IAttachment::queEvents, isc_event_block, isc_event_counts), apart from the outbox's client.
//
//   korvalo-event-listener DSN EVENT [SQL]
//
// Attaches with ISC_USER and ISC_PASSWORD, queues interest in EVENT and prints "ready" once the
// first callback (which reports the counts as they stand) has come. Then, for every callback
// that counts posts, it runs SQL (one row, one BIGINT column) in a new transaction and prints
// "EVENT COUNT VALUE": what a transaction sees the moment the event arrives. Ends when its
// standard input closes or after 60 s.
#include <firebird/Interface.h>
#include <ibase.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

using namespace Firebird;

namespace {

struct Shared {
    std::mutex mutex;
    std::condition_variable fired;
    std::vector<unsigned char> result;
    int callbacks = 0;
};

class Callback final : public IEventCallbackImpl<Callback, ThrowStatusWrapper> {
  public:
    explicit Callback(Shared& shared) : shared_(shared) {}
    void addRef() override {}
    int release() override { return 1; }  // lives on main's stack
    void eventCallbackFunction(unsigned length, const unsigned char* events) override {
        if (length == 0 || events == nullptr) return;  // a cancelled queue
        std::lock_guard<std::mutex> lock(shared_.mutex);
        shared_.result.assign(events, events + std::min<size_t>(length, shared_.result.size()));
        ++shared_.callbacks;
        shared_.fired.notify_all();
    }

  private:
    Shared& shared_;
};

int64_t QueryValue(IAttachment* attachment, const std::string& sql) {
    ThrowStatusWrapper status(fb_get_master_interface()->getStatus());
    ITransaction* tra = attachment->startTransaction(&status, 0, nullptr);
    IStatement* st = attachment->prepare(&status, tra, 0, sql.c_str(), 3, 0);
    IMessageMetadata* meta = st->getOutputMetadata(&status);
    std::vector<unsigned char> row(meta->getMessageLength(&status));
    st->execute(&status, tra, nullptr, nullptr, meta, row.data());
    int64_t value = 0;
    if (meta->getType(&status, 0) == SQL_INT64)
        std::memcpy(&value, row.data() + meta->getOffset(&status, 0), sizeof value);
    meta->release();
    st->free(&status);
    tra->commit(&status);
    status.dispose();
    return value;
}

bool StdinClosed() {
    pollfd p{STDIN_FILENO, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    char c;
    return ::read(STDIN_FILENO, &c, 1) <= 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s DSN EVENT [SQL]\n", argv[0]);
        return 2;
    }
    const std::string sql = argc > 3 ? argv[3] : "";
    IMaster* master = fb_get_master_interface();
    ThrowStatusWrapper status(master->getStatus());
    try {
        IXpbBuilder* dpb =
            master->getUtilInterface()->getXpbBuilder(&status, IXpbBuilder::DPB, nullptr, 0);
        dpb->insertString(&status, isc_dpb_lc_ctype, "UTF8");
        IAttachment* attachment = master->getDispatcher()->attachDatabase(
            &status, argv[1], dpb->getBufferLength(&status), dpb->getBuffer(&status));
        dpb->dispose();
        unsigned char* event_buffer = nullptr;
        unsigned char* result_buffer = nullptr;
        const auto length =
            static_cast<unsigned>(isc_event_block(&event_buffer, &result_buffer, 1, argv[2]));
        Shared shared;
        shared.result.resize(length);
        Callback callback(shared);
        IEvents* events = attachment->queEvents(&status, &callback, length, event_buffer);
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        int seen = 0;
        while (std::chrono::steady_clock::now() < end && !StdinClosed()) {
            {
                std::unique_lock<std::mutex> lock(shared.mutex);
                if (!shared.fired.wait_for(lock, std::chrono::milliseconds(50),
                                           [&] { return shared.callbacks > seen; }))
                    continue;
                seen = shared.callbacks;
                std::memcpy(result_buffer, shared.result.data(), length);
            }
            ISC_ULONG counts[ISC_STATUS_LENGTH] = {};
            isc_event_counts(counts, static_cast<short>(length), event_buffer, result_buffer);
            events->release();
            events = attachment->queEvents(&status, &callback, length, event_buffer);
            if (seen == 1) {
                std::printf("ready\n");
            } else if (counts[0] > 0) {
                const int64_t value = sql.empty() ? 0 : QueryValue(attachment, sql);
                std::printf("%s %lu %lld\n", argv[2], static_cast<unsigned long>(counts[0]),
                            static_cast<long long>(value));
            }
            std::fflush(stdout);
        }
        events->cancel(&status);
        events->release();
        attachment->detach(&status);
        isc_free(reinterpret_cast<char*>(event_buffer));
        isc_free(reinterpret_cast<char*>(result_buffer));
    } catch (const FbException& e) {
        char text[1024];
        master->getUtilInterface()->formatStatus(text, sizeof text, e.getStatus());
        std::fprintf(stderr, "korvalo-event-listener: %s\n", text);
        return 1;
    }
    status.dispose();
    return 0;
}
