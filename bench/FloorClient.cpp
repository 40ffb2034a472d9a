// The protocol's floor (see FloorClient.h).
#include "FloorClient.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <stdexcept>

namespace korvalo::bench {
namespace {

// Speaks the client side of SMTP over one blocking loopback socket, and does a call's file work
// separately without any network. Session owns the socket and the received bytes not yet used; the
// three delivery functions each open one, read the greeting, and then pair every command with
// exactly one reply, because an unread reply would be taken for the answer to the next step. A
// wrong answer throws, and the destructor closes the connection on the way out. FloorFileWork uses
// none of this and only reads the configuration and appends to the log.
class Session {
  public:
    explicit Session(int port) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Every write here is followed by a read of the reply except the data before "."; with
        // Nagle's rule that "." line would wait for the peer's delayed ACK of the data.
        int one = 1;
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            // Saved first because close may overwrite errno. The close is needed here since the
            // destructor does not run when the constructor throws.
            int error = errno;
            close(fd_);
            throw std::runtime_error(std::string("connect: ") + std::strerror(error));
        }
    }
    ~Session() { close(fd_); }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Returns once the kernel has taken every byte, which says nothing of the server's answer; a
    // refusal shows only in the next Reply().
    void Write(const char* bytes, size_t count) {
        while (count > 0) {
            ssize_t n = send(fd_, bytes, count, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) throw std::runtime_error(std::string("send: ") + std::strerror(errno));
            bytes += n;
            count -= static_cast<size_t>(n);
        }
    }
    void Write(const std::string& bytes) { Write(bytes.data(), bytes.size()); }

    // Reads one whole reply (RFC 5321 section 4.2: "ddd-" continues, "ddd " ends) and returns
    // its code.
    int Reply() {
        for (;;) {
            size_t eol;
            // Goes through the complete lines already received before reading more. scan_ moves
            // past each continuation line, so those lines are not examined again after the next
            // recv.
            while ((eol = buffer_.find('\n', scan_)) != std::string::npos) {
                size_t start = scan_;
                scan_ = eol + 1;
                // The length counts a CR but not the LF. "250-SIZE" has a dash at index 3 and goes
                // on, "250 OK" ends the reply, and a bare "250" with only an LF has length 3 and
                // ends it too. Lines shorter than three characters are passed over.
                if (eol - start >= 3 && (eol - start == 3 || buffer_[start + 3] != '-')) {
                    int code = std::atoi(buffer_.substr(start, 3).c_str());
                    // Removes only this reply. With pipelining the next replies may already follow
                    // it, and they stay for later calls. scan_ returns to 0 because the erase
                    // moved them to the front.
                    buffer_.erase(0, scan_);
                    scan_ = 0;
                    return code;
                }
            }
            char chunk[4096];
            ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) throw std::runtime_error("connection closed by the server");
            buffer_.append(chunk, static_cast<size_t>(n));
        }
    }

    void Expect(int code, const char* step) {
        int got = Reply();
        // 251 is the RFC 5321 answer for a recipient the server will forward to, so it counts as
        // success wherever 250 is expected.
        if (got != code && !(code == 250 && got == 251)) {
            throw std::runtime_error(std::string(step) + " answered " + std::to_string(got));
        }
    }

    void Command(const std::string& line, int code, const char* step) {
        Write(line);
        Expect(code, step);
    }

  private:
    int fd_ = -1;
    // Bytes received but not yet returned as a reply.
    std::string buffer_;
    // Start of the first line in buffer_ that has not been examined.
    size_t scan_ = 0;
};

}  // namespace

void FloorSend(const FloorJob& job) {
    Session s(job.port);
    s.Expect(220, "greeting");
    s.Command("EHLO " + job.heloName + "\r\n", 250, "EHLO");
    s.Write("RSET\r\n");
    s.Reply();  // any answer will do, as for the library
    s.Command("MAIL FROM:<" + job.mailFrom + ">\r\n", 250, "MAIL FROM");
    for (const auto& rcpt : job.rcptTo) s.Command("RCPT TO:<" + rcpt + ">\r\n", 250, "RCPT TO");
    s.Command("DATA\r\n", 354, "DATA");
    // The data must be empty or end in CR LF, because the "." goes out directly behind it: "Hi"
    // without a line end would become the line "Hi." and the server would keep waiting for the
    // end.
    s.Write(job.data);
    s.Command(".\r\n", 250, "end of data");
    s.Write("QUIT\r\n");
}

void FloorSendBatch(const std::vector<FloorJob>& jobs, bool pipelining) {
    // With no jobs there is no port to take, so no connection is made.
    if (jobs.empty()) return;
    Session s(jobs.front().port);
    s.Expect(220, "greeting");
    s.Command("EHLO " + jobs.front().heloName + "\r\n", 250, "EHLO");
    bool first = true;
    for (const FloorJob& job : jobs) {
        if (pipelining) {
            // The first message needs no RSET because the EHLO just before it left no transaction
            // open. For a second job with two recipients the group is RSET, MAIL, RCPT, RCPT,
            // DATA: five lines in one write and five replies to read.
            std::string group = first ? "" : "RSET\r\n";
            group += "MAIL FROM:<" + job.mailFrom + ">\r\n";
            for (const auto& rcpt : job.rcptTo) group += "RCPT TO:<" + rcpt + ">\r\n";
            // DATA has to be last in the group: the message may follow only after the server has
            // answered 354.
            group += "DATA\r\n";
            s.Write(group);
            if (!first) s.Expect(250, "RSET");
            s.Expect(250, "MAIL FROM");
            // Reads one reply per RCPT line, in the order sent. A different count would shift the
            // replies and make 354 appear at the wrong step.
            for (size_t i = 0; i < job.rcptTo.size(); ++i) s.Expect(250, "RCPT TO");
            s.Expect(354, "DATA");
        } else {
            if (!first) s.Command("RSET\r\n", 250, "RSET");
            s.Command("MAIL FROM:<" + job.mailFrom + ">\r\n", 250, "MAIL FROM");
            for (const auto& rcpt : job.rcptTo)
                s.Command("RCPT TO:<" + rcpt + ">\r\n", 250, "RCPT TO");
            s.Command("DATA\r\n", 354, "DATA");
        }
        s.Write(job.data);
        s.Command(".\r\n", 250, "end of data");
        first = false;
    }
    s.Write("QUIT\r\n");
}

void FloorReplay(int port, const std::vector<std::string>& commands,
                 const std::function<bool(std::string_view&)>& next) {
    Session s(port);
    s.Expect(220, "greeting");
    for (const std::string& line : commands) {
        // Compares the exact spelling and stops there, so recorded lines after DATA, such as QUIT,
        // are not replayed.
        if (line == "DATA") break;
        s.Write(line + "\r\n");
        if (s.Reply() >= 400) throw std::runtime_error("refused: " + line);
    }
    s.Command("DATA\r\n", 354, "DATA");
    // Each view has to stay valid only until its Write returns. Pieces may break anywhere, even
    // inside a line, but together they must end in CR LF for the "." line to be recognised.
    std::string_view piece;
    while (next(piece)) s.Write(piece.data(), piece.size());
    s.Command(".\r\n", 250, "end of data");
    s.Write("QUIT\r\n");
}

void FloorFileWork(const FloorFiles& files) {
    int fd = open(files.config.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("open " + files.config + ": " + std::strerror(errno));
    struct stat st {};
    std::string text;
    // flock waits until another holder lets go. If the lock, the size or the read fails, text ends
    // up empty and the search below reports the missing settings.
    if (flock(fd, LOCK_EX) == 0 && fstat(fd, &st) == 0) {
        text.resize(static_cast<size_t>(st.st_size));
        ssize_t n = read(fd, text.data(), text.size());
        text.resize(n > 0 ? static_cast<size_t>(n) : 0);
    }
    close(fd);
    // The leading line feed ties the match to the start of a line, so a longer key ending in the
    // same name does not match. The key therefore cannot be on the very first line, where the
    // section header stands.
    size_t host = text.find("\nsmtp_host=");
    size_t port = text.find("\nsmtp_port=");
    if (host == std::string::npos || port == std::string::npos) {
        throw std::runtime_error(files.config + ": no smtp_host or smtp_port");
    }
    // 11 is the length of "\nsmtp_port=", so atoi starts at the digits and stops at the line end.
    if (std::atoi(text.c_str() + port + 11) <= 0) throw std::runtime_error("bad smtp_port");

    char stamp[32];
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    size_t stamp_size = std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    // All lines are joined under one stamp so that a single write carries them.
    std::string lines;
    for (const std::string& tail : files.lineTails) {
        lines.append(stamp, stamp_size);
        lines += tail;
    }
    // O_APPEND places the write at the current end of the file, even if another process has added
    // lines since the open.
    fd = open(files.log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
    if (fd < 0) throw std::runtime_error("open " + files.log + ": " + std::strerror(errno));
    ssize_t n = write(fd, lines.data(), lines.size());
    close(fd);
    if (n != static_cast<ssize_t>(lines.size())) throw std::runtime_error("log write failed");
}

}  // namespace korvalo::bench
