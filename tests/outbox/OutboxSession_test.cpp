// The outbox service's SMTP session with the transport keys of [Korvalo]: STARTTLS, implicit
// TLS, certificate checks, the EHLO name and the logins, against the TLS-capable aiosmtpd, with
// several messages over one session.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "entry/Configuration.h"
#include "entry/MailJob.h"
#include "message/IdMessage.h"
#include "outbox/SmtpSession.h"
#include "support/Subprocess.h"
#include "support/TempDir.h"
#include "support/TlsPeers.h"

namespace korvalo {
namespace {

using test::CertificateFiles;
using test::TempDir;
using test::TestPki;
using test::TlsSmtpdOptions;
using test::TlsSmtpServer;

// Counts events, not occurrences: an event that holds `part` twice still adds 1. An empty `part`
// matches every event, since find("") returns 0.
size_t CountEvents(const std::vector<std::string>& events, const std::string& part) {
    size_t n = 0;
    for (const auto& e : events) n += e.find(part) != std::string::npos;
    return n;
}

// One row of the table: the peer's side (`mode`, `mechs`, the certificate), the client's side
// (`security`, `token`) and what must come of it. A row with `opens` false leaves `events` and
// `auth` empty, as the loop moves on before it reads them.
struct SessionCase {
    const char* name;
    std::string mode;      // the peer: starttls | tls
    std::string mechs;     // what the peer offers
    std::string security;  // smtp_security
    bool trusted_name;     // a certificate for "localhost" (else for another name)
    bool token;            // log in with XOAUTH2 instead of the password
    bool opens;
    std::vector<std::string> events;  // parts every one of the two data events holds
    std::string auth;                 // the part of the one auth event
};

// Runs each case against a server of its own: open a session, send two messages over it, close it,
// then read the TLS state, the login and the EHLO name back from the events the server recorded.
TEST(OutboxSmtpSession, UsesTheTransportKeysForEveryMessageOfTheSession) {
    if (!test::TlsSmtpdAvailable()) GTEST_SKIP() << "python3-aiosmtpd or openssl missing";
    TestPki pki;
    ASSERT_TRUE(pki.Ok());
    const CertificateFiles good = pki.Issue("good", "localhost", "DNS:localhost,IP:127.0.0.1");
    // Issued by the same pki as `good`, whose CA file each case is given, so what sets the two
    // apart is the name: this one does not cover "localhost".
    const CertificateFiles wrong = pki.Issue("wrong", "mail.example.net", "DNS:mail.example.net");
    TempDir dir;
    const std::string token_file = dir.File("token");
    test::WriteFile(token_file, "token-123\n");
    const std::string log = dir.File("Korvalo.log");

    const std::vector<SessionCase> cases = {
        {"STARTTLS, AUTH LOGIN, EHLO name",
         "starttls",
         "LOGIN,PLAIN",
         "starttls",
         true,
         false,
         true,
         {"\"tls\": true", "\"authenticated\": true", "\"helo\": \"db1.example.org\""},
         "\"mech\": \"LOGIN\", \"ok\": true, \"tls\": true"},
        {"implicit TLS, AUTH PLAIN only",
         "tls",
         "PLAIN",
         "tls",
         true,
         false,
         true,
         {"\"tls\": true", "\"authenticated\": true"},
         "\"mech\": \"PLAIN\", \"ok\": true"},
        {"STARTTLS, XOAUTH2 token",
         "starttls",
         "LOGIN,PLAIN,XOAUTH2",
         "starttls",
         true,
         true,
         true,
         {"\"tls\": true", "\"authenticated\": true"},
         "\"mech\": \"XOAUTH2\", \"ok\": true"},
        {"certificate for another name: no session",
         "starttls",
         "LOGIN,PLAIN",
         "starttls",
         false,
         false,
         false,
         {},
         ""},
    };
    for (const SessionCase& c : cases) {
        SCOPED_TRACE(c.name);
        TlsSmtpdOptions options;
        options.mode = c.mode;
        options.mechs = c.mechs;
        options.certificate = c.trusted_name ? good : wrong;
        // A new server for each case starts with no events, so the exact counts below belong to
        // this case alone.
        TlsSmtpServer server(options);
        ASSERT_TRUE(server.Running()) << server.LogText();

        TConfiguration config;
        // The name the certificate has to carry: `good` lists it, `wrong` does not.
        config.SmtpHost = "localhost";
        config.SmtpPort = server.Port();
        config.SmtpUsername = "user@example.org";
        config.SmtpPassword = "secret";
        config.SmtpSecurity = c.security;
        config.SmtpTlsCa = pki.CaFile();
        config.SmtpHeloName = "db1.example.org";
        // The password stays set beside the token, and the peer of that case offers LOGIN and
        // PLAIN too. The XOAUTH2 event expected there shows that the token file takes precedence.
        if (c.token) config.SmtpOAuth2TokenFile = token_file;

        TOutboxSmtpSession session;
        if (!c.opens) {
            EXPECT_ANY_THROW(session.Open(config, TSmtpTimeouts::Uniform(5000), log));
            // No auth event means the certificate was turned down before the login, so the
            // password never went to a peer with the wrong name.
            EXPECT_EQ(CountEvents(server.Events(), "\"kind\": \"auth\""), 0u);
            EXPECT_EQ(server.MessageCount(), 0u);
            continue;
        }
        ASSERT_NO_THROW(session.Open(config, TSmtpTimeouts::Uniform(5000), log));
        // The second message shows that encryption and login hold for the whole session and not
        // just for its first transaction.
        for (int i = 0; i < 2; ++i) {
            TIdMessage message;
            ComposeMessage(message, config,
                           MailRequest{"db@example.org", "a@example.org",
                                       "Outbox " + std::to_string(i), "body"});
            const TransactionOutcome result =
                session.Send(message, "db@example.org", {"a@example.org"});
            // Must be an ASSERT: the next line reads element 0.
            ASSERT_EQ(result.Recipients.size(), 1u);
            EXPECT_EQ(result.Recipients[0].Code, 250) << result.Recipients[0].Reply;
            EXPECT_FALSE(result.Broken);
        }
        session.Close();
        // Wait for both messages before taking the events, or a data event still to be recorded
        // would be missing from the counts.
        ASSERT_TRUE(server.WaitForMessages(2)) << server.LogText();
        const auto events = server.Events();
        EXPECT_EQ(CountEvents(events, "\"kind\": \"auth\""), 1u) << "one login per session";
        // The mechanism must follow the peer's offer: a peer with PLAIN only has to see PLAIN,
        // while the first case expects LOGIN although PLAIN is offered as well.
        EXPECT_EQ(CountEvents(events, c.auth), 1u) << c.auth;
        // The data events are counted apart because other events can hold the same parts. In the
        // first case the auth event also has "tls": true, so a count over all events would give at
        // least 3 instead of 2.
        std::vector<std::string> data;
        for (const auto& e : events)
            if (e.find("\"kind\": \"data\"") != std::string::npos) data.push_back(e);
        EXPECT_EQ(data.size(), 2u);
        for (const auto& part : c.events) {
            EXPECT_EQ(CountEvents(data, part), 2u) << part;
        }
    }
}

// A session kept across rows ends its TLS with close_notify however it ends: closed after a
// refused recipient, broken when the server ended TLS first, or destroyed without a Close.
TEST(OutboxSmtpSession, EveryEndOfATlsSessionSendsCloseNotify) {
    if (!test::TlsSmtpdAvailable()) GTEST_SKIP() << "python3 or openssl missing";
    TestPki pki;
    ASSERT_TRUE(pki.Ok());
    const CertificateFiles good = pki.Issue("good", "localhost", "DNS:localhost,IP:127.0.0.1");
    // `broken` is true for just the modes that end in "~", and a "starttls:" prefix selects how
    // the client connects. The last row calls Close() on a session that is already broken, which
    // must still end in close_notify.
    const struct {
        const char* mode;  // of tls_close_peer.py
        bool close;        // Close() at the end, else the session is only destroyed
        bool broken;
    } cases[] = {{"RCPT", true, false},
                 {"RCPT", false, false},
                 {"RCPT~", false, true},
                 {"starttls:RCPT", false, false},
                 {"starttls:RCPT~", true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + (c.close ? ", closed" : ", destroyed"));
        TempDir dir;
        const std::string port_file = dir.File("port");
        const std::string result_file = dir.File("result");
        const pid_t pid =
            test::StartProcess({"/usr/bin/python3", test::SupportScript("tls_close_peer.py"),
                                port_file, good.cert, good.key, result_file, c.mode},
                               dir.File("peer.log"));
        ASSERT_GT(pid, 0);
        // Waits up to 500 * 20 ms = 10 s for the peer to publish its port. Only the file's
        // existence is checked, so the number has to be in it by then.
        for (int i = 0; i < 500 && !std::filesystem::exists(port_file); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_TRUE(std::filesystem::exists(port_file));
        TConfiguration config;
        config.SmtpHost = "localhost";
        config.SmtpPort = std::stoi(test::ReadFile(port_file));
        // rfind with position 0 tests for a prefix: "starttls:RCPT~" gives "starttls", while
        // "RCPT" gives "tls".
        config.SmtpSecurity = std::string(c.mode).rfind("starttls:", 0) == 0 ? "starttls" : "tls";
        config.SmtpTlsCa = pki.CaFile();
        config.SmtpHeloName = "db1.example.org";
        {
            // The enclosing block ends the session's life before the wait for the peer below. In
            // the rows without Close() the destructor is what ends TLS, so with a wider scope the
            // peer would be awaited while the session was still open.
            TOutboxSmtpSession session;
            ASSERT_NO_THROW(
                session.Open(config, TSmtpTimeouts::Uniform(5000), dir.File("Korvalo.log")));
            TIdMessage message;
            ComposeMessage(message, config,
                           MailRequest{"db@example.org", "a@example.org", "Outbox", "body"});
            const TransactionOutcome result =
                session.Send(message, "db@example.org", {"a@example.org"});
            EXPECT_EQ(result.Broken, c.broken);
            if (c.close) session.Close();
        }
        // The peer has to exit before its result file is read, otherwise the file could be absent
        // or incomplete.
        const bool ended = test::WaitProcess(pid, 10000);
        // A peer that did not finish in time is stopped so that it does not outlive its case; the
        // expectation after this still fails.
        if (!ended) test::StopProcess(pid);
        EXPECT_TRUE(ended);
        EXPECT_EQ(std::filesystem::exists(result_file) ? test::ReadFile(result_file) : "<none>",
                  "close_notify")
            << test::ReadFile(dir.File("peer.log"));
    }
}

}  // namespace
}  // namespace korvalo
