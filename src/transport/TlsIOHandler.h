// TLS over our own socket transport (RFC 8446, RFC 5246 at least 1.2): OpenSSL does the
// cryptography, and every record it reads or writes goes through the socket transport's own
// Receive, Send and readiness wait by a BIO of ours, so the no-signal sends, the poll-based waits
// and the socket error texts are those of the plain road. The only file that includes OpenSSL.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/IdException.h"
#include "transport/IdIOHandlerSocket.h"

namespace korvalo {

// A TLS failure: the handshake, certificate verification, a record, or the client context.
// The message carries OpenSSL's error queue text where there is one.
class ETlsError : public EIdException {
  public:
    using EIdException::EIdException;
};

// How a TLS session checks its peer.
struct TlsSettings {
    std::string CaPath;  // a CA file or directory; empty: the system's trust store
    bool Verify = true;  // false: any certificate is accepted (a lab relay)
};

// The client context of one setting, built once per process and shared read-only by every
// thread after that. The cache is keyed by the CA path with its inode and modification time
// (so a renewed CA file is taken up without a restart) and the verify flag. Raises ETlsError when
// the trust store cannot be loaded. Thread-safe.
struct TlsContext;
std::shared_ptr<const TlsContext> SharedTlsContext(const TlsSettings& settings);
// Contexts built since the process started (for tests and the benchmark).
int32_t TlsContextsBuilt() noexcept;

// What a peer certificate says of itself (nothing of it is checked here).
struct TlsPeerCertificate {
    std::string Subject;  // the one-line RFC 2253 form
    std::string Issuer;
    int64_t NotBefore = 0;  // seconds since 1970-01-01 UTC
    int64_t NotAfter = 0;
    // The subject alternative names of RFC 5280 4.2.1.6 that name a host: "DNS:mail.example.org",
    // "IP:192.0.2.1".
    std::vector<std::string> AltNames;
};

// The longest the close of a session waits for room to send its close_notify.
constexpr int32_t kCloseNotifyLimitMs = 1000;

// True when `host` is an IPv4 or IPv6 address literal (no SNI is sent for those, RFC 6066 3).
bool IsAddressLiteral(const std::string& host);

// The name a certificate is checked against for the host dialled: an IPv6 address in brackets
// (RFC 3986 3.2.2, "[2001:db8::1]") without them; any other host as it is.
std::string TlsPeerName(const std::string& host);

// The socket transport with an optional TLS session on it. Until StartTls (or, with Implicit,
// the connect) it is the plain socket transport byte for byte.
class TlsIOHandler : public TIdIOHandlerSocket {
  public:
    explicit TlsIOHandler(TComponent* owner = nullptr);
    // Sends close_notify as Close does, then frees the session; the socket goes with the base.
    ~TlsIOHandler() override;

    void SetSettings(TlsSettings settings) { settings_ = std::move(settings); }
    const TlsSettings& Settings() const noexcept { return settings_; }
    // TLS from the first byte (RFC 8314 implicit TLS): the connect ends with the handshake.
    void SetImplicit(bool value) noexcept { implicit_ = value; }
    bool Implicit() const noexcept { return implicit_; }
    // Milliseconds a single wait of the session may take besides the deadline (TimeoutInfinite:
    // none); the connection's read time-out.
    void SetWaitLimit(int32_t milliseconds) noexcept { wait_limit_ = milliseconds; }

    // The plain connect; with Implicit the handshake follows at once, for `host`.
    void ConnectClient(const std::string& host, int32_t port, const std::string& bound_ip,
                       int32_t bound_port, int32_t bound_port_min, int32_t bound_port_max,
                       int32_t timeout) override;
    // The TLS handshake on the open connection, checking the certificate against `host` (a DNS
    // name or an address literal, RFC 6125) unless Verify is off. Raises ETlsError (the reason
    // and OpenSSL's error text), or the socket error of the transport.
    void StartTls(const std::string& host);
    bool TlsActive() const noexcept { return ssl_ != nullptr && !failed_; }
    // "TLSv1.3" and the like; empty without a session.
    std::string ProtocolVersion() const;
    // The peer certificate's subject in the one-line RFC 2253 form; empty when there is none.
    std::string PeerSubject() const;
    // The cipher suite of the session ("TLS_AES_256_GCM_SHA384"); empty without one.
    std::string CipherName() const;
    // The certificate the peer sent, also after a handshake that failed on it (until the
    // session is freed by Close or the next connect); none when no certificate came.
    std::optional<TlsPeerCertificate> PeerCertificate() const;

    // A session that can still write sends its close_notify first (RFC 8446 6.1), also in
    // answer to the peer's; then the socket closes. The alert waits for room at most
    // kCloseNotifyLimitMs, and never past the deadline.
    void Close() override;
    void Open() override;
    // Bytes already decrypted count as readable.
    bool WaitReadable(int32_t milliseconds) override;
    // Through the session when one is active; a socket failure returns -1 with its errno, as
    // the plain transport does, a TLS failure raises ETlsError, a wait past the deadline raises
    // EIdReadTimeout.
    int32_t Receive(void* buffer, int32_t length) override;
    int32_t Send(const void* buffer, int32_t length) override;
    // The socket transport's wait in the receive until a session starts; then WaitReadable and
    // Receive of the session.
    int32_t ReceiveWithin(void* buffer, int32_t length, int32_t milliseconds,
                          bool& timed_out) override;

    // For the BIO callbacks (C code calls them; they never throw).
    int BioRead(char* buffer, size_t length, size_t* done) noexcept;
    int BioWrite(const char* buffer, size_t length, size_t* done) noexcept;
    bool BioRetry() const noexcept { return bio_retry_; }

    struct SslFree {
        void operator()(void* ssl) const noexcept;
    };

  private:
    // The wait one BIO step may make: the limit, cut to the deadline's time left.
    int32_t WaitBudget() const noexcept;
    void ResetIoState() noexcept;
    // What went wrong in a failed SSL call, as a text: the BIO's socket error, the peer's close,
    // the verification result, OpenSSL's error queue.
    std::string FailureText(int ssl_error) const;
    void FreeSession() noexcept;
    // Our close_notify, once, where the session can still send it.
    void SendCloseNotify() noexcept;

    TlsSettings settings_;
    bool implicit_ = false;
    int32_t wait_limit_ = TimeoutInfinite;
    // The wait of the ReceiveWithin under way, when read_limited_.
    int32_t read_limit_ = TimeoutInfinite;
    bool read_limited_ = false;
    std::shared_ptr<const TlsContext> context_;
    std::unique_ptr<void, SslFree> ssl_;  // SSL*, kept opaque so that no OpenSSL header leaks
    bool failed_ = false;                 // the session cannot carry data any more
    bool established_ = false;            // the handshake finished
    bool close_notify_received_ = false;  // it failed only by the peer's close_notify
    bool close_notify_sent_ = false;
    bool closing_ = false;  // SendCloseNotify is under way
    std::string host_;

    // State of the last BIO step, read after the SSL call returned.
    bool bio_retry_ = false;
    bool timed_out_ = false;
    bool peer_closed_ = false;
    int io_errno_ = 0;
    std::exception_ptr io_exception_;
};

}  // namespace korvalo
