// korvalo-check as an administrator runs it: the built program against real peers (aiosmtpd
// plain, STARTTLS and implicit TLS with AUTH), a scripted server that records every byte, a
// closed port and bad configurations; its exit codes and the lines it prints. It must never send
// mail and never print a secret.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "check/CheckTool.h"
#include "coders/IdCoderMIME.h"
#include "runtime/Version.h"
#include "support/AiosmtpdServer.h"
#include "support/LoopbackPorts.h"
#include "support/ScriptedSmtpServer.h"
#include "support/Subprocess.h"
#include "support/TempDir.h"
#include "support/TlsPeers.h"

namespace korvalo {
namespace {

using test::ReadFile;
using test::TempDir;
using test::WriteFile;

const std::string kTool = std::string(KORVALO_BINARY_DIR) + "/korvalo-check";
// Its 21 bytes are a multiple of three, so its base64 has no padding and is also the start of the
// base64 of any longer text that begins with it. The search for secrets therefore also finds
// variants such as the password with "x", "-2" or "-3" after it.
constexpr char kPassword[] = "Pa55-w0rd-never-shown";
constexpr char kUser[] = "user@example.org";

struct ToolRun {
    int code = -1;
    std::string output;  // stdout and stderr
};

// The account of this test: file checks made as it pass on the test's own files.
std::string Self() {
    // The effective user is the one the kernel checks file access against. A uid without an entry
    // in the account database falls back to root.
    const passwd* entry = ::getpwuid(::geteuid());
    return entry != nullptr ? entry->pw_name : "root";
}

// Runs the tool; every run checks its files as this test's own account unless it names one.
ToolRun RunTool(std::vector<std::string> args) {
    // Only the separate word --user counts as naming an account. Otherwise the pair goes in front
    // of the other arguments, so an argument list ending in an option without its value, such as
    // --config alone, stays that way.
    bool named = false;
    for (const std::string& arg : args) named = named || arg == "--user";
    if (!named) args.insert(args.begin(), {"--user", Self()});
    // Here the tool's path is $0 and the arguments are "$@". exec makes the tool's exit status
    // that of the process, and 2>&1 lets the tests search both streams in one text.
    std::vector<std::string> argv{"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1", kTool};
    argv.insert(argv.end(), args.begin(), args.end());
    ToolRun run;
    run.code = test::RunProcess(argv, "", &run.output, 60000);
    return run;
}

std::string Base64(const std::string& text) {
    return TIdEncoderMIME::EncodeWith<TIdEncoderMIME>(text);
}

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// A configuration in the form the library writes, so that no rewrite is due.
std::string Config(int port, const std::string& extra = "", const std::string& user = "",
                   const std::string& password = "") {
    // `extra` must be whole lines, each with its newline; they land in [Korvalo] after bcc, and
    // the final newline leaves an empty line at the end. An empty user or password still gets its
    // key written, since a missing key would have to be added.
    return "[Korvalo]\nsmtp_host=127.0.0.1\nsmtp_port=" + std::to_string(port) +
           "\nlog_level=0\nsmtp_username=" + user + "\nsmtp_password=" + password + "\nbcc=\n" +
           extra + "\n";
}

// No secret of the configuration in what the tool printed, in clear or in base64.
void ExpectNoSecret(const std::string& output, const std::string& name) {
    EXPECT_FALSE(Contains(output, kPassword)) << name << "\n" << output;
    // AUTH LOGIN sends user name and password as separate base64 lines, so each is looked for by
    // itself.
    EXPECT_FALSE(Contains(output, Base64(kPassword))) << name << "\n" << output;
    EXPECT_FALSE(Contains(output, Base64(kUser))) << name << "\n" << output;
    // AUTH PLAIN sends one base64 text made of an empty authorization identity, the user and the
    // password, separated by NUL bytes. The leading NUL is built as a one-character string because
    // a literal would end at it.
    EXPECT_FALSE(Contains(output, Base64(std::string(1, '\0') + kUser + '\0' + kPassword)))
        << name << "\n"
        << output;
}

// The cases go through RunTool, so --user stands before the arguments shown and must not hinder
// --version or --help. The refused ones cover unknown options, a missing value, a value outside
// its range and two options that exclude each other; --debug=1 is refused as a whole word.
TEST(KorvaloCheckTest, CommandLine) {
    const struct {
        std::vector<std::string> args;
        int code;
        const char* line;
    } cases[] = {
        {{"--version"}, kCheckOk, "korvalo-check "},
        {{"--help"}, kCheckOk, "Exit status: 0 all checks passed"},
        {{"--bogus"}, kCheckUsage, "korvalo-check: unknown option --bogus"},
        {{"--config"}, kCheckUsage, "--config needs a value"},
        {{"--timeout", "0"}, kCheckUsage, "--timeout 0: whole seconds from 1 to 3600"},
        {{"--auth", "--no-relay"}, kCheckUsage, "--auth needs the relay"},
        {{"--debug=1"}, kCheckUsage, "unknown option --debug=1"},
    };
    for (const auto& c : cases) {
        const ToolRun run = RunTool(c.args);
        EXPECT_EQ(run.code, c.code) << c.args[0] << "\n" << run.output;
        EXPECT_TRUE(Contains(run.output, c.line)) << c.args[0] << "\n" << run.output;
    }
    // Equality instead of a search: the version line must be the only output.
    EXPECT_EQ(RunTool({"--version"}).output,
              "korvalo-check " + std::string(ProjectVersion()) + "\n");
}

// A configuration SendMail would refuse is exit 3, named, and no connection is tried.
TEST(KorvaloCheckTest, BadConfigurationIsExitThreeWithTheKeyNamed) {
    TempDir dir;
    // A listening server, so that a connection attempt would succeed and be counted. The cases
    // that call Config carry its port.
    test::ScriptedSmtpServer server(test::AcceptingScript());
    // The NUL case passes a length because a string made from a bare literal would end before the
    // NUL, and the check would have nothing to find.
    const struct {
        const char* name;
        std::string text;  // "" : the configuration path is a directory
        const char* line;
    } cases[] = {
        {"smtp_security", Config(server.Port(), "smtp_security=sometimes\n"),
         "Invalid value \"sometimes\" for smtp_security"},
        {"smtp_port", "[Korvalo]\nsmtp_port=70000\n", "of smtp_port in [Korvalo]"},
        {"smtp_tls_ca", Config(server.Port(), "smtp_tls_ca=" + dir.File("no-such-ca.pem") + "\n"),
         "for smtp_tls_ca"},
        {"smtp_timeout", Config(server.Port(), "smtp_timeout=0\n"), "of smtp_timeout"},
        {"NUL byte", std::string("[Korvalo]\nsmtp_host=a\0b\n", 22), "holds a NUL byte"},
        {"directory", "", "Is a directory"},
    };
    for (const auto& c : cases) {
        const std::string path = dir.File(std::string(c.name) + ".conf");
        if (c.text.empty()) {
            // Reading a directory as if it were a file fails with the system's "Is a directory",
            // the text this case looks for.
            ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
        } else {
            WriteFile(path, c.text);
        }
        const ToolRun run = RunTool({"--config", path, "--log", dir.File("log")});
        EXPECT_EQ(run.code, kCheckConfiguration) << c.name << "\n" << run.output;
        EXPECT_TRUE(Contains(run.output, "FAIL  configuration error: ")) << c.name << run.output;
        EXPECT_TRUE(Contains(run.output, c.line)) << c.name << "\n" << run.output;
        EXPECT_TRUE(Contains(run.output, "Result: configuration error (exit 3)")) << run.output;
        // The heading of a relay check must be absent, which shows that the tool stopped before
        // the relay.
        EXPECT_FALSE(Contains(run.output, "Relay ")) << c.name << "\n" << run.output;
    }
    EXPECT_EQ(server.ConnectionCount(), 0);
}

// The effective settings: every key SendMail reads with its value or default, the secrets of
// every group masked, the file left as it was.
TEST(KorvaloCheckTest, SettingsShownWithDefaultsAndSecretsMasked) {
    TempDir dir;
    const std::string path = dir.File("k.conf");
    WriteFile(dir.File("token"), "tok-never-shown-42\n");
    // Seconds since the start of 1970: 1000 is 16 minutes and 40 seconds, hence the 00:16:40
    // expected below. It lies in the past, so the token counts as expired.
    WriteFile(dir.File("token.expires"), "1000\n");
    // The text opens with a comment and leaves out log_level and bcc, and the output is expected
    // to announce a rewrite. Secrets stand in three places: the password of [Korvalo], a key
    // SendMail does not read and an unused relay group, the last two with endings of their own.
    const std::string text =
        "; comment\n[Korvalo]\nsmtp_oauth2_token_file=" + dir.File("token") +
        "\nsmtp_host=mail.example.org\nsmtp_port=587\n"
        "smtp_username=" +
        std::string(kUser) + "\nsmtp_password=" + kPassword +
        "\nsmtp_security=starttls\nsmtp_oauth2_client_secret=" + kPassword +
        "-2\nsmtp_oauth2_client_id=client-7\n[relay backup]\nsmtp_password=" + kPassword +
        "-3\nsmtp_host=backup.example.org\n";
    WriteFile(path, text);
    const ToolRun run = RunTool({"--config", path, "--log", dir.File("log"), "--no-relay"});
    // The padding before "=" differs from block to block, so the smtp_password line of [Korvalo]
    // and that of [relay backup] are told apart and each is shown to be masked. A newline at the
    // end of an expected line pins the whole value.
    for (const char* line : {
             "  smtp_host              = mail.example.org\n",
             "  smtp_port              = 587\n",
             "  log_level              = 0 (default)\n",
             "  smtp_username          = user@example.org\n",
             "  smtp_password          = ********\n",
             "  smtp_timeout           = 120 s (default)\n",
             "  smtp_security          = starttls\n",
             "  smtp_tls_verify        = 1 (default)\n",
             "the next call rewrites the file",
             "Other keys of [Korvalo] (SendMail does not read them)\n",
             "  smtp_oauth2_client_secret = ********\n",
             "  smtp_oauth2_client_id     = client-7\n",
             "Group [relay backup] (not used by SendMail: smtp_fallback does not name it)\n",
             "  smtp_password = ********\n",
             "  smtp_host     = backup.example.org\n",
             "warn  the OAuth 2.0 token expires at 1970-01-01 00:16:40 UTC: a call does not "
             "offer it",
             "(smtp_oauth2_token_file): read\n",
             "token.expires (token expiry): read\n",
         }) {
        EXPECT_TRUE(Contains(run.output, line)) << line << "\n" << run.output;
    }
    ExpectNoSecret(run.output, "settings");
    // ExpectNoSecret does not know the token, so it is looked for here.
    EXPECT_FALSE(Contains(run.output, "tok-never-shown-42")) << run.output;
    EXPECT_FALSE(Contains(run.output, "Relay ")) << run.output;
    // The tool only announces the rewrite; the bytes on disk must stay the same, comment and key
    // order included.
    EXPECT_EQ(ReadFile(path), text) << "the check changed the file";
}

// Each relay a real peer; the probe ends with QUIT and no message ever reaches the mailbox.
TEST(KorvaloCheckTest, RelayOfferShownAgainstRealPeers) {
    if (!test::TlsSmtpdAvailable()) GTEST_SKIP() << "/usr/bin/python3 lacks aiosmtpd or ssl";
    test::TestPki pki;
    ASSERT_TRUE(pki.Ok());
    const test::CertificateFiles cert =
        pki.Issue("server", "localhost", "DNS:localhost,IP:127.0.0.1");
    const test::CertificateFiles expired =
        pki.Issue("old", "localhost", "DNS:localhost,IP:127.0.0.1", true);
    // Makes the tool trust the test's own CA, so that the expired certificate is refused for its
    // date and not for an unknown issuer.
    const std::string tls = "smtp_tls_ca=" + pki.CaFile() + "\n";
    const struct {
        const char* name;
        std::string mode;
        test::CertificateFiles certificate;
        std::string extra;  // configuration lines
        // The password written to the configuration, not the one the server knows. Empty means
        // that no user name is written either.
        std::string password;
        std::vector<std::string> args;
        int code;
        std::vector<std::string> lines;
        bool login_event;  // the server saw a successful AUTH
    } cases[] = {
        {"plain, no login",
         "plain",
         {},
         "",
         "",
         {},
         kCheckOk,
         {"  ok    connected\n", "greeting 220 ", "sent     EHLO ", "offers   ",
          "STARTTLS not offered; AUTH LOGIN PLAIN", "no smtp_username: a mail job does not log in",
          "QUIT sent; no mail was sent", "Result: ok (exit 0)"},
         false},
        {"STARTTLS with login",
         "starttls",
         cert,
         "smtp_security=starttls\n" + tls,
         kPassword,
         {"--auth"},
         kCheckOk,
         {"ok    TLS TLSv1.", "certificate verified for 127.0.0.1",
          "certificate subject CN=localhost", "issuer  CN=Korvalo Test CA",
          "names   DNS:localhost, IP:127.0.0.1", "STARTTLS offered; AUTH LOGIN PLAIN",
          "a mail job logs in with AUTH LOGIN as user@example.org", "ok    login accepted: 235",
          "Result: ok (exit 0)"},
         true},
        {"implicit TLS with login, debug",
         "tls",
         cert,
         "smtp_security=tls\n" + tls,
         kPassword,
         {"--auth", "--debug"},
         kCheckOk,
         {"  -- connected to 127.0.0.1:", "  -- TLS session: TLSv1.", "  S: 220 ", "  C: EHLO ",
          "  C: AUTH LOGIN\n", "  S: 334 ", "  C: ********\n", "  S: 235 ", "  C: QUIT\n",
          "ok    login accepted: 235", "Result: ok (exit 0)"},
         true},
        {"wrong password",
         "starttls",
         cert,
         "smtp_security=starttls\n" + tls,
         std::string(kPassword) + "x",
         {"--auth"},
         kCheckLoginFailed,
         {"FAIL  login refused: ", "535", "Result: login failed (exit 6)"},
         false},
        {"expired certificate",
         "tls",
         expired,
         "smtp_security=tls\n" + tls,
         kPassword,
         {"--auth"},
         kCheckSessionFailed,
         {"FAIL  session failed: TLS handshake with 127.0.0.1 failed: certificate verify failed",
          "certificate subject CN=localhost", "warn  the certificate expired on 2020-",
          "Result: relay session failed (exit 5)"},
         false},
    };
    for (const auto& c : cases) {
        test::TlsSmtpdOptions options;
        options.mode = c.mode;
        options.certificate = c.certificate;
        options.user = kUser;
        // The server's account is the same in each case, so a configuration with another password
        // is refused. With the expired certificate the handshake fails before any login, which is
        // why that case ends in exit 5 instead of 6 despite --auth.
        options.password = kPassword;
        test::TlsSmtpServer server(options);
        ASSERT_TRUE(server.Running()) << c.name << "\n" << server.LogText();
        TempDir dir;
        WriteFile(dir.File("k.conf"),
                  Config(server.Port(), c.extra, c.password.empty() ? "" : kUser, c.password));
        std::vector<std::string> args{"--config", dir.File("k.conf"), "--log", dir.File("log")};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ToolRun run = RunTool(args);
        EXPECT_EQ(run.code, c.code) << c.name << "\n" << run.output;
        for (const std::string& line : c.lines)
            EXPECT_TRUE(Contains(run.output, line)) << c.name << ": " << line << "\n" << run.output;
        ExpectNoSecret(run.output, c.name);
        const std::vector<std::string> events = server.Events();
        bool logged_in = false;
        for (const std::string& event : events) {
            // The events are the server's own view: a "data" event would mean that a mail
            // transaction got as far as its content.
            EXPECT_FALSE(Contains(event, "\"data\"")) << c.name << ": " << event;
            // One accepted login among the events is enough; a refused one, as with the wrong
            // password, must leave this false.
            logged_in =
                logged_in || (Contains(event, "\"auth\"") && Contains(event, "\"ok\": true"));
        }
        EXPECT_EQ(logged_in, c.login_event) << c.name;
        EXPECT_EQ(server.MessageCount(), 0u) << c.name;
    }
}

// Every byte the tool sent, seen by a scripted server: EHLO, the login, QUIT, and never a mail
// transaction; the credentials went to the server but not to the screen.
TEST(KorvaloCheckTest, SendsNoTransactionAndMasksTheLogin) {
    const struct {
        const char* name;
        // The first reply is the greeting, and each later one answers the next client line. For
        // the accepted login the order is greeting, EHLO, AUTH LOGIN, user name, password, QUIT:
        // six replies. AUTH PLAIN carries its credentials on the command line itself, so four are
        // enough there.
        test::SmtpScript script;
        std::vector<std::string> args;
        int code;
        std::vector<std::string> lines;
        const char* sent;  // what the server received, exactly
    } cases[] = {
        {"login accepted",
         {test::Reply("220 relay.test ESMTP"),
          test::Reply("250-relay.test\n250-AUTH PLAIN LOGIN\n250 SMTPUTF8"),
          test::Reply("334 VXNlcm5hbWU6"), test::Reply("334 UGFzc3dvcmQ6"),
          test::Reply("235 2.7.0 Authentication successful"), test::Reply("221 bye")},
         {"--auth", "--debug"},
         kCheckOk,
         {"  C: AUTH LOGIN\n", "  C: ********\n", "AUTH PLAIN LOGIN; SMTPUTF8 offered",
          "login accepted: 235 2.7.0 Authentication successful"},
         nullptr},
        {"only PLAIN offered, refused",
         {test::Reply("220 relay.test ESMTP"), test::Reply("250-relay.test\n250 AUTH PLAIN"),
          test::Reply("535 5.7.8 Authentication credentials invalid"), test::Reply("221 bye")},
         {"--auth", "--debug"},
         kCheckLoginFailed,
         {"  C: AUTH PLAIN ********\n", "login refused: ", "535 5.7.8"},
         nullptr},
        {"no AUTH offered",
         {test::Reply("220 relay.test ESMTP"), test::Reply("250 relay.test"),
          test::Reply("221 bye")},
         {"--auth"},
         kCheckLoginFailed,
         {"warn  no mechanism Korvalo uses is offered", "login not made: the server offers no"},
         "QUIT\r\n"},
        {"greeting refused",
         {test::ReplyThenDrop("554 5.3.2 not now")},
         {},
         kCheckSessionFailed,
         {"greeting 554 5.3.2 not now",
          "FAIL  session failed: ", "Result: relay session failed (exit 5)"},
         nullptr},
        {"EHLO and HELO refused",
         {test::Reply("220 relay.test"), test::Reply("500 no"), test::Reply("501 no either")},
         {},
         kCheckSessionFailed,
         {"FAIL  session failed: no either"},
         nullptr},
    };
    for (const auto& c : cases) {
        test::ScriptedSmtpServer server(c.script);
        TempDir dir;
        WriteFile(dir.File("k.conf"), Config(server.Port(), "", kUser, kPassword));
        std::vector<std::string> args{"--config", dir.File("k.conf"), "--log", dir.File("log")};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ToolRun run = RunTool(args);
        EXPECT_EQ(run.code, c.code) << c.name << "\n" << run.output;
        // When EHLO and HELO are both refused, the expected message is the text of the last reply
        // without its code: "501 no either" gives "no either".
        for (const std::string& line : c.lines)
            EXPECT_TRUE(Contains(run.output, line)) << c.name << ": " << line << "\n" << run.output;
        ExpectNoSecret(run.output, c.name);
        // Waits for the connection to close, so that the bytes read next include the last command.
        ASSERT_TRUE(server.WaitForClosed(1)) << c.name;
        const std::string received = server.Received(0);
        // The newline in front limits the search to the start of a line, so the same letters
        // inside a base64 line cannot match.
        for (const char* command : {"MAIL", "RCPT", "DATA", "RSET"})
            EXPECT_FALSE(Contains(received, std::string("\n") + command)) << c.name << received;
        if (c.sent != nullptr) {
            EXPECT_TRUE(Contains(received, c.sent)) << c.name << received;
        }
        // A failed session need not end in QUIT: one script drops the connection right after the
        // greeting. In the other cases the last six bytes must be QUIT with its line end.
        if (c.code != kCheckSessionFailed) {
            EXPECT_EQ(received.substr(received.size() - 6), "QUIT\r\n") << c.name << received;
        }
    }
    // The credentials did go to the server that asked for them.
    test::ScriptedSmtpServer server(
        {test::Reply("220 relay.test"), test::Reply("250-relay.test\n250 AUTH LOGIN"),
         test::Reply("334 VXNlcm5hbWU6"), test::Reply("334 UGFzc3dvcmQ6"), test::Reply("235 ok"),
         test::Reply("221 bye")});
    TempDir dir;
    WriteFile(dir.File("k.conf"), Config(server.Port(), "", kUser, kPassword));
    const ToolRun run =
        RunTool({"--config", dir.File("k.conf"), "--log", dir.File("log"), "--auth"});
    EXPECT_EQ(run.code, kCheckOk) << run.output;
    ASSERT_TRUE(server.WaitForClosed(1));
    // The comparison starts at the first AUTH, which leaves the EHLO line out of it. From there it
    // is exact: mechanism, user name, password and QUIT, with nothing between them.
    EXPECT_EQ(server.Received(0).substr(server.Received(0).find("AUTH")),
              "AUTH LOGIN\r\n" + Base64(kUser) + "\r\n" + Base64(kPassword) + "\r\nQUIT\r\n");
}

// The relays smtp_fallback names are checked after [Korvalo]'s, each on its own; the exit code
// is the first failure's, whichever relay it was.
TEST(KorvaloCheckTest, FallbackRelaysCheckedInTurn) {
    const int closed = test::UnusedLoopbackPort();
    ASSERT_NE(closed, 0);
    const struct {
        const char* name;
        bool primary_up;
        bool backup_up;
        int code;
    } cases[] = {
        {"primary down, backup up", false, true, kCheckUnreachable},
        {"primary up, backup down", true, false, kCheckUnreachable},
        {"both up", true, true, kCheckOk},
    };
    for (const auto& c : cases) {
        // Both servers run in each case; a relay that is to be down is given the closed port
        // instead, so its server must count no connection.
        test::ScriptedSmtpServer primary(test::AcceptingScript());
        test::ScriptedSmtpServer backup(test::AcceptingScript());
        const int primary_port = c.primary_up ? primary.Port() : closed;
        const int backup_port = c.backup_up ? backup.Port() : closed;
        TempDir dir;
        // The backup group has a password but no user name, so the masking is tested for a
        // fallback group as well. The unused group is not named by smtp_fallback and must only be
        // listed as such.
        WriteFile(
            dir.File("k.conf"),
            Config(primary_port, "smtp_fallback=backup\n") +
                "[relay backup]\nsmtp_host=127.0.0.1\nsmtp_port=" + std::to_string(backup_port) +
                "\nsmtp_password=" + kPassword + "\n\n[relay unused]\nsmtp_host=x\n\n");
        const ToolRun run = RunTool({"--config", dir.File("k.conf"), "--log", dir.File("log")});
        EXPECT_EQ(run.code, c.code) << c.name << "\n" << run.output;
        // Both Relay headings are expected in each case, so a primary that is down must not keep
        // the backup from being checked.
        for (const std::string& line :
             {std::string("  smtp_fallback          = backup\n"),
              std::string("Group [relay backup] (a fallback relay: smtp_fallback names it)"),
              std::string("Group [relay unused] (not used by SendMail"),
              "Relay 127.0.0.1:" + std::to_string(primary_port) + ", ",
              "Relay [relay backup] 127.0.0.1:" + std::to_string(backup_port) + ", "}) {
            EXPECT_TRUE(Contains(run.output, line)) << c.name << ": " << line << "\n" << run.output;
        }
        ExpectNoSecret(run.output, c.name);
        // Exactly one connection for a relay that is up: the check neither skips it nor tries it
        // twice.
        EXPECT_EQ(primary.ConnectionCount(), c.primary_up ? 1 : 0) << c.name;
        EXPECT_EQ(backup.ConnectionCount(), c.backup_up ? 1 : 0) << c.name;
    }
}

// A token that a call would refuse to offer stops the probe before it connects, as it stops a
// call: exit 6, and the token itself is never printed.
TEST(KorvaloCheckTest, ExpiredTokenIsNoLogin) {
    test::ScriptedSmtpServer server(test::AcceptingScript());
    TempDir dir;
    WriteFile(dir.File("token"), "tok-never-shown-43\n");
    WriteFile(dir.File("token.expires"), "1000\n");
    // The password stays empty, so the token is the only credential the configuration offers.
    WriteFile(dir.File("k.conf"),
              Config(server.Port(), "smtp_oauth2_token_file=" + dir.File("token") + "\n", kUser));
    // --auth is left out: the expired token ends the run even when no login was asked for.
    const ToolRun run = RunTool({"--config", dir.File("k.conf"), "--log", dir.File("log")});
    EXPECT_EQ(run.code, kCheckLoginFailed) << run.output;
    EXPECT_TRUE(Contains(run.output, "FAIL  no login possible: ")) << run.output;
    EXPECT_TRUE(Contains(run.output, "expired")) << run.output;
    EXPECT_FALSE(Contains(run.output, "tok-never-shown-43")) << run.output;
    EXPECT_EQ(server.ConnectionCount(), 0);
}

TEST(KorvaloCheckTest, ClosedPortIsUnreachable) {
    TempDir dir;
    const int port = test::UnusedLoopbackPort();
    ASSERT_NE(port, 0);
    WriteFile(dir.File("k.conf"), Config(port));
    const ToolRun run = RunTool({"--config", dir.File("k.conf"), "--log", dir.File("log")});
    EXPECT_EQ(run.code, kCheckUnreachable) << run.output;
    // 111 is ECONNREFUSED on Linux, the answer to a connection attempt on a loopback port without
    // a listener.
    EXPECT_TRUE(
        Contains(run.output, "FAIL  cannot connect: Socket Error # 111 Connection refused."))
        << run.output;
    EXPECT_TRUE(Contains(run.output, "Result: relay unreachable (exit 4)")) << run.output;
    EXPECT_FALSE(Contains(run.output, "ok    connected")) << run.output;
}

}  // namespace
}  // namespace korvalo
