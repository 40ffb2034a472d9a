// The transcript transport: lines of both sides as they pass, AUTH credentials masked.
#include "check/TranscriptIOHandler.h"

#include "runtime/ScopeExit.h"
#include "runtime/Text.h"

namespace korvalo {

namespace {

// A peer that sends no line end is cut into lines of this length, so memory stays bounded.
constexpr size_t kLongestLine = 64 * 1024;
// RFC 4954 4: the server's continuation reply inside an AUTH exchange.
constexpr char kAuthContinue[] = "334";

}  // namespace

// The exchange state is tested before the "AUTH " prefix, so a line sent in answer to a 334 is
// masked whatever it looks like. Other lines pass unchanged.
std::string AuthMasker::Client(const std::string& line) {
    // An empty line ends a refused XOAUTH2 exchange and holds nothing to hide.
    if (in_exchange_) return line.empty() ? line : kMaskedCredential;
    if (line.size() < 5 || !SameText(std::string_view(line).substr(0, 5), "AUTH ")) return line;
    // Set before the initial response is looked for: a bare "AUTH LOGIN" is shown whole, but the
    // lines after it carry the credentials.
    in_exchange_ = true;
    const size_t mechanism_end = line.find(' ', 5);
    if (mechanism_end == std::string::npos) return line;  // no initial response
    // For "AUTH PLAIN abc" the second blank is at 10, which gives "AUTH PLAIN ********".
    return line.substr(0, mechanism_end) + " " + kMaskedCredential;
}

// A 334 keeps the exchange open; any other line, such as a 235 or a 535, ends it and later client
// lines show again.
void AuthMasker::Server(const std::string& line) {
    if (in_exchange_ && line.compare(0, 3, kAuthContinue) != 0) in_exchange_ = false;
}

TranscriptIOHandler::TranscriptIOHandler(TComponent* owner) : TlsIOHandler(owner) {}

TranscriptIOHandler::~TranscriptIOHandler() = default;

void TranscriptIOHandler::ConnectClient(const std::string& host, int32_t port,
                                        const std::string& bound_ip, int32_t bound_port,
                                        int32_t bound_port_min, int32_t bound_port_max,
                                        int32_t timeout) {
    // What the last connection left is dropped here; transcript_ is kept, so a second connect
    // appends to it.
    reached_ = false;
    session_noted_ = false;
    session_protocol_.clear();
    session_cipher_.clear();
    session_certificate_.reset();
    // The plain connect alone first, so that a failed handshake is told from a host that
    // cannot be reached; then the handshake of implicit TLS, as the base would make it.
    const bool implicit = Implicit();
    // With the flag off the base makes no handshake of its own. The guard puts it back even when
    // the connect throws.
    SetImplicit(false);
    {
        ScopeExit restore([this, implicit] { SetImplicit(implicit); });
        TlsIOHandler::ConnectClient(host, port, bound_ip, bound_port, bound_port_min,
                                    bound_port_max, timeout);
    }
    // Not reached when the connect throws, so a handshake that fails below still leaves reached_
    // true.
    reached_ = true;
    Emit(TranscriptSide::Note, "connected to " + host + ":" + IntToStr(port));
    if (implicit) StartTls(host);
}

void TranscriptIOHandler::Snapshot() {
    if (TlsActive()) {
        session_protocol_ = ProtocolVersion();
        session_cipher_ = CipherName();
    }
    // Outside the TlsActive test, so the certificate of a failed handshake is kept too; without
    // one the earlier copy stays.
    if (std::optional<TlsPeerCertificate> certificate = PeerCertificate())
        session_certificate_ = std::move(certificate);
}

void TranscriptIOHandler::Close() {
    // Must come before the base closes, while the session can still be asked.
    Snapshot();
    session_noted_ = false;
    TlsIOHandler::Close();
}

// Keep calls this ahead of its lines, so the note stands before the first text inside the session,
// once per connection.
void TranscriptIOHandler::NoteSession() {
    if (session_noted_ || !TlsActive()) return;
    session_noted_ = true;
    Snapshot();
    Emit(TranscriptSide::Note, "TLS session: " + session_protocol_ + ", " + session_cipher_);
}

int32_t TranscriptIOHandler::Receive(void* buffer, int32_t length) {
    int32_t received = 0;
    {
        // The base may run one receive through the other, which lands in these overrides again;
        // only the outermost call, back at depth 0, keeps the bytes.
        ++depth_;
        ScopeExit leave([this] { --depth_; });
        received = TlsIOHandler::Receive(buffer, length);
    }
    if (depth_ == 0 && received > 0)
        Keep(TranscriptSide::Server, static_cast<char*>(buffer), received);
    return received;
}

int32_t TranscriptIOHandler::ReceiveWithin(void* buffer, int32_t length, int32_t milliseconds,
                                           bool& timed_out) {
    int32_t received = 0;
    {
        ++depth_;
        ScopeExit leave([this] { --depth_; });
        received = TlsIOHandler::ReceiveWithin(buffer, length, milliseconds, timed_out);
    }
    if (depth_ == 0 && received > 0)
        Keep(TranscriptSide::Server, static_cast<char*>(buffer), received);
    return received;
}

int32_t TranscriptIOHandler::Send(const void* buffer, int32_t length) {
    const int32_t sent = TlsIOHandler::Send(buffer, length);
    // Only the count the base reports as sent is kept, so the rest of a short send is not recorded
    // twice.
    if (sent > 0) Keep(TranscriptSide::Client, static_cast<const char*>(buffer), sent);
    return sent;
}

// Joins chunks into lines: "250-a\r\n250 b" emits "250-a" and holds "250 b" until its line end
// comes.
void TranscriptIOHandler::Keep(TranscriptSide side, const char* bytes, int32_t count) {
    NoteSession();
    std::string& partial = side == TranscriptSide::Client ? client_partial_ : server_partial_;
    partial.append(bytes, static_cast<size_t>(count));
    size_t start = 0;
    for (;;) {
        const size_t end = partial.find('\n', start);
        if (end == std::string::npos) break;
        size_t stop = end;
        // A bare LF ends a line too; the test against start keeps an empty line from looking at
        // the byte before it.
        if (stop > start && partial[stop - 1] == '\r') --stop;
        Emit(side, partial.substr(start, stop - start));
        start = end + 1;
    }
    partial.erase(0, start);
    if (partial.size() > kLongestLine) {
        Emit(side, partial);
        partial.clear();
    }
}

// Masking comes before storing, so neither transcript_ nor the callback sees a credential. The
// callback's reference points into transcript_ and may dangle after the next entry.
void TranscriptIOHandler::Emit(TranscriptSide side, std::string line) {
    if (side == TranscriptSide::Client) line = masker_.Client(line);
    if (side == TranscriptSide::Server) masker_.Server(line);
    transcript_.push_back(TranscriptEntry{side, std::move(line)});
    if (on_line_) on_line_(transcript_.back());
}

}  // namespace korvalo
