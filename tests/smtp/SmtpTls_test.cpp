// STARTTLS and implicit TLS where a peer misbehaves: a server that strips STARTTLS, one that
// pipelines plain text after its 220, one that refuses; peers that drop or stall in the middle of
// the handshake (the call's deadline ends it). Also the shared client contexts.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "message/IdMessage.h"
#include "runtime/DeliveryDeadline.h"
#include "runtime/IdException.h"
#include "smtp/IdSMTP.h"
#include "support/ExpectThrow.h"
#include "support/ScriptedSmtpServer.h"
#include "support/TempDir.h"
#include "transport/TlsIOHandler.h"

namespace korvalo::test {
namespace {

std::unique_ptr<TIdSMTP> TlsClient(int port, TSmtpSecurity security) {
    auto smtp = std::make_unique<TIdSMTP>();
    smtp->SetHost("127.0.0.1");
    smtp->SetPort(port);
    smtp->SetHeloName("client.example");
    smtp->SetReadTimeout(5000);
    smtp->SetSecurity(security);
    smtp->SetUsername("user@example.org");
    smtp->SetPassword("secret");
    smtp->SetAuthenticationType(atLogin);
    return smtp;
}

void Fill(TIdMessage& message) {
    message.From().SetAddress("sender@example.org");
    message.Recipients().Add()->SetAddress("to@example.org");
    message.Body().Add("body");
}

// A STARTTLS dialogue that goes wrong before any TLS byte: the error, and nothing after EHLO
// but what the case allows (never AUTH, never MAIL).
TEST(SmtpTlsTest, StartTlsNeverFallsBackToClearText) {
    struct Case {
        const char* name;
        SmtpScript script;
        std::string error;     // part of the error text
        std::string received;  // everything the server saw
    } cases[] = {
        {"STARTTLS stripped from the EHLO reply",
         {Reply("220 ready"), Reply("250-hi\n250 AUTH LOGIN PLAIN"), Reply("221 bye")},
         "does not offer STARTTLS",
         "EHLO client.example\r\nQUIT\r\n"},
        {"STARTTLS refused",
         {Reply("220 ready"), Reply("250-hi\n250 STARTTLS"), Reply("454 TLS not available"),
          Reply("221 bye")},
         "TLS not available",
         "EHLO client.example\r\nSTARTTLS\r\nQUIT\r\n"},
        {"plain text pipelined after the 220",
         {Reply("220 ready"), Reply("250-hi\n250 STARTTLS"),
          Raw("220 go ahead\r\n250-forged\r\n250 AUTH LOGIN\r\n"), Reply("221 bye")},
         "sent data after its reply to STARTTLS",
         "EHLO client.example\r\nSTARTTLS\r\nQUIT\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedSmtpServer server(c.script);
        auto smtp = TlsClient(server.Port(), ssStartTls);
        TIdMessage message;
        Fill(message);
        test::ExpectThrowAs<Exception>(
            [&] {
                smtp->Connect();
                smtp->Send(message);
            },
            [&](const Exception& e) {
                EXPECT_NE(e.Message().find(c.error), std::string::npos) << e.Message();
            });
        smtp.reset();
        ASSERT_TRUE(server.WaitForClosed(1));
        EXPECT_EQ(server.Received(), c.received);
    }
}

// A loopback listener that accepts one connection, reads what comes, and then closes it at
// once (`drop`) or holds it without a word until the test ends.
class SilentPeer {
  public:
    explicit SilentPeer(bool drop) : drop_(drop) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(fd_, 1) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            ADD_FAILURE() << "listener";
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { Serve(); });
    }
    ~SilentPeer() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    int Port() const { return port_; }
    size_t BytesRead() const { return read_.load(); }

  private:
    void Serve() {
        const int peer = ::accept(fd_, nullptr, nullptr);
        if (peer < 0) return;
        char buffer[4096];
        // The client's first flight (the ClientHello) arrives in one piece on loopback.
        const ssize_t n = ::recv(peer, buffer, sizeof buffer, 0);
        if (n > 0) read_ += static_cast<size_t>(n);
        if (!drop_) {
            while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ::close(peer);
    }
    bool drop_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<size_t> read_{0};
    std::thread thread_;
};

TEST(SmtpTlsTest, PeerThatDropsDuringTheHandshake) {
    SilentPeer peer(true);
    auto smtp = TlsClient(peer.Port(), ssTls);
    test::ExpectThrowAs<ETlsError>(
        [&] { smtp->Connect(); },
        [&](const ETlsError& e) {
            EXPECT_NE(e.Message().find("TLS handshake with 127.0.0.1 failed: the server closed the "
                                       "connection"),
                      std::string::npos)
                << e.Message();
        });
    EXPECT_GT(peer.BytesRead(), 0u) << "a ClientHello went out";
}

// The handshake waits for the server's first flight no longer than the call's deadline, even
// when the reply time-out would wait much longer.
TEST(SmtpTlsTest, PeerThatStallsInTheHandshakeEndsAtTheDeadline) {
    SilentPeer peer(false);
    auto smtp = TlsClient(peer.Port(), ssTls);
    smtp->SetReadTimeout(60000);
    DeliveryDeadline deadline(std::chrono::milliseconds(700));
    smtp->SetDeadline(&deadline);
    const auto start = std::chrono::steady_clock::now();
    test::ExpectThrowMessage<ETlsError>([&] { smtp->Connect(); },
                                        "TLS handshake with 127.0.0.1 timed out");
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(650));
    EXPECT_LT(took, std::chrono::milliseconds(2500));
}

// One context per distinct setting, built once; a changed CA file is taken up.
TEST(SmtpTlsTest, ContextsAreSharedPerSettingAndFollowTheCaFile) {
    TempDir dir;
    const std::string ca = dir.File("ca.pem");
    // Any PEM certificate will do as a trust anchor for loading; the system bundle has many.
    const std::string bundle = "/etc/ssl/certs/ca-certificates.crt";
    if (!std::filesystem::exists(bundle)) GTEST_SKIP() << "no system CA bundle";
    std::filesystem::copy_file(bundle, ca);

    const TlsSettings file{ca, true};
    const int32_t before = TlsContextsBuilt();
    const auto first = SharedTlsContext(file);
    const auto again = SharedTlsContext(file);
    EXPECT_EQ(first.get(), again.get());
    EXPECT_EQ(TlsContextsBuilt(), before + 1);
    const auto unverified = SharedTlsContext(TlsSettings{ca, false});
    EXPECT_NE(unverified.get(), first.get());

    // Threads asking at once share one context (built here, or earlier in this process).
    const TlsSettings system{"", true};
    const int32_t before_system = TlsContextsBuilt();
    std::vector<std::thread> threads;
    std::vector<const void*> seen(8);
    for (size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&, i] { seen[i] = SharedTlsContext(system).get(); });
    for (auto& t : threads) t.join();
    for (const void* p : seen) EXPECT_EQ(p, seen[0]);
    EXPECT_LE(TlsContextsBuilt(), before_system + 1);
    const int32_t before_renewal = TlsContextsBuilt();

    // A renewed file (a new inode and time) gets a new context; the old one stays valid.
    const std::string renewed = dir.File("renewed.pem");
    std::filesystem::copy_file(bundle, renewed);
    std::filesystem::rename(renewed, ca);
    const auto after = SharedTlsContext(file);
    EXPECT_NE(after.get(), first.get());
    EXPECT_EQ(TlsContextsBuilt(), before_renewal + 1);

    std::filesystem::remove(ca);
    EXPECT_THROW(SharedTlsContext(file), ETlsError);
}

TEST(SmtpTlsTest, AddressLiteralsGetNoServerName) {
    EXPECT_TRUE(IsAddressLiteral("127.0.0.1"));
    EXPECT_TRUE(IsAddressLiteral("::1"));
    EXPECT_FALSE(IsAddressLiteral("localhost"));
    EXPECT_FALSE(IsAddressLiteral("mail.example.org"));
    EXPECT_FALSE(IsAddressLiteral("127.0.0.1.example.org"));
}

// The login chosen from what the server offers, on the wire (loopback: no TLS needed).
TEST(SmtpTlsTest, LoginMechanismOnTheWire) {
    const std::string plain = "AUTH PLAIN AHVzZXJAZXhhbXBsZS5vcmcAc2VjcmV0\r\n";  // \0user\0secret
    const std::string bearer =  // user=user@example.org ^A auth=Bearer tok ^A ^A
        "AUTH XOAUTH2 dXNlcj11c2VyQGV4YW1wbGUub3JnAWF1dGg9QmVhcmVyIHRvawEB\r\n";
    struct Case {
        const char* name;
        std::string authLine;  // the server's EHLO keyword
        std::string token;
        SmtpScript afterRset;  // the server's replies after RSET
        std::string login;     // what the client sent between RSET and MAIL
        std::string error;     // "" for a delivery
    } cases[] = {
        {"LOGIN stays the choice where offered",
         "AUTH PLAIN LOGIN",
         "",
         {Reply("334 VXNlcm5hbWU6"), Reply("334 UGFzc3dvcmQ6"), Reply("235 ok")},
         "AUTH LOGIN\r\ndXNlckBleGFtcGxlLm9yZw==\r\nc2VjcmV0\r\n",
         ""},
        {"PLAIN where it is the only one", "AUTH PLAIN", "", {Reply("235 ok")}, plain, ""},
        {"XOAUTH2 with a token", "AUTH LOGIN PLAIN XOAUTH2", "tok", {Reply("235 ok")}, bearer, ""},
        {"XOAUTH2 refused: error challenge, empty line, final reply",
         "AUTH XOAUTH2",
         "tok",
         {Reply("334 eyJzdGF0dXMiOiI0MDEifQ=="), Reply("535 5.7.8 refused")},
         bearer + "\r\n",
         "5.7.8 refused"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SmtpScript script{Reply("220 ready"), Reply("250-hi\n250 " + c.authLine),
                          Reply("250 reset")};
        for (const SmtpStep& step : c.afterRset) script.push_back(step);
        for (const char* r : {"250 sender", "250 rcpt", "354 go", "250 queued"})
            script.push_back(Reply(r));
        ScriptedSmtpServer server(script);
        auto smtp = TlsClient(server.Port(), ssDefault);
        if (!c.token.empty()) smtp->SetOAuth2Token(c.token);
        TIdMessage message;
        Fill(message);
        std::string error;
        try {
            smtp->Connect();
            smtp->Send(message);
            smtp->Disconnect();
        } catch (const Exception& e) {
            error = e.Message();
        }
        smtp.reset();
        ASSERT_TRUE(server.WaitForClosed(1));
        const std::string received = server.Received();
        const std::string opening = "EHLO client.example\r\nRSET\r\n";
        EXPECT_EQ(received.substr(0, opening.size() + c.login.size()), opening + c.login);
        if (c.error.empty()) {
            EXPECT_EQ(error, "");
            EXPECT_NE(received.find("MAIL FROM:<sender@example.org>\r\n"), std::string::npos);
        } else {
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
            EXPECT_EQ(error.find("dXNlcj11c2Vy"), std::string::npos) << "the token stays out";
            EXPECT_EQ(received.find("MAIL FROM"), std::string::npos);
        }
    }
}

// A server that does not answer holds a session on the TLS transport no longer than the
// deadline, even when the reply time-out would wait a minute (here: the greeting).
TEST(SmtpTlsTest, SilentServerOnTheTlsTransportEndsAtTheDeadline) {
    ScriptedSmtpServer server(SmtpScript{Stall(5000, Reply("220 late"))});
    auto smtp = TlsClient(server.Port(), ssStartTls);
    smtp->SetReadTimeout(60000);
    DeliveryDeadline deadline(std::chrono::milliseconds(500));
    smtp->SetDeadline(&deadline);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(smtp->Connect(), EIdReadTimeout);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::milliseconds(2000));
}

}  // namespace
}  // namespace korvalo::test
