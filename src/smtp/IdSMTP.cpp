// The SMTP client session.
#include "smtp/IdSMTP.h"

#include <string_view>
#include <unordered_set>

#include "coders/IdCoderMIME.h"
#include "coders/IdEMailAddress.h"
#include "coders/InternationalAddress.h"
#include "message/BodyText.h"
#include "message/IdMessage.h"
#include "runtime/Exception.h"
#include "runtime/IdException.h"
#include "runtime/ScopeExit.h"
#include "runtime/Text.h"
#include "transport/HeloName.h"
#include "transport/IdStack.h"

namespace korvalo {

namespace {

// The largest message body Send lays out ahead (held once more while it waits).
constexpr size_t kLayOutAheadMaxBytes = 256 * 1024;

// Reply codes of RFC 5321 4.2 and RFC 4954 4.
constexpr int16_t kServiceReady = 220;
constexpr int16_t kOk = 250;
constexpr int16_t kWillForward = 251;
constexpr int16_t kAuthContinue = 334;
constexpr int16_t kAuthSucceeded = 235;

std::string Base64(const std::string& text) {
    return TIdEncoderMIME::EncodeWith<TIdEncoderMIME>(text);
}

// The text of an error challenge: the base64 of the first reply line decoded, with every byte
// outside printable ASCII dropped and at most kReasonLimit of them kept, so that a hostile
// server cannot write line breaks or megabytes into the log. Empty when it is no base64.
constexpr size_t kReasonLimit = 512;
std::string ChallengeReason(const TStringList& lines) {
    if (lines.Count() == 0) return {};
    const std::string& text = lines[0];
    std::string decoded;
    uint32_t bits = 0;
    int32_t held = 0;
    for (const char c : text) {
        if (c == '=') break;
        const size_t value = kBase64CodeTable.find(c);
        if (value == std::string_view::npos) return {};
        bits = (bits << 6) | static_cast<uint32_t>(value);
        held += 6;
        if (held >= 8) {
            held -= 8;
            const char byte = static_cast<char>((bits >> held) & 0xFF);
            if (byte >= 0x20 && byte < 0x7F && decoded.size() < kReasonLimit) decoded += byte;
        }
    }
    return decoded;
}

// The ways out named when credentials would go to a host over an unverified connection.
constexpr char kVerifyWaysOut[] =
    " The credentials go only over a verified TLS connection: name the CA that issued the "
    "server's certificate with smtp_tls_ca, or set smtp_tls_verify=0 to accept any "
    "certificate, or smtp_security=none to send them in clear.";

// RFC 3207 4: the EHLO keyword STARTTLS (the first reply line is the greeting, not a keyword).
bool OffersStartTls(const TIdRFCReply& reply) {
    bool offered = false;
    bool first = true;  // the first line is the greeting, not a keyword
    reply.ForEachLine([&](std::string_view line) {
        if (!first && line.size() >= 8 && SameText(line.substr(0, 8), "STARTTLS") &&
            (line.size() == 8 || line[8] == ' '))
            offered = true;
        first = false;
    });
    return offered;
}

// RFC 1870 4: "SIZE" with the largest message the server takes, in octets; 0 when it names
// none (or "SIZE 0", no fixed limit). False for a line that is not "SIZE " with a parameter.
bool ReadEhloSizeLimit(std::string_view line, uint64_t& limit) {
    if (line.size() < 6 || !SameText(line.substr(0, 5), "SIZE ")) return false;
    uint64_t value = 0;
    for (size_t at = 5; at < line.size() && line[at] >= '0' && line[at] <= '9'; ++at) {
        if (value > UINT64_MAX / 10 - 9) {
            value = 0;
            break;
        }
        value = value * 10 + static_cast<uint64_t>(line[at] - '0');
    }
    limit = value;
    return true;
}

}  // namespace

TIdSMTP::TIdSMTP(TComponent* owner)
    : TIdMessageClient(owner), auth_schemes_(std::make_unique<TStringList>()) {
    SetPort(kDefaultPort);
}

TIdSMTP::~TIdSMTP() = default;

void TIdSMTP::Assign(const TComponent& source) {
    const auto* other = dynamic_cast<const TIdSMTP*>(&source);
    if (other == nullptr) throw EConvertError("Cannot assign to a TIdSMTP.");
    SetAuthenticationType(other->AuthenticationType());
    SetHost(other->Host());
    SetMailAgent(other->MailAgent());
    SetPassword(other->Password());
    SetPort(other->Port());
    SetUsername(other->Username());
}

void TIdSMTP::SetAuthenticationType(TAuthenticationType value) {
    authentication_type_ = value;
    if (value != atNone) use_ehlo_ = true;
}

void TIdSMTP::SetUseEhlo(bool value) {
    use_ehlo_ = value;
    if (!value) authentication_type_ = atNone;
}

void TIdSMTP::Connect(int32_t timeout) {
    PrepareTlsTransport();
    TIdMessageClient::Connect(timeout);  // its failure has closed the transport already
    // A failure after the connection is open sends QUIT and closes; the error of the failed
    // step is the one the caller needs.
    ScopeFail quit([this] { Disconnect(); });
    ReadReply({kServiceReady});
    auth_schemes_->Clear();
    extensions_ = ServerExtensions{};
    const std::string name = helo_name_.empty() ? DefaultHelloName() : helo_name_;
    // RFC 5321 4.1.1.1: a server that does not know EHLO gets HELO.
    if (use_ehlo_ && SendCommand("EHLO " + name, kAnyReplyCode) == kOk) {
        ReadAuthSchemes();
    } else {
        SendCommand("HELO " + name, kOk);
    }
    SecureSession(name);
}

std::string TIdSMTP::DefaultHelloName() const {
    // RFC 5321 4.1.4: the fully qualified name of the host, else the address literal of this
    // end of the connection; a host name with a dot goes as it is, without a lookup.
    const std::string host_name = GlobalStack()->LocalHostName();
    if (host_name.find('.') != std::string::npos) return host_name;
    const TIdIOHandlerSocket* socket = SocketTransport();
    const std::string local =
        socket != nullptr && socket->Binding() != nullptr ? socket->Binding()->IP() : std::string();
    const int32_t budget =
        Deadline() != nullptr ? Deadline()->Bound(kHeloLookupLimitMs) : kHeloLookupLimitMs;
    return DefaultHeloName(host_name, local, budget, SessionHostLookupFiles());
}

void TIdSMTP::PrepareTlsTransport() {
    // A session that may need TLS gets the TLS transport; until a handshake it sends exactly
    // what the socket transport sends.
    const bool may_need_tls = security_ == ssStartTls || security_ == ssTls ||
                              (security_ == ssDefault && authentication_type_ != atNone);
    if (may_need_tls && (IOHandler() == nullptr || OwnsIOHandler())) {
        auto* transport = new TlsIOHandler(this);
        SetIOHandler(transport);
        transport->OnStatus = OnStatus;
        SetOwnsIOHandler(true);
    }
    starttls_offered_ = false;
    if (TlsIOHandler* tls = Tls()) {
        tls->SetSettings(tls_settings_);
        tls->SetImplicit(security_ == ssTls);
        tls->SetWaitLimit(ReadTimeout() == 0 ? TimeoutInfinite : ReadTimeout());
    }
}

void TIdSMTP::SecureSession(const std::string& name) {
    starttls_offered_ = OffersStartTls(LastReply());
    if (security_ == ssStartTls) {
        UpgradeToTls(name, false);
    } else if (security_ == ssDefault && starttls_offered_ && !TlsActive() &&
               authentication_type_ != atNone && IsAuthSchemeAvailable(authentication_type_) &&
               !PeerIsLoopback()) {
        // Credentials are due and the host is not this machine: they go only over TLS.
        UpgradeToTls(name, true);
    }
    if (!oauth2_token_.empty() && authentication_type_ != atNone &&
        !IsAuthSchemeAvailable(atXOAuth2)) {
        throw EIdException(
            "The server does not offer AUTH XOAUTH2, which "
            "smtp_oauth2_token_file asks for; no other login is tried.");
    }
}

void TIdSMTP::UpgradeToTls(const std::string& name, bool opportunistic) {
    TlsIOHandler* tls = Tls();
    if (tls == nullptr) throw ETlsError("STARTTLS needs the TLS transport");
    if (!starttls_offered_) {
        throw ETlsError(
            "The server does not offer STARTTLS, which smtp_security=starttls asks "
            "for: nothing more is sent.");
    }
    SendCommand("STARTTLS", kServiceReady);
    // RFC 3207 5: whatever arrived after the 220 was sent before the handshake and cannot be
    // trusted as part of the protected session.
    if (!InputBuffer().Empty()) {
        throw ETlsError(
            "The server sent data after its reply to STARTTLS, before the TLS "
            "handshake: refused (RFC 3207 5).");
    }
    try {
        tls->StartTls(Host());
    } catch (ETlsError& e) {
        if (opportunistic) {
            e.SetMessage(e.Message() + "." + kVerifyWaysOut);
        } else if (e.Message().find("certificate verify failed") != std::string::npos) {
            e.SetMessage(e.Message() +
                         ". Name the issuing CA with smtp_tls_ca, or set smtp_tls_verify=0 to "
                         "accept any certificate.");
        }
        throw;
    }
    // RFC 3207 4.2: what the server said before the handshake is forgotten; a server that
    // offered STARTTLS in its EHLO reply knows EHLO.
    auth_schemes_->Clear();
    starttls_offered_ = false;
    SendCommand("EHLO " + name, kOk);
    ReadAuthSchemes();
}

TlsIOHandler* TIdSMTP::Tls() const noexcept { return dynamic_cast<TlsIOHandler*>(IOHandler()); }

bool TIdSMTP::TlsActive() const noexcept {
    const TlsIOHandler* tls = Tls();
    return tls != nullptr && tls->TlsActive();
}

std::string TIdSMTP::TlsSummary() const {
    const TlsIOHandler* tls = Tls();
    if (tls == nullptr || !tls->TlsActive()) return {};
    std::string text = tls->ProtocolVersion();
    const std::string subject = tls->PeerSubject();
    if (!subject.empty()) text += ", subject " + subject;
    if (!tls->Settings().Verify) text += " (not verified)";
    return text;
}

bool TIdSMTP::PeerIsLoopback() const {
    // A transport that is no socket (a pipe in a test) reaches no other host.
    const TIdIOHandlerSocket* socket = SocketTransport();
    if (socket == nullptr || socket->Binding() == nullptr) return true;
    // 127.0.0.0/8 (RFC 1122 3.2.1.3), ::1 (RFC 4291 2.5.3), and 127.0.0.0/8 mapped into IPv6
    // (RFC 4291 2.5.5.2).
    const std::string& peer = socket->Binding()->PeerIP();
    return peer.compare(0, 4, "127.") == 0 || peer == "::1" ||
           peer.compare(0, 11, "::ffff:127.") == 0;
}

// RFC 4954 3: the EHLO keyword AUTH lists the mechanisms; "AUTH=" is the form older servers
// announce. One pass over the reply: each word is looked up in a hash set, so a reply full of
// distinct words costs time in proportion to its length.
void TIdSMTP::ReadAuthSchemes() {
    // The reply's lines as they stand in the reply (no list of them is made); the first SIZE
    // line with a parameter gives the limit.
    ServerExtensions found;
    bool size_limit_read = false;
    std::unordered_set<std::string> seen;
    LastReply().ForEachLine([&](std::string_view line) {
        // RFC 5321 4.1.1.1: an EHLO reply line is a keyword, optionally followed by parameters.
        const std::string_view keyword = line.substr(0, line.find(' '));
        found.SmtpUtf8 = found.SmtpUtf8 || SameText(keyword, "SMTPUTF8");
        found.EightBitMime = found.EightBitMime || SameText(keyword, "8BITMIME");
        found.Size = found.Size || SameText(keyword, "SIZE");
        found.Pipelining = found.Pipelining || SameText(keyword, "PIPELINING");
        if (!size_limit_read) size_limit_read = ReadEhloSizeLimit(line, found.SizeLimit);
        if (line.size() < 5 || !SameText(line.substr(0, 4), "AUTH") ||
            (line[4] != ' ' && line[4] != '=')) {
            return;
        }
        const std::string rest = UpperCase(line.substr(5));
        size_t pos = 0;
        while (pos < rest.size()) {
            const size_t start = rest.find_first_not_of(" =", pos);
            if (start == std::string::npos) break;
            size_t end = rest.find_first_of(" =", start);
            if (end == std::string::npos) end = rest.size();
            std::string word = rest.substr(start, end - start);
            if (seen.insert(word).second) auth_schemes_->Add(std::move(word));
            pos = end;
        }
    });
    extensions_ = found;
}

bool TIdSMTP::Offers(const char* mechanism) {
    for (int32_t i = 0; i < auth_schemes_->Count(); ++i)
        if (SameText((*auth_schemes_)[i], mechanism)) return true;
    return false;
}

TAuthenticationType TIdSMTP::MechanismFor(TAuthenticationType type) {
    if (type == atNone) return atNone;
    if (type == atXOAuth2 || !oauth2_token_.empty()) {
        return Offers("XOAUTH2") ? atXOAuth2 : atNone;
    }
    // LOGIN stays the choice where it is offered; PLAIN where it is the only one (RFC 4616).
    if (Offers("LOGIN")) return atLogin;
    if (Offers("PLAIN")) return atPlain;
    return atNone;
}

bool TIdSMTP::IsAuthSchemeAvailable(TAuthenticationType type) {
    return MechanismFor(type) != atNone;
}

bool TIdSMTP::Authenticate() {
    bool performed = false;
    TAuthenticationType mechanism = MechanismFor(authentication_type_);
    if (mechanism == atNone) mechanism = authentication_type_;
    if (mechanism != atNone && !TlsActive() && security_ == ssDefault && !PeerIsLoopback()) {
        throw ETlsError("AUTH not sent: the server " + Host() +
                        " does not offer STARTTLS and credentials are not sent in clear to a "
                        "host that is not this machine. Set smtp_security=starttls or "
                        "smtp_security=tls if the server speaks TLS, or smtp_security=none to "
                        "accept clear text.");
    }
    if (mechanism == atPlain) {
        // RFC 4616: an empty authorization identity, NUL, user name, NUL, password, sent as
        // the initial response (RFC 4954 4).
        SendCommand("AUTH PLAIN " + Base64(std::string(1, '\0') + Username() +
                                           std::string(1, '\0') + Password()),
                    kAuthSucceeded);
        performed = true;
    } else if (mechanism == atXOAuth2) {
        // The bearer form of Google and Microsoft: "user=" name ^A "auth=Bearer " token ^A ^A.
        // A refusal comes as 334 with an error challenge, answered by an empty line, and then
        // the final reply.
        const int16_t code = SendCommand("AUTH XOAUTH2 " + Base64("user=" + Username() +
                                                                  "\x01"
                                                                  "auth=Bearer " +
                                                                  oauth2_token_ + "\x01\x01"),
                                         std::vector<int16_t>{kAuthSucceeded, kAuthContinue});
        if (code == kAuthContinue) {
            // The challenge is the provider's reason (RFC 7628 3.2.2: base64 of a JSON object
            // such as {"status":"401","schemes":"bearer"}); it goes into the error.
            const std::string reason = ChallengeReason(LastReply().Text());
            if (SendCommand("", -1) != kAuthSucceeded) {
                std::string text = TrimRight(LastReply().ErrorText());
                if (!reason.empty()) text += " (the provider's reason: " + reason + ")";
                throw EIdProtocolReplyError(LastReply().NumericCode(), text);
            }
        }
        performed = true;
    } else if (mechanism == atLogin) {
        // The LOGIN mechanism: user name and password, each base64 on a line of its own.
        // The credentials never become part of an error text: a refusal reports the server's
        // reply, and the command layer reports line breaks without quoting the line.
        SendCommand("AUTH LOGIN", kAuthContinue);
        SendCommand(TIdEncoderMIME::EncodeWith<TIdEncoderMIME>(Username()), kAuthContinue);
        SendCommand(TIdEncoderMIME::EncodeWith<TIdEncoderMIME>(Password()), kAuthSucceeded);
        performed = true;
    }
    authenticated_ = true;
    return performed;
}

void TIdSMTP::Send(TIdMessage& message) { MailTransaction(*this).SendOrRaise(message); }

void TIdSMTP::AuthenticateIfDue() {
    if (authentication_type_ != atNone && IsAuthSchemeAvailable(authentication_type_) &&
        !authenticated_) {
        Authenticate();
    }
}

bool TIdSMTP::CanLayOutAhead(const TIdMessage& message) const {
    // Only where nothing can tell the difference: no handler to see the progress of the writes
    // at another time, and a plain message small enough to be held twice.
    if (OnStatus || OnWork || OnWorkBegin || OnWorkEnd) return false;
    if (message.Parts().Count() > 0) return false;
    if (message.HasBodyText()) {
        // Every line costs at least its bytes: a longer text cannot fit.
        return message.BodyText().size() <= kLayOutAheadMaxBytes &&
               BodyTextLineBytes(message.BodyText()) <= kLayOutAheadMaxBytes;
    }
    size_t size = 0;
    for (const std::string& line : message.Body()) {
        size += line.size() + 2;
        if (size > kLayOutAheadMaxBytes) return false;
    }
    return true;
}

void TIdSMTP::Disconnect() {
    // The close happens also when writing QUIT fails, whose error then reaches the caller.
    ScopeExit close([this] {
        ScopeExit logged_out([this] { authenticated_ = false; });
        TIdMessageClient::Disconnect();
    });
    if (IsConnected()) WriteLine("QUIT");  // RFC 5321 4.1.1.10; the reply is not awaited
}

void TIdSMTP::Expand(const std::string& user_name) {
    SendCommand("EXPN " + user_name, std::vector<int16_t>{kOk, kWillForward});
}

std::string TIdSMTP::Verify(const std::string& user_name) {
    SendCommand("VRFY " + user_name, std::vector<int16_t>{kOk, kWillForward});
    const TStringList& text = LastReply().Text();
    return text.Count() > 0 ? text[0] : std::string();
}

}  // namespace korvalo
