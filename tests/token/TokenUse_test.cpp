// The tokens korvalo-token writes, as SendMail and the outbox's session use them over AUTH
// XOAUTH2 (the SASL string of Google's and Microsoft's documentation, checked by the
// aiosmtpd peer): a fresh token is used, one about to expire is not offered (no AUTH, SendMail
// -2, the outbox a retry), a token replaced in the middle of a long session is the one the
// next AUTH sends, and SendMail's rewrite of the settings leaves korvalo-token's keys alone.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <ctime>

#include "entry/EntryPoint.h"
#include "entry/TokenExpiry.h"
#include "message/IdMessage.h"
#include "outbox/OutboxPolicy.h"
#include "outbox/SmtpSession.h"
#include "runtime/Exception.h"
#include "token/TokenFiles.h"
#include "token/TokenPeer.h"

namespace korvalo {
namespace {

using test::ReadFile;
using test::TempDir;
using test::WriteFile;

// One address serves as smtp_username, as the user the XOAUTH2 peer accepts and as the sender of
// the mails, so a mismatch between them can't cause a refused login.
constexpr char kUser[] = "sender@example.org";

// Whole seconds since the epoch, the unit in which the tests write FILE.expires.
int64_t Now() { return static_cast<int64_t>(std::time(nullptr)); }

// korvalo-token's keys for the endpoint's `path`, beside SendMail's own.
std::string TokenKeys(const TempDir& dir, const test::TokenEndpointPeer& peer,
                      const std::string& path) {
    // The secret file has to exist before RunOnce, since korvalo-token reads it for the request.
    // SendMail and the outbox only need the token file.
    WriteFile(dir.File("secret"), "s3cret-value\n");
    return "smtp_oauth2_token_file=" + dir.File("token") +
           "\nsmtp_oauth2_token_url=" + peer.Url(path) +
           "\nsmtp_oauth2_client_id=app-id\nsmtp_oauth2_client_secret_file=" + dir.File("secret") +
           "\nsmtp_oauth2_scope=https://outlook.office365.com/.default\n" +
           "smtp_oauth2_ca=" + peer.CaFile() + "\n";
}

// smtp_password and bcc are present but empty: SendMail adds them to a file that lacks them, as
// the last test shows. `keys` comes last and may open further sections.
std::string WriteSettings(const TempDir& dir, int port, const std::string& keys) {
    const std::string path = dir.File("Korvalo.conf");
    WriteFile(path, "[Korvalo]\nsmtp_host=127.0.0.1\nsmtp_port=" + std::to_string(port) +
                        "\nlog_level=1\nsmtp_username=" + kUser + "\nsmtp_password=\nbcc=\n" +
                        keys);
    return path;
}

// Runs korvalo-token --once on the file WriteSettings wrote, which must therefore come first.
// Returns the exit code, or -1 when the run passes 30 s or is ended by a signal. The program's
// output is left in "out" for the failure messages.
int RunOnce(const TempDir& dir) {
    const pid_t pid =
        test::StartProcess({test::KorvaloToken(), "--once", "--config", dir.File("Korvalo.conf"),
                            "--log", dir.File("Korvalo.log")},
                           dir.File("out"));
    int status = 0;
    if (!test::WaitProcess(pid, 30000, &status)) {
        test::StopProcess(pid);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A peer that accepts kUser with one of the comma-separated `tokens`. XOAUTH2 is the sole
// mechanism, so a client can't get in by another one, and the connection has no TLS, so AUTH in
// the clear has to be allowed.
test::TlsSmtpdOptions Xoauth2Peer(const std::string& tokens) {
    test::TlsSmtpdOptions o;
    o.mode = "plain";
    o.mechs = "XOAUTH2";
    o.authInClear = true;
    o.user = kUser;
    o.token = tokens;
    return o;
}

// Counts events, not occurrences: one that contains `part` twice adds 1. The events are compared
// as text, so a `part` covering several JSON fields depends on their order and spacing.
size_t CountEvents(const std::vector<std::string>& events, const std::string& part) {
    size_t n = 0;
    for (const auto& e : events) n += e.find(part) != std::string::npos;
    return n;
}

// Opens the session, which logs in, and sends one mail. The session stays open, so the caller can
// send more over the same login and has to close it. A failed ASSERT in here returns from this
// helper only; the calling test goes on.
void OpenAndDeliver(TOutboxSmtpSession& session, const TConfiguration& config,
                    const std::string& log) {
    session.Open(config, TSmtpTimeouts::Uniform(10000), log);
    TIdMessage message;
    message.From().SetText(kUser);
    message.Recipients().SetListText("to@example.org");
    message.SetSubject("outbox");
    message.Body().SetText("over XOAUTH2");
    const TransactionOutcome result = session.Send(message, kUser, {"to@example.org"});
    // Checked before the element is read, since indexing an empty list would be undefined.
    ASSERT_EQ(result.Recipients.size(), 1u);
    EXPECT_EQ(result.Recipients[0].Code, 250) << result.Recipients[0].Reply;
}

TEST(TokenUse, AFreshTokenGoesOverXoauth2FromSendMailAndTheOutbox) {
    if (!test::TokenPeersAvailable() || !test::TlsSmtpdAvailable())
        GTEST_SKIP() << "python3, aiosmtpd or openssl missing";
    TempDir dir;
    test::TokenEndpointPeer endpoint;
    ASSERT_TRUE(endpoint.Running());
    // The server starts first because its port goes into the settings. It knows only access-1, the
    // token the endpoint gives out first.
    test::TlsSmtpServer smtp(Xoauth2Peer("access-1"));
    ASSERT_TRUE(smtp.Running());
    const std::string conf = WriteSettings(dir, smtp.Port(), TokenKeys(dir, endpoint, "/ok"));
    ASSERT_EQ(RunOnce(dir), 0) << ReadFile(dir.File("out"));
    ASSERT_EQ(ReadFile(dir.File("token")), "access-1\n");

    const TEntryPaths paths{conf, dir.File("Korvalo.log")};
    EXPECT_EQ(SendMailWith(paths, kUser, "to@example.org", "SendMail", "over XOAUTH2"), 1)
        << ReadFile(paths.LogFile);
    TOutboxSmtpSession session;
    OpenAndDeliver(session, LoadConfiguration(conf), paths.LogFile);
    session.Close();
    // Waits until both mails have arrived, so the events read next cover both sessions.
    EXPECT_TRUE(smtp.WaitForMessages(2));
    const auto events = smtp.Events();
    // One login from SendMail and one from the outbox's session, both with the token korvalo-token
    // wrote.
    EXPECT_EQ(CountEvents(events, "\"mech\": \"XOAUTH2\", \"ok\": true, \"token\": \"access-1\""),
              2u);
    EXPECT_EQ(CountEvents(events, "\"ok\": false"), 0u);
    // The token works as a password, so it must not appear in the log, here with log_level=1.
    EXPECT_EQ(ReadFile(paths.LogFile).find("access-1"), std::string::npos);
}

TEST(TokenUse, ATokenAboutToExpireIsNotOffered) {
    if (!test::TlsSmtpdAvailable()) GTEST_SKIP() << "python3, aiosmtpd or openssl missing";
    TempDir dir;
    test::TlsSmtpServer smtp(Xoauth2Peer("token-1"));
    ASSERT_TRUE(smtp.Running());
    const std::string token = dir.File("token");
    WriteFile(token, "token-1\n");
    const std::string conf =
        WriteSettings(dir, smtp.Port(), "smtp_oauth2_token_file=" + token + "\n");
    const TEntryPaths paths{conf, dir.File("Korvalo.log")};
    const int64_t now = Now();
    // The limit for offering a token lies between 30 s and 120 s before its expiry: now + 30 is
    // refused with -2, now + 120 is used. An expiry that is missing or holds no number does not
    // block the token, so a token file kept by some other program still works.
    const struct {
        const char* name;
        std::string expires;  // FILE.expires; "-": none
        int32_t result;
    } cases[] = {
        {"expired an hour ago", std::to_string(now - 3600), -2},
        {"expires in 30 s", std::to_string(now + 30), -2},
        {"expires in 2 minutes", std::to_string(now + 120), 1},
        {"no expiry file", "-", 1},
        {"an expiry file without a number", "soon", 1},
    };
    // Logins expected so far. The server's events add up over the cases, so after the five cases
    // the total has gone 0, 0, 1, 2, 3.
    size_t auths = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink(TokenExpiryFile(token).c_str());
        ::unlink(paths.LogFile.c_str());
        // The previous case's expiry file was removed above; for "-" nothing takes its place,
        // which leaves the token without an expiry.
        if (c.expires != "-") WriteFile(TokenExpiryFile(token), c.expires + "\n");
        EXPECT_EQ(SendMailWith(paths, kUser, "to@example.org", "s", "b"), c.result);
        if (c.result == -2) {
            const std::string log = ReadFile(paths.LogFile);
            // The time in the message is the one from the expiry file, also for the case where it
            // is still 30 s ahead.
            EXPECT_NE(
                log.find("#ERROR (-2)# - the OAuth 2.0 token in " + token + " expired at " +
                         FormatUtcTime(std::stoll(c.expires)) + "; is korvalo-token running?"),
                std::string::npos)
                << log;
            // The outbox's session fails the same way before it connects, and the worker
            // turns a session that does not open into a retry of the row.
            TOutboxSmtpSession session;
            // Stays empty if Open does not throw, and the search for "expired at" then fails, so a
            // session that opens is caught as well.
            std::string error;
            try {
                session.Open(LoadConfiguration(conf), TSmtpTimeouts::Uniform(5000), paths.LogFile);
            } catch (const Exception& e) {
                error = e.Message();
            }
            EXPECT_NE(error.find("expired at"), std::string::npos) << error;
            EXPECT_EQ(
                DecideRow({{"to@example.org", RecipientState::RefusedForNow, 0, error}}, false)
                    .State,
                TRowState::Retry);
        } else {
            ++auths;
        }
        // Compared after each case, so a login that should not have happened is reported under the
        // case that caused it.
        EXPECT_EQ(CountEvents(smtp.Events(), "XOAUTH2"), auths) << "no AUTH with such a token";
    }
}

TEST(TokenUse, AnExpiredTokenOfTheFirstRelayLeavesTheMailToTheNext) {
    if (!test::TlsSmtpdAvailable()) GTEST_SKIP() << "python3, aiosmtpd or openssl missing";
    TempDir dir;
    test::TlsSmtpServer first(Xoauth2Peer("token-1"));
    // The backup takes LOGIN for a user of its own, so the mail can only get through with the
    // credentials of [relay backup].
    test::TlsSmtpdOptions backup_options;
    backup_options.mode = "plain";
    backup_options.mechs = "LOGIN";
    backup_options.authInClear = true;
    backup_options.user = "backup@example.org";
    test::TlsSmtpServer backup(backup_options);
    ASSERT_TRUE(first.Running() && backup.Running());
    const std::string token = dir.File("token");
    WriteFile(token, "token-1\n");
    // Expired 10 s ago, which by itself would make SendMail return -2, as in the test above.
    WriteFile(TokenExpiryFile(token), std::to_string(Now() - 10) + "\n");
    const std::string conf = WriteSettings(
        dir, first.Port(),
        "smtp_oauth2_token_file=" + token + "\nsmtp_fallback=backup\n\n[relay backup]\n" +
            "smtp_host=127.0.0.1\nsmtp_port=" + std::to_string(backup.Port()) +
            "\nsmtp_username=backup@example.org\nsmtp_password=secret\n");
    const TEntryPaths paths{conf, dir.File("Korvalo.log")};
    // The result is 1 because the next relay took the mail: an expired token fails its own relay,
    // not the whole call.
    EXPECT_EQ(SendMailWith(paths, kUser, "to@example.org", "s", "b"), 1);
    EXPECT_TRUE(backup.WaitForMessages(1));
    EXPECT_EQ(CountEvents(first.Events(), "XOAUTH2"), 0u);
    EXPECT_EQ(CountEvents(backup.Events(), "\"mech\": \"LOGIN\", \"ok\": true"), 1u);
}

TEST(TokenUse, ATokenReplacedInALongSessionIsTheOneTheNextAuthSends) {
    if (!test::TokenPeersAvailable() || !test::TlsSmtpdAvailable())
        GTEST_SKIP() << "python3, aiosmtpd or openssl missing";
    TempDir dir;
    test::TokenEndpointPeer endpoint;
    ASSERT_TRUE(endpoint.Running());
    // The server accepts both tokens, so a login with the old one would succeed too. Only the
    // counts by token at the end tell which one was sent.
    test::TlsSmtpServer smtp(Xoauth2Peer("access-1,access-2"));
    ASSERT_TRUE(smtp.Running());
    const std::string conf =
        WriteSettings(dir, smtp.Port(), TokenKeys(dir, endpoint, "/ok?expires_in=3600"));
    const std::string token = dir.File("token");
    const std::string log = dir.File("Korvalo.log");
    ASSERT_EQ(RunOnce(dir), 0);

    // A long session logs in with the first token.
    TOutboxSmtpSession long_session;
    OpenAndDeliver(long_session, LoadConfiguration(conf), log);

    // Time passes: the token is now 50 minutes old, 10 minutes from its expiry, past 80 %.
    const int64_t now = Now();
    // The state is read, changed and written back, so that what korvalo-token stored beside the
    // time of the refresh is kept.
    TokenState state = ReadTokenState(token);
    // Refreshed 3000 s ago and expiring in 600 s makes a lifetime of 3600 s. 80 % of that is 2880
    // s, which is already past, so the next --once finds a refresh due. The expiry file has to be
    // moved along with the state for these numbers to agree.
    state.LastRefresh = now - 3000;
    WriteTokenState(token, state);
    WriteFile(TokenExpiryFile(token), std::to_string(now + 600) + "\n");
    ASSERT_EQ(RunOnce(dir), 0) << ReadFile(dir.File("out"));
    EXPECT_EQ(ReadFile(token), "access-2\n");
    // `now` was taken before the run, so a new lifetime of 3600 s can't end earlier than now +
    // 3600. The old expiry, now + 600, would fail.
    EXPECT_GE(*ReadTokenExpiry(token), now + 3600);

    // The long session goes on with its login; the next AUTH, of a new session or of
    // SendMail, sends the new token.
    TIdMessage message;
    message.From().SetText(kUser);
    message.Recipients().SetListText("to@example.org");
    message.Body().SetText("second");
    // Sent without another Open, so it goes over the login made with access-1 although the token
    // file already holds access-2.
    EXPECT_EQ(long_session.Send(message, kUser, {"to@example.org"}).Recipients[0].Code, 250);
    long_session.Close();
    TOutboxSmtpSession next_session;
    OpenAndDeliver(next_session, LoadConfiguration(conf), log);
    next_session.Close();
    EXPECT_EQ(SendMailWith({conf, log}, kUser, "to@example.org", "s", "b"), 1) << ReadFile(log);
    const auto events = smtp.Events();
    // access-1 counts once although the long session sent two mails, because it logged in once.
    // The two logins with access-2 are the next session's and SendMail's.
    EXPECT_EQ(CountEvents(events, "\"token\": \"access-1\""), 1u);
    EXPECT_EQ(CountEvents(events, "\"token\": \"access-2\""), 2u);
    EXPECT_EQ(CountEvents(events, "\"ok\": false"), 0u);
}

TEST(TokenUse, SendMailKeepsKorvaloTokensKeysAndWritesNoneOfThem) {
    TempDir dir;
    const std::string token = dir.File("token");
    // There is no expiry file beside it, so the token is usable and the call is not turned away
    // before it connects.
    WriteFile(token, "token-1\n");
    // Every key of korvalo-token, with values SendMail could not use if it read them; the
    // file lacks smtp_password and bcc, which the rewrite adds.
    const std::string keys =
        "smtp_oauth2_token_file=" + token +
        "\nsmtp_oauth2_token_url=http://not-https.example/\nsmtp_oauth2_client_id=\n"
        "smtp_oauth2_client_secret_file=/nonexistent\nsmtp_oauth2_scope=a b c\n"
        "smtp_oauth2_refresh_token_file=/nonexistent\nsmtp_oauth2_service_account_file=x\n"
        "smtp_oauth2_subject=\nsmtp_oauth2_ca=/nonexistent/ca.pem\n";
    // Written here and not through WriteSettings, which would put smtp_password and bcc in and
    // leave the rewrite nothing to add.
    const std::string conf = dir.File("Korvalo.conf");
    const std::string before =
        "[Korvalo]\nsmtp_host=127.0.0.1\nsmtp_port=9\nlog_level=0\n"
        "smtp_username=sender@example.org\n" +
        keys;
    WriteFile(conf, before);
    const TEntryPaths paths{conf, dir.File("Korvalo.log")};
    // Nothing listens on port 9: the call gets as far as connecting, past the configuration.
    EXPECT_EQ(SendMailWith(paths, kUser, "to@example.org", "s", "b"), -2);
    const std::string log = ReadFile(paths.LogFile);
    // An expired token gives -2 as well, so the result alone does not say how far the call got. No
    // -1 entry in the log means the odd values above raised no such error.
    EXPECT_EQ(log.find("#ERROR (-1)#"), std::string::npos) << log;
    const std::string after = ReadFile(conf);
    // The whole file is compared: the old text must come first, byte for byte, with just the two
    // missing keys and an empty line after it. A key of korvalo-token that was changed, moved,
    // dropped or added would show up here.
    EXPECT_EQ(after, before + "smtp_password=\nbcc=\n\n");
}

}  // namespace
}  // namespace korvalo
