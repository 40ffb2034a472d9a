// Measurement helpers of the benchmarks: clocks and statistics, loopback ports, the smtp-sink
// processes the measurements send to, a capture server that records what a client sends, and
// child processes whose wall time and peak resident memory are taken.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace korvalo::bench {

// Monotonic time in seconds.
double Now();

// Median, minimum and maximum of a non-empty sample.
struct Summary {
    double median = 0;
    double min = 0;
    double max = 0;
};
Summary Summarize(std::vector<double> values);

// A TCP port on 127.0.0.1 that nothing listens on right now (asked from the system, then
// released; the caller binds it soon after).
int FreeLoopbackPort();

// One smtp-sink process listening on 127.0.0.1:port; it accepts and discards every message.
// The destructor stops it (SIGTERM to its own pid, then waits).
class SmtpSink {
  public:
    SmtpSink(const std::string& program, int port);
    ~SmtpSink();
    SmtpSink(const SmtpSink&) = delete;
    SmtpSink& operator=(const SmtpSink&) = delete;

    int Port() const { return port_; }

  private:
    int port_;
    pid_t pid_ = -1;
};

// What one SMTP client sent to the capture server: the command lines (without CR LF) and the
// bytes between the 354 reply and the line ".", exactly as they arrived (dot-stuffed, each line
// ending in CR LF).
struct Transcript {
    std::vector<std::string> commands;
    std::string data;
};

// A one-connection SMTP server on 127.0.0.1 that accepts one message and records it.
class CaptureServer {
  public:
    CaptureServer();
    ~CaptureServer();
    CaptureServer(const CaptureServer&) = delete;
    CaptureServer& operator=(const CaptureServer&) = delete;

    int Port() const { return port_; }
    // Waits (at most 60 s) for the session to end and returns what was received.
    Transcript Wait();

  private:
    void Serve();

    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
    Transcript transcript_;
    std::string error_;
    std::atomic<bool> done_{false};
};

// Runs a program (argv[0] is the path), output to /dev/null, and waits for it. Returns the exit
// status (-1 when it did not exit normally); gives the wall time and the peak resident set of
// the child in KiB.
int RunChild(const std::vector<std::string>& argv, double* seconds, long* maxRssKiB);

// Reads a whole file / writes bytes to a file (mode 0600); throw std::runtime_error.
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& bytes);

}  // namespace korvalo::bench
