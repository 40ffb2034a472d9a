// The delivery service on a fake queue (FakeOutboxStore.h) and a scripted SMTP server: claims
// and leases, the claim ahead, the bound on unmarked messages, partial refusals, rows that
// cannot be sent, lost leases.
#include "outbox/OutboxWorker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "FakeOutboxStore.h"
#include "message/IdMessage.h"
#include "support/ScriptedSmtpServer.h"
#include "support/TempDir.h"

namespace korvalo {
namespace {

using test::FakeQueue;
using test::FakeStores;
using test::Reply;
using test::ScriptedSmtpServer;
using test::SmtpScript;
using test::SmtpStep;
using test::TempDir;

// The replies to one message of a session: RSET before every message but the first, MAIL,
// one per recipient, DATA, the end of the data.
void AddMessage(SmtpScript& script, bool first, const std::vector<std::string>& rcpt_replies,
                SmtpStep end = Reply("250 2.0.0 Ok: queued")) {
    if (!first) script.push_back(Reply("250 2.0.0 Reset"));
    script.push_back(Reply("250 2.1.0 Sender ok"));
    for (const std::string& r : rcpt_replies) script.push_back(Reply(r));
    script.push_back(Reply("354 go ahead"));
    script.push_back(end);
}

SmtpScript Greeting() { return {Reply("220 test.example ESMTP"), Reply("250 test.example")}; }

// A session that accepts `messages` messages of one recipient each.
SmtpScript Accepting(int messages) {
    SmtpScript s = Greeting();
    for (int i = 0; i < messages; ++i) AddMessage(s, i == 0, {"250 2.1.5 Ok"});
    s.push_back(Reply("221 Bye"));
    return s;
}

// The Message-IDs of every message the server received, in order.
std::vector<std::string> DeliveredIds(const ScriptedSmtpServer& server) {
    std::vector<std::string> ids;
    for (int c = 0; c < server.ConnectionCount(); ++c) {
        for (int phase = 0;; ++phase) {
            const std::string data = server.Data(c, phase);
            if (data.empty()) break;
            const size_t at = data.find("Message-ID: ");
            ids.push_back(at == std::string::npos
                              ? "?"
                              : data.substr(at + 12, data.find("\r\n", at) - at - 12));
        }
    }
    return ids;
}

size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

struct Fixture {
    TempDir dir;
    FakeQueue queue;

    TOutboxOptions Options(int port) {
        test::WriteFile(dir.File("Korvalo.conf"),
                        "[Korvalo]\nsmtp_host=127.0.0.1\nsmtp_port=" + std::to_string(port) +
                            "\nlog_level=4\nsmtp_username=\nsmtp_password=\nbcc=\n\n");
        TOutboxOptions o;
        o.Database = "fake";
        o.Config = dir.File("Korvalo.conf");
        o.Log = dir.File("Korvalo.log");
        o.Once = true;
        o.RetryInitial = 1;
        o.RetryMax = 1;
        o.Timeout = 5;
        return o;
    }
    // One pass of a worker (--once); returns its exit status.
    int RunOnce(int port, TRowAttempt::Composer composer = {}) {
        TWakeup wakeup;
        TOutboxWorker worker(Options(port), wakeup, FakeStores(queue), std::move(composer));
        return worker.Run();
    }
    std::string Log() { return test::ReadFile(dir.File("Korvalo.log")); }
};

TEST(OutboxWorker, TakesBackRowsWhoseLeaseRanOutCountingTheAttemptAndLeavesHeldOnesAlone) {
    Fixture f;
    const int64_t fresh = f.queue.Add("a@example.com", "fresh@example.com");
    const int64_t expired = f.queue.Add("a@example.com", "expired@example.com");
    const int64_t held = f.queue.Add("a@example.com", "held@example.com");
    f.queue.Hold(expired, "dead:1:x", -1);
    f.queue.Hold(held, "alive:2:y", 600);
    ScriptedSmtpServer server(Accepting(2));
    ASSERT_EQ(f.RunOnce(server.Port()), 0);

    EXPECT_EQ(f.queue.Get(fresh).Status, kStatusSent);
    EXPECT_EQ(f.queue.Get(fresh).Row.Attempts, 1);
    // One attempt for the lease that ran out, one for the delivery.
    EXPECT_EQ(f.queue.Get(expired).Status, kStatusSent);
    EXPECT_EQ(f.queue.Get(expired).Row.Attempts, 2);
    EXPECT_EQ(f.queue.Get(held).Status, kStatusSending);
    EXPECT_EQ(f.queue.Get(held).Owner, "alive:2:y");
    EXPECT_EQ(Count(server.Received(0), "RCPT TO:<held@example.com>"), 0u);
    // The first claim of a worker looks for leases that ran out.
    ASSERT_FALSE(f.queue.Claims().empty());
    EXPECT_TRUE(f.queue.Claims().front().ScanLeases);
    EXPECT_EQ(DeliveredIds(server), (std::vector<std::string>{f.queue.Get(fresh).Row.MessageId,
                                                              f.queue.Get(expired).Row.MessageId}));
}

TEST(OutboxWorker, ClaimsAheadTwiceAsManyRowsEachTimeUpToAHundred) {
    Fixture f;
    constexpr int kRows = 400;
    for (int i = 0; i < kRows; ++i)
        f.queue.Add("a@example.com", "r" + std::to_string(i) + "@example.com");
    ScriptedSmtpServer server(Accepting(kRows));
    ASSERT_EQ(f.RunOnce(server.Port()), 0);

    std::vector<int32_t> sizes;
    for (const TClaimRequest& c : f.queue.Claims()) sizes.push_back(c.Rows);
    ASSERT_GE(sizes.size(), 4u);
    EXPECT_EQ(std::vector<int32_t>(sizes.begin(), sizes.begin() + 4),
              (std::vector<int32_t>{25, 50, 100, 100}));
    for (int32_t n : sizes) EXPECT_LE(n, 100);
    const std::vector<std::string> ids = DeliveredIds(server);
    EXPECT_EQ(ids.size(), static_cast<size_t>(kRows));
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), static_cast<size_t>(kRows));
    for (const auto& [id, row] : f.queue.Rows()) EXPECT_EQ(row.Status, kStatusSent) << id;
}

TEST(OutboxWorker, NoMoreThanFiftyMessagesGoWithoutACommittedMarkSoACrashResendsAtMostThose) {
    Fixture f;
    constexpr int kRows = 120;
    for (int i = 0; i < kRows; ++i)
        f.queue.Add("a@example.com", "r" + std::to_string(i) + "@example.com");
    ScriptedSmtpServer first(Accepting(kRows));
    f.queue.BlockMarks(true);
    TWakeup wakeup;
    TOutboxOptions options = f.Options(first.Port());
    options.Once = false;
    options.Poll = 1;
    TOutboxWorker worker(options, wakeup, FakeStores(f.queue));
    std::thread service([&] { worker.Run(); });
    // The worker stops sending once the bound is reached: wait until the count stays put.
    size_t delivered = 0;
    for (int quiet = 0, i = 0; quiet < 5 && i < 100; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const size_t now = DeliveredIds(first).size();
        quiet = now == delivered ? quiet + 1 : 0;
        delivered = now;
    }
    // What a crash at this moment leaves: the committed rows.
    std::map<int64_t, test::FakeRow> committed = f.queue.Rows();
    const std::vector<std::string> before = DeliveredIds(first);
    size_t marked = 0;
    for (const auto& [id, row] : committed) marked += row.Status == kStatusSent;
    EXPECT_EQ(delivered, kMaxUnmarked);
    EXPECT_LE(delivered - marked, kMaxUnmarked);
    wakeup.RequestStop();
    f.queue.BlockMarks(false);
    service.join();

    // The restart after the crash: the dead worker's leases run out, a new worker sends every
    // row that was not marked, the unmarked ones a second time.
    Fixture after;
    after.queue.SetRows(committed);
    after.queue.Advance(options.LeaseSeconds + 1);
    ScriptedSmtpServer second(Accepting(kRows));
    ASSERT_EQ(after.RunOnce(second.Port()), 0);
    for (const auto& [id, row] : after.queue.Rows()) EXPECT_EQ(row.Status, kStatusSent) << id;
    const std::vector<std::string> again = DeliveredIds(second);
    std::set<std::string> twice;
    for (const std::string& id : again)
        if (std::find(before.begin(), before.end(), id) != before.end()) twice.insert(id);
    EXPECT_EQ(again.size(), kRows - marked);
    EXPECT_LE(twice.size(), kMaxUnmarked);
    EXPECT_EQ(twice.size(), delivered - marked);
}

TEST(OutboxWorker, RecipientsRefusedForGoodStayRefusedAndOnlyTheDeferredOnesAreTriedAgain) {
    struct Case {
        const char* name;
        std::string later;  // the reply to the deferred recipient's second RCPT
        const char* status;
        size_t refused_lines;
    } cases[] = {
        {"deferred one accepted later", "250 2.1.5 Ok", kStatusSent, 1},
        // Delivered to ok@ before: the row is sent even though the rest was refused.
        {"deferred one refused later", "550 5.1.1 no such user", kStatusSent, 2},
    };
    for (const Case& c : cases) {
        Fixture f;
        const int64_t id =
            f.queue.Add("a@example.com", "ok@example.com, unknown@example.com, busy@example.com");
        SmtpScript s1 = Greeting();
        AddMessage(s1, true, {"250 2.1.5 Ok", "550 5.1.1 unknown", "452 4.2.2 mailbox full"});
        ScriptedSmtpServer server1(s1);
        ASSERT_EQ(f.RunOnce(server1.Port()), 0) << c.name;
        const test::FakeRow mid = f.queue.Get(id);
        EXPECT_EQ(mid.Status, kStatusQueued) << c.name;
        EXPECT_TRUE(mid.Row.DeliveredBefore) << c.name;
        EXPECT_EQ(mid.Row.Pending, std::vector<std::string>{"busy@example.com"}) << c.name;
        EXPECT_EQ(mid.Row.Refused.rfind("unknown@example.com: 550 5.1.1 unknown", 0), 0u)
            << c.name << ": " << mid.Row.Refused;
        EXPECT_EQ(mid.LastError, "452 4.2.2 mailbox full") << c.name;

        f.queue.Advance(2);
        SmtpScript s2 = Greeting();
        AddMessage(s2, true, {c.later});
        ScriptedSmtpServer server2(s2);
        ASSERT_EQ(f.RunOnce(server2.Port()), 0) << c.name;
        const test::FakeRow end = f.queue.Get(id);
        EXPECT_EQ(end.Status, c.status) << c.name;
        EXPECT_EQ(end.Row.Attempts, 2) << c.name;
        EXPECT_EQ(Count(end.Row.Refused, "\n") + 1, c.refused_lines) << c.name;
        // The second attempt goes to the deferred recipient only, with the same Message-ID.
        // (A quoted local part with a comma, which a comma-joined PENDING broke, is kept by
        // the pending list: PendingList.EveryAddressComesBackAsItWent.)
        EXPECT_EQ(Count(server2.Received(0), "RCPT TO:"), 1u) << c.name;
        EXPECT_EQ(Count(server2.Received(0), "RCPT TO:<busy@example.com>"), 1u) << c.name;
        if (c.later[0] == '2') {
            EXPECT_EQ(DeliveredIds(server2), DeliveredIds(server1)) << c.name;
        }
    }
}

TEST(OutboxWorker, ARowThatRaisesEveryTimeFailsAfterThreeAttemptsWithTheText) {
    Fixture f;
    const int64_t poison = f.queue.Add("a@example.com", "p@example.com", "poison");
    const int64_t good = f.queue.Add("a@example.com", "g@example.com", "good");
    auto composer = [](TIdMessage& message, const TConfiguration& config,
                       const MailRequest& request) {
        if (request.Subject == "poison") throw std::runtime_error("cannot lay out the body");
        ComposeMessage(message, config, request);
    };
    ScriptedSmtpServer server(Accepting(1));
    for (int attempt = 1; attempt <= 3; ++attempt) {
        ASSERT_EQ(f.RunOnce(server.Port(), composer), 0) << attempt;
        const test::FakeRow row = f.queue.Get(poison);
        EXPECT_EQ(row.Row.Faults, attempt);
        EXPECT_EQ(row.Row.Attempts, attempt);
        if (attempt < 3) {
            EXPECT_EQ(row.Status, kStatusQueued) << attempt;
            EXPECT_EQ(row.LastError, "not sent: cannot lay out the body") << attempt;
        }
        f.queue.Advance(2);
    }
    EXPECT_EQ(f.queue.Get(poison).Status, kStatusFailed);
    EXPECT_EQ(f.queue.Get(poison).LastError,
              "not sent: cannot lay out the body (3 attempts ended so)");
    EXPECT_EQ(f.queue.Get(good).Status, kStatusSent);
    EXPECT_EQ(DeliveredIds(server).size(), 1u);
    EXPECT_EQ(Count(server.Received(0), "RCPT TO:<p@example.com>"), 0u);
}

TEST(OutboxWorker, WhatIsNoAddressFailsTheRowNamingItAndNothingGoesOut) {
    // Every element of the sender, recipient and copy lists must be one address: one that is
    // not fails the whole row (no recipient of it is sent), LAST_ERROR names it and says why.
    struct Case {
        std::string sender, recipients, cc;
        std::string error;  // LAST_ERROR
    } cases[] = {
        {"bad sender <<<", "r@example.com", "",
         "not sent: Sender \"bad sender <<<\" is not an address: "},
        {"a@example.com", "not an address <<<", "",
         "not sent: Recipient \"not an address <<<\" is not an address: "},
        {"a@example.com", "ops", "", "not sent: Recipient \"ops\" is not an address: "},
        {"a@example.com", "ops, j@example.com", "",
         "not sent: Recipient \"ops\" is not an address: "},
        {"a@example.com", "Night Shift", "",
         "not sent: Recipient \"Night Shift\" is not an address: "},
        {"a@example.com", "Name <r1@example.com> <r2@example.com>", "",
         "not sent: Recipient \"Name <r1@example.com> <r2@example.com>\" is not an address: "},
        {"x: y@z.example <a@example.com>", "r@example.com", "",
         "not sent: Sender \"x: y@z.example <a@example.com>\" is not an address: "},
        {"a@example.com", "r@example.com", "j@example.com, copy desk",
         "not sent: Cc recipient \"copy desk\" is not an address: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sender + " / " + c.recipients + " / " + c.cc);
        Fixture f;
        const int64_t id = f.queue.Add(c.sender, c.recipients);
        auto rows = f.queue.Rows();
        rows.at(id).Row.Cc = c.cc;
        f.queue.SetRows(rows);
        ScriptedSmtpServer server(Accepting(1));
        ASSERT_EQ(f.RunOnce(server.Port()), 0);
        const test::FakeRow row = f.queue.Get(id);
        EXPECT_EQ(row.Status, kStatusFailed);
        EXPECT_EQ(row.LastError.rfind(c.error, 0), 0u) << row.LastError;
        // The reason follows, in words.
        EXPECT_GT(row.LastError.size(), c.error.size() + 3) << row.LastError;
        EXPECT_EQ(Count(server.Received(0), "MAIL FROM"), 0u);
        EXPECT_EQ(Count(server.Received(0), "RCPT TO"), 0u);
    }
}

TEST(OutboxWorker, AQuotedLocalPartGoesOutAsWritten) {
    Fixture f;
    const int64_t id = f.queue.Add("\"night desk\"@example.com", "\"john doe\"@d.example");
    ScriptedSmtpServer server(Accepting(1));
    ASSERT_EQ(f.RunOnce(server.Port()), 0);
    EXPECT_EQ(f.queue.Get(id).Status, kStatusSent) << f.queue.Get(id).LastError;
    EXPECT_EQ(Count(server.Received(0), "MAIL FROM:<\"night desk\"@example.com>"), 1u)
        << server.Received(0);
    EXPECT_EQ(Count(server.Received(0), "RCPT TO:<\"john doe\"@d.example>"), 1u)
        << server.Received(0);
}

TEST(OutboxWorker, AUtf8LocalPartGoesWithSmtpUtf8WhenOfferedAndIsRefusedForGoodOtherwise) {
    struct Case {
        bool offered;
        const char* status;
        size_t mails;  // MAIL commands the server saw
    } cases[] = {{true, kStatusSent, 1}, {false, kStatusFailed, 0}};
    for (const Case& c : cases) {
        Fixture f;
        const int64_t id = f.queue.Add("a@example.com", "j\xC3\xBCrgen@example.com");
        SmtpScript s = {Reply("220 test.example ESMTP"),
                        Reply(c.offered ? "250-test.example\n250 SMTPUTF8" : "250 test.example")};
        AddMessage(s, true, {"250 2.1.5 Ok"});
        ScriptedSmtpServer server(s);
        ASSERT_EQ(f.RunOnce(server.Port()), 0);
        const test::FakeRow row = f.queue.Get(id);
        EXPECT_EQ(row.Status, c.status) << c.offered;
        EXPECT_EQ(row.Row.Attempts, 1) << "no retry";
        EXPECT_EQ(Count(server.Received(0), "MAIL FROM:"), c.mails);
        if (c.offered) {
            EXPECT_EQ(Count(server.Received(0), "MAIL FROM:<a@example.com> SMTPUTF8"), 1u)
                << server.Received(0);
        } else {
            EXPECT_EQ(row.LastError.rfind("j\xC3\xBCrgen@example.com: Address", 0), 0u)
                << row.LastError;
            EXPECT_NE(row.LastError.find("does not offer SMTPUTF8"), std::string::npos)
                << row.LastError;
        }
    }
}

TEST(OutboxWorker, AConnectionThatClosesAfterTheDotIsTriedThreeTimesThenFailsTheRow) {
    Fixture f;
    const int64_t id = f.queue.Add("a@example.com", "r@example.com");
    SmtpScript closing = Greeting();
    AddMessage(closing, true, {"250 2.1.5 Ok"}, test::Drop());
    ScriptedSmtpServer server(closing);
    for (int attempt = 1; attempt <= 3; ++attempt) {
        ASSERT_EQ(f.RunOnce(server.Port()), 0);
        const test::FakeRow row = f.queue.Get(id);
        EXPECT_EQ(row.Row.ClosedAfterData, attempt);
        if (attempt < 3) {
            EXPECT_EQ(row.Status, kStatusQueued);
            EXPECT_EQ(row.LastError, kClosedAfterDataText);
        }
        f.queue.Advance(2);
    }
    EXPECT_EQ(f.queue.Get(id).Status, kStatusFailed);
    EXPECT_EQ(f.queue.Get(id).LastError,
              std::string(kClosedAfterDataText) + " (3 attempts ended so)");
    EXPECT_EQ(DeliveredIds(server).size(), 3u);
}

TEST(OutboxWorker, ALeaseFoundLostAtItsRenewalDropsTheRestOfTheBatchUnsent) {
    Fixture f;
    std::vector<int64_t> ids;
    for (int i = 0; i < 10; ++i) ids.push_back(f.queue.Add("a@example.com", "r@example.com"));
    // The first final reply takes longer than half the lease; meanwhile another worker takes
    // the other rows (as if the lease had run out while this one was busy).
    SmtpScript slow = Greeting();
    AddMessage(slow, true, {"250 2.1.5 Ok"}, test::Stall(2200, Reply("250 2.0.0 Ok")));
    for (int i = 1; i < 10; ++i) AddMessage(slow, false, {"250 2.1.5 Ok"});
    ScriptedSmtpServer server(slow);
    TOutboxOptions options = f.Options(server.Port());
    options.LeaseSeconds = 4;
    TWakeup wakeup;
    TOutboxWorker worker(options, wakeup, FakeStores(f.queue));
    std::thread service([&] { worker.Run(); });
    for (int i = 0; i < 100 && server.Data(0, 0).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    for (size_t i = 1; i < ids.size(); ++i) f.queue.Hold(ids[i], "other:3:z", 600);
    service.join();

    EXPECT_EQ(DeliveredIds(server).size(), 1u);
    EXPECT_EQ(f.queue.Get(ids[0]).Status, kStatusSent);
    for (size_t i = 1; i < ids.size(); ++i) EXPECT_EQ(f.queue.Get(ids[i]).Owner, "other:3:z");
    EXPECT_NE(f.Log().find("had passed to another worker when it was renewed"), std::string::npos)
        << f.Log();
}

// The row in flight when the lease passed: its mark goes with the next claim, matches no row,
// and the worker says so before it ends.
TEST(OutboxWorker, ARowSentAfterItsLeasePassedIsNamedInTheLog) {
    Fixture f;
    std::vector<int64_t> ids;
    for (int i = 0; i < 3; ++i) ids.push_back(f.queue.Add("a@example.com", "r@example.com"));
    SmtpScript slow = Greeting();
    AddMessage(slow, true, {"250 2.1.5 Ok"}, test::Stall(2200, Reply("250 2.0.0 Ok")));
    ScriptedSmtpServer server(slow);
    TOutboxOptions options = f.Options(server.Port());
    options.LeaseSeconds = 4;
    TWakeup wakeup;
    TOutboxWorker worker(options, wakeup, FakeStores(f.queue));
    std::thread service([&] { worker.Run(); });
    for (int i = 0; i < 100 && server.Data(0, 0).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    for (int64_t id : ids) f.queue.Hold(id, "other:3:z", 600);
    service.join();

    EXPECT_EQ(DeliveredIds(server).size(), 1u);
    EXPECT_EQ(Count(f.Log(), "outbox row " + std::to_string(ids[0]) +
                                 ": sent, but its lease had passed to another worker"),
              1u)
        << f.Log();
    for (int64_t id : ids) EXPECT_EQ(f.queue.Get(id).Owner, "other:3:z");
}

// The service (not --once) on the fixture's queue, on a thread of its own.
struct Service {
    explicit Service(Fixture& fixture)
        : f(fixture),
          worker(ServiceOptions(fixture), wakeup, FakeStores(fixture.queue)),
          thread([this] { worker.Run(); }) {}
    ~Service() { Stop(); }
    static TOutboxOptions ServiceOptions(Fixture& fixture) {
        TOutboxOptions options = fixture.Options(1);
        options.Once = false;
        options.Poll = 1;
        return options;
    }
    void Stop() {
        wakeup.RequestStop();
        if (thread.joinable()) thread.join();
    }
    // An event that starts with `start` is in the event log.
    bool Written(const std::string& start) {
        for (const auto& [source, e] : f.queue.Events())
            if (e.Text.rfind(start, 0) == 0) return true;
        return false;
    }
    // Each notification cuts a wait short: the worker tries to attach again at once. Far less
    // than the minute a refused write of events waits for its next try.
    bool PumpUntil(const std::function<bool()>& done) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done() && std::chrono::steady_clock::now() < end) {
            wakeup.NotifyEvent();
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
        return done();
    }

    Fixture& f;
    TWakeup wakeup;
    TOutboxWorker worker;
    std::thread thread;
};

// The database gone for a while: what the worker logs meanwhile waits in memory, at most 1000
// events, and goes to the event log once the database is back, in order, with a warning that
// counts what was dropped; nothing of the outage is lost uncounted.
TEST(OutboxWorker, EventsOfAnOutageAreWrittenWhenTheDatabaseIsBackCountingTheDropped) {
    Fixture f;
    Service s(f);
    TOutboxWorker& worker = s.worker;
    EXPECT_TRUE(s.PumpUntil([&] { return s.Written("korvalo-outbox: started"); }));
    const size_t before = f.queue.Events().size();
    f.queue.SetDown(true);
    EXPECT_TRUE(s.PumpUntil([&] { return Count(f.Log(), "cannot attach fake") >= 1100; }));
    f.queue.SetDown(false);
    EXPECT_TRUE(
        s.PumpUntil([&] { return s.Written("korvalo-outbox: database connection restored"); }));
    s.Stop();

    const auto events = f.queue.Events();
    const std::string log = f.Log();
    const size_t attempts = Count(log, "cannot attach fake");
    // Since the outage: connection lost, the failed attaches, restored, then stopped.
    const size_t outage = 1 + attempts + 1;
    ASSERT_GE(events.size(), before + 1001);
    std::vector<TWorkerEvent> batch;
    for (size_t i = before; i < events.size(); ++i) {
        EXPECT_EQ(events[i].first, worker.Owner());
        batch.push_back(events[i].second);
    }
    EXPECT_EQ(batch.front().Level, kEventError);
    EXPECT_EQ(
        batch.front().Text.rfind("#ERROR (-2)# - korvalo-outbox: database connection lost", 0), 0u)
        << batch.front().Text;
    const std::string dropped_text = "korvalo-outbox: " + std::to_string(outage - 1000) +
                                     " event(s) dropped here: the database could not take them";
    ASSERT_EQ(batch[500].Level, kEventWarning);
    EXPECT_EQ(batch[500].Text.rfind(dropped_text, 0), 0u) << batch[500].Text;
    EXPECT_EQ(batch[1000].Text, "korvalo-outbox: database connection restored");
    EXPECT_EQ(batch.back().Text, "korvalo-outbox: stopped");
    // Written together, the older an event the greater its age.
    for (size_t i = 1; i < 1001; ++i) EXPECT_GE(batch[i - 1].AgeMs, batch[i].AgeMs) << i;
}

// A write of the events refused (not a lost connection) puts the next try a minute off. A
// connection restored meanwhile is a new attachment: what was held goes on it at once, in order.
TEST(OutboxWorker, EventsHeldAfterARefusedWriteGoAtOnceWhenTheConnectionIsRestored) {
    Fixture f;
    Service s(f);
    ASSERT_TRUE(s.PumpUntil([&] { return s.Written("korvalo-outbox: started"); }));
    const size_t before = f.queue.Events().size();
    f.queue.RefuseEventWrites(1);
    s.wakeup.RequestReload();
    ASSERT_TRUE(s.PumpUntil([&] { return Count(f.Log(), "cannot write KORVALO_EVENT_LOG") > 0; }))
        << f.Log();
    f.queue.SetDown(true);
    ASSERT_TRUE(s.PumpUntil([&] { return Count(f.Log(), "cannot attach fake") > 0; }));
    f.queue.SetDown(false);
    EXPECT_TRUE(s.PumpUntil([&] {
        return s.Written("korvalo-outbox: database connection restored");
    })) << "the held events wait for the retry after the refused write";
    s.Stop();

    std::vector<std::string> texts;
    for (size_t i = before; i < f.queue.Events().size(); ++i)
        texts.push_back(f.queue.Events()[i].second.Text);
    ASSERT_GE(texts.size(), 5u);
    EXPECT_EQ(texts[0].rfind("korvalo-outbox: settings reloaded", 0), 0u) << texts[0];
    EXPECT_EQ(texts[1].rfind("#ERROR (-2)# - korvalo-outbox: database connection lost", 0), 0u)
        << texts[1];
    EXPECT_EQ(texts[texts.size() - 2], "korvalo-outbox: database connection restored");
    EXPECT_EQ(texts.back(), "korvalo-outbox: stopped");
    EXPECT_EQ(texts.size() - 4, Count(f.Log(), "cannot attach fake"));
}

}  // namespace
}  // namespace korvalo
