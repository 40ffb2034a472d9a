// The mail transaction with an outcome per recipient against real servers: several messages
// over one session (RSET between them) through aiosmtpd, with and without SMTPUTF8, and
// through Postfix's smtp-sink, pipelined, and one command at a time when it refuses every RCPT
// or MAIL.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "message/IdMessage.h"
#include "smtp/IdSMTP.h"
#include "smtp/MailTransaction.h"
#include "support/AiosmtpdServer.h"
#include "support/LoopbackPorts.h"
#include "support/Subprocess.h"
#include "support/TempDir.h"

namespace korvalo::test {
namespace {

// Sends mail through MailTransaction to servers running as separate processes and boils each
// result down to text that one comparison can check. Open connects the session, Fill builds the
// message, and Send gets the envelope as arguments of its own, so the envelope may name a
// recipient the message does not. States shortens the outcomes and Decoded recovers the envelope
// the server stored. Several transactions share one connection, and from the second on the first
// field of TransactionOptions is true, which puts an RSET and its reply in front. A reply left
// over from one transaction would therefore spoil the results of the next.
const std::string kUtf8Local = "\xE7\x94\xA8\xE6\x88\xB7@example.org";  // 用户@example.org

// Gives one word per recipient, in the order of Recipients: a letter for the state and the first
// digit of the code. Code 250 on an accepted recipient gives "A2", since 250 / 100 is 2. N stands
// for whatever state is neither accepted nor refused for good.
std::string States(const TransactionOutcome& outcome) {
    std::string text;
    for (const RecipientOutcome& o : outcome.Recipients) {
        if (!text.empty()) text += ' ';
        text += o.State == RecipientState::Accepted         ? "A"
                : o.State == RecipientState::RefusedForGood ? "G"
                                                            : "N";
        text += std::to_string(o.Code / 100);
    }
    return text;
}

// The Maildir handler writes a non-ASCII X-RcptTo as an RFC 2047 word: Python's email package
// reads it back, and the list is split at ", " again.
std::vector<std::string> Decoded(const std::vector<std::string>& rcpt_to) {
    std::string joined;
    for (const std::string& r : rcpt_to) joined += (joined.empty() ? "" : ", ") + r;
    std::string text;
    // The text goes in through stdin, so it needs no quoting, and end='' keeps print from adding a
    // line feed that would stick to the last address.
    const int code = RunProcess({"/usr/bin/python3", "-c",
                                 "import sys, email.header\n"
                                 "print(str(email.header.make_header(email.header.decode_header("
                                 "sys.stdin.read()))), end='')"},
                                joined, &text);
    // The function returns a value, so a fatal ASSERT cannot be used here; after a failure the
    // split goes on with whatever text came back.
    EXPECT_EQ(code, 0);
    std::vector<std::string> list;
    // "a, b" gives "a" from offset 0, then "b" from offset 3, where no comma follows and the loop
    // ends. Because of <=, an empty text still runs once and yields one empty entry, not an empty
    // list.
    for (size_t at = 0; at <= text.size();) {
        const size_t comma = text.find(", ", at);
        list.push_back(text.substr(at, comma == std::string::npos ? comma : comma - at));
        if (comma == std::string::npos) break;
        at = comma + 2;
    }
    return list;
}

void Fill(TIdMessage& message, const std::vector<std::string>& to, const std::string& subject) {
    message.From().SetAddress("db@example.org");
    for (const std::string& address : to) message.Recipients().Add()->SetAddress(address);
    message.SetSubject(subject);
    // The subject is repeated in the body, so a test can tell from the stored text which message
    // it holds.
    message.Body().Add("hello " + subject);
}

void Open(TIdSMTP& smtp, int port) {
    smtp.SetHost("127.0.0.1");
    smtp.SetPort(port);
    smtp.SetHeloName("client.example");
    smtp.SetReadTimeout(10000);
    smtp.SetMailAgent("Korvalo test agent");
    smtp.Connect();
}

TEST(MailTransactionPeers, TwoMessagesOverOneAiosmtpdSession) {
    ASSERT_TRUE(AiosmtpdServer::Available());
    for (const bool smtputf8 : {true, false}) {
        SCOPED_TRACE(smtputf8 ? "server offers SMTPUTF8" : "server without SMTPUTF8");
        AiosmtpdServer server(smtputf8 ? std::vector<std::string>{"--smtputf8"}
                                       : std::vector<std::string>{});
        ASSERT_TRUE(server.Running());
        TIdSMTP smtp;
        Open(smtp, server.Port());
        TIdMessage first;
        Fill(first, {"a@example.org"}, "one");
        // The envelope has one recipient more than the message itself, the one with a non-ASCII
        // local part.
        const TransactionOutcome one = MailTransaction(smtp).Send(
            first, "db@example.org", {"a@example.org", kUtf8Local}, TransactionOptions{});
        TIdMessage second;
        Fill(second, {"b@example.org"}, "two");
        const TransactionOutcome two = MailTransaction(smtp).Send(
            second, "db@example.org", {"b@example.org"}, TransactionOptions{true, false, {}});
        smtp.Disconnect();

        // Code 0 is no SMTP reply: without SMTPUTF8 the address is refused without an answer from
        // the server, and the other recipient still gets the mail.
        EXPECT_EQ(States(one), smtputf8 ? "A2 A2" : "A2 G0") << server.LogText();
        EXPECT_EQ(States(two), "A2") << server.LogText();
        EXPECT_FALSE(one.Broken);
        EXPECT_FALSE(two.Broken);
        ASSERT_TRUE(server.WaitForMessages(2)) << server.LogText();
        const std::vector<DeliveredMessage> got = server.Messages();
        ASSERT_EQ(got.size(), 2u);
        const std::vector<std::string> first_envelope =
            smtputf8 ? std::vector<std::string>{"a@example.org", kUtf8Local}
                     : std::vector<std::string>{"a@example.org"};
        // The first envelope may hold the non-ASCII address and so needs decoding; the second is
        // plain ASCII and is compared as stored.
        EXPECT_EQ(Decoded(got[0].rcptTo), first_envelope);
        EXPECT_EQ(got[1].rcptTo, std::vector<std::string>{"b@example.org"});
        EXPECT_NE(got[1].text.find("hello two"), std::string::npos) << got[1].text;
    }
}

// smtp-sink on a free loopback port with `options`; -1 when it did not come up.
pid_t StartSink(const std::vector<std::string>& options, const std::string& log, int& port) {
    constexpr const char* kSink = "/usr/sbin/smtp-sink";
    // The port is free when it is picked, but another process can take it before the sink binds
    // it, so each new attempt picks another one.
    for (int attempt = 0; attempt < 3; ++attempt) {
        port = UnusedLoopbackPort();
        std::vector<std::string> argv = {kSink};
        if (geteuid() == 0) argv.insert(argv.end(), {"-u", "nobody"});  // it refuses root
        argv.insert(argv.end(), options.begin(), options.end());
        // The number after the address is the listen backlog that smtp-sink requires.
        argv.insert(argv.end(), {"127.0.0.1:" + std::to_string(port), "16"});
        const pid_t pid = StartProcess(argv, log);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        // A sink that has already exited ends the wait at once. Its exit is tested before the
        // port, because a stranger listening on the same port would also accept the connection.
        while (pid > 0 && std::chrono::steady_clock::now() < deadline && !WaitProcess(pid, 0)) {
            if (LoopbackAccepts(port)) return pid;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // A sink that never accepted must not live on beside the one started by the next attempt.
        if (pid > 0) StopProcess(pid);
    }
    return -1;
}

TEST(MailTransactionPeers, PipelinedThroughSmtpSink) {
    if (access("/usr/sbin/smtp-sink", X_OK) != 0) GTEST_SKIP() << "smtp-sink is not installed";
    // smtp-sink offers PIPELINING only while it refuses nothing.
    const struct {
        const char* name;
        std::vector<std::string> options;
        bool pipelining;
        const char* states;  // of each of the three messages
        // With both RCPT refused the count is MAIL plus two, 3, as no DATA follows. With MAIL
        // refused it is 1, and both recipients take over that reply, hence "G5 G5".
        size_t replies;      // replies read in the first transaction; one more (RSET) after
    } cases[] = {
        {"accepting, pipelined", {}, true, "A2 A2", 5},  // MAIL, 2 RCPT, DATA, the end
        {"every RCPT refused for now (-r RCPT)", {"-r", "RCPT"}, false, "N4 N4", 3},
        {"MAIL refused for good (-f MAIL)", {"-f", "MAIL"}, false, "G5 G5", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        int port = 0;
        const pid_t sink = StartSink(c.options, dir.File("sink.log"), port);
        ASSERT_GT(sink, 0) << ReadFile(dir.File("sink.log"));
        {
            // The inner block destroys the client before the sink is stopped.
            TIdSMTP smtp;
            Open(smtp, port);
            EXPECT_EQ(smtp.Extensions().Pipelining, c.pipelining);
            // Three transactions in a row: the replies of each group must stay in step.
            for (int i = 0; i < 3; ++i) {
                SCOPED_TRACE("message " + std::to_string(i + 1));
                TIdMessage message;
                Fill(message, {"a@example.org", "b@example.org"}, "m" + std::to_string(i));
                const TransactionOutcome outcome = MailTransaction(smtp).Send(
                    message, "db@example.org", {"a@example.org", "b@example.org"},
                    TransactionOptions{i > 0, true, {}});
                EXPECT_EQ(States(outcome), c.states);
                EXPECT_FALSE(outcome.Broken);
                // For the accepting sink this is 5 for the first message and 6 for the other two.
                EXPECT_EQ(outcome.Replies.size(), c.replies + (i > 0 ? 1 : 0));
            }
            smtp.Disconnect();
        }
        // The checks inside the loop are EXPECTs, so a failed one still gets here; an ASSERT there
        // would return early and leave the sink running.
        StopProcess(sink);
    }
}

}  // namespace
}  // namespace korvalo::test
