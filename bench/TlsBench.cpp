// korvalo-tls-bench: SendMail over STARTTLS against a hand-written OpenSSL client that does the
// same: the same dialogue (EHLO, STARTTLS, the handshake, EHLO again, RSET, MAIL, RCPT, DATA, the
// message, ".", QUIT), the same file work (the configuration read and rewrite and the log lines,
// as the plain floor does them) and a client context built once and shared, as the library's
// cache keeps it. Both sides talk to one in-process TLS server in rounds A B A B ..., and the
// per-round ratio is the figure: its median, minimum and maximum are printed.
//
//   korvalo-tls-bench [ROUNDS] [CALLS_PER_ROUND]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "LibrarySide.h"
#include "entry/EntryPoint.h"

namespace fs = std::filesystem;
using namespace korvalo::bench;

namespace {

// Times the library's STARTTLS delivery against a hand-written client and prints how the two
// compare. main creates a throwaway CA and server certificate with the openssl command, starts the
// TLS server on its own thread, and then runs both sides in turn on the main thread. Stream
// carries the dialogue for the server and the hand-written client alike, first over the bare
// socket and, once the handshake is done, over TLS. The server handles one connection at a time,
// so each client has to finish before the next is served.
void Run(const std::string& command) {
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0)
        throw std::runtime_error("failed: " + command);
}

// A byte stream over a socket, plain or TLS.
class Stream {
  public:
    // A null ssl means plain text. Stream owns neither the descriptor nor the SSL object; whoever
    // made them frees them.
    Stream(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
    // Call it only after the handshake has succeeded. buffer_ is kept, so plain bytes still in it
    // would later be read as if they had come over TLS.
    void SetSsl(SSL* ssl) { ssl_ = ssl; }
    void Write(const std::string& bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            // Both calls may take only part of the bytes, so the loop continues from done. Zero
            // and negative results are failures for either kind.
            int n =
                ssl_ ? SSL_write(ssl_, bytes.data() + done, static_cast<int>(bytes.size() - done))
                     : static_cast<int>(
                           send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL));
            if (n <= 0) throw std::runtime_error("write failed");
            done += static_cast<size_t>(n);
        }
    }
    // One line without CR LF; false at the end of the stream.
    bool Line(std::string& line) {
        for (;;) {
            // Serves a line already received before reading again, so several lines arriving in
            // one packet come out one by one.
            size_t eol = buffer_.find("\r\n");
            if (eol != std::string::npos) {
                line = buffer_.substr(0, eol);
                buffer_.erase(0, eol + 2);
                return true;
            }
            char chunk[16384];
            int n = ssl_ ? SSL_read(ssl_, chunk, sizeof chunk)
                         : static_cast<int>(recv(fd_, chunk, sizeof chunk, 0));
            // An orderly close and a read error look the same to the caller; an unfinished last
            // line is not delivered.
            if (n <= 0) return false;
            buffer_.append(chunk, static_cast<size_t>(n));
        }
    }
    int Reply() {
        std::string line;
        for (;;) {
            if (!Line(line)) throw std::runtime_error("closed");
            // Only the last line of a reply counts: "250-bench" is skipped and "250 STARTTLS"
            // returns 250.
            if (line.size() >= 4 && line[3] == '-') continue;
            return std::atoi(line.substr(0, 3).c_str());
        }
    }
    // Tells whether bytes beyond the last line have arrived, which matters just before the switch
    // to TLS.
    bool Empty() const { return buffer_.empty(); }

  private:
    int fd_;
    SSL* ssl_;
    std::string buffer_;
};

// The server: one connection at a time, STARTTLS on offer, every command accepted.
class TlsServer {
  public:
    TlsServer(const std::string& cert, const std::string& key) {
        ctx_ = SSL_CTX_new(TLS_server_method());
        if (SSL_CTX_use_certificate_file(ctx_, cert.c_str(), SSL_FILETYPE_PEM) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM) != 1)
            throw std::runtime_error("server certificate");
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        // Port 0 lets the system choose and getsockname reads the choice back. The socket listens
        // before the thread starts, so a client can connect as soon as the constructor is done.
        if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 64) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            throw std::runtime_error("listen");
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { Serve(); });
    }
    ~TlsServer() {
        // Set before the shutdown, so that a thread between two connections sees it at its loop
        // test. The shutdown wakes a thread blocked in accept.
        stop_ = true;
        shutdown(fd_, SHUT_RDWR);
        // Waits for a session in progress. The listener and the context are released only
        // afterwards, because the thread uses both.
        thread_.join();
        close(fd_);
        SSL_CTX_free(ctx_);
    }
    int Port() const { return port_; }

  private:
    void Serve() {
        while (!stop_) {
            int c = accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            int one = 1;
            setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            // Runs the whole session before the next accept; further clients wait in the listen
            // queue. The descriptor belongs to this loop, which closes it after the session.
            Session(c);
            close(c);
        }
    }
    void Session(int c) {
        SSL* ssl = nullptr;
        Stream s(c, nullptr);
        // A failed write throws, for example when the client has gone. Caught inside the session,
        // it costs only this connection; leaving the thread's function it would end the program
        // through std::terminate.
        try {
            s.Write("220 bench ready\r\n");
            std::string line;
            bool data = false;
            while (s.Line(line)) {
                if (data) {
                    // Message lines are dropped without an answer; the lone "." gets the single
                    // reply for the whole message.
                    if (line == ".") {
                        data = false;
                        s.Write("250 queued\r\n");
                    }
                    continue;
                }
                std::string verb = line.substr(0, 4);
                for (char& ch : verb)
                    ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
                if (verb == "EHLO") {
                    // STARTTLS is offered only while the connection is plain; the second EHLO,
                    // sent over TLS, gets 8BITMIME in its place.
                    s.Write(ssl ? "250-bench\r\n250 8BITMIME\r\n"
                                : "250-bench\r\n250 STARTTLS\r\n");
                } else if (line == "STARTTLS") {
                    // This reply still goes out in plain text, since the client starts its
                    // handshake only after reading it. The stream switches to TLS after SSL_accept
                    // has succeeded.
                    s.Write("220 go ahead\r\n");
                    ssl = SSL_new(ctx_);
                    SSL_set_fd(ssl, c);
                    if (SSL_accept(ssl) != 1) break;
                    s.SetSsl(ssl);
                } else if (verb == "DATA") {
                    data = true;
                    s.Write("354 go\r\n");
                } else if (verb == "QUIT") {
                    // Closes without a 221 reply; the hand-written client does not wait for one.
                    break;
                } else {
                    s.Write("250 ok\r\n");
                }
            }
        } catch (...) {
        }
        // SSL_set_fd leaves the descriptor open when the object is freed, so the close in Serve()
        // is the only one.
        if (ssl) SSL_free(ssl);
        // OpenSSL keeps its error queue per thread. Entries left from this session could be
        // mistaken for errors of the next one.
        ERR_clear_error();
    }

    SSL_CTX* ctx_;
    int fd_;
    int port_ = 0;
    // Written by the destructor's thread and read by the server thread, hence atomic.
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The hand-written client: the same dialogue, a context built once.
void HandClient(SSL_CTX* ctx, int port, const std::string& data) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // As the plain floor: the "." line must not wait for a delayed ACK of the data.
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        throw std::runtime_error("connect");
    Stream s(fd, nullptr);
    // Reads one reply and demands exactly this code, so each command below waits for its answer
    // before the next is sent.
    auto expect = [&](int code) {
        if (s.Reply() != code) throw std::runtime_error("unexpected reply");
    };
    expect(220);
    s.Write("EHLO bench.example\r\n");
    expect(250);
    s.Write("STARTTLS\r\n");
    expect(220);
    // Anything that came in behind the 220 was sent before the encryption began, so it must not be
    // taken for an answer inside TLS.
    if (!s.Empty()) throw std::runtime_error("pipelined");
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    SSL_set_tlsext_host_name(ssl, "localhost");
    SSL_set1_host(ssl, "localhost");
    // The peer verification set on the shared context takes effect here: a certificate that does
    // not chain to the bench CA or does not name localhost makes the handshake fail.
    if (SSL_connect(ssl) != 1) throw std::runtime_error("handshake");
    s.SetSsl(ssl);
    // RFC 3207 has the client forget what it learned before TLS, so EHLO is repeated over the
    // encrypted stream.
    s.Write("EHLO bench.example\r\n");
    expect(250);
    s.Write("RSET\r\n");
    expect(250);
    s.Write("MAIL FROM:<db@example.org>\r\n");
    expect(250);
    s.Write("RCPT TO:<a@example.org>\r\n");
    expect(250);
    s.Write("DATA\r\n");
    expect(354);
    s.Write(data);
    // data ends in CR LF, so this "." stands on a line of its own.
    s.Write(".\r\n");
    expect(250);
    s.Write("QUIT\r\n");
    // Called once: it sends the close notification and does not wait for the server's, so the
    // client ends without another round trip.
    SSL_shutdown(ssl);
    SSL_free(ssl);
    close(fd);
}

// Three decimals in a bounded buffer: 1.23456 becomes "1.235".
std::string Fixed(double v) {
    char b[32];
    std::snprintf(b, sizeof b, "%.3f", v);
    return b;
}

}  // namespace

int main(int argc, char** argv) {
    // Without arguments it runs 15 rounds of 20 calls per side. Both numbers must be at least 1,
    // as the per-call figures divide by calls.
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 15;
    const int calls = argc > 2 ? std::atoi(argv[2]) : 20;
    char pattern[] = "/tmp/korvalo-tls-bench.XXXXXX";
    // mkdtemp writes the chosen name over the XXXXXX, so pattern has to be a writable array. The
    // directory it makes is open to this user only.
    if (!mkdtemp(pattern)) return 1;
    const std::string dir = pattern;
    try {
        // -nodes leaves the private keys without a passphrase, so neither openssl nor the server's
        // key loading stops to ask for one.
        const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
        Run("openssl req -x509" + ec + " -keyout " + dir + "/ca.key -out " + dir +
            "/ca.crt -days 2 -subj /CN=bench-ca");
        // The names the server certificate is valid for. Both clients connect to localhost by
        // name, and that name has to appear here for the check to pass.
        WriteFile(dir + "/ext", "subjectAltName=DNS:localhost,IP:127.0.0.1\n");
        Run("openssl req" + ec + " -keyout " + dir + "/s.key -out " + dir +
            "/s.csr -subj /CN=localhost");
        Run("openssl x509 -req -in " + dir + "/s.csr -CA " + dir + "/ca.crt -CAkey " + dir +
            "/ca.key -CAcreateserial -out " + dir + "/s.crt -days 2 -extfile " + dir + "/ext");
        // Needs the certificate files made above, and gives the port both configurations contain.
        // Declared inside the try block, it is stopped and joined before either path removes the
        // directory.
        TlsServer server(dir + "/s.crt", dir + "/s.key");
        const std::string ca = dir + "/ca.crt";

        // The library: SendMail with STARTTLS against a verified certificate.
        const std::string conf = dir + "/lib.conf", log = dir + "/lib.log";
        WriteFile(conf,
                  "[Korvalo]\nsmtp_host=localhost\nsmtp_port=" + std::to_string(server.Port()) +
                      "\nlog_level=4\nsmtp_username=\nsmtp_password=\nbcc=\n"
                      "smtp_security=starttls\nsmtp_tls_ca=" +
                      ca + "\n");
        WriteFile(log, "");
        korvalo::TEntryPaths paths;
        paths.ConfigFile = conf;
        paths.LogFile = log;
        // The doubled backslash puts a backslash and an n into the body, as a caller writes a
        // break; the message of the hand-written side has a CR LF at the same place.
        const MailCall call{"db@example.org", "a@example.org", "Nightly report",
                            "first line\\nsecond line"};
        auto library = [&] {
            if (korvalo::SendMailWith(paths, call.sender.c_str(), call.recipients.c_str(),
                                      call.subject.c_str(), call.body.c_str()) != 1)
                throw std::runtime_error("SendMail failed, see " + log);
        };

        // The floor: the plain floor's file work, then the hand-written TLS client.
        const std::string fconf = dir + "/floor.conf", flog = dir + "/floor.log";
        // Each side has its own configuration and log, so neither works on a file the other has
        // enlarged. The TLS keys are absent because this file serves the file work only;
        // HandClient gets port and context directly.
        WriteFile(fconf,
                  "[Korvalo]\nsmtp_host=localhost\nsmtp_port=" + std::to_string(server.Port()) +
                      "\nlog_level=4\nsmtp_username=\nsmtp_password=\nbcc=\n");
        WriteFile(flog, "");
        SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
        // Makes a failed verification end the handshake. The CA loaded next is the only one this
        // context is given.
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
        if (SSL_CTX_load_verify_locations(ctx, ca.c_str(), nullptr) != 1)
            throw std::runtime_error("CA");
        // A finished message, so the hand-written side spends nothing on composing. Its lines end
        // in CR LF and none starts with a dot, so it needs no dot-stuffing.
        const std::string data =
            "From: db@example.org\r\nSubject: Nightly report\r\nTo: a@example.org\r\n"
            "Date: Wed, 23 Dec 2026 20:00:00 +0000\r\nX-Priority: 3\r\nX-Library: Korvalo 2.0.0\r\n"
            "X-Mailer: Korvalo UDF for Firebird\r\n\r\nfirst line\r\nsecond line\r\n";
        auto floor = [&] {
            FileWorkInProcess(fconf, flog, call);
            HandClient(ctx, server.Port(), data);
        };

        library();  // warm-up: the library's context is built here, once
        // Runs once outside the measurement too, so that neither side's first round carries
        // one-time costs.
        floor();
        // The server is a thread of its own: this thread's CPU time is the client's.
        auto cpu = [] {
            timespec t{};
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
            return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
        };
        std::vector<double> lib_times, floor_times, ratios, lib_cpu, floor_cpu, cpu_ratios;
        for (int r = 0; r < rounds; ++r) {
            auto t0 = std::chrono::steady_clock::now();
            const double c0 = cpu();
            for (int i = 0; i < calls; ++i) library();
            // One reading ends the library's share and starts the other side's, so the two
            // intervals meet without a gap.
            auto t1 = std::chrono::steady_clock::now();
            const double c1 = cpu();
            for (int i = 0; i < calls; ++i) floor();
            auto t2 = std::chrono::steady_clock::now();
            const double c2 = cpu();
            // Seconds per call: 20 calls in 0.066 s give 0.0033.
            const double a = std::chrono::duration<double>(t1 - t0).count() / calls;
            const double b = std::chrono::duration<double>(t2 - t1).count() / calls;
            lib_times.push_back(a);
            floor_times.push_back(b);
            // Dividing neighbouring measurements cancels slow changes of the machine's speed,
            // which affect both halves of a round. 3.3 ms against 3.0 ms gives 1.10.
            ratios.push_back(a / b);
            lib_cpu.push_back((c1 - c0) / calls);
            floor_cpu.push_back((c2 - c1) / calls);
            cpu_ratios.push_back(lib_cpu.back() / floor_cpu.back());
        }
        SSL_CTX_free(ctx);
        // The median of the ratios is taken over the rounds; it need not equal the ratio of the
        // two medians.
        const Summary la = Summarize(lib_times), fb = Summarize(floor_times),
                      ra = Summarize(ratios);
        // The samples are in seconds, so 1e3 turns them into milliseconds: 0.00312 prints as
        // 3.120.
        std::printf("STARTTLS SendMail per call: median %s ms (min %s, max %s)\n",
                    Fixed(la.median * 1e3).c_str(), Fixed(la.min * 1e3).c_str(),
                    Fixed(la.max * 1e3).c_str());
        std::printf("hand-written OpenSSL client + file work: median %s ms (min %s, max %s)\n",
                    Fixed(fb.median * 1e3).c_str(), Fixed(fb.min * 1e3).c_str(),
                    Fixed(fb.max * 1e3).c_str());
        std::printf(
            "ratio library/floor over %d paired rounds of %d calls: median %s (min %s, "
            "max %s); goal <= 1.10\n",
            rounds, calls, Fixed(ra.median).c_str(), Fixed(ra.min).c_str(), Fixed(ra.max).c_str());
        const Summary lc = Summarize(lib_cpu), fc = Summarize(floor_cpu),
                      rc = Summarize(cpu_ratios);
        int above = 0;
        // Counts single rounds over the CPU goal, which shows whether a high median comes from
        // many rounds or a few. The goals are only printed; missing one does not change the exit
        // status.
        for (double x : cpu_ratios) above += x > 1.05 ? 1 : 0;
        std::printf(
            "client CPU per call: library %s ms, floor %s ms; ratio median %s (min %s, max %s), "
            "%d of %d rounds above 1.05; goal <= 1.05\n",
            Fixed(lc.median * 1e3).c_str(), Fixed(fc.median * 1e3).c_str(),
            Fixed(rc.median).c_str(), Fixed(rc.min).c_str(), Fixed(rc.max).c_str(), above, rounds);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "korvalo-tls-bench: %s\n", e.what());
        fs::remove_all(dir);
        return 1;
    }
    fs::remove_all(dir);
    return 0;
}
