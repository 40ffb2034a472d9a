// The pure rules of the outbox service: retry schedule, reply and database-error
// classification, per-recipient row decisions, text fitting, and the command line.
#include "outbox/OutboxPolicy.h"

#include <gtest/gtest.h>

#include "outbox/OutboxOptions.h"
#include "outbox/OutboxWorker.h"

namespace korvalo {
namespace {

// The delay is the initial one doubled for each attempt after the first, then capped: attempt 6
// from 60 gives 60 * 32 = 1920, while attempt 7 would give 3840 and is held at 3600. Attempt 1000
// must reach the cap too, so the doubling may not overflow on the way. An attempt count of 0 is
// treated like the first, and the result never drops below the initial delay.
TEST(RetrySchedule, DoublesFromInitialAndStopsAtMaximum) {
    struct Case {
        int32_t attempts;
        int64_t initial, maximum, expected;
    } cases[] = {
        {1, 60, 3600, 60},   {2, 60, 3600, 120},   {3, 60, 3600, 240},     {6, 60, 3600, 1920},
        {7, 60, 3600, 3600}, {50, 60, 3600, 3600}, {1000, 60, 3600, 3600}, {0, 60, 3600, 60},
        {3, 1, 5, 4},        {4, 1, 5, 5},         {2, 10, 5, 10},  // a maximum below the start is
                                                                    // the start
    };
    for (const Case& c : cases) {
        EXPECT_EQ(RetryDelaySeconds(c.attempts, c.initial, c.maximum), c.expected)
            << "attempts " << c.attempts << " initial " << c.initial << " max " << c.maximum;
    }
}

// The second argument limits characters, the optional third limits bytes. Invalid input is
// repaired, not refused: each offending byte becomes one question mark, so the result is valid
// UTF-8 whatever the relay or caller supplied.
TEST(FitUtf8, RepairsAndCutsOnCharacterBoundaries) {
    EXPECT_EQ(FitUtf8("plain", 1024), "plain");
    // The literal is split before the "e" because a hex escape takes every hex digit that follows;
    // unsplit, "e" would become part of the escape. The same holds for the "b" further down.
    EXPECT_EQ(FitUtf8("Gr\xC3\xBC\xC3\x9F"
                      "e",
                      1024),
              "Gr\xC3\xBC\xC3\x9F"
              "e");
    // Invalid bytes: a lone continuation, a truncated sequence, an overlong form, a surrogate.
    EXPECT_EQ(FitUtf8("a\x80"
                      "b",
                      10),
              "a?b");
    // The lead byte announces a second byte that the end of the text cuts off, so it is replaced
    // like any other invalid byte.
    EXPECT_EQ(FitUtf8("a\xC3", 10), "a?");
    EXPECT_EQ(FitUtf8("\xC0\xAF", 10), "??");
    // Three bytes in the shape of a normal sequence, but they encode a surrogate, which UTF-8
    // forbids. Each byte is replaced on its own, hence three marks and not one.
    EXPECT_EQ(FitUtf8("\xED\xA0\x80", 10), "???");
    // A valid four-byte character passes unchanged, which guards against a repair that is too
    // eager.
    EXPECT_EQ(FitUtf8("\xF0\x9F\x98\x80!", 10), "\xF0\x9F\x98\x80!");
    // Cut by characters, and by bytes without splitting a character.
    EXPECT_EQ(FitUtf8("\xC3\xBC\xC3\xBC\xC3\xBC", 2), "\xC3\xBC\xC3\xBC");
    // Three characters of two bytes make six bytes. Five bytes hold two whole characters and half
    // of the third, so the half goes too and four bytes remain.
    EXPECT_EQ(FitUtf8("\xC3\xBC\xC3\xBC\xC3\xBC", 100, 5), "\xC3\xBC\xC3\xBC");
    EXPECT_EQ(FitUtf8(std::string(5000, 'x'), 1024).size(), 1024u);
}

// A backoff concerns the whole session, not one recipient. Code 421 is one here, and so are
// temporary replies with an enhanced status of 4.7.x; other 45x replies and a permanent 5.7.1 are
// not.
TEST(ReplyClass, CodesAndSessionBackoff) {
    EXPECT_TRUE(IsSessionBackoff(421, "421 4.3.2 Service shutting down"));
    EXPECT_TRUE(IsSessionBackoff(451, "451 4.7.500 Server busy, try again later"));
    // The enhanced status is found even when the text does not repeat the reply code in front of
    // it.
    EXPECT_TRUE(IsSessionBackoff(450, "4.7.1 rate limited"));
    EXPECT_FALSE(IsSessionBackoff(451, "451 4.3.0 local error"));
    EXPECT_FALSE(IsSessionBackoff(452, "452 4.5.3 Too many recipients"));
    EXPECT_FALSE(IsSessionBackoff(550, "550 5.7.1 relaying denied"));
}

// One pending recipient makes the row Retry. With none pending, one delivery, now or in an earlier
// try, makes it Sent even if others were refused; without any delivery it is Failed.
TEST(RowDecision, PerRecipientOutcomes) {
    using S = RecipientState;
    // Each outcome holds address, state, reply code and reply text. The state decides, not the
    // code: two outcomes below have code 0, yet one is retried and the other is refused for good.
    const RecipientOutcome ok{"a@x", S::Accepted, 250, "250 ok"},
        ok2{"b@x", S::Accepted, 250, "250 ok"},
        refused{"c@x", S::RefusedForGood, 550, "550 5.1.1 unknown"},
        later{"d@x", S::RefusedForNow, 452, "452 4.5.3 too many"},
        net{"e@x", S::RefusedForNow, 0, "Socket Error # 104"},
        no_utf8{"j\xC3\xBCrgen@x", S::RefusedForGood, 0, "not sent: no SMTPUTF8"};
    struct Case {
        const char* name;
        std::vector<RecipientOutcome> outcomes;
        bool before;
        TRowState state;
        size_t delivered, refused, pending;
        // Empty for a Sent row, even a partly refused one. A Failed row names the address before
        // the reply, while a Retry row carries only the pending recipient's reply.
        const char* error;
    } cases[] = {
        {"all delivered", {ok, ok2}, false, TRowState::Sent, 2, 0, 0, ""},
        {"partly refused", {ok, refused}, false, TRowState::Sent, 1, 1, 0, ""},
        {"all refused", {refused}, false, TRowState::Failed, 0, 1, 0, "c@x: 550 5.1.1 unknown"},
        {"refused now, delivered before", {refused}, true, TRowState::Sent, 0, 1, 0, ""},
        {"452 keeps only that one",
         {ok, later, refused},
         false,
         TRowState::Retry,
         1,
         1,
         1,
         "452 4.5.3 too many"},
        {"network error", {net, net}, false, TRowState::Retry, 0, 0, 2, "Socket Error # 104"},
        // Refused before any command (no reply code): for good all the same.
        {"refused without a reply", {ok, no_utf8}, false, TRowState::Sent, 1, 1, 0, ""},
    };
    for (const Case& c : cases) {
        const TRowDecision d = DecideRow(c.outcomes, c.before);
        EXPECT_EQ(d.State, c.state) << c.name;
        EXPECT_EQ(d.Delivered.size(), c.delivered) << c.name;
        EXPECT_EQ(d.Refused.size(), c.refused) << c.name;
        EXPECT_EQ(d.Pending.size(), c.pending) << c.name;
        EXPECT_EQ(d.LastError, c.error) << c.name;
    }
    // Mixed outcomes again, now for the contents of the lists. Pending holds bare addresses, since
    // they are the recipients still to be tried; the accepted one must be absent or it would get
    // the message twice. Refused entries carry the reply for a reader.
    const TRowDecision d = DecideRow({ok, later, refused}, false);
    EXPECT_EQ(d.Pending, std::vector<std::string>{"d@x"});
    EXPECT_EQ(d.Refused, std::vector<std::string>{"c@x: 550 5.1.1 unknown"});
}

// The list is kept one address per line, because a line feed cannot be confused with the commas
// and blanks that a quoted local part may hold. An empty list must come back empty, not as one
// empty address.
TEST(PendingList, EveryAddressComesBackAsItWent) {
    // Addresses a comma-joined list could not carry: a quoted local part holding a comma or
    // ", ", and a blank at either end of a quoted string.
    const std::vector<std::vector<std::string>> lists = {
        {"a@x", "b@y"},
        {"\"doe, john\"@d.example", "c@x"},
        {"\"a, b, c\"@d.example"},
        {"\" lead\"@d.example", "\"trail \"@d.example"},
        {"\xC3\xA4rger@b\xC3\xBC"
         "cher.example"},
        {},
    };
    for (const auto& list : lists)
        EXPECT_EQ(SplitPending(JoinPending(list)), list) << JoinPending(list);
    // Splitting also tolerates CRLF line ends and skips blank lines, so neither a stray carriage
    // return nor an empty recipient gets into the list.
    EXPECT_EQ(SplitPending("a@x\r\n\nb@y\n"), (std::vector<std::string>{"a@x", "b@y"}));
    EXPECT_EQ(JoinAddresses({"a@x", "b@y"}), "a@x, b@y");
}

// A batch text starts with the owner on a line of its own, followed by one line per mark: id,
// message id and reply, separated by tabs.
TEST(SentMarks, PackedPerStatementWithinTheLimit) {
    EXPECT_TRUE(FitsSentBatch("250 2.0.0 Ok: queued as 4F2A1"));
    EXPECT_TRUE(FitsSentBatch(""));
    // Tab, line feed and carriage return would break up the line format. Non-ASCII bytes and DEL
    // are kept out of a batch as well.
    for (const char* reply : {"250 a\tb", "250 a\nb", "250 a\rb", "250 \xC3\xA4", "\x7F"})
        EXPECT_FALSE(FitsSentBatch(reply)) << reply;

    // No marks give no text at all, not one with only the owner line.
    EXPECT_TRUE(PackSentMarks("w:1", {}, 100).empty());
    EXPECT_EQ(PackSentMarks("w:1", {{7, "<a@b>", "250 Ok"}, {9, "<c@d>", ""}}, 100),
              std::vector<std::string>{"w:1\n7\t<a@b>\t250 Ok\n9\t<c@d>\t\n"});

    // 40 marks of 20 bytes each under a limit of 100: every text within it, each led by the
    // owner, every mark once and in order.
    std::vector<TSentMark> marks;
    // Four digits, a tab, "<m>", a tab, ten characters of reply and a line feed: 4 + 1 + 3 + 1 +
    // 10 + 1 = 20 bytes.
    for (int64_t id = 1000; id < 1040; ++id) marks.push_back({id, "<m>", "250 Ok xxx"});
    const auto texts = PackSentMarks("w:1", marks, 100);
    std::string all;
    for (const std::string& text : texts) {
        EXPECT_LE(text.size(), 100u);
        // Must stop the test on failure, since the next line cuts off these four bytes unchecked.
        ASSERT_EQ(text.rfind("w:1\n", 0), 0u);
        all += text.substr(4);
    }
    std::string expected;
    for (const TSentMark& m : marks)
        expected += std::to_string(m.Id) + "\t" + m.MessageId + "\t" + m.Reply + "\n";
    EXPECT_EQ(all, expected);
    // 4 + 4 * 20 = 84 bytes fit into 100, a fifth mark would make 104; 40 marks at four per text
    // give 10.
    EXPECT_EQ(texts.size(), 10u);  // 4 lines of 20 bytes after the owner's 4

    // A line longer than the limit still goes, alone.
    const auto long_one = PackSentMarks(
        "w", {{1, "<m>", "a"}, {2, "<m>", std::string(300, 'x')}, {3, "<m>", "b"}}, 50);
    // The short marks before and after the long one each get their own text, so the oversized text
    // holds nothing else and the order is kept.
    ASSERT_EQ(long_one.size(), 3u);
    EXPECT_EQ(long_one[1], "w\n2\t<m>\t" + std::string(300, 'x') + "\n");
}

TEST(OutboxOptions, DefaultsValuesAndErrors) {
    const TOutboxOptions d = ParseOutboxOptions({"--database", "db"});
    EXPECT_EQ(d.Config, "/etc/Korvalo.conf");
    EXPECT_EQ(d.Log, "/var/log/Korvalo.log");
    EXPECT_EQ(d.Poll, 30);
    EXPECT_EQ(d.RetryInitial, 60);
    EXPECT_EQ(d.RetryMax, 3600);
    EXPECT_EQ(d.GiveUpAfter, 172800);
    EXPECT_EQ(d.LeaseSeconds, 900);
    EXPECT_EQ(d.PurgeAfterDays, 0);
    EXPECT_EQ(d.PurgeFailedAfterDays, 0);
    EXPECT_EQ(d.PurgeEventLogAfterDays, 30);
    EXPECT_EQ(d.Metrics, "");
    // Mixes both spellings, "--name value" and "--name=value"; the parser must take either for
    // options with a value.
    const TOutboxOptions o = ParseOutboxOptions({"--database=h/1:/x.fdb",
                                                 "--user",
                                                 "U",
                                                 "--once",
                                                 "--poll",
                                                 "5",
                                                 "--retry-initial=2",
                                                 "--retry-max",
                                                 "9",
                                                 "--give-up-after",
                                                 "0",
                                                 "--timeout",
                                                 "7",
                                                 "--max-per-minute",
                                                 "30",
                                                 "--purge-after",
                                                 "3",
                                                 "--config",
                                                 "c",
                                                 "--log",
                                                 "l",
                                                 "--password-file",
                                                 "p",
                                                 "--lease",
                                                 "30",
                                                 "--purge-failed-after",
                                                 "7",
                                                 "--purge-event-log-after=0",
                                                 "--metrics",
                                                 "/var/lib/prometheus/node-exporter/korvalo.prom"});
    EXPECT_EQ(o.Database, "h/1:/x.fdb");
    EXPECT_TRUE(o.Once);
    EXPECT_EQ(o.Poll, 5);
    EXPECT_EQ(o.RetryInitial, 2);
    EXPECT_EQ(o.RetryMax, 9);
    // Zero is a legal value here and for the event log purge, although the poll interval refuses
    // it.
    EXPECT_EQ(o.GiveUpAfter, 0);
    EXPECT_EQ(o.Timeout, 7);
    EXPECT_EQ(o.MaxPerMinute, 30);
    EXPECT_EQ(o.PurgeAfterDays, 3);
    EXPECT_EQ(o.PasswordFile, "p");
    EXPECT_EQ(o.LeaseSeconds, 30);
    EXPECT_EQ(o.PurgeAfterDays, 3);
    EXPECT_EQ(o.PurgeFailedAfterDays, 7);
    EXPECT_EQ(o.PurgeEventLogAfterDays, 0);
    EXPECT_EQ(o.Metrics, "/var/lib/prometheus/node-exporter/korvalo.prom");
    // Some entries are well formed but break a rule between or within values: a retry maximum
    // below the initial delay, two exclusive modes together, a lease that is too short, or a
    // metrics path that names a directory. An explicit 0 for the failed-row purge is refused even
    // though 0 is its default.
    const std::vector<std::vector<std::string>> bad = {
        {},
        {"--database"},
        {"--database", "d", "--poll", "0"},
        {"--database", "d", "--poll", "5s"},
        {"--database", "d", "--password", "secret"},
        {"--database", "d", "--retry-initial", "10", "--retry-max", "5"},
        {"--database", "d", "--once", "--status"},
        {"--database", "d", "--bogus"},
        {"--database", "d", "--lease", "3"},
        {"--database", "d", "--purge-failed-after", "0"},
        {"--database", "d", "--purge-event-log-after", "-1"},
        {"--database", "d", "--metrics", "/var/lib/"},
        {"--database", "d", "--metrics="},
    };
    for (const auto& args : bad) EXPECT_THROW(ParseOutboxOptions(args), EOutboxUsageError);
    try {
        // The loop above already requires this call to throw; here only the message matters, which
        // must not echo the password given on the command line.
        ParseOutboxOptions({"--database", "d", "--password", "secret"});
    } catch (const EOutboxUsageError& e) {
        EXPECT_EQ(std::string(e.what()).find("secret"), std::string::npos);
    }
}

}  // namespace
}  // namespace korvalo
