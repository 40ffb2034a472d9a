// Named relays: the smtp_fallback list and the [relay NAME] groups it names, read and checked by
// the configuration step and left in the file as they are; and the rules of the failover itself
// (the stage of a session, which failures are the relay's own, each relay's share of the time).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "entry/Configuration.h"
#include "entry/RelayDelivery.h"
#include "runtime/IdException.h"
#include "support/ExpectThrow.h"
#include "support/ScopedLogLevel.h"
#include "support/TempDir.h"
#include "transport/TlsIOHandler.h"

namespace korvalo {
namespace {

using test::ReadFile;
using test::TempDir;
using test::WriteFile;

// The [Korvalo] section ends without a blank line so that a test can append smtp_fallback to it
// and then add its groups. The login and bcc show what a fallback takes over: bcc, but not the
// login.
constexpr char kKorvalo[] =
    "[Korvalo]\nsmtp_host=mx1.example.org\nsmtp_port=25\nlog_level=4\n"
    "smtp_username=db\nsmtp_password=secret\nbcc=audit@example.org\n";

// Blanks and tabs around a name are trimmed and empty pieces dropped, so "backup,,second," gives
// two names and " , " gives none, while a space inside a name, as in "eu west", stays.
TEST(RelayChain, FallbackNamesAreSplitAtCommas) {
    const struct {
        const char* text;
        std::vector<std::string> names;
    } cases[] = {
        {"", {}},
        {"backup", {"backup"}},
        {"backup,second", {"backup", "second"}},
        {"  backup ,\tsecond  ", {"backup", "second"}},
        {"backup,,second,", {"backup", "second"}},
        {" , ", {}},
        {"eu west,us", {"eu west", "us"}},
    };
    for (const auto& c : cases) EXPECT_EQ(SplitRelayNames(c.text), c.names) << c.text;
}

TEST(RelayChain, NamedGroupsAreReadInOrderWithTheirOwnKeysOnly) {
    test::ScopedLogLevel log_level;
    TempDir dir;
    const std::string path = dir.File("Korvalo.conf");
    // The groups stand in the file as second, unused, backup, but the list names backup first, so
    // Fallbacks[0] being backup shows that the list sets the order. The bad port in the unused
    // group would raise an error if that group were checked.
    const std::string text = std::string(kKorvalo) +
                             "smtp_fallback=backup, second, backup\n"
                             "\n"
                             "[relay second]\n"
                             "smtp_host=[::1]\n"
                             "smtp_fallback=backup\n"
                             "\n"
                             "[relay unused]\n"
                             "smtp_port=not a port\n"
                             "\n"
                             "[relay backup]\n"
                             "smtp_host=relay.example.net\n"
                             "smtp_port=587\n"
                             "smtp_username=other\n"
                             "smtp_password=pw2\n"
                             "smtp_security=starttls\n"
                             "smtp_timeout=9\n"
                             "smtp_helo_name=db.example.org\n"
                             "\n";
    WriteFile(path, text);
    const TConfiguration config = ReadConfiguration(path);
    EXPECT_EQ(config.RelayName, "");
    ASSERT_EQ(config.Fallbacks.size(), 2u);  // each group once; "unused" is never read
    const TConfiguration& backup = config.Fallbacks[0];
    EXPECT_EQ(backup.RelayName, "backup");
    EXPECT_EQ(backup.SmtpHost, "relay.example.net");
    EXPECT_EQ(backup.SmtpPort, 587);
    EXPECT_EQ(backup.SmtpUsername, "other");
    EXPECT_EQ(backup.SmtpPassword, "pw2");
    EXPECT_EQ(backup.SmtpSecurity, "starttls");
    EXPECT_EQ(backup.SmtpTimeoutSeconds, 9);
    EXPECT_EQ(backup.SmtpHeloName, "db.example.org");
    EXPECT_EQ(backup.Bcc, "audit@example.org");  // what is not a transport key is [Korvalo]'s
    const TConfiguration& second = config.Fallbacks[1];
    EXPECT_EQ(second.RelayName, "second");
    EXPECT_EQ(second.SmtpHost, "[::1]");
    EXPECT_EQ(second.SmtpPort, 25);
    // Nothing of [Korvalo]'s login goes to another relay.
    EXPECT_EQ(second.SmtpUsername, "");
    EXPECT_EQ(second.SmtpPassword, "");
    // nullopt keeps a timeout that was not given apart from a number of seconds such as backup's
    // 9.
    EXPECT_EQ(second.SmtpTimeoutSeconds, std::nullopt);
    EXPECT_TRUE(second.Fallbacks.empty());  // a fallback's own list is not followed
    // The rewrite keeps the groups (a file already in the written form is left as it is), and
    // adds none of their keys.
    EXPECT_EQ(ReadFile(path), text);
}

// Each case appends its text to kKorvalo, so smtp_fallback lands in [Korvalo]. Reading must fail
// even when another named group is usable, as with backup beside the missing gone, and the message
// must name the group, because the same key can stand in several. Group names match
// case-sensitively: Backup does not find [relay backup].
TEST(RelayChain, ANamedGroupThatCannotBeUsedIsAConfigurationError) {
    test::ScopedLogLevel log_level;
    const struct {
        const char* name;
        std::string groups;
        std::string error;
    } cases[] = {
        {"unknown name", "smtp_fallback=backup,gone\n\n[relay backup]\nsmtp_host=b.example.org\n",
         "smtp_fallback in [Korvalo] names the relay \"gone\", but there is no [relay gone] group"},
        {"the name in another letter case",
         "smtp_fallback=Backup\n\n[relay backup]\nsmtp_host=b.example.org\n",
         "smtp_fallback in [Korvalo] names the relay \"Backup\", but there is no [relay Backup] "
         "group"},
        {"no host", "smtp_fallback=backup\n\n[relay backup]\nsmtp_port=25\n",
         "[relay backup] names no smtp_host"},
        {"a port that is no port",
         "smtp_fallback=backup\n\n[relay backup]\nsmtp_host=b.example.org\nsmtp_port=70000\n",
         "Invalid value \"70000\" of smtp_port in [relay backup]: not a TCP port (1 to 65535)"},
        {"a bad security word",
         "smtp_fallback=backup\n\n[relay backup]\nsmtp_host=b.example.org\nsmtp_security=ssl\n",
         "Invalid value \"ssl\" for smtp_security in [relay backup]: expected none, starttls or "
         "tls"},
        {"a token file without a user",
         "smtp_fallback=backup\n\n[relay backup]\nsmtp_host=b.example.org\n"
         "smtp_oauth2_token_file=/etc/hostname\n",
         "smtp_oauth2_token_file needs smtp_username in [relay backup]: AUTH XOAUTH2 names the "
         "user"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir.File("Korvalo.conf");
        const std::string text = std::string(kKorvalo) + c.groups + "\n";
        WriteFile(path, text);
        test::ExpectThrowMessage<ConfigurationError>([&] { ReadConfiguration(path); }, c.error);
        EXPECT_EQ(ReadFile(path), text);  // the file is left as it is
    }
}

// The next stage depends on just the current one and the line sent. Commands match as whole words,
// so DATAX does not count, and the lower-case rcpt does. A line that is no such command, like a
// login answer, keeps the stage. Dot is final: neither QUIT nor a new MAIL FROM leads out of it,
// so the rule against sending twice holds for the rest of the session.
TEST(RelayChain, TheStageFollowsTheCommandsStarted) {
    using S = SmtpStage;
    const struct {
        S from;
        const char* command;
        S to;
    } cases[] = {
        {S::Connect, "EHLO db.example.org", S::Hello},
        {S::Connect, "HELO db.example.org", S::Hello},
        {S::Hello, "STARTTLS", S::Hello},
        {S::Hello, "AUTH LOGIN", S::Auth},
        {S::Auth, "ZGI=", S::Auth},  // a line of the login
        {S::Auth, "", S::Auth},
        {S::Auth, "MAIL FROM:<db@example.org>", S::Mail},
        {S::Mail, "RCPT TO:<a@example.org>", S::Rcpt},
        {S::Rcpt, "rcpt to:<b@example.org>", S::Rcpt},
        {S::Rcpt, "DATA", S::Data},
        {S::Data, ".", S::Dot},
        {S::Dot, "QUIT", S::Dot},
        {S::Dot, "MAIL FROM:<db@example.org>", S::Dot},
        {S::Hello, "DATAX", S::Hello},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(StageAfterCommand(c.from, c.command), c.to) << c.command;
    }
}

// The stage and the kind of error together decide whether another relay may be tried. Up to Mail,
// a refusing reply counts against the relay. From Rcpt on it concerns the recipient or the
// message, so 451 leaves the relay at Mail but not at Rcpt; 421 still counts, since the server is
// closing the session, and so does a timeout or a lost connection.
TEST(RelayChain, OnlyTheRelaysOwnFailuresBeforeTheDotLeaveIt) {
    using S = SmtpStage;
    const EIdProtocolReplyError busy(421, "421 4.3.2 shutting down\n");
    const EIdProtocolReplyError refused(550, "550 5.1.1 no such user\n");
    const EIdProtocolReplyError later(451, "451 4.3.0 try later\n");
    const EIdSocketError no_connection(111, "Socket Error # 111\r\nConnection refused.");
    const EIdConnectTimeout silent;
    const EIdReadTimeout slow;
    const EIdConnClosedGracefully closed;
    const ETlsError tls("TLS: certificate verify failed");
    // A plain EIdException stands for a fault in the message itself, which another relay would not
    // cure.
    const EIdException own("Address \"x\" not sent: its local part is not ASCII");
    const struct {
        S stage;
        // Held by reference so that the error keeps its dynamic type; a std::exception by value
        // would lose the class and reply code that the decision needs.
        const std::exception& error;
        bool leaves;
    } cases[] = {
        {S::Connect, no_connection, true},
        {S::Connect, silent, true},
        {S::Connect, busy, true},     // a 421 greeting
        {S::Connect, refused, true},  // a 554 greeting is the server's
        {S::Hello, later, true},
        {S::Hello, tls, true},
        {S::Auth, refused, true},
        {S::Mail, later, true},
        {S::Mail, refused, true},
        {S::Rcpt, refused, false},  // a recipient's refusal
        {S::Rcpt, later, false},
        {S::Rcpt, busy, true},
        {S::Rcpt, slow, true},
        {S::Data, refused, false},
        {S::Data, busy, true},
        {S::Data, closed, true},  // lost while the text went out: the dot was not written
        {S::Hello, own, false},   // the message itself cannot go
        {S::Dot, busy, false},    // the mail may have been taken: never twice
        {S::Dot, slow, false},
        {S::Dot, closed, false},
        {S::Dot, no_connection, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ConcernsTheRelay(c.stage, c.error), c.leaves)
            << static_cast<int>(c.stage) << " " << c.error.what();
    }
}

// The share is the remaining time divided by the relays left, rounded down: 100 ms among 3 gives
// 33. If the first of three uses its full 40000 of 120000 ms, 80000 among 2 gives 40000 again;
// time it leaves unused raises the later shares.
TEST(RelayChain, EachRelayBeforeTheLastGetsAnEqualPart) {
    const struct {
        int32_t remaining;
        // Includes the relay about to be tried, so 1 means the last one, which gets everything.
        size_t left;
        // Zero and negative times come back unchanged: -1 among 3 stays -1, where signed division
        // would give 0 and a conversion to size_t a huge number.
        int32_t share;
    } cases[] = {
        {120000, 1, 120000}, {120000, 2, 60000}, {120000, 3, 40000},
        {100, 3, 33},        {0, 2, 0},          {-1, 3, -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RelayShareMs(c.remaining, c.left), c.share) << c.remaining << "/" << c.left;
    }
}

}  // namespace
}  // namespace korvalo
