// Whole calls against peers that misbehave as a broken or hostile relay can: each call must end
// with -2 within its deadline, with one log entry saying what ran out or overflowed, with flat
// memory and with no descriptor left open. Also: a server's reply cannot forge a log entry, and a
// huge AUTH line costs next to nothing.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "entry/EntryPoint.h"
#include "entry/MailJob.h"
#include "entry/TestProcess.h"
#include "runtime/DeliveryDeadline.h"
#include "support/ScriptedSmtpServer.h"
#include "support/TempDir.h"

// Under AddressSanitizer or ThreadSanitizer the process's memory figures say nothing about the
// library, and composing a large message takes seconds.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KORVALO_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KORVALO_SANITIZED 1
#endif
#endif

namespace korvalo {
namespace {

using Clock = std::chrono::steady_clock;
using test::TempDir;

const std::regex kStamp("(^|\n)\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d - ");

long long MillisecondsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM").
long StatusKiB(const std::string& field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    }
    return -1;
}

// Sets the peak resident size back to the current one (proc(5), clear_refs value 5).
bool ResetPeak() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    return clear.good();
}

sockaddr_in Loopback(int port) {
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    at.sin_port = htons(static_cast<uint16_t>(port));
    return at;
}

// One connection of a hostile peer: what it does with the accepted socket until `stop` is set
// or the client has gone. Sends never block the peer for long (the socket is non-blocking), so
// it always notices `stop`.
class PeerSocket {
  public:
    PeerSocket(int fd, const std::atomic<bool>& stop) : fd_(fd), stop_(stop) {}
    bool Stopped() const { return stop_.load(); }
    // Sends all of `bytes`; false once the client has gone or the peer is stopped.
    bool Send(const std::string& bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            if (Stopped()) return false;
            const ssize_t n =
                ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                done += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && errno != EAGAIN) return false;
            pollfd entry{fd_, POLLOUT, 0};
            ::poll(&entry, 1, 20);
        }
        return true;
    }
    // One command line up to LF (empty when the client has gone or the peer is stopped).
    std::string ReadLine() {
        std::string line;
        while (!Stopped()) {
            pollfd entry{fd_, POLLIN, 0};
            if (::poll(&entry, 1, 20) != 1) continue;
            char c = 0;
            if (::recv(fd_, &c, 1, 0) != 1) return std::string();
            line += c;
            if (c == '\n') return line;
        }
        return std::string();
    }
    // Waits up to `ms` without reading; false once the client has closed or the peer stopped.
    bool Pause(int ms) {
        const auto end = Clock::now() + std::chrono::milliseconds(ms);
        while (!Stopped() && Clock::now() < end) {
            pollfd entry{fd_, POLLRDHUP, 0};
            if (::poll(&entry, 1, 20) == 1) return false;
        }
        return !Stopped();
    }
    // Answers the commands of a session up to and including DATA (354).
    bool AnswerUpToData() {
        if (!Send("220 hostile.example ESMTP\r\n")) return false;
        for (;;) {
            const std::string line = ReadLine();
            if (line.empty()) return false;
            if (line.rfind("DATA", 0) == 0) return Send("354 go ahead\r\n");
            if (!Send("250 ok\r\n")) return false;
        }
    }

  private:
    int fd_;
    const std::atomic<bool>& stop_;
};

using Behaviour = std::function<void(PeerSocket& peer)>;

// A loopback listener whose thread runs `behaviour` on every connection it accepts. A receive
// buffer size, when given, is set before listen() so that accepted sockets inherit it.
class HostilePeer {
  public:
    explicit HostilePeer(Behaviour behaviour, int receive_buffer = 0)
        : behaviour_(std::move(behaviour)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (receive_buffer > 0) {
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        }
        sockaddr_in at = Loopback(0);
        socklen_t size = sizeof at;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&at), size) != 0 || ::listen(fd_, 8) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &size) != 0) {
            std::perror("hostile peer");
            std::abort();
        }
        port_ = ntohs(at.sin_port);
        thread_ = std::thread([this] { Serve(); });
    }
    ~HostilePeer() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    HostilePeer(const HostilePeer&) = delete;
    HostilePeer& operator=(const HostilePeer&) = delete;
    int Port() const { return port_; }

  private:
    void Serve() {
        while (!stop_) {
            pollfd entry{fd_, POLLIN, 0};
            if (::poll(&entry, 1, 20) != 1) continue;
            const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            PeerSocket peer(client, stop_);
            behaviour_(peer);
            ::close(client);
        }
    }

    Behaviour behaviour_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A listener whose accept queue is full: a further connect is never answered.
class FullBacklog {
  public:
    FullBacklog() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in at = Loopback(0);
        socklen_t size = sizeof at;
        ::bind(listener_, reinterpret_cast<sockaddr*>(&at), size);
        ::listen(listener_, 0);  // queues one connection
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&at), &size);
        port_ = ntohs(at.sin_port);
        filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ok_ = ::connect(filler_, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
    }
    ~FullBacklog() {
        ::close(filler_);
        ::close(listener_);
    }
    FullBacklog(const FullBacklog&) = delete;
    FullBacklog& operator=(const FullBacklog&) = delete;
    int Port() const { return port_; }
    bool Ok() const { return ok_; }

  private:
    int listener_ = -1;
    int filler_ = -1;
    int port_ = 0;
    bool ok_ = false;
};

// Lines of `count` ASCII bytes each, CR LF after every one.
std::string Lines(size_t lines, size_t width, const std::string& prefix) {
    std::string text;
    for (size_t i = 0; i < lines; ++i) {
        text += prefix;
        text.append(width, static_cast<char>('a' + i % 26));
        text += "\r\n";
    }
    return text;
}

class HostilePeerTest : public testing::Test {
  protected:
    void SetUp() override {
        paths_.ConfigFile = dir_.File("Korvalo.conf");
        paths_.LogFile = dir_.File("Korvalo.log");
    }
    void Configure(int port) { port_ = port; }
    // The log's entries: each begins with a time stamp; an entry may hold line breaks.
    std::vector<std::string> Entries() const {
        if (access(paths_.LogFile.c_str(), F_OK) != 0) return {};
        const std::string log = test::ReadFile(paths_.LogFile);
        std::vector<std::string> entries;
        auto begin = std::sregex_iterator(log.begin(), log.end(), kStamp);
        std::vector<size_t> starts;
        for (auto it = begin; it != std::sregex_iterator(); ++it) {
            starts.push_back(static_cast<size_t>(it->position()) + it->str(1).size());
        }
        for (size_t i = 0; i < starts.size(); ++i) {
            const size_t end = i + 1 < starts.size() ? starts[i + 1] : log.size();
            entries.push_back(log.substr(starts[i], end - starts[i]));
        }
        return entries;
    }
    // One call the way the exported function makes it, its budget named by smtp_timeout.
    int32_t Call(std::chrono::seconds budget, const std::string& body = "b") {
        test::WriteFile(paths_.ConfigFile,
                        "[Korvalo]\nsmtp_host=127.0.0.1\nsmtp_port=" + std::to_string(port_) +
                            "\nlog_level=0\nsmtp_timeout=" + std::to_string(budget.count()) + "\n");
        return SendMailWith(paths_, "a@example.org", "b@example.org", "s", body.c_str());
    }

    TempDir dir_;
    TEntryPaths paths_;
    int port_ = 0;
};

TEST_F(HostilePeerTest, EveryMisbehaviourEndsTheCallWithinItsDeadline) {
    const std::string big_body = Lines(16 * 1024 * 1024 / 78, 76, "");  // 16 MB in lines
    struct Case {
        const char* name;
        Behaviour behaviour;
        int receive_buffer;
        const std::string* body;
        const char* entry;  // the whole entry after its time stamp
        bool flat_peak;     // the peak resident size stays within the bound too
    };
    const Case cases[] = {
        {"endless continuation lines",
         [](PeerSocket& peer) {
             if (!peer.Send("220 hostile.example ESMTP\r\n") || peer.ReadLine().empty()) return;
             const std::string chunk = Lines(512, 20, "250-");
             while (peer.Send(chunk)) {
             }
         },
         0, nullptr, "#ERROR (-2)# - Reply too long: more than 512 lines.\n", true},
        {"endless long continuation lines",
         [](PeerSocket& peer) {
             if (!peer.Send("220 hostile.example ESMTP\r\n") || peer.ReadLine().empty()) return;
             const std::string chunk = Lines(64, 1000, "250-");
             while (peer.Send(chunk)) {
             }
         },
         0, nullptr, "#ERROR (-2)# - Reply too long: more than 65536 bytes.\n", true},
        {"endless empty lines",
         [](PeerSocket& peer) {
             const std::string chunk(4096, '\n');
             while (peer.Send(chunk)) {
             }
         },
         0, nullptr, "#ERROR (-2)# - Reply has more than 10 empty lines in a row.\n", true},
        {"greeting of NUL bytes",
         [](PeerSocket& peer) {
             const std::string chunk = std::string(200, '\0') + "\r\n";
             while (peer.Send(chunk)) {
             }
         },
         0, nullptr, "#ERROR (-2)# - Reply has more than 10 empty lines in a row.\n", true},
        {"one byte per second",
         [](PeerSocket& peer) {
             for (const char c : std::string("220 hostile.example ESMTP\r\n")) {
                 if (!peer.Send(std::string(1, c)) || !peer.Pause(1000)) return;
             }
         },
         0, nullptr, "#ERROR (-2)# - Read Timeout\n", true},
        {"stops reading after 354",
         [](PeerSocket& peer) {
             if (!peer.AnswerUpToData()) return;
             while (peer.Pause(1000)) {
             }
         },
         64 * 1024, &big_body, "#ERROR (-2)# - Write Timeout\n", false},
        {"never answers",
         [](PeerSocket& peer) {
             while (peer.Pause(1000)) {
             }
         },
         0, nullptr, "#ERROR (-2)# - Read Timeout\n", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::remove(paths_.LogFile.c_str());
        // The budget counts composing the message and the configuration step too: a 16 MB body
        // takes a few hundred milliseconds to compose on a loaded machine and seconds under a
        // sanitizer, so that call gets room enough to reach its connect and still end in
        // "Write Timeout".
        int budget_ms = 1000;
        if (c.body != nullptr) budget_ms = 3000;
#ifdef KORVALO_SANITIZED
        if (c.body != nullptr) budget_ms = 8000;
#endif
        const int descriptors = test::CountOpenDescriptors();
        long rss_before = 0;
        long peak_after = 0;
        long rss_after = 0;
        long long ms = 0;
        int32_t result = 0;
        {
            HostilePeer peer(c.behaviour, c.receive_buffer);
            Configure(peer.Port());
            malloc_trim(0);
            rss_before = StatusKiB("VmRSS");
            const bool peak_reset = ResetPeak();
            const auto start = Clock::now();
            result = Call(std::chrono::seconds(budget_ms / 1000), c.body ? *c.body : "b");
            ms = MillisecondsSince(start);
            peak_after = peak_reset ? StatusKiB("VmHWM") : -1;
            malloc_trim(0);
            rss_after = StatusKiB("VmRSS");
        }
        std::printf("%-28s -> %d after %4lld ms, peak +%ld KiB, kept +%ld KiB\n", c.name, result,
                    ms, peak_after - rss_before, rss_after - rss_before);
        EXPECT_EQ(result, -2);
        EXPECT_LT(ms, budget_ms + 1000);
        const std::vector<std::string> entries = Entries();
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(std::regex_replace(entries[0], kStamp, "$1"), c.entry);
        EXPECT_EQ(test::CountOpenDescriptors(), descriptors);
#ifndef KORVALO_SANITIZED
        EXPECT_LT(rss_after - rss_before, 2048);
        if (c.flat_peak && peak_after >= 0) {
            EXPECT_LT(peak_after - rss_before, 2048);
        }
#endif
    }
}

TEST_F(HostilePeerTest, AConnectThatNeverCompletesEndsAtTheDeadline) {
    FullBacklog silent;
    ASSERT_TRUE(silent.Ok());
    Configure(silent.Port());
    const int descriptors = test::CountOpenDescriptors();
    const auto start = Clock::now();
    EXPECT_EQ(Call(std::chrono::seconds(1)), -2);
    const long long ms = MillisecondsSince(start);
    std::printf("full backlog -> after %lld ms\n", ms);
    EXPECT_GE(ms, 900);
    EXPECT_LT(ms, 2000);
    const std::vector<std::string> entries = Entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(std::regex_replace(entries[0], kStamp, "$1"), "#ERROR (-2)# - Connect timed out.\n");
    EXPECT_EQ(test::CountOpenDescriptors(), descriptors);
}

TEST_F(HostilePeerTest, AReplyCannotForgeALogEntry) {
    // The refusal of RCPT carries a fake entry after CR LF, after a bare CR, and after LF alone.
    const std::string fake = "2026-01-01 12:00:00 -           OK -  To: forged@example.org";
    const struct {
        const char* name;
        std::string reply;
        std::string entry;
    } cases[] = {
        {"continuation line", "550-no such user\r\n550 " + fake + "\r\n",
         "#ERROR (-2)# - no such user\n  " + fake + "\n\n"},
        {"bare CR inside a line", "550 no such user\r" + fake + "\r\n",
         "#ERROR (-2)# - no such user " + fake + "\n\n"},
        {"LF alone inside a line", "550 no such user\n" + fake + "\r\n",
         "#ERROR (-2)# - no such user\n\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::remove(paths_.LogFile.c_str());
        using test::Raw;
        using test::Reply;
        test::ScriptedSmtpServer server(test::SmtpScript{Reply("220 ready"), Reply("250 hi"),
                                                         Reply("250 reset"), Reply("250 ok"),
                                                         Raw(c.reply), Reply("221 bye")});
        Configure(server.Port());
        EXPECT_EQ(Call(std::chrono::seconds(5)), -2);
        const std::vector<std::string> entries = Entries();
        ASSERT_EQ(entries.size(), 1u) << test::ReadFile(paths_.LogFile);
        EXPECT_EQ(std::regex_replace(entries[0], kStamp, "$1"), c.entry);
    }
}

TEST_F(HostilePeerTest, AHugeAuthLineCostsNextToNothing) {
    // 320 KB of distinct mechanism words on one AUTH line: refused by the reply bounds. The same
    // words spread over lines within the bounds: parsed in one pass.
    std::string words;
    for (int i = 0; words.size() < 320 * 1024; ++i) words += " M" + std::to_string(i);
    std::string spread;
    for (size_t at = 0; at < 400 * 150; at += 150) {
        spread += "250-AUTH" + words.substr(at, 150) + "\r\n";
    }
    const struct {
        const char* name;
        std::string ehlo;
        int32_t result;
    } cases[] = {
        {"one line of 320 KB", "250-hostile.example\r\n250-AUTH" + words + "\r\n250 OK\r\n", -2},
        {"60 KB over 400 lines", "250-hostile.example\r\n" + spread + "250 OK\r\n", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::remove(paths_.LogFile.c_str());
        using test::Raw;
        using test::Reply;
        test::ScriptedSmtpServer server(test::SmtpScript{
            Reply("220 ready"), Raw(c.ehlo), Reply("250 reset"), Reply("250 ok"), Reply("250 ok"),
            Reply("354 go"), Reply("250 queued"), Reply("221 bye")});
        Configure(server.Port());
        const auto start = Clock::now();
        EXPECT_EQ(Call(std::chrono::seconds(5)), c.result) << test::ReadFile(paths_.LogFile);
        const long long ms = MillisecondsSince(start);
        std::printf("%s -> after %lld ms\n", c.name, ms);
        // The quadratic parse this guards against took 16 s; sanitizers slow the linear one
        // several times over, and a loaded machine more.
#ifdef KORVALO_SANITIZED
        EXPECT_LT(ms, 1000);
#else
        EXPECT_LT(ms, 100);
#endif
    }
}

}  // namespace
}  // namespace korvalo
