// Starting, probing, stopping and reading the aiosmtpd test server.
#include "support/AiosmtpdServer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "support/LoopbackPorts.h"
#include "support/Subprocess.h"

namespace korvalo::test {

namespace {

constexpr const char* kPython = "/usr/bin/python3";
constexpr int kStartLimitMs = 10000;

// aiosmtpd's command line, with the server's own name fixed: it asks socket.getfqdn() on every
// connection, and on a host whose name is not in /etc/hosts that is a DNS query, which can take
// the resolver's full retry time (5 s) and stall every session behind it.
constexpr const char* kLauncher =
    "import runpy, socket\n"
    "lookup = socket.getfqdn\n"
    "socket.getfqdn = lambda name='': lookup(name) if name else 'localhost'\n"
    "runpy.run_module('aiosmtpd', run_name='__main__', alter_sys=True)\n";

std::string HeaderValue(const std::string& text, const std::string& name) {
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(pos, end - pos);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) break;  // end of the header block
        if (line.size() > name.size() && line.compare(0, name.size(), name) == 0 &&
            line[name.size()] == ':') {
            size_t v = name.size() + 1;
            while (v < line.size() && line[v] == ' ') ++v;
            return line.substr(v);
        }
        pos = end + 1;
    }
    return {};
}

}  // namespace

bool AiosmtpdServer::Available() {
    std::string out;
    return access(kPython, X_OK) == 0 &&
           RunProcess({kPython, "-c", "import aiosmtpd"}, "", &out, 20000) == 0;
}

AiosmtpdServer::AiosmtpdServer(std::vector<std::string> options)
    : mailDir_(dir_.File("mail")),
      logPath_(dir_.File("aiosmtpd.log")),
      options_(std::move(options)) {
    // The port is found free and then handed to the server, so another process may take it in
    // between; a few attempts make that race harmless.
    for (int attempt = 0; attempt < 3 && pid_ < 0; ++attempt) {
        int port = UnusedLoopbackPort();
        if (port != 0 && StartOn(port)) port_ = port;
    }
    if (pid_ < 0) ADD_FAILURE() << "aiosmtpd did not start:\n" << LogText();
}

bool AiosmtpdServer::StartOn(int port) {
    std::vector<std::string> args = {kPython, "-c", kLauncher,
                                     "-n",    "-l", "127.0.0.1:" + std::to_string(port)};
    args.insert(args.end(), options_.begin(), options_.end());
    args.insert(args.end(), {"-c", "aiosmtpd.handlers.Mailbox", mailDir_});
    pid_t pid = StartProcess(args, logPath_);
    if (pid < 0) return false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartLimitMs);
    while (std::chrono::steady_clock::now() < deadline) {
        if (WaitProcess(pid, 0)) return false;  // it ended: port taken or module missing
        if (LoopbackAccepts(port)) {
            pid_ = pid;
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    StopProcess(pid);
    return false;
}

AiosmtpdServer::~AiosmtpdServer() { StopProcess(pid_); }

std::string AiosmtpdServer::LogText() const {
    std::error_code ec;
    if (!std::filesystem::exists(logPath_, ec)) return {};
    return ReadFile(logPath_);
}

std::vector<DeliveredMessage> AiosmtpdServer::Messages() const {
    namespace fs = std::filesystem;
    std::vector<DeliveredMessage> out;
    std::error_code ec;
    fs::path dir = fs::path(mailDir_) / "new";
    if (!fs::is_directory(dir, ec)) return out;
    std::vector<std::pair<fs::file_time_type, std::string>> files;
    for (const auto& entry : fs::directory_iterator(dir, ec))
        if (entry.is_regular_file()) files.emplace_back(entry.last_write_time(), entry.path());
    std::sort(files.begin(), files.end());
    for (const auto& [time, path] : files) {
        DeliveredMessage m;
        m.path = path;
        m.text = ReadFile(path);
        m.mailFrom = HeaderValue(m.text, "X-MailFrom");
        std::string rcpt = HeaderValue(m.text, "X-RcptTo");
        for (size_t pos = 0; !rcpt.empty();) {
            size_t comma = rcpt.find(", ", pos);
            m.rcptTo.push_back(rcpt.substr(pos, comma - pos));
            if (comma == std::string::npos) break;
            pos = comma + 2;
        }
        out.push_back(std::move(m));
    }
    return out;
}

bool AiosmtpdServer::WaitForMessages(size_t count, int timeoutMs) const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (Messages().size() >= count) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace korvalo::test
