// The delivery service with a fallback relay (smtp_fallback of [Korvalo]): a primary that
// cannot be reached or asks to slow down hands the rows to the fallback, one session each; a
// recipient's refusal stays the primary's answer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FakeOutboxStore.h"
#include "outbox/OutboxWorker.h"
#include "support/LoopbackPorts.h"
#include "support/ScriptedSmtpServer.h"
#include "support/TempDir.h"

namespace korvalo {
namespace {

using test::FakeQueue;
using test::FakeStores;
using test::Reply;
using test::ReplyThenDrop;
using test::ScriptedSmtpServer;
using test::SmtpScript;

// The search resumes one character after each match, so overlapping matches count: "aa" occurs
// twice in "aaa".
size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// A session that accepts `messages` messages of one recipient each.
SmtpScript Accepting(int messages) {
    // Replies are listed in the order the client's commands need them: greeting and EHLO, then
    // MAIL FROM, RCPT TO, DATA and the end of the text for each message, and QUIT last. Two
    // messages take 2 + 4 + 1 + 4 + 1 = 12 replies.
    SmtpScript s{Reply("220 fallback ESMTP"), Reply("250 fallback")};
    for (int i = 0; i < messages; ++i) {
        // The client resets the session between messages, not before the first, so this reply must
        // be left out there or every later one would answer the wrong command.
        if (i > 0) s.push_back(Reply("250 2.0.0 Reset"));
        for (const char* r :
             {"250 2.1.0 Sender ok", "250 2.1.5 Ok", "354 go ahead", "250 2.0.0 Ok: queued"}) {
            s.push_back(Reply(r));
        }
    }
    s.push_back(Reply("221 Bye"));
    return s;
}

// Failover depends on whose fault the failure is. A refused connection or a 421, at the greeting
// or at MAIL FROM, counts against the relay, and both rows move on. A 550 at RCPT TO is about the
// address: the primary's session continues with the next row and the fallback gets nothing.
TEST(OutboxRelays, TheFallbackTakesTheRowsOnlyWhenThePrimaryFailedItself) {
    const struct {
        const char* name;
        bool listening;  // false: nothing on the primary's port
        SmtpScript primary;
        const char* status;     // of both rows
        size_t through_backup;  // messages the fallback received
        size_t relay_failed;    // RELAY FAILED lines
    } cases[] = {
        {"the primary refuses the connection", false, {}, kStatusSent, 2, 1},
        {"the primary greets with 421",
         true,
         {ReplyThenDrop("421 4.3.2 going down")},
         kStatusSent,
         2,
         1},
        {"the primary asks to slow down at MAIL FROM",
         true,
         {Reply("220 primary"), Reply("250 primary"), Reply("421 4.7.0 too many messages")},
         kStatusSent,
         2,
         1},
        {"the primary refuses the recipients: no failover",
         true,
         {Reply("220 primary"), Reply("250 primary"), Reply("250 2.1.0 Sender ok"),
          Reply("550 5.1.1 no such user"), Reply("250 2.0.0 Reset"), Reply("250 2.1.0 Sender ok"),
          Reply("550 5.1.1 no such user"), Reply("221 Bye")},
         kStatusFailed,
         0,
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        FakeQueue queue;
        // Each row has a single recipient, so one refusal for good is enough to make the whole row
        // failed.
        const int64_t first = queue.Add("a@example.com", "one@example.com");
        const int64_t second = queue.Add("a@example.com", "two@example.com");
        std::unique_ptr<ScriptedSmtpServer> primary;
        // Without a listener this port stays in the configuration and the connection is refused;
        // otherwise the scripted server's own port replaces it.
        int primary_port = test::UnusedLoopbackPort();
        if (c.listening) {
            primary = std::make_unique<ScriptedSmtpServer>(c.primary);
            primary_port = primary->Port();
        }
        ScriptedSmtpServer backup(Accepting(2));
        test::WriteFile(
            dir.File("Korvalo.conf"),
            "[Korvalo]\nsmtp_host=127.0.0.1\nsmtp_port=" + std::to_string(primary_port) +
                "\nlog_level=4\nsmtp_username=\nsmtp_password=\nbcc=\n"
                "smtp_fallback=backup\n\n[relay backup]\nsmtp_host=127.0.0.1\n"
                "smtp_port=" +
                std::to_string(backup.Port()) + "\n\n");
        TOutboxOptions options;
        options.Database = "fake";
        options.Config = dir.File("Korvalo.conf");
        options.Log = dir.File("Korvalo.log");
        // Makes Run return instead of polling on, so the checks below see the final state of both
        // rows.
        options.Once = true;
        options.RetryInitial = 60;
        options.RetryMax = 60;
        options.Timeout = 5;
        TWakeup wakeup;
        TOutboxWorker worker(options, wakeup, FakeStores(queue));
        ASSERT_EQ(worker.Run(), 0);

        EXPECT_EQ(queue.Get(first).Status, c.status);
        EXPECT_EQ(queue.Get(second).Status, c.status);
        // Only the first session is read, so finding both DATA commands in it also shows that the
        // fallback served the two rows over one connection.
        const std::string received = backup.Received(0);
        EXPECT_EQ(Count(received, "DATA\r\n"), c.through_backup) << received;
        const std::string log = test::ReadFile(dir.File("Korvalo.log"));
        // The primary failed once: the second row went to the fallback without trying it again.
        EXPECT_EQ(Count(log, "      RELAY FAILED: 127.0.0.1: " + std::to_string(primary_port) +
                                 " [Korvalo] - "),
                  c.relay_failed)
            << log;
        // Logged once per message that went through the fallback, unlike the failure line, which
        // appears once however many rows move on.
        EXPECT_EQ(Count(log, "              SMTP: 127.0.0.1: " + std::to_string(backup.Port())),
                  c.through_backup)
            << log;
        if (primary) {
            // No script lets the primary get as far as DATA, so no message can have gone out
            // through both relays.
            EXPECT_EQ(Count(primary->Received(0), "DATA\r\n"), 0u);
        }
    }
}

}  // namespace
}  // namespace korvalo
