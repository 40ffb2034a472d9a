// A loopback SMTP peer for tests: it answers from a script of replies, can refuse, stall or drop
// the connection at any step, and records every byte each connection sent it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace korvalo::test {

// One step of a script. Step 0 of a connection runs right after accept (the greeting); every
// further step answers one received command line. After a command "DATA" answered with a reply
// that starts with "354", the server collects the message lines up to the line "." and the next
// step answers the end of the data.
struct SmtpStep {
    std::string bytes;     // sent as they are (no line end added)
    int delayMs = 0;       // wait this long before acting: a stalled server
    bool close = false;    // close the connection after sending `bytes`
    bool noReply = false;  // consume the command, send nothing, keep the connection
};

// Convenience constructors for steps.
SmtpStep Reply(const std::string& text);  // text + CR LF; "\n" inside text becomes CR LF
SmtpStep Raw(const std::string& bytes);   // bytes exactly as given
SmtpStep Drop();                          // close without answering (at step 0: refuse)
SmtpStep ReplyThenDrop(const std::string& text);
SmtpStep Stall(int delayMs, SmtpStep then);  // `then` after delayMs
SmtpStep Silent();                           // read the command, answer nothing

using SmtpScript = std::vector<SmtpStep>;

// A typical accepting dialogue: greeting 220, EHLO 250 (with `ehloLines` as further 250- lines),
// RSET, MAIL, one RCPT per recipient, DATA 354, end of data 250, QUIT 221.
SmtpScript AcceptingScript(int recipients = 1, const std::vector<std::string>& ehloLines = {});

class ScriptedSmtpServer {
  public:
    // Connection k runs scripts[k]; connections beyond the list run the last script again.
    // Listens on 127.0.0.1 on a free port; the listener thread serves connections one at a time.
    explicit ScriptedSmtpServer(std::vector<SmtpScript> scripts);
    explicit ScriptedSmtpServer(SmtpScript script)
        : ScriptedSmtpServer(std::vector<SmtpScript>{std::move(script)}) {}
    ScriptedSmtpServer(const ScriptedSmtpServer&) = delete;
    ScriptedSmtpServer& operator=(const ScriptedSmtpServer&) = delete;
    // Stops the listener, closes any open connection and joins the thread (bounded).
    ~ScriptedSmtpServer();

    int Port() const noexcept { return port_; }

    // Waits until `count` connections have ended (peer closed, dropped by the script, or idle for
    // longer than the idle bound). Returns false when `timeoutMs` passed first.
    bool WaitForClosed(int count, int timeoutMs = 5000);

    int ConnectionCount() const;  // connections accepted so far
    // Every byte that connection `index` sent, in order (empty when there is no such connection).
    std::string Received(int index = 0) const;
    // The message text of DATA phase `phase` of connection `index`: the lines after the 354
    // reply up to, not including, the line ".", exactly as sent (dots not removed).
    std::string Data(int index = 0, int phase = 0) const;

    // A connection that sends nothing for this long is closed by the server (bounds every test).
    static constexpr int kIdleLimitMs = 10000;

  private:
    struct Connection {
        std::string received;
        std::vector<std::string> data;
        bool closed = false;
    };

    void Serve();
    void RunConnection(int fd, const SmtpScript& script, int index);
    bool WaitStopped(int ms);  // sleeps up to ms; true when stop was requested
    bool Act(int fd, const SmtpStep& step);
    void Append(int index, const std::string& bytes, bool toData);

    std::vector<SmtpScript> scripts_;
    int listenFd_ = -1;
    int stopPipe_[2] = {-1, -1};
    int port_ = 0;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Connection> connections_;
    bool serving_ = false;  // the listener thread is past its start (guarded by mutex_)
    std::thread thread_;
};

}  // namespace korvalo::test
