// The relays of the delivery service: a row's own relay group and its chain, the relay that took
// it, each relay's pace and daily quota as the queue's usage entries count it (so that a
// restarted worker keeps to it), and a relay that asks to slow down paused by itself.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "FakeOutboxStore.h"
#include "entry/Configuration.h"
#include "outbox/OutboxWorker.h"
#include "outbox/RelayPacer.h"
#include "outbox/StatusReport.h"
#include "support/LoopbackPorts.h"
#include "support/ScriptedSmtpServer.h"
#include "support/TempDir.h"

namespace korvalo {
namespace {

using test::FakeQueue;
using test::FakeStores;
using test::Reply;
using test::ScriptedSmtpServer;
using test::SmtpScript;

// Matches may overlap, because each search starts one character after the last hit. For "DATA\r\n"
// and the log texts counted here this makes no difference, as none of them can overlap itself.
size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// A session that accepts `messages` messages of one recipient each.
SmtpScript Accepting(int messages) {
    SmtpScript s{Reply("220 relay ESMTP"), Reply("250 relay")};
    for (int i = 0; i < messages; ++i) {
        if (i > 0) s.push_back(Reply("250 2.0.0 Reset"));
        for (const char* r :
             {"250 2.1.0 Sender ok", "250 2.1.5 Ok", "354 go ahead", "250 2.0.0 Ok: queued"})
            s.push_back(Reply(r));
    }
    s.push_back(Reply("221 Bye"));
    return s;
}

constexpr int64_t kMinute = kMinuteWindowMs;
constexpr int64_t kDay = kDayWindowMs;

// Each case fills a fresh pacer and asks when relay "r" may take the next message. A quota lists
// messages a minute first and recipients a day second, and 0 means no limit. With 5 a day and
// sends of 2 at 1000 and 3 at 5000, one more recipient fits once the first send has left (3 + 1 <=
// 5), so the answer is 1000 + kDay. Three more do not fit then (3 + 3 > 5) and wait for 5000 +
// kDay.
TEST(RelayPacer, AWindowFreesWhenItsOldestEntriesLeaveIt) {
    struct Sent {
        const char* relay;
        int32_t recipients;
        int64_t at_ms;
    };
    const struct {
        const char* name;
        TRelayQuota quota;
        std::vector<Sent> own;
        // Entries hold an age instead of a time. SetOthers is given 0 as the moment the ages were
        // taken, so an age of 3000 stands for a send at -3000, which leaves the day's window at
        // -3000 + kDay.
        std::vector<TRelayUsage> others;  // ages at 0
        int64_t now_ms;
        int32_t recipients;
        TPaceVerdict::Kind want;
        int64_t at_ms;  // for Later
    } cases[] = {
        {"no quota", {}, {{"r", 9, 0}}, {}, 10, 1000, TPaceVerdict::Now, 0},
        {"under the day's quota", {0, 5}, {{"r", 4, 0}}, {}, 10, 1, TPaceVerdict::Now, 0},
        {"the day's quota used: free when the first entry is a day old",
         {0, 5},
         {{"r", 2, 1000}, {"r", 3, 5000}},
         {},
         6000,
         1,
         TPaceVerdict::Later,
         1000 + kDay},
        {"three recipients need the second entry gone too",
         {0, 5},
         {{"r", 2, 1000}, {"r", 3, 5000}},
         {},
         6000,
         3,
         TPaceVerdict::Later,
         5000 + kDay},
        {"another relay's sends do not count",
         {0, 5},
         {{"other", 5, 1000}},
         {},
         6000,
         1,
         TPaceVerdict::Now,
         0},
        {"other workers' sends count",
         {0, 5},
         {},
         {{"r", 3000, 1, 5}},
         0,
         1,
         TPaceVerdict::Later,
         -3000 + kDay},
        {"entries older than a day are gone",
         {0, 5},
         {{"r", 5, 0}},
         {},
         kDay + 1,
         5,
         TPaceVerdict::Now,
         0},
        {"more recipients than the whole quota", {0, 5}, {}, {}, 0, 6, TPaceVerdict::Never, 0},
        {"a minute's messages",
         {2, 0},
         {{"r", 40, 1000}, {"r", 40, 2000}},
         {},
         3000,
         1,
         TPaceVerdict::Later,
         1000 + kMinute},
        {"the minute passed",
         {2, 0},
         {{"r", 1, 1000}, {"r", 1, 2000}},
         {},
         61001,
         1,
         TPaceVerdict::Now,
         0},
        {"both limits: the later one rules",
         {2, 3},
         {{"r", 1, 1000}, {"r", 1, 2000}, {"r", 1, 3000}},
         {},
         4000,
         1,
         TPaceVerdict::Later,
         1000 + kDay},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TRelayPacer pacer;
        // The other relay gets the same quota, so the case with its five recipients shows that
        // sends are counted by relay name.
        pacer.SetQuotas({{"r", c.quota}, {"other", c.quota}});
        pacer.SetOthers(c.others, 0);
        for (const Sent& s : c.own) pacer.Record(s.relay, s.recipients, s.at_ms);
        const TPaceVerdict verdict = pacer.When("r", c.recipients, c.now_ms);
        EXPECT_EQ(verdict.When, c.want) << verdict.Why;
        // A time means something for Later alone. Never is for a message larger than the whole
        // quota, such as 6 recipients against 5, which no wait can make fit.
        if (c.want == TPaceVerdict::Later) {
            EXPECT_EQ(verdict.AtMs, c.at_ms);
        }
        // The reason has to be filled for Later and Never alike, since the worker's log and a
        // failed row's LastError are checked for such texts below.
        if (c.want != TPaceVerdict::Now) {
            EXPECT_FALSE(verdict.Why.empty());
        }
    }
}

// The directory and the queue live as long as the test, while each RunOnce builds a new worker on
// them. Whatever a second run knows of earlier sends therefore has to come from the queue, which
// is how these tests stand in for a restart.
struct Worker {
    test::TempDir dir;
    FakeQueue queue;

    TOutboxOptions Options(const std::string& config) {
        test::WriteFile(dir.File("Korvalo.conf"), config);
        TOutboxOptions o;
        o.Database = "fake";
        o.Config = dir.File("Korvalo.conf");
        o.Log = dir.File("Korvalo.log");
        o.Once = true;
        // With the first and the longest retry delay equal, back-off cannot grow, which keeps the
        // due times and the logged pause predictable.
        o.RetryInitial = 60;
        o.RetryMax = 60;
        o.Timeout = 5;
        return o;
    }
    int RunOnce(const std::string& config) {
        TWakeup wakeup;
        TOutboxWorker worker(Options(config), wakeup, FakeStores(queue));
        return worker.Run();
    }
    std::string Log() { return test::ReadFile(dir.File("Korvalo.log")); }
};

// The extra keys come before any other group header, so they belong to [Korvalo]. The text ends in
// a newline, so a caller can append [relay ...] groups directly.
std::string MainGroup(int port, const std::string& more = "") {
    return "[Korvalo]\nsmtp_host=127.0.0.1\nsmtp_port=" + std::to_string(port) +
           "\nlog_level=4\nsmtp_username=\nsmtp_password=\nbcc=\n" + more + "\n";
}

TEST(RelayQuota, FiveOfEightGoTheRestWaitForTheWindowAndARestartedWorkerKeepsToIt) {
    // One script for each connection expected: five messages in the first run and three after the
    // window has moved on. The run in between must not connect, or it would use up the second
    // script.
    ScriptedSmtpServer relay(std::vector<SmtpScript>{Accepting(5), Accepting(3)});
    Worker s;
    const std::string config = MainGroup(relay.Port(), "max_recipients_per_day=5\n");
    std::vector<int64_t> ids;
    for (int i = 0; i < 8; ++i)
        ids.push_back(s.queue.Add("a@example.com", "r" + std::to_string(i) + "@example.com"));
    // Taken before the first send, so no send can be older than this. It gives the lower bound for
    // the due times, less 10 s of slack.
    const double start = s.queue.Now();
    ASSERT_EQ(s.RunOnce(config), 0);
    std::vector<int64_t> waiting;
    for (int64_t id : ids) {
        const test::FakeRow row = s.queue.Get(id);
        if (row.Status == kStatusSent) {
            EXPECT_EQ(row.RelayUsed, kMainRelayName);
            continue;
        }
        EXPECT_EQ(row.Status, kStatusQueued);
        EXPECT_EQ(row.Row.Attempts, 0) << "a wait is no attempt";
        // Due when the first send is a day old: not before, and not much later.
        EXPECT_GE(row.NextAttempt, start + 86400 - 10);
        EXPECT_LE(row.NextAttempt, s.queue.Now() + 86400 + 1);
        waiting.push_back(id);
    }
    EXPECT_EQ(waiting.size(), 3u);
    EXPECT_EQ(Count(relay.Received(0), "DATA\r\n"), 5u);
    // One log line for each waiting row: eight rows of one recipient against a quota of 5 leave
    // three.
    EXPECT_EQ(Count(s.Log(), "max_recipients_per_day of [Korvalo] (5) reached"), 3u) << s.Log();

    // A new worker with the three due at once: the queue's count stops it, nothing goes.
    for (int64_t id : waiting) s.queue.MakeDue(id);
    ASSERT_EQ(s.RunOnce(config), 0);
    // The count still stands at the first run's connection, so the quota was checked before
    // connecting and not after the relay had answered.
    EXPECT_EQ(relay.ConnectionCount(), 1);
    for (int64_t id : waiting) {
        EXPECT_EQ(s.queue.Get(id).Status, kStatusQueued);
        EXPECT_GE(s.queue.Get(id).NextAttempt, start + 86400 - 10);
    }

    // A day later the window has room again.
    s.queue.Advance(86400);
    for (int64_t id : waiting) s.queue.MakeDue(id);
    ASSERT_EQ(s.RunOnce(config), 0);
    for (int64_t id : waiting) EXPECT_EQ(s.queue.Get(id).Status, kStatusSent);
    EXPECT_EQ(Count(relay.Received(1), "DATA\r\n"), 3u);
}

// Three rows meet the limits in different ways. The first has 3 recipients against 2 a day and
// fails without using any quota, so the second still goes through [Korvalo]. The third would fit
// the day (1 + 1 <= 2) but not the minute's single message, and so it moves to the spare relay
// instead of waiting.
TEST(RelayQuota, ARowOverTheWholeQuotaFailsAndAFullRelayHandsTheRowToItsFallback) {
    ScriptedSmtpServer main(Accepting(1));
    ScriptedSmtpServer spare(Accepting(1));
    Worker s;
    const int64_t many =
        s.queue.Add("a@example.com", "a@example.com, b@example.com, c@example.com");
    const int64_t first = s.queue.Add("a@example.com", "one@example.com");
    const int64_t second = s.queue.Add("a@example.com", "two@example.com");
    ASSERT_EQ(s.RunOnce(MainGroup(main.Port(),
                                  "max_messages_per_minute=1\nmax_recipients_per_day=2\n"
                                  "smtp_fallback=spare\n") +
                        "[relay spare]\nsmtp_host=127.0.0.1\nsmtp_port=" +
                        std::to_string(spare.Port()) + "\nmax_recipients_per_day=2\n"),
              0);
    EXPECT_EQ(s.queue.Get(many).Status, kStatusFailed);
    EXPECT_EQ(s.queue.Get(many).LastError,
              "not sent: the message has 3 recipients, more than max_recipients_per_day of "
              "[Korvalo] (2)");
    EXPECT_EQ(s.queue.Get(first).RelayUsed, kMainRelayName);
    // [Korvalo] took one this minute: the next goes through the fallback.
    EXPECT_EQ(s.queue.Get(second).Status, kStatusSent);
    EXPECT_EQ(s.queue.Get(second).RelayUsed, "spare");
    EXPECT_EQ(Count(spare.Received(0), "DATA\r\n"), 1u);
}

TEST(RelayQuota, ARowGoesThroughItsOwnGroupAndChainAndAnUnknownNameFailsIt) {
    ScriptedSmtpServer main(Accepting(1));
    // Scripted for two messages in one session: the row that names this relay and the row that
    // reaches it through the fallback of "down".
    ScriptedSmtpServer second(Accepting(2));
    // 421 at MAIL FROM: the relay asks to slow down.
    ScriptedSmtpServer slow(
        SmtpScript{Reply("220 slow"), Reply("250 slow"), Reply("421 4.7.0 too many messages")});
    Worker s;
    const int64_t through_second = s.queue.Add("a@example.com", "s@example.com");
    s.queue.SetRelay(through_second, "second");
    const int64_t unknown = s.queue.Add("a@example.com", "u@example.com");
    s.queue.SetRelay(unknown, "nowhere");
    const int64_t broken = s.queue.Add("a@example.com", "b@example.com");
    s.queue.SetRelay(broken, "broken");
    // The group is down: its own smtp_fallback takes the row.
    const int64_t chained = s.queue.Add("a@example.com", "c@example.com");
    s.queue.SetRelay(chained, "down");
    const int64_t slowed = s.queue.Add("a@example.com", "x@example.com");
    s.queue.SetRelay(slowed, "slow");
    const int64_t after_slow = s.queue.Add("a@example.com", "y@example.com");
    s.queue.SetRelay(after_slow, "slow");
    const int64_t plain = s.queue.Add("a@example.com", "p@example.com");
    // Builds a [relay NAME] group; the last argument takes further keys for that group, such as
    // its own smtp_fallback.
    const auto group = [](const std::string& name, int port, const std::string& more = "") {
        return "[relay " + name + "]\nsmtp_host=127.0.0.1\nsmtp_port=" + std::to_string(port) +
               "\n" + more + "\n";
    };
    // Nothing listens on the port of "down", so connecting to it fails. The group "broken" has a
    // port but no host, which must fail only the row that names it and leave the other relays
    // working.
    ASSERT_EQ(s.RunOnce(MainGroup(main.Port()) + group("second", second.Port()) +
                        group("down", test::UnusedLoopbackPort(), "smtp_fallback=second\n") +
                        group("slow", slow.Port()) + "[relay broken]\nsmtp_port=25\n"),
              0);
    EXPECT_EQ(s.queue.Get(through_second).Status, kStatusSent);
    EXPECT_EQ(s.queue.Get(through_second).RelayUsed, "second");
    EXPECT_EQ(s.queue.Get(unknown).Status, kStatusFailed);
    EXPECT_EQ(s.queue.Get(unknown).LastError,
              "not sent: the relay \"nowhere\" is not configured: the configuration has no "
              "[relay nowhere] group");
    EXPECT_EQ(s.queue.Get(broken).Status, kStatusFailed);
    EXPECT_EQ(s.queue.Get(broken).LastError,
              "not sent: the relay \"broken\" cannot be used: [relay broken] names no smtp_host");
    EXPECT_EQ(s.queue.Get(chained).Status, kStatusSent);
    EXPECT_EQ(s.queue.Get(chained).RelayUsed, "second");
    EXPECT_EQ(Count(second.Received(0), "DATA\r\n"), 2u);
    // The slow relay is paused by itself: its second row waits without an attempt, the row of
    // [Korvalo] after it still goes.
    EXPECT_EQ(s.queue.Get(slowed).Status, kStatusQueued);
    // The 421 answered a real try, so it counts as an attempt. The next row for the same relay was
    // held back before connecting, so its count stays 0.
    EXPECT_EQ(s.queue.Get(slowed).Row.Attempts, 1);
    EXPECT_EQ(s.queue.Get(after_slow).Status, kStatusQueued);
    EXPECT_EQ(s.queue.Get(after_slow).Row.Attempts, 0);
    // The pause is 60 s; the bound of 50 leaves room for the time the run itself takes.
    EXPECT_GE(s.queue.Get(after_slow).NextAttempt, s.queue.Now() + 50);
    EXPECT_EQ(slow.ConnectionCount(), 1);
    EXPECT_EQ(s.queue.Get(plain).Status, kStatusSent);
    EXPECT_EQ(s.queue.Get(plain).RelayUsed, kMainRelayName);
    EXPECT_NE(s.Log().find("pausing [relay slow] for 60 s"), std::string::npos) << s.Log();
    // The relays' errors are kept for --status.
    bool slow_error = false, down_error = false;
    // Errors are looked for across all usage entries. The one for "down" must be there even though
    // its row was delivered in the end through "second".
    for (const test::FakeUsage& u : s.queue.Usage()) {
        slow_error = slow_error || (u.Relay == "slow" && u.Error.find("421") != std::string::npos);
        down_error = down_error || (u.Relay == "down" && !u.Error.empty());
    }
    EXPECT_TRUE(slow_error);
    EXPECT_TRUE(down_error);
}

// The same file is read in two ways. ReadConfiguration accepts it despite the value "many", while
// LoadOutboxConfiguration leaves m365 out of Groups and keeps the reason in Unusable, with the
// other relays still loaded.
TEST(RelayQuota, TheQuotaKeysAreTheOutboxsOnly) {
    test::TempDir dir;
    const std::string path = dir.File("Korvalo.conf");
    const std::string text =
        "[Korvalo]\nsmtp_host=127.0.0.1\nsmtp_port=25\nlog_level=0\nsmtp_username=\n"
        "smtp_password=\nbcc=\nmax_messages_per_minute=30\nmax_recipients_per_day=10000\n\n"
        "[relay m365]\nsmtp_host=127.0.0.1\nmax_recipients_per_day=many\n\n"
        "[relay google]\nsmtp_host=127.0.0.1\nmax_messages_per_minute=20\n\n";
    test::WriteFile(path, text);
    // SendMail's step neither reads nor writes them: a bad one does not stop it.
    EXPECT_NO_THROW(ReadConfiguration(path));
    EXPECT_EQ(test::ReadFile(path), text);
    const TOutboxConfiguration all = LoadOutboxConfiguration(path);
    EXPECT_EQ(all.Quotas.at(kMainRelayName).MessagesPerMinute, 30);
    EXPECT_EQ(all.Quotas.at(kMainRelayName).RecipientsPerDay, 10000);
    EXPECT_EQ(all.Quotas.at("google").MessagesPerMinute, 20);
    // A key that is absent reads as 0, which means no limit.
    EXPECT_EQ(all.Quotas.at("google").RecipientsPerDay, 0);
    EXPECT_EQ(all.Groups.count("m365"), 0u);
    EXPECT_NE(all.Unusable.at("m365").find("max_recipients_per_day"), std::string::npos);
    // A bad key of [Korvalo] stops the service.
    test::WriteFile(path, "[Korvalo]\nsmtp_host=127.0.0.1\nmax_messages_per_minute=0\n");
    // A 0 written out is refused, unlike an absent key. In [Korvalo] the error is thrown, where a
    // named relay would only be marked unusable.
    EXPECT_THROW(LoadOutboxConfiguration(path), ConfigurationError);
}

// The main relay comes first, and google is listed with zero counts because it has a quota, though
// no usage. An age of -1 goes with no error. The line break inside the m365 error becomes an
// indented continuation, so the forged text cannot pass for a relay line.
TEST(RelayQuota, TheStatusNamesEachRelaysCountQuotaAndLastError) {
    TOutboxStatus status;
    status.Relays.push_back({kMainRelayName, 12, 14, "", -1});
    status.Relays.push_back({"m365", 3, 3, "421 4.7.0 slow down\r\nforged 0 sent", 120});
    std::ostringstream out;
    WriteStatusReport(status, out,
                      {{kMainRelayName, {30, 10000}}, {"m365", {}}, {"google", {0, 500}}});
    const std::string report = out.str();
    EXPECT_NE(report.find("relays (last 24 hours):\n"
                          "  [Korvalo]: 12 sent, 14 recipients; quota 30 messages a minute, "
                          "10000 recipients a day; last error none\n"
                          "  google: 0 sent, 0 recipients; quota 500 recipients a day; last "
                          "error none\n"
                          "  m365: 3 sent, 3 recipients; quota none; last error 120 s ago: 421 "
                          "4.7.0 slow down\n      forged 0 sent\n"),
              std::string::npos)
        << report;
}

}  // namespace
}  // namespace korvalo
