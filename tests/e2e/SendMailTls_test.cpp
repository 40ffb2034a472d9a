// Whole SendMail calls over TLS against real peers: aiosmtpd with STARTTLS and implicit TLS,
// certificates of a throwaway CA made by the openssl tool, AUTH LOGIN, PLAIN and XOAUTH2; the
// rule that credentials never go in clear to a host that is not this machine.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "entry/ActivityLog.h"
#include "entry/EntryPoint.h"
#include "support/Subprocess.h"
#include "support/TempDir.h"
#include "support/TlsPeers.h"

namespace korvalo {
namespace {

using test::CertificateFiles;
using test::ReadFile;
using test::TempDir;
using test::TestPki;
using test::TlsSmtpdOptions;
using test::TlsSmtpServer;
using test::WriteFile;

// A non-loopback IPv4 address of this host, or "" when it has none.
std::string OwnNonLoopbackAddress() {
    // On failure this returns "" too, so a host whose interfaces cannot be read looks like one
    // without a suitable address, and the caller skips its test.
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return {};
    std::string found;
    // The loop ends at the first match because found is then no longer empty.
    for (ifaddrs* i = list; i != nullptr && found.empty(); i = i->ifa_next) {
        // An interface can be listed without an address, so the null check has to come before
        // sa_family is read, and the family check before the cast to sockaddr_in.
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
        const auto* in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
        if ((ntohl(in->sin_addr.s_addr) >> 24) == 127) continue;
        char text[INET_ADDRSTRLEN];
        if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) != nullptr) found = text;
    }
    // found holds its own copy of the text, so it stays valid after the list is freed.
    freeifaddrs(list);
    return found;
}

// The search resumes one character after each hit, so overlapping hits count as well: "aa" occurs
// twice in "aaa".
size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1))
        ++n;
    return n;
}

// The part has to lie within a single event line. An empty part is found in any line, so callers
// that use "" for "no expectation" must test for it first.
bool HasEvent(const std::vector<std::string>& events, const std::string& part) {
    for (const auto& e : events)
        if (e.find(part) != std::string::npos) return true;
    return false;
}

// googletest builds a new fixture object for each test, so the CA, the good certificate, the
// directory and the paths are not shared between tests. SetUp leaves the configuration file
// unwritten: a test writes it through Send or by hand before it calls SendMailWith.
class TlsDeliveryTest : public testing::Test {
  protected:
    void SetUp() override {
        // A skip in SetUp also keeps the test body from running, so no test goes on with an empty
        // good_ or empty paths.
        if (!test::TlsSmtpdAvailable()) GTEST_SKIP() << "python3-aiosmtpd or openssl missing";
        ASSERT_TRUE(pki_.Ok());
        good_ = pki_.Issue("good", "localhost", "DNS:localhost,IP:127.0.0.1");
        paths_.ConfigFile = dir_.File("Korvalo.conf");
        paths_.LogFile = dir_.File("Korvalo.log");
    }
    // LogLevel belongs to the process, not to the fixture, so it is put back to 0 to keep one
    // test's level from reaching the next.
    void TearDown() override { LogLevel.store(0); }

    // Writes a complete configuration file and makes one call with it, returning the call's
    // result: 1 for a delivered mail, -2 for a failed delivery. The lines in extra land at the end
    // of the [Korvalo] section, so they must be plain key lines joined by line breaks. Without
    // credentials the two keys are still written, but empty.
    int Send(const std::string& host, int port, const std::string& extra, bool credentials) {
        WriteFile(paths_.ConfigFile,
                  "[Korvalo]\nsmtp_host=" + host + "\nsmtp_port=" + std::to_string(port) +
                      "\nlog_level=4\nsmtp_username=" + (credentials ? "user@example.org" : "") +
                      "\nsmtp_password=" + (credentials ? "secret" : "") + "\nbcc=\n" + extra +
                      "\n");
        return SendMailWith(paths_, "db@example.org", "a@example.org", "TLS", "body");
    }
    // A missing log reads as "", so the text can be searched or streamed into a failure message
    // even when the call wrote nothing.
    std::string Log() const {
        return std::filesystem::exists(paths_.LogFile) ? ReadFile(paths_.LogFile) : "";
    }

    // Signs good_ and most of the other certificates; its CaFile() is what the tests hand to the
    // client as smtp_tls_ca.
    TestPki pki_;
    CertificateFiles good_;
    TempDir dir_;
    // Both paths lie inside dir_, so the calls of a test share one configuration file and one log.
    TEntryPaths paths_;
};

// One delivery through a real TLS peer, and what the peer and the log saw.
struct TlsCase {
    const char* name;
    TlsSmtpdOptions server;  // certificate filled in by the test from `cert`
    const char* cert;        // good | wrong | expired | unknown
    std::string host;        // smtp_host
    std::string extra;       // further [Korvalo] lines; "CA" stands for the test CA file
    // false leaves the user name and password empty
    bool credentials;
    // 1 also demands a message at the peer, any other value demands that none arrived
    int result;
    std::vector<std::string> events;    // parts each expected event line holds, in any order
    std::vector<std::string> noEvents;  // parts no event line may hold
    std::vector<std::string> log;       // parts the log holds
};

// Each row starts its own server, makes one call and then compares three views of it: the return
// value, the events the peer recorded and the client's log. The failing rows matter most for what
// must not happen: a handshake that fails verification may not be followed by a login or by mail
// data.
TEST_F(TlsDeliveryTest, TableOfTlsDeliveries) {
    TestPki other;  // a CA the client does not trust
    ASSERT_TRUE(other.Ok());
    // Signed by the CA the client is told to trust, so the chain is good and only the comparison
    // of names can fail.
    const CertificateFiles wrong = pki_.Issue("wrong", "mail.example.net", "DNS:mail.example.net");
    // The names and the CA are both right here, which leaves the validity period as the only
    // ground for a refusal.
    const CertificateFiles expired =
        pki_.Issue("expired", "localhost", "DNS:localhost,IP:127.0.0.1", true);
    // It carries the right names but comes from the other CA, so the failure must be about the
    // issuer and not about the name.
    const CertificateFiles unknown =
        other.Issue("unknown", "localhost", "DNS:localhost,IP:127.0.0.1");
    const std::string token = dir_.File("token");
    // The file ends in a line break, as one written with echo would, and the row that uses it
    // still expects an accepted login.
    WriteFile(token, "token-123\n");
    const std::string badToken = dir_.File("bad-token");
    WriteFile(badToken, "expired-token\n");

    // The defaults describe a STARTTLS peer. The rows rely on it accepting AUTH LOGIN and not
    // offering XOAUTH2.
    TlsSmtpdOptions starttls;
    TlsSmtpdOptions implicit;
    implicit.mode = "tls";
    TlsSmtpdOptions plainOnly;
    plainOnly.mechs = "PLAIN";
    TlsSmtpdOptions oauth;
    // LOGIN and PLAIN are offered next to XOAUTH2 so that the rows can show a token file selects
    // XOAUTH2, and that a refused token is not followed by an attempt with the password.
    oauth.mechs = "LOGIN,PLAIN,XOAUTH2";
    TlsSmtpdOptions clearAuth;  // STARTTLS and AUTH offered before it
    clearAuth.authInClear = true;

    const std::vector<TlsCase> cases = {
        {"STARTTLS verified by name, AUTH LOGIN",
         starttls,
         "good",
         "localhost",
         "smtp_security=starttls\nsmtp_tls_ca=CA",
         true,
         1,
         {"\"mech\": \"LOGIN\", \"ok\": true, \"tls\": true", "\"kind\": \"data\"",
          "{\"kind\": \"sni\", \"name\": \"localhost\"}"},
         {},
         {"               TLS: TLSv1.3, subject CN=localhost"}},
        {"implicit TLS verified by IP address",
         implicit,
         "good",
         "127.0.0.1",
         "smtp_security=TLS\nsmtp_tls_ca=CA",
         true,
         1,
         {"\"mech\": \"LOGIN\", \"ok\": true, \"tls\": true",
          "{\"kind\": \"sni\", \"name\": null}"},
         {"\"name\": \"127.0.0.1\""},
         {"TLS: TLSv1.3"}},
        {"AUTH PLAIN when it is the only mechanism",
         plainOnly,
         "good",
         "localhost",
         "smtp_security=starttls\nsmtp_tls_ca=CA",
         true,
         1,
         {"\"mech\": \"PLAIN\", \"ok\": true, \"tls\": true"},
         {"LOGIN"},
         {}},
        {"AUTH XOAUTH2 with a token file",
         oauth,
         "good",
         "localhost",
         "smtp_security=starttls\nsmtp_tls_ca=CA\nsmtp_oauth2_token_file=" + token,
         true,
         1,
         {"\"mech\": \"XOAUTH2\", \"ok\": true"},
         {"LOGIN", "PLAIN"},
         {}},
        {"AUTH XOAUTH2 refused: error challenge, then 535",
         oauth,
         "good",
         "localhost",
         "smtp_security=starttls\nsmtp_tls_ca=CA\nsmtp_oauth2_token_file=" + badToken,
         true,
         -2,
         {"\"mech\": \"XOAUTH2\", \"ok\": false"},
         {"LOGIN", "PLAIN", "data"},
         {"#ERROR (-2)# - 5.7.8 Authentication credentials invalid (the provider's reason: "
          "{\"status\": \"401\", \"schemes\": \"bearer\"})"}},
        {"XOAUTH2 asked for but not offered: no password instead",
         starttls,
         "good",
         "localhost",
         "smtp_security=starttls\nsmtp_tls_ca=CA\nsmtp_oauth2_token_file=" + token,
         true,
         -2,
         {},
         {"auth", "data"},
         {"does not offer AUTH XOAUTH2"}},
        {"wrong host name",
         starttls,
         "wrong",
         "localhost",
         "smtp_security=starttls\nsmtp_tls_ca=CA",
         true,
         -2,
         {},
         {"auth", "data"},
         {"TLS handshake with localhost failed: certificate verify failed: hostname mismatch",
          "smtp_tls_ca"}},
        {"unknown CA",
         implicit,
         "unknown",
         "localhost",
         "smtp_security=tls\nsmtp_tls_ca=CA",
         true,
         -2,
         {},
         {"auth", "data"},
         {"certificate verify failed: unable to get local issuer certificate"}},
        {"expired certificate",
         starttls,
         "expired",
         "localhost",
         "smtp_security=starttls\nsmtp_tls_ca=CA",
         false,
         -2,
         {},
         {"auth", "data"},
         {"certificate verify failed: certificate has expired"}},
        {"the system store does not know the test CA",
         starttls,
         "good",
         "localhost",
         "smtp_security=starttls",
         false,
         -2,
         {},
         {"data"},
         {"certificate verify failed"}},
        {"loopback with credentials keeps today's clear dialogue",
         clearAuth,
         "good",
         "127.0.0.1",
         "",
         true,
         1,
         {"\"mech\": \"LOGIN\", \"ok\": true, \"tls\": false"},
         {},
         {}},
        {"EHLO name from smtp_helo_name",
         starttls,
         "good",
         "localhost",
         "smtp_security=starttls\nsmtp_tls_ca=CA\nsmtp_helo_name=db1.example.org",
         false,
         1,
         {"\"helo\": \"db1.example.org\""},
         {},
         {}},
    };
    for (const TlsCase& c : cases) {
        SCOPED_TRACE(c.name);
        TlsSmtpdOptions options = c.server;
        // Copied into a std::string so that == below compares the text; on the const char* itself
        // it would compare pointers.
        const std::string which = c.cert;
        // Whatever is not one of the three names tested here gets the unknown CA's certificate, so
        // a new kind of certificate needs its own branch.
        options.certificate = which == "good"      ? good_
                              : which == "wrong"   ? wrong
                              : which == "expired" ? expired
                                                   : unknown;
        // A new server for each row keeps the events and the message count of earlier rows out of
        // the checks.
        TlsSmtpServer server(options);
        ASSERT_TRUE(server.Running());
        std::string extra = c.extra;
        // Only the two letters after the equals sign are replaced, so "smtp_tls_ca=CA" becomes
        // "smtp_tls_ca=" and the path. The search starts from the beginning each time and ends
        // when no "=CA" is left, which requires a path that does not itself begin with CA.
        for (size_t at = extra.find("=CA"); at != std::string::npos; at = extra.find("=CA"))
            extra.replace(at + 1, 2, pki_.CaFile());
        // The log is appended to, so without this a line from an earlier row could satisfy this
        // row's expectations. Removing a file that does not exist is no error.
        std::filesystem::remove(paths_.LogFile);
        EXPECT_EQ(Send(c.host, server.Port(), extra, c.credentials), c.result) << Log();
        // The peer runs beside the client and may note the message slightly after the call has
        // returned, so the events are read only after this wait.
        if (c.result == 1) {
            EXPECT_TRUE(server.WaitForMessages(1)) << server.LogText();
        }
        const auto events = server.Events();
        for (const auto& part : c.events) EXPECT_TRUE(HasEvent(events, part)) << part;
        for (const auto& part : c.noEvents) EXPECT_FALSE(HasEvent(events, part)) << part;
        // A failed call must not have delivered anything: the caller may try again, and the mail
        // would then arrive twice.
        if (c.result != 1) {
            EXPECT_EQ(server.MessageCount(), 0u);
        }
        const std::string log = Log();
        for (const auto& part : c.log) EXPECT_NE(log.find(part), std::string::npos) << log;
        // Checked on every row, the refused token included, although log_level=4 makes the log as
        // detailed as it is in these tests.
        EXPECT_EQ(log.find("token-123"), std::string::npos) << "the token never reaches the log";
        EXPECT_EQ(log.find("expired-token"), std::string::npos);
    }
}

// smtp_tls_verify=0 accepts a certificate for another name, and says so once per process.
TEST_F(TlsDeliveryTest, UncheckedCertificateWarnsOncePerProcess) {
    // The name does not fit localhost, and the configuration below names no CA file either, so
    // this certificate could not pass a verification.
    const CertificateFiles wrong = pki_.Issue("wrong", "mail.example.net", "DNS:mail.example.net");
    TlsSmtpdOptions options;
    options.certificate = wrong;
    TlsSmtpServer server(options);
    ASSERT_TRUE(server.Running());
    const std::string extra = "smtp_security=starttls\nsmtp_tls_verify=0";
    // Both calls write to the same log, which is not removed in between. They are asserted because
    // the counts below mean nothing unless two sessions took place.
    ASSERT_EQ(Send("localhost", server.Port(), extra, true), 1) << Log();
    ASSERT_EQ(Send("localhost", server.Port(), extra, true), 1) << Log();
    EXPECT_TRUE(server.WaitForMessages(2));
    const std::string log = Log();
    // The warning comes once for two calls, while the "not verified" remark on the subject comes
    // with each session. A test that connected with smtp_tls_verify=0 earlier in the same process
    // would use up the warning, so this should stay the only one.
    EXPECT_EQ(Count(log, "WARNING - smtp_tls_verify=0"), 1u) << log;
    EXPECT_EQ(Count(log, "subject CN=mail.example.net (not verified)"), 2u) << log;
    EXPECT_TRUE(HasEvent(server.Events(), "\"tls\": true"));
}

// Credentials bound for a host that is not this machine: against this host's own non-loopback
// address, so that the peer is not on 127.0.0.0/8.
TEST_F(TlsDeliveryTest, NoCredentialsInClearToAnotherHost) {
    const std::string address = OwnNonLoopbackAddress();
    if (address.empty()) GTEST_SKIP() << "this host has no non-loopback IPv4 address";
    const CertificateFiles byAddress =
        pki_.Issue("byaddress", "db-relay", "DNS:localhost,IP:" + address);

    TlsSmtpdOptions plain;  // AUTH in clear, no STARTTLS
    plain.mode = "plain";
    // The server has to listen on that address; on loopback the client would apply its rule for
    // the local machine.
    plain.host = address;
    TlsSmtpdOptions offersTls;  // STARTTLS and AUTH before it
    offersTls.host = address;
    offersTls.authInClear = true;
    const std::string ca = "smtp_tls_ca=" + pki_.CaFile();

    // The rows without an smtp_security line show the default towards another host. With
    // credentials the call insists on a verified STARTTLS and returns -2 if it cannot have it;
    // without credentials it stays in clear even when STARTTLS is offered. Only an explicit
    // smtp_security=none lets the password go out unencrypted.
    struct Case {
        const char* name;
        TlsSmtpdOptions server;
        CertificateFiles certificate;
        std::string extra;
        bool credentials;
        int result;
        std::string event;    // an event line holds it ("" none expected)
        std::string noEvent;  // no event line holds it
        std::vector<std::string> log;
    } cases[] = {
        {"no STARTTLS offered: refused, with the ways out",
         plain,
         {},
         "",
         true,
         -2,
         "",
         "auth",
         {"smtp_security=starttls", "smtp_security=tls", "smtp_security=none"}},
        {"smtp_security=none sends AUTH in clear as before",
         plain,
         {},
         "smtp_security=none",
         true,
         1,
         "\"mech\": \"LOGIN\", \"ok\": true, \"tls\": false",
         "",
         {}},
        {"STARTTLS offered: verification fails, names the ways out",
         offersTls,
         good_,
         ca,
         true,
         -2,
         "",
         "auth",
         {"certificate verify failed", "smtp_tls_ca", "smtp_tls_verify=0", "smtp_security=none"}},
        {"STARTTLS offered: upgraded and verified before AUTH",
         offersTls,
         byAddress,
         ca,
         true,
         1,
         "\"mech\": \"LOGIN\", \"ok\": true, \"tls\": true",
         "\"tls\": false",
         {"TLS: TLSv1.3"}},
        {"no credentials: no STARTTLS, today's dialogue",
         offersTls,
         byAddress,
         ca,
         false,
         1,
         "\"tls\": false",
         "\"tls\": true",
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TlsSmtpdOptions options = c.server;
        // The two rows with the plain server leave the certificate empty, as that peer never
        // starts TLS.
        options.certificate = c.certificate;
        TlsSmtpServer server(options);
        ASSERT_TRUE(server.Running());
        std::filesystem::remove(paths_.LogFile);
        EXPECT_EQ(Send(address, server.Port(), c.extra, c.credentials), c.result) << Log();
        if (c.result == 1) {
            EXPECT_TRUE(server.WaitForMessages(1)) << server.LogText();
        }
        if (c.result != 1) {
            EXPECT_EQ(server.MessageCount(), 0u);
        }
        const auto events = server.Events();
        if (!c.event.empty()) {
            EXPECT_TRUE(HasEvent(events, c.event)) << c.event;
        }
        // The guard is needed because "" is found in any event line, so an unguarded check would
        // fail as soon as the peer recorded something.
        if (!c.noEvent.empty()) {
            EXPECT_FALSE(HasEvent(events, c.noEvent)) << c.noEvent;
        }
        const std::string log = Log();
        for (const auto& part : c.log) EXPECT_NE(log.find(part), std::string::npos) << log;
    }
}

// A TLS peer that resets the connection while a large message is being written: with the
// default SIGPIPE disposition the process lives, and the call fails with the socket's error.
TEST_F(TlsDeliveryTest, PeerResetWhileWritingLeavesTheProcessAlive) {
    // The default action of SIGPIPE ends the process. It is set explicitly because an inherited
    // "ignore" would let the test pass without the client protecting itself.
    std::signal(SIGPIPE, SIG_DFL);
    const std::string portFile = dir_.File("reset.port");
    const pid_t pid =
        test::StartProcess({"/usr/bin/python3", test::SupportScript("tls_reset_peer.py"), portFile,
                            good_.cert, good_.key},
                           dir_.File("reset.log"));
    ASSERT_GT(pid, 0);
    // Waits at most 500 times 20 ms, about 10 seconds, for the script to announce its port through
    // the file.
    for (int i = 0; i < 500 && !std::filesystem::exists(portFile); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(std::filesystem::exists(portFile));
    const int port = std::stoi(ReadFile(portFile));
    // Written by hand because Send fixes the body to a few bytes and the log level to 4. At level
    // 0 the error line checked below is still logged.
    WriteFile(paths_.ConfigFile,
              "[Korvalo]\nsmtp_host=localhost\nsmtp_port=" + std::to_string(port) +
                  "\nlog_level=0\nsmtp_username=\nsmtp_password=\nbcc=\n"
                  "smtp_security=tls\nsmtp_tls_ca=" +
                  pki_.CaFile() + "\n");
    // 16 MiB is far more than socket buffers normally take in, so the client is still writing when
    // the reset arrives.
    const std::string body(16 * 1024 * 1024, 'x');
    EXPECT_EQ(SendMailWith(paths_, "db@example.org", "a@example.org", "big", body.c_str()), -2);
    test::StopProcess(pid);
    const std::string log = Log();
    // 104 is ECONNRESET on Linux. An EPIPE, which is 32, would not satisfy this check.
    EXPECT_NE(log.find("#ERROR (-2)# - Socket Error # 104"), std::string::npos) << log;
}

// A refused call over TLS ends the session with close_notify before the socket closes (RFC 8446
// 6.1): the peer sees a proper end, not a TCP close in the middle of the session.
// Every end of a TLS session sends close_notify before the socket closes (RFC 8446 6.1): after
// a refusal at each step, with an unread reply line, when the server ends TLS first, after a
// time-out, for TLS from the first byte and after STARTTLS.
TEST_F(TlsDeliveryTest, ARefusedCallClosesTlsProperly) {
    // Nine steps run for TLS from the first byte and seven for STARTTLS, where the two greeting
    // steps are left out: 16 runs, each with its own peer process.
    for (const std::string security : {"tls", "starttls"}) {
        for (const std::string step :
             {"RCPT", "MAIL", "EHLO", "GREETING", "DATA", "RCPT+", "GREETING+", "RCPT~", "MAIL-"}) {
            // Before STARTTLS nothing is encrypted: a refused greeting is no TLS session.
            if (security == "starttls" && step.rfind("GREETING", 0) == 0) continue;
            // The script gets the step and the mode in one argument, for example "RCPT" for
            // implicit TLS and "starttls:RCPT" after an upgrade.
            const std::string refused = (security == "starttls" ? "starttls:" : "") + step;
            SCOPED_TRACE(refused);
            // A directory for each run, since a port file left by the previous peer would end the
            // wait below at once and yield a port that is no longer served.
            TempDir dir;
            const auto file = [&dir](const std::string& name) { return dir.File(name); };
            const std::string portFile = file("close.port");
            const std::string resultFile = file("close.result");
            const pid_t pid =
                test::StartProcess({"/usr/bin/python3", test::SupportScript("tls_close_peer.py"),
                                    portFile, good_.cert, good_.key, resultFile, refused},
                                   file("close.log"));
            ASSERT_GT(pid, 0);
            for (int i = 0; i < 500 && !std::filesystem::exists(portFile); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            ASSERT_TRUE(std::filesystem::exists(portFile));
            const int port = std::stoi(ReadFile(portFile));
            // A step ending in "-" is the one that must run into the time-out, so it gets 1 to
            // keep the test short; the others get 5, so that a slow peer is not mistaken for a
            // silent one.
            WriteFile(paths_.ConfigFile,
                      "[Korvalo]\nsmtp_host=localhost\nsmtp_port=" + std::to_string(port) +
                          "\nlog_level=0\nsmtp_username=\nsmtp_password=\nbcc=\n"
                          "smtp_security=" +
                          security + "\nsmtp_timeout=" + (step.back() == '-' ? "1" : "5") +
                          "\nsmtp_tls_ca=" + pki_.CaFile() + "\n");
            EXPECT_EQ(SendMailWith(paths_, "db@example.org", "a@example.org", "refused", "body"),
                      -2);
            // The result file is read only after the peer has been waited for. A peer that does
            // not end by itself is stopped, so that it does not outlive the test, and the run
            // counts as failed.
            const bool ended = test::WaitProcess(pid, 10000);
            if (!ended) test::StopProcess(pid);
            EXPECT_TRUE(ended);
            EXPECT_EQ(std::filesystem::exists(resultFile) ? ReadFile(resultFile) : "<none>",
                      "close_notify")
                << ReadFile(file("close.log"));
            EXPECT_NE(Log().find("#ERROR (-2)# - "), std::string::npos) << Log();
        }
    }
}

// The optional keys: a bad value fails the configuration step (-1, a clear line, nothing sent);
// an absent key is never added by the rewrite; a present one stays as it was written.
TEST_F(TlsDeliveryTest, OptionalKeysAreCheckedAndNeverWritten) {
    // The port is one where normally nothing listens. A bad key must therefore give -1; a -2 would
    // mean that the call went past the configuration and tried to connect.
    const std::string base =
        "[Korvalo]\nsmtp_host=127.0.0.1\nsmtp_port=9\nlog_level=0\nsmtp_username=\n"
        "smtp_password=\nbcc=\n";
    // An empty smtp_security is an error although a missing one is not. The token file row fails
    // because base leaves smtp_username empty, so the message is about the missing user and not
    // about the path.
    const struct {
        std::string line;
        std::string log;
    } bad[] = {
        {"smtp_security=ssl", "Invalid value \"ssl\" for smtp_security"},
        {"smtp_security=", "Invalid value \"\" for smtp_security"},
        {"smtp_tls_ca=/nonexistent/ca.pem", "for smtp_tls_ca"},
        {"smtp_tls_verify=yes", "Invalid value \"yes\" for smtp_tls_verify"},
        {"smtp_oauth2_token_file=/tmp/t", "smtp_oauth2_token_file needs smtp_username"},
        {"smtp_helo_name=bad name", "Invalid value \"bad name\" for smtp_helo_name"},
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(c.line);
        std::filesystem::remove(paths_.LogFile);
        WriteFile(paths_.ConfigFile, base + c.line + "\n\n");
        EXPECT_EQ(SendMailWith(paths_, "db@example.org", "a@example.org", "s", "b"), -1);
        const std::string log = Log();
        EXPECT_NE(log.find("#ERROR (-1)# - "), std::string::npos) << log;
        EXPECT_NE(log.find(c.log), std::string::npos) << log;
    }
    // Absent keys stay absent; present ones (any letter case) stay as written.
    WriteFile(paths_.ConfigFile, base + "\n");
    // The result is ignored: the delivery has no server to reach, and only what the call does to
    // the file counts here.
    SendMailWith(paths_, "db@example.org", "a@example.org", "s", "b");
    EXPECT_EQ(ReadFile(paths_.ConfigFile), base + "\n");
    // NONE is in capitals on purpose: the value is accepted in any letter case, and the file must
    // not be changed to the lower-case form.
    const std::string present = base +
                                "smtp_security=NONE\nsmtp_tls_verify=1\n"
                                "smtp_helo_name=db1.example.org\n\n";
    WriteFile(paths_.ConfigFile, present);
    SendMailWith(paths_, "db@example.org", "a@example.org", "s", "b");
    EXPECT_EQ(ReadFile(paths_.ConfigFile), present);
}

}  // namespace
}  // namespace korvalo
