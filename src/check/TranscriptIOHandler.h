// The TLS-capable socket transport of korvalo-check: it keeps the SMTP dialogue line by line as
// it passes (after TLS, the text inside the session), with the credentials of AUTH masked, and
// remembers how far the connection came and what the TLS session showed before it closed.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "transport/TlsIOHandler.h"

namespace korvalo {

enum class TranscriptSide { Client, Server, Note };

struct TranscriptEntry {
    TranscriptSide Side;
    std::string Text;  // one line without its CR LF, credentials masked
};

// The text that stands for a credential in a transcript.
inline constexpr char kMaskedCredential[] = "********";

// Masks what a client sends inside an AUTH exchange (RFC 4954 4): the initial response after
// "AUTH MECHANISM" and every line the client sends while the server keeps answering 334; the
// exchange ends with the server's first reply of another code. Only a masked line ever leaves.
class AuthMasker {
  public:
    std::string Client(const std::string& line);
    void Server(const std::string& line);
    bool InExchange() const noexcept { return in_exchange_; }

  private:
    bool in_exchange_ = false;
};

class TranscriptIOHandler : public TlsIOHandler {
  public:
    using LineEvent = std::function<void(const TranscriptEntry& entry)>;

    explicit TranscriptIOHandler(TComponent* owner = nullptr);
    ~TranscriptIOHandler() override;

    // Called for each complete line as it passes (a live --debug view); may be empty.
    void SetOnLine(LineEvent event) { on_line_ = std::move(event); }
    const std::vector<TranscriptEntry>& Transcript() const noexcept { return transcript_; }

    // The TCP connection was made (whatever came after it).
    bool Reached() const noexcept { return reached_; }
    // What the last TLS session showed, kept when it closes or fails: its protocol version and
    // cipher (empty when no handshake completed) and the certificate the server sent.
    const std::string& SessionProtocol() const noexcept { return session_protocol_; }
    const std::string& SessionCipher() const noexcept { return session_cipher_; }
    const std::optional<TlsPeerCertificate>& SessionCertificate() const noexcept {
        return session_certificate_;
    }

    // The plain connect, marked as reached, then (Implicit) the handshake.
    void ConnectClient(const std::string& host, int32_t port, const std::string& bound_ip,
                       int32_t bound_port, int32_t bound_port_min, int32_t bound_port_max,
                       int32_t timeout) override;
    void Close() override;
    int32_t Receive(void* buffer, int32_t length) override;
    int32_t Send(const void* buffer, int32_t length) override;
    int32_t ReceiveWithin(void* buffer, int32_t length, int32_t milliseconds,
                          bool& timed_out) override;

  private:
    void Keep(TranscriptSide side, const char* bytes, int32_t count);
    void Emit(TranscriptSide side, std::string line);
    void NoteSession();
    void Snapshot();

    LineEvent on_line_;
    std::vector<TranscriptEntry> transcript_;
    AuthMasker masker_;
    std::string client_partial_;
    std::string server_partial_;
    int depth_ = 0;  // nested receives of the base count once
    bool reached_ = false;
    bool session_noted_ = false;
    std::string session_protocol_;
    std::string session_cipher_;
    std::optional<TlsPeerCertificate> session_certificate_;
};

}  // namespace korvalo
