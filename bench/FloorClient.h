// The protocol's floor: the least a client must do to deliver one message by SMTP, with plain
// blocking sockets and nothing around them. The benchmarks measure the library against it.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace korvalo::bench {

// One delivery: the envelope and the message bytes exactly as they go after DATA (dot-stuffed,
// every line ending in CR LF, without the final "." line).
struct FloorJob {
    int port = 25;  // on 127.0.0.1
    std::string heloName;
    std::string mailFrom;             // the address between the angle brackets
    std::vector<std::string> rcptTo;  // likewise, one per RCPT TO
    std::string data;
};

// Connect, 220, EHLO, RSET, MAIL FROM, RCPT TO for each recipient, DATA, the data in one write,
// ".", QUIT (reply not read), close: the dialogue the library speaks. Throws std::runtime_error
// on a refused step.
void FloorSend(const FloorJob& job);

// Many deliveries over one connection, as a queue runner sends them: connect, 220, EHLO once;
// per message RSET (from the second on, RFC 5321 4.1.1.5), MAIL FROM, RCPT TO, DATA, the data,
// "."; QUIT at the end. With `pipelining` RSET, MAIL, RCPT and DATA go in one write and their
// replies are read after it (RFC 2920 3.1). Every job's port and HELO name must be the first's.
void FloorSendBatch(const std::vector<FloorJob>& jobs, bool pipelining);

// Replays a recorded dialogue whose message comes piece by piece: every command line before
// DATA in turn (a reply read after each, a 4xx or 5xx one refused), DATA (354), each piece
// `next` gives as soon as it gives it (false: no more), ".", QUIT (reply not read), close.
void FloorReplay(int port, const std::vector<std::string>& commands,
                 const std::function<bool(std::string_view&)>& next);

// The file work of one call at its least: the configuration file read whole under an exclusive
// lock (the close releases it) and its server settings taken, then the call's log lines
// appended in one write to the log opened for that entry, each line starting with the time
// stamp "YYYY-MM-DD HH:MM:SS" of the write.
struct FloorFiles {
    std::string config;
    std::string log;
    std::vector<std::string> lineTails;  // each log line after its time stamp, with its LF
};

// Throws std::runtime_error when a file cannot be read or written, or the configuration holds
// no smtp_host.
void FloorFileWork(const FloorFiles& files);

}  // namespace korvalo::bench
