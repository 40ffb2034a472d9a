// korvalo-bench: measures the library against the protocol's floor on loopback, both sides in
// the same run against the same smtp-sink, in rounds that alternate the sides (A B A B ...) so
// that the machine's drift cancels. Prints one table and a last summary line.
//
//   korvalo-bench [--quick] [--sink PATH] [--korvalo-send PATH] [--curl PATH]
//                 [--system-config] [--markdown FILE] [--only SECTION]
//
// --system-config allows writing /etc/Korvalo.conf and /var/log/Korvalo.log for the whole-process
// comparison; scripts/bench.sh passes it only inside a private mount namespace whose /etc and
// /var/log are overlays, so the machine's own files are never touched.
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "FloorClient.h"
#include "LibrarySide.h"

namespace fs = std::filesystem;
using namespace korvalo::bench;

namespace {

constexpr int kThreads = 8;
constexpr size_t kCStringMax = 32765;  // longest CSTRING argument a Firebird server passes

struct Options {
    bool quick = false;
    bool systemConfig = false;
    std::string sink = "/usr/sbin/smtp-sink";
    std::string korvaloSend;
    std::string curl = "/usr/bin/curl";
    std::string markdown;
    std::string only;  // one section: percall, threads, growth, body, attachment, nested, process
};

// One line of the result table.
struct Row {
    std::string what;
    std::string ours;
    std::string reference;
    std::string ratio;
    std::string target;
    std::string verdict;  // "ok", "short" or empty (no target)
    std::string name;     // short name of the target for the summary line
};

std::vector<Row> rows;
std::vector<std::string> notes;

std::string Fixed(double v, int digits) {
    char b[64];
    std::snprintf(b, sizeof b, "%.*f", digits, v);
    return b;
}

std::string Micros(double seconds) { return Fixed(seconds * 1e6, 0) + " µs"; }
std::string Millis(double seconds) { return Fixed(seconds * 1e3, seconds < 0.01 ? 2 : 1) + " ms"; }
std::string RatioText(const Summary& s) {
    return Fixed(s.median, 2) + " (" + Fixed(s.min, 2) + "–" + Fixed(s.max, 2) + ")";
}

void Progress(const std::string& text) { std::cerr << "korvalo-bench: " << text << std::endl; }

// A temporary directory removed at exit.
class WorkDir {
  public:
    WorkDir() {
        std::string pattern = (fs::temp_directory_path() / "korvalo-bench.XXXXXX").string();
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~WorkDir() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    std::string File(const std::string& name) const { return (path_ / name).string(); }

  private:
    fs::path path_;
};

std::string ConfigText(int port) {
    // log_level 4: every success line is written, so a call pays for all of its file work.
    return "[Korvalo]\nsmtp_host=127.0.0.1\nsmtp_port=" + std::to_string(port) +
           "\nlog_level=4\nsmtp_username=\nsmtp_password=\nbcc=\n";
}

// The files of one SendMail side: a configuration naming the sink, and a log.
struct CallFiles {
    std::string config;
    std::string log;
};

CallFiles MakeCallFiles(const WorkDir& work, const std::string& name, int port) {
    CallFiles files{work.File(name + ".conf"), work.File(name + ".log")};
    WriteFile(files.config, ConfigText(port));
    WriteFile(files.log, "");
    return files;
}

// The floor's job from what the library sent: the same EHLO name, envelope and message bytes.
// The floor's own dialogue is captured once too and must match the library's byte for byte.
FloorJob JobFrom(const Transcript& t) {
    FloorJob job;
    for (const auto& c : t.commands) {
        if (c.rfind("EHLO ", 0) == 0) job.heloName = c.substr(5);
        if (c.rfind("MAIL FROM:<", 0) == 0) job.mailFrom = c.substr(11, c.size() - 12);
        if (c.rfind("RCPT TO:<", 0) == 0) job.rcptTo.push_back(c.substr(9, c.size() - 10));
    }
    if (job.heloName.empty() || t.data.empty()) {
        throw std::runtime_error("the captured dialogue has no EHLO or no message");
    }
    job.data = t.data;
    CaptureServer check;
    job.port = check.Port();
    FloorSend(job);
    Transcript replay = check.Wait();
    if (replay.commands != t.commands || replay.data != t.data) {
        throw std::runtime_error("the floor does not replay the library's dialogue exactly");
    }
    return job;
}

// Captures once what SendMail sends for `call` and makes the floor's job of it.
FloorJob CaptureJob(const WorkDir& work, const MailCall& call) {
    CaptureServer capture;
    CallFiles files = MakeCallFiles(work, "capture", capture.Port());
    SendMailInProcess(files.config, files.log, call);
    return JobFrom(capture.Wait());
}

// The floor's file work for `files`: the log lines one call writes there, without their
// time stamps (the floor writes its own).
FloorFiles FloorFilesFrom(const CallFiles& files, const MailCall& call) {
    size_t before = ReadFile(files.log).size();
    SendMailInProcess(files.config, files.log, call);
    std::string written = ReadFile(files.log).substr(before);
    FloorFiles floor{files.config, files.log, {}};
    constexpr size_t kStamp = 19;  // "YYYY-MM-DD HH:MM:SS"
    for (size_t pos = 0; pos < written.size();) {
        size_t end = written.find('\n', pos);
        end = end == std::string::npos ? written.size() : end + 1;
        if (end - pos <= kStamp) throw std::runtime_error("a log line without its time stamp");
        floor.lineTails.push_back(written.substr(pos + kStamp, end - pos - kStamp));
        pos = end;
    }
    if (floor.lineTails.empty()) throw std::runtime_error("the call wrote no log line");
    return floor;
}

// Rounds of A then B; each side runs `calls` times per round. Returns the per-call times of
// each side (one value per round) and the per-round ratio A/B.
struct Paired {
    std::vector<double> a, b, ratio;
};

Paired Alternate(int rounds, int calls, const std::function<void()>& a,
                 const std::function<void()>& b) {
    Paired p;
    a();  // warm both roads once: first-touch costs are not the steady state
    b();
    for (int r = 0; r < rounds; ++r) {
        double t0 = Now();
        for (int i = 0; i < calls; ++i) a();
        double t1 = Now();
        for (int i = 0; i < calls; ++i) b();
        double t2 = Now();
        p.a.push_back((t1 - t0) / calls);
        p.b.push_back((t2 - t1) / calls);
        p.ratio.push_back(p.a.back() / p.b.back());
    }
    return p;
}

// Calls per second of `threads` threads, each making `calls` calls with its own index.
double Throughput(int threads, int calls, const std::function<void(int)>& call) {
    std::vector<std::thread> pool;
    std::vector<std::string> errors(threads);
    double start = Now();
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            try {
                for (int i = 0; i < calls; ++i) call(t);
            } catch (const std::exception& e) {
                errors[t] = e.what();
            }
        });
    }
    for (auto& th : pool) th.join();
    double elapsed = Now() - start;
    for (const auto& e : errors) {
        if (!e.empty()) throw std::runtime_error(e);
    }
    return threads * calls / elapsed;
}

std::string Verdict(bool ok) { return ok ? "ok" : "short"; }

std::string Body(size_t size) {
    // Lines of 70 characters ended by LF, as a trigger would build a report text.
    std::string line = "The quick brown fox jumps over the lazy dog; Korvalo bench line text.";
    std::string body;
    while (body.size() < size) {
        body += line.substr(0, std::min(line.size(), size - body.size()));
        if (body.size() < size) body += '\n';
    }
    return body;
}

std::string Recipients(int n) {
    std::string list;
    for (int i = 1; i <= n; ++i) {
        if (i > 1) list += ", ";
        list += "rcpt" + std::to_string(i) + "@example.com";
    }
    return list;
}

MailCall Call(int recipients, size_t bodySize) {
    return {"Bench Sender <sender@example.com>", Recipients(recipients), "Korvalo benchmark",
            Body(bodySize)};
}

// ---- the measurements -------------------------------------------------------------------

void PerCall(const Options& o, const WorkDir& work, const std::vector<int>& ports) {
    Progress("per call, one thread, small message");
    MailCall call = Call(1, 300);
    FloorJob job = CaptureJob(work, call);
    job.port = ports[0];
    CallFiles files = MakeCallFiles(work, "percall", ports[0]);
    FloorFiles floorFiles = FloorFilesFrom(files, call);
    int rounds = o.quick ? 5 : 15;
    int calls = o.quick ? 50 : 200;
    // The floor does the same file work as the call, at its least (FloorFileWork), and then
    // the dialogue. Each side's calls also count the calling thread's CPU time (user and
    // system), summed per round; the first call of each side warms it and is not counted.
    struct CpuCount {
        int calls = 0;
        double round = 0;
        std::vector<double> perCall;
    } cpuA, cpuB;
    auto counted = [calls](CpuCount& count, const std::function<void()>& work) {
        timespec t0{}, t1{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t0);
        work();
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t1);
        if (count.calls++ == 0) return;
        count.round +=
            static_cast<double>(t1.tv_sec - t0.tv_sec) + (t1.tv_nsec - t0.tv_nsec) * 1e-9;
        if ((count.calls - 1) % calls == 0) {
            count.perCall.push_back(count.round / calls);
            count.round = 0;
        }
    };
    Paired p = Alternate(
        rounds, calls,
        [&] { counted(cpuA, [&] { SendMailInProcess(files.config, files.log, call); }); },
        [&] {
            counted(cpuB, [&] {
                FloorFileWork(floorFiles);
                FloorSend(job);
            });
        });
    std::vector<double> cpuRatio;
    for (size_t i = 0; i < cpuA.perCall.size() && i < cpuB.perCall.size(); ++i) {
        cpuRatio.push_back(cpuA.perCall[i] / cpuB.perCall[i]);
    }
    Summary r = Summarize(p.ratio);
    // The goal counts the rounds above it as well (no more than two of them).
    constexpr double kPerCallGoal = 1.08;
    size_t above = 0;
    for (double x : p.ratio) above += x > kPerCallGoal ? 1 : 0;
    rows.push_back(
        {"per call, 1 thread, small message (" + std::to_string(job.data.size()) + " bytes)",
         Micros(Summarize(p.a).median), Micros(Summarize(p.b).median),
         RatioText(r) + ", " + std::to_string(above) + " of " + std::to_string(p.ratio.size()) +
             " rounds above",
         "≤ " + Fixed(kPerCallGoal, 2) + " × floor", Verdict(r.median <= kPerCallGoal),
         "per call"});
    size_t cpuAbove = 0;
    for (double x : cpuRatio) cpuAbove += x > kPerCallGoal ? 1 : 0;
    rows.push_back({"  client CPU per call (user and system, the calling thread)",
                    Micros(Summarize(cpuA.perCall).median), Micros(Summarize(cpuB.perCall).median),
                    RatioText(Summarize(cpuRatio)) + ", " + std::to_string(cpuAbove) + " of " +
                        std::to_string(cpuRatio.size()) + " rounds above " + Fixed(kPerCallGoal, 2),
                    "(for reading)", "", ""});
    // For reading the gap: what one call spends on its files alone (no message, no network),
    // against the floor's file work.
    Paired fileWork = Alternate(
        rounds, calls, [&] { FileWorkInProcess(files.config, files.log, call); },
        [&] { FloorFileWork(floorFiles); });
    // The SMTP client alone, same dialogue and bytes as the call, no files.
    Paired session = Alternate(
        rounds, calls, [&] { SendWithAttachment(ports[0], call, ""); }, [&] { FloorSend(job); });
    rows.push_back({"  the SMTP session alone (TIdSMTP connect, send, disconnect)",
                    Micros(Summarize(session.a).median), Micros(Summarize(session.b).median),
                    RatioText(Summarize(session.ratio)), "(for reading)", "", ""});
    std::vector<double> compose;
    for (int round = 0; round < rounds; ++round) {
        double t0 = Now();
        for (int i = 0; i < calls; ++i) ComposeInProcess(call);
        compose.push_back((Now() - t0) / calls);
    }
    rows.push_back({"  of which: composing the message and its header block (no I/O)",
                    Micros(Summarize(compose).median), "", "", "(for reading)", "", ""});
    rows.push_back({"  of which: configuration step and 3 log lines (files only)",
                    Micros(Summarize(fileWork.a).median), Micros(Summarize(fileWork.b).median),
                    RatioText(Summarize(fileWork.ratio)), "(for reading)", "", ""});
}

void Threads(const Options& o, const WorkDir& work, const std::vector<int>& ports) {
    Progress("thread scaling, 1 and 8 threads, one sink per thread");
    MailCall call = Call(1, 300);
    FloorJob base = CaptureJob(work, call);
    std::vector<CallFiles> files;
    std::vector<FloorFiles> floorFiles;
    std::vector<FloorJob> jobs;
    for (int t = 0; t < kThreads; ++t) {
        files.push_back(MakeCallFiles(work, "thread" + std::to_string(t), ports[t]));
        floorFiles.push_back(FloorFilesFrom(files.back(), call));
        jobs.push_back(base);
        jobs.back().port = ports[t];
    }
    // The goal's rule: at least eight rounds, their median at the goal and no more than two
    // rounds on the wrong side of it.
    constexpr double kGoal = 0.95;
    int rounds = o.quick ? 3 : 9;
    int calls = o.quick ? 50 : 250;
    auto library = [&](int t) { SendMailInProcess(files[t].config, files[t].log, call); };
    // The floor does what one call does: the same file work at its least, then the dialogue.
    auto floor = [&](int t) {
        FloorFileWork(floorFiles[t]);
        FloorSend(jobs[t]);
    };
    auto dialogue = [&](int t) { FloorSend(jobs[t]); };
    std::vector<double> lib1, lib8, libRatio, floor1, floor8, floorRatio, bareRatio, quotient;
    Throughput(kThreads, 5, library);
    Throughput(kThreads, 5, floor);
    for (int r = 0; r < rounds; ++r) {
        // A B B A: the two sides' runs of one thread count follow each other, so that the
        // quotient, (SendMail ÷ floor at 8 threads) ÷ (SendMail ÷ floor at 1), compares runs
        // made under the same load of the machine.
        lib1.push_back(Throughput(1, calls, library));
        floor1.push_back(Throughput(1, calls, floor));
        floor8.push_back(Throughput(kThreads, calls, floor));
        lib8.push_back(Throughput(kThreads, calls, library));
        libRatio.push_back(lib8.back() / lib1.back());
        floorRatio.push_back(floor8.back() / floor1.back());
        quotient.push_back(libRatio.back() / floorRatio.back());
        double bare1 = Throughput(1, calls, dialogue);
        bareRatio.push_back(Throughput(kThreads, calls, dialogue) / bare1);
    }
    auto cps = [](const std::vector<double>& v) {
        return Fixed(Summarize(v).median, 0) + " calls/s";
    };
    auto times = [](const std::vector<double>& v) { return Fixed(Summarize(v).median, 2) + " ×"; };
    size_t below = 0;
    for (double q : quotient) below += q < kGoal ? 1 : 0;
    Summary s = Summarize(quotient);
    rows.push_back({"thread scaling: SendMail's 8-thread scaling ÷ the floor's (one sink each)",
                    times(libRatio), times(floorRatio),
                    RatioText(s) + ", " + std::to_string(below) + " of " +
                        std::to_string(quotient.size()) + " rounds below",
                    "≥ " + Fixed(kGoal, 2), Verdict(s.median >= kGoal && below <= 2), "8 threads"});
    rows.push_back({"  SendMail, 8 threads vs 1", cps(lib8), cps(lib1),
                    RatioText(Summarize(libRatio)), "(for reading)", "", ""});
    rows.push_back({"  floor (the same file work and dialogue), 8 threads vs 1", cps(floor8),
                    cps(floor1), RatioText(Summarize(floorRatio)), "(for reading)", "", ""});
    rows.push_back({"  the floor's dialogue alone, 8 threads vs 1", "", "",
                    RatioText(Summarize(bareRatio)), "(for reading)", "", ""});
    Summary same = Summarize([&] {
        std::vector<double> v;
        for (size_t i = 0; i < lib8.size(); ++i) v.push_back(floor8[i] / lib8[i]);
        return v;
    }());
    rows.push_back({"  floor ÷ SendMail at 8 threads", cps(lib8), cps(floor8), RatioText(same),
                    "(for reading)", "", ""});
}

void Growth(const Options& o, const WorkDir& work, const std::vector<int>& ports) {
    Progress("growth with recipients and body size");
    struct Variant {
        Variant(int r, size_t b, std::string l) : recipients(r), body(b), label(std::move(l)) {}
        int recipients;
        size_t body;
        std::string label;
        MailCall call;
        FloorJob job;
        int calls = 0;
        std::vector<double> ours, floor, ratio;
    };
    std::vector<Variant> variants;
    variants.emplace_back(1, 1024, "1 recipient, 1 KiB body");
    variants.emplace_back(10, 1024, "10 recipients, 1 KiB body");
    variants.emplace_back(100, 1024, "100 recipients, 1 KiB body");
    variants.emplace_back(1, kCStringMax, "1 recipient, 32 KiB body");
    variants.emplace_back(100, kCStringMax, "100 recipients, 32 KiB body");
    CallFiles files = MakeCallFiles(work, "growth", ports[0]);
    for (auto& v : variants) {
        v.call = Call(v.recipients, v.body);
        v.job = CaptureJob(work, v.call);
        v.job.port = ports[0];
        v.calls = v.recipients >= 100 ? (o.quick ? 5 : 15) : (o.quick ? 20 : 50);
    }
    // Every round measures every variant, so the differences between variants are taken within
    // one round and the machine's drift cancels in them too.
    int rounds = o.quick ? 3 : 9;
    std::vector<double> perRecipientOurs, perRecipientFloor, bodyOurs, bodyFloor;
    for (int r = 0; r < rounds; ++r) {
        for (auto& v : variants) {
            Paired p = Alternate(
                1, v.calls, [&] { SendMailInProcess(files.config, files.log, v.call); },
                [&] { FloorSend(v.job); });
            v.ours.push_back(p.a[0]);
            v.floor.push_back(p.b[0]);
            v.ratio.push_back(p.ratio[0]);
        }
        perRecipientOurs.push_back((variants[2].ours[r] - variants[0].ours[r]) / 99);
        perRecipientFloor.push_back((variants[2].floor[r] - variants[0].floor[r]) / 99);
        bodyOurs.push_back(variants[3].ours[r] - variants[0].ours[r]);
        bodyFloor.push_back(variants[3].floor[r] - variants[0].floor[r]);
    }
    for (const auto& v : variants) {
        rows.push_back({"growth: " + v.label, Micros(Summarize(v.ours).median),
                        Micros(Summarize(v.floor).median), RatioText(Summarize(v.ratio)),
                        "(linear)", "", ""});
    }
    // Linear in recipients: the 10-recipient time lies on the line through 1 and 100.
    double slopeOurs = Summarize(perRecipientOurs).median;
    double slopeFloor = Summarize(perRecipientFloor).median;
    double predicted = Summarize(variants[0].ours).median + 9 * slopeOurs;
    rows.push_back({"growth: each further recipient", Micros(slopeOurs), Micros(slopeFloor),
                    Fixed(slopeOurs / slopeFloor, 2),
                    "10 recipients: " + Micros(Summarize(variants[1].ours).median) + " measured, " +
                        Micros(predicted) + " on the line",
                    "", ""});
    double bodyA = Summarize(bodyOurs).median, bodyB = Summarize(bodyFloor).median;
    rows.push_back({"growth: 32 KiB body instead of 1 KiB (1 recipient)", Micros(bodyA),
                    Micros(bodyB), Fixed(bodyA / bodyB, 2), "(its bytes only)", "", ""});
}

// CPU time of the calling thread in seconds (user and system): the sink is another process, so
// this is the client's own work, the kernel's part of its sends included.
double ThreadCpu() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// A body of `size` bytes in lines of 70 characters ended by LF; with `eightBit` every line
// holds two UTF-8 letters, so the message goes quoted-printable.
std::string LargeBody(size_t size, bool eightBit) {
    std::string line =
        eightBit ? "Grüße aus der Datenbank: the quick brown fox jumps over the lazy dog ä"
                 : "The quick brown fox jumps over the lazy dog; Korvalo bench line text.";
    std::string body;
    body.reserve(size);
    while (body.size() < size) {
        body += line.substr(0, std::min(line.size(), size - body.size()));
        if (body.size() < size) body += '\n';
    }
    return body;
}

// Large bodies through the mail job (the path of korvalo-send and the UDR's BLOB body) against
// the floor sending the same bytes after DATA: wall time and the client thread's CPU time,
// paired per round.
void BodySizes(const Options& o, const WorkDir& work, const std::vector<int>& ports,
               const std::string& self) {
    struct Variant {
        size_t size;
        bool eightBit;
        std::string label;
        double wallGoal;
        double cpuGoal;  // 0: none
    };
    const std::vector<Variant> variants = {
        {1u << 20, false, "7-bit body 1 MiB", 1.05, 0},
        {10u << 20, false, "7-bit body 10 MiB", 1.05, 1.5},
        {1u << 20, true, "8-bit body 1 MiB (quoted-printable)", 1.3, 0},
        {10u << 20, true, "8-bit body 10 MiB (quoted-printable)", 1.3, 0},
    };
    CallFiles files = MakeCallFiles(work, "body", ports[0]);
    // A configuration file changed within the last 2 s is read again until it is quiet: the
    // measurement starts after that.
    SendMailInProcess(files.config, files.log, Call(1, 300));
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    for (const Variant& v : variants) {
        Progress("body: " + v.label);
        MailCall call = Call(1, 0);
        call.body = LargeBody(v.size, v.eightBit);
        FloorJob job = CaptureJob(work, call);
        job.port = ports[0];
        FloorFiles floorFiles = FloorFilesFrom(files, call);
        int rounds = o.quick ? 4 : 9;
        int calls = v.size > (1u << 20) ? (o.quick ? 1 : 3) : (o.quick ? 3 : 10);
        std::vector<double> wallRatio, cpuRatio, wallA, wallB, cpuA, cpuB;
        // The floor does the call's file work as well, at its least (FloorFileWork).
        auto floor = [&] {
            FloorFileWork(floorFiles);
            FloorSend(job);
        };
        SendMailInProcess(files.config, files.log, call);
        floor();
        for (int r = 0; r < rounds; ++r) {
            double w0 = Now(), c0 = ThreadCpu();
            for (int i = 0; i < calls; ++i) SendMailInProcess(files.config, files.log, call);
            double w1 = Now(), c1 = ThreadCpu();
            for (int i = 0; i < calls; ++i) floor();
            double w2 = Now(), c2 = ThreadCpu();
            wallA.push_back((w1 - w0) / calls);
            wallB.push_back((w2 - w1) / calls);
            cpuA.push_back((c1 - c0) / calls);
            cpuB.push_back((c2 - c1) / calls);
            wallRatio.push_back(wallA.back() / wallB.back());
            cpuRatio.push_back(cpuA.back() / cpuB.back());
        }
        const std::string bytes = " (" + std::to_string(job.data.size()) + " bytes after DATA)";
        Summary w = Summarize(wallRatio);
        Summary c = Summarize(cpuRatio);
        // The goals count the rounds above them as well (no more than two of them).
        auto above = [](const std::vector<double>& ratios, double goal) {
            size_t n = 0;
            for (double x : ratios) n += x > goal ? 1 : 0;
            return ", " + std::to_string(n) + " of " + std::to_string(ratios.size()) +
                   " rounds above";
        };
        rows.push_back({"body: " + v.label + bytes + ", wall", Millis(Summarize(wallA).median),
                        Millis(Summarize(wallB).median),
                        RatioText(w) + above(wallRatio, v.wallGoal),
                        "≤ " + Fixed(v.wallGoal, 2) + " × floor", Verdict(w.median <= v.wallGoal),
                        v.label + " wall"});
        rows.push_back({"body: " + v.label + ", client CPU", Millis(Summarize(cpuA).median),
                        Millis(Summarize(cpuB).median),
                        RatioText(c) + (v.cpuGoal > 0 ? above(cpuRatio, v.cpuGoal) : ""),
                        v.cpuGoal > 0 ? "≤ " + Fixed(v.cpuGoal, 2) + " × floor" : "(for reading)",
                        v.cpuGoal > 0 ? Verdict(c.median <= v.cpuGoal) : "", v.label + " CPU"});
    }

    // The call's peak memory: in a child that holds the body as the caller's text, the peak
    // resident set is reset (clear_refs 5), then one call; what the resident set rose above
    // its level before the call is what the call took.
    for (bool eightBit : {false, true}) {
        const size_t size = 10u << 20;
        Progress(std::string("body: peak memory of a call, 10 MiB ") +
                 (eightBit ? "8-bit" : "7-bit"));
        std::vector<double> rise;
        for (int r = 0; r < (o.quick ? 1 : 3); ++r) {
            std::string out = work.File("rss-body.out");
            int rc = RunChild({self, "--rss-body-child", files.config, files.log,
                               std::to_string(size), eightBit ? "8" : "7", out},
                              nullptr, nullptr);
            if (rc != 0) throw std::runtime_error("the body memory child failed");
            rise.push_back(std::stod(ReadFile(out)));
        }
        Summary d = Summarize(rise);
        const double limit = static_cast<double>(size >> 10) + 2048;
        auto mib = [](double kib) { return Fixed(kib / 1024, 1) + " MiB"; };
        rows.push_back({std::string("body: peak memory of a call with a 10 MiB ") +
                            (eightBit ? "8-bit" : "7-bit") + " body",
                        "+" + mib(d.median), mib(limit),
                        "+" + mib(d.median) + " (+" + mib(d.min) + " to +" + mib(d.max) + ")",
                        "≤ body + 2 MiB", Verdict(d.median <= limit),
                        std::string("body peak memory ") + (eightBit ? "8-bit" : "7-bit")});
    }
}

void Attachment(const Options& o, const WorkDir& work, const std::vector<int>& ports,
                const std::string& self) {
    Progress("10 MiB attachment: TIdSMTP against the floor");
    auto makeFile = [&](const std::string& name, size_t size) {
        std::string bytes(size, '\0');
        uint64_t x = 0x9E3779B97F4A7C15ull;
        for (auto& c : bytes) {  // xorshift: incompressible, the same in every run
            x ^= x << 13, x ^= x >> 7, x ^= x << 17;
            c = static_cast<char>(x >> 56);
        }
        std::string path = work.File(name);
        WriteFile(path, bytes);
        return path;
    };
    MailCall call = Call(1, 300);
    std::string tenMiB = makeFile("attachment-10MiB.bin", 10u << 20);
    FloorJob job = [&] {
        CaptureServer capture;
        SendWithAttachment(capture.Port(), call, tenMiB);
        return JobFrom(capture.Wait());
    }();
    job.port = ports[0];
    int rounds = o.quick ? 3 : 7;
    Paired p = Alternate(
        rounds, 1, [&] { SendWithAttachment(ports[0], call, tenMiB); }, [&] { FloorSend(job); });
    Summary r = Summarize(p.ratio);
    rows.push_back(
        {"10 MiB attachment by TIdSMTP (" + std::to_string(job.data.size()) + " bytes after DATA)",
         Millis(Summarize(p.a).median), Millis(Summarize(p.b).median), RatioText(r),
         "≤ 1.3 × floor", Verdict(r.median <= 1.3), "10 MiB attachment"});
    fs::remove(tenMiB);

    Progress("peak resident memory, 1 MiB and 100 MiB attachment (child processes)");
    std::string oneMiB = makeFile("attachment-1MiB.bin", 1u << 20);
    std::string hundredMiB = makeFile("attachment-100MiB.bin", 100u << 20);
    auto peak = [&](const std::string& file) {
        std::string out = work.File("rss.out");
        int rc =
            RunChild({self, "--rss-child", std::to_string(ports[0]), file, out}, nullptr, nullptr);
        if (rc != 0) throw std::runtime_error("the memory child failed");
        return std::stod(ReadFile(out));
    };
    std::vector<double> small, large, diff;
    for (int r = 0; r < (o.quick ? 1 : 3); ++r) {
        small.push_back(peak(oneMiB));
        large.push_back(peak(hundredMiB));
        diff.push_back(large.back() - small.back());
    }
    auto mib = [](double kib) { return Fixed(kib / 1024, 1) + " MiB"; };
    auto signedMib = [&](double kib) {
        double tenths = std::round(kib / 102.4);  // in 0.1 MiB
        return (tenths < 0 ? "−" : "+") + mib(std::fabs(tenths) * 102.4);
    };
    Summary d = Summarize(diff);
    rows.push_back({"peak RSS, 100 MiB vs 1 MiB attachment", mib(Summarize(large).median),
                    mib(Summarize(small).median),
                    signedMib(d.median) + " (" + signedMib(d.min) + " to " + signedMib(d.max) + ")",
                    "≤ +2 MiB", Verdict(d.median <= 2048), "peak memory"});
}

// The nested layout: HTML with its text alternative and a 20 MiB file read as a stream (as the
// outbox reads a BLOB), base64 through the MIME part encoder, against the floor sending the same
// bytes already encoded, so the encoding counts against us.
void NestedAttachment(const Options& o, const WorkDir& work, const std::vector<int>& ports,
                      const std::string& self) {
    Progress("20 MiB attachment in the nested layout: TIdSMTP against the floor");
    auto makeFile = [&](const std::string& name, size_t size) {
        std::string bytes(size, '\0');
        uint64_t x = 0x2545F4914F6CDD1Dull;
        for (auto& c : bytes) {
            x ^= x << 13, x ^= x >> 7, x ^= x << 17;
            c = static_cast<char>(x >> 56);
        }
        std::string path = work.File(name);
        WriteFile(path, bytes);
        return path;
    };
    MailCall call = Call(1, 300);
    std::string file = makeFile("nested-20MiB.bin", 20u << 20);
    FloorJob job = [&] {
        CaptureServer capture;
        SendNestedWithAttachment(capture.Port(), call, file);
        return JobFrom(capture.Wait());
    }();
    job.port = ports[0];
    int rounds = o.quick ? 3 : 7;
    Paired p = Alternate(
        rounds, 1, [&] { SendNestedWithAttachment(ports[0], call, file); },
        [&] { FloorSend(job); });
    Summary r = Summarize(p.ratio);
    rows.push_back({"20 MiB attachment, HTML mail, nested layout (" +
                        std::to_string(job.data.size()) + " bytes after DATA)",
                    Millis(Summarize(p.a).median), Millis(Summarize(p.b).median), RatioText(r),
                    "≤ 1.3 × floor", Verdict(r.median <= 1.3), "nested attachment"});

    Progress("peak resident memory, nested layout, 1 MiB and 20 MiB attachment");
    std::string small_file = makeFile("nested-1MiB.bin", 1u << 20);
    auto peak = [&](const std::string& path) {
        std::string out = work.File("rss-nested.out");
        int rc = RunChild({self, "--rss-nested-child", std::to_string(ports[0]), path, out},
                          nullptr, nullptr);
        if (rc != 0) throw std::runtime_error("the memory child failed");
        return std::stod(ReadFile(out));
    };
    std::vector<double> diff, large, small;
    for (int i = 0; i < (o.quick ? 1 : 3); ++i) {
        small.push_back(peak(small_file));
        large.push_back(peak(file));
        diff.push_back(large.back() - small.back());
    }
    Summary d = Summarize(diff);
    auto mib = [](double kib) { return Fixed(kib / 1024, 1) + " MiB"; };
    rows.push_back({"peak RSS, nested layout, 20 MiB vs 1 MiB attachment",
                    mib(Summarize(large).median), mib(Summarize(small).median),
                    (d.median < 0 ? "−" : "+") + mib(std::fabs(d.median)), "< +4 MiB",
                    Verdict(d.median < 4096), "nested peak memory"});
    fs::remove(file);
    fs::remove(small_file);
}

int RssNestedChild(int port, const std::string& file, const std::string& out) {
    SendNestedWithAttachment(port, Call(1, 300), file);
    std::string status = ReadFile("/proc/self/status");
    size_t at = status.find("VmHWM:");
    if (at == std::string::npos) return 1;
    WriteFile(out, std::to_string(std::atol(status.c_str() + at + 6)));
    return 0;
}

void WholeProcess(const Options& o, const WorkDir& work, const std::vector<int>& ports) {
    Progress("whole process: korvalo-send against curl");
    if (o.korvaloSend.empty() || access(o.korvaloSend.c_str(), X_OK) != 0) {
        notes.push_back("korvalo-send vs curl skipped: korvalo-send not built");
        return;
    }
    if (access(o.curl.c_str(), X_OK) != 0) {
        notes.push_back("korvalo-send vs curl skipped: " + o.curl + " missing");
        return;
    }
    if (!o.systemConfig) {
        notes.push_back(
            "korvalo-send vs curl skipped: it reads /etc/Korvalo.conf; run through "
            "scripts/bench.sh, which gives it a private /etc");
        return;
    }
    WriteFile("/etc/Korvalo.conf", ConfigText(ports[0]));
    WriteFile("/var/log/Korvalo.log", "");
    MailCall call = Call(1, 300);
    FloorJob job = CaptureJob(work, call);
    std::string message = work.File("message.eml");
    WriteFile(message, job.data);
    std::vector<std::string> ours{o.korvaloSend, call.sender, call.recipients, call.subject,
                                  call.body};
    std::vector<std::string> theirs{
        o.curl,           "-s",         "smtp://127.0.0.1:" + std::to_string(ports[0]),
        "--mail-from",    job.mailFrom, "--mail-rcpt",
        job.rcptTo.at(0), "-T",         message};
    auto run = [](const std::vector<std::string>& argv) {
        double t = 0;
        if (RunChild(argv, &t, nullptr) != 0) throw std::runtime_error(argv[0] + " failed");
        return t;
    };
    // The goal's rule: its median at the goal and no more than two rounds below it.
    constexpr double kGoal = 3;
    int rounds = o.quick ? 5 : 15, calls = o.quick ? 3 : 10;
    Paired p = Alternate(
        rounds, calls, [&] { run(ours); }, [&] { run(theirs); });
    std::vector<double> speedup;
    size_t below = 0;
    for (double x : p.ratio) {
        speedup.push_back(1 / x);
        below += speedup.back() < kGoal ? 1 : 0;
    }
    Summary s = Summarize(speedup);
    rows.push_back({"whole process, one small message: curl time ÷ korvalo-send time",
                    Millis(Summarize(p.a).median), Millis(Summarize(p.b).median),
                    RatioText(s) + ", " + std::to_string(below) + " of " +
                        std::to_string(speedup.size()) + " rounds below",
                    "≥ " + Fixed(kGoal, 0) + " × faster", Verdict(s.median >= kGoal && below <= 2),
                    "korvalo-send vs curl"});
    // For reading: the same program started without reaching SendMail (a library path that does
    // not exist), i.e. exec and the dynamic loader.
    std::vector<std::string> bare{o.korvaloSend, "--library",     work.File("absent/libKorvalo.so"),
                                  call.sender,   call.recipients, call.subject,
                                  call.body};
    std::vector<double> start;
    for (int r = 0; r < rounds; ++r) {
        double total = 0;
        for (int i = 0; i < calls; ++i) {
            double t = 0;
            RunChild(bare, &t, nullptr);  // fails by design: no library there
            total += t;
        }
        start.push_back(total / calls);
    }
    rows.push_back({"  of which: starting korvalo-send without loading the library",
                    Millis(Summarize(start).median), "", "", "(for reading)", "", ""});
}

// Child of the memory measurement: send one message with the attachment, then report the peak
// resident set of this process image (VmHWM; the exec'd image only, nothing of the parent).
int RssChild(int port, const std::string& file, const std::string& out) {
    SendWithAttachment(port, Call(1, 300), file);
    std::string status = ReadFile("/proc/self/status");
    size_t at = status.find("VmHWM:");
    if (at == std::string::npos) return 1;
    WriteFile(out, std::to_string(std::atol(status.c_str() + at + 6)));
    return 0;
}

// Child of the body memory measurement: the rise of the resident set over one call with the
// body already in memory, in KiB.
int RssBodyChild(const std::string& config, const std::string& log, size_t size, bool eightBit,
                 const std::string& out) {
    MailCall call = Call(1, 0);
    call.body = LargeBody(size, eightBit);
    auto kib = [](const std::string& status, const char* field) {
        size_t at = status.find(field);
        return at == std::string::npos ? -1L : std::atol(status.c_str() + at + std::strlen(field));
    };
    WriteFile("/proc/self/clear_refs", "5");  // the peak starts again from here
    const long before = kib(ReadFile("/proc/self/status"), "VmRSS:");
    SendMailInProcess(config, log, call);
    const long peak = kib(ReadFile("/proc/self/status"), "VmHWM:");
    if (before < 0 || peak < 0) return 1;
    WriteFile(out, std::to_string(peak - before));
    return 0;
}

void PrintTable(std::ostream& out) {
    out << "| measurement | Korvalo | floor / reference | ratio, median (min–max) | target | "
           "|\n|---|---|---|---|---|---|\n";
    for (const auto& r : rows) {
        out << "| " << r.what << " | " << r.ours << " | " << r.reference << " | " << r.ratio
            << " | " << r.target << " | " << r.verdict << " |\n";
    }
    for (const auto& n : notes) out << "\nNote: " << n << "\n";
}

}  // namespace

int main(int argc, char** argv) {
    try {
        if (argc == 5 && std::strcmp(argv[1], "--rss-child") == 0) {
            return RssChild(std::atoi(argv[2]), argv[3], argv[4]);
        }
        if (argc == 7 && std::strcmp(argv[1], "--rss-body-child") == 0) {
            return RssBodyChild(argv[2], argv[3], std::strtoul(argv[4], nullptr, 10),
                                argv[5][0] == '8', argv[6]);
        }
        if (argc == 5 && std::strcmp(argv[1], "--rss-nested-child") == 0) {
            return RssNestedChild(std::atoi(argv[2]), argv[3], argv[4]);
        }
        Options o;
        for (int i = 1; i < argc; ++i) {
            std::string a = argv[i];
            auto value = [&]() -> std::string {
                if (i + 1 >= argc) throw std::runtime_error(a + " needs a value");
                return argv[++i];
            };
            if (a == "--quick")
                o.quick = true;
            else if (a == "--system-config")
                o.systemConfig = true;
            else if (a == "--sink")
                o.sink = value();
            else if (a == "--korvalo-send")
                o.korvaloSend = value();
            else if (a == "--curl")
                o.curl = value();
            else if (a == "--markdown")
                o.markdown = value();
            else if (a == "--only")
                o.only = value();
            else
                throw std::runtime_error("unknown option " + a);
        }
        std::string self = fs::canonical("/proc/self/exe").string();
        WorkDir work;
        std::vector<std::unique_ptr<SmtpSink>> sinks;
        std::vector<int> ports;
        for (int t = 0; t < kThreads; ++t) {
            sinks.push_back(std::make_unique<SmtpSink>(o.sink, FreeLoopbackPort()));
            ports.push_back(sinks.back()->Port());
        }
        double start = Now();
        auto wanted = [&](const char* section) { return o.only.empty() || o.only == section; };
        if (wanted("percall")) PerCall(o, work, ports);
        if (wanted("threads")) Threads(o, work, ports);
        if (wanted("growth")) Growth(o, work, ports);
        if (wanted("body")) BodySizes(o, work, ports, self);
        if (wanted("attachment")) Attachment(o, work, ports, self);
        if (wanted("nested")) NestedAttachment(o, work, ports, self);
        if (wanted("process")) WholeProcess(o, work, ports);

        std::ostringstream table;
        PrintTable(table);
        std::cout << table.str();
        if (!o.markdown.empty()) WriteFile(o.markdown, table.str());
        int targets = 0, ok = 0;
        std::string shortOnes;
        for (const auto& r : rows) {
            if (r.verdict.empty()) continue;
            ++targets;
            if (r.verdict == "ok")
                ++ok;
            else
                shortOnes += (shortOnes.empty() ? "" : ", ") + r.name;
        }
        std::cout << "\nsummary: "
                  << (targets == 0
                          ? "no target in this run"
                          : std::to_string(ok) + " of " + std::to_string(targets) + " targets ok")
                  << (shortOnes.empty() ? "" : ", short: " + shortOnes) << " ("
                  << Fixed(Now() - start, 0) << " s, " << std::thread::hardware_concurrency()
                  << " cores)" << std::endl;
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "korvalo-bench: " << e.what() << std::endl;
        return 1;
    }
}
