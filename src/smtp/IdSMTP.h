// The SMTP client session (RFC 5321): greeting, EHLO or HELO, STARTTLS (RFC 3207) or TLS from
// the first byte (RFC 8314), the envelope, DATA with the message text, optional AUTH LOGIN,
// PLAIN (RFC 4954, RFC 4616) or XOAUTH2, VRFY, EXPN and QUIT.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "message/IdMessageClient.h"
#include "runtime/StringList.h"
#include "smtp/MailTransaction.h"
#include "transport/TlsIOHandler.h"

namespace korvalo {

class DeliveryDeadline;
class TIdMessage;

// atLogin: LOGIN when the server offers it, else PLAIN (RFC 4616) when that is offered;
// atPlain: the same choice; atXOAuth2: the OAuth 2.0 bearer token form, nothing else.
enum TAuthenticationType { atNone, atLogin, atPlain, atXOAuth2 };

// How the session is protected: ssDefault plain, except that credentials bound for a host not
// on this machine go only over TLS (upgraded with STARTTLS when offered); ssNone plain
// throughout; ssStartTls upgraded before anything else (RFC 3207); ssTls TLS from the first
// byte (RFC 8314).
enum TSmtpSecurity { ssDefault, ssNone, ssStartTls, ssTls };

class TIdSMTP : public TIdMessageClient {
  public:
    // The well-known SMTP port (RFC 5321 4.5.4.2 / IANA).
    static constexpr int32_t kDefaultPort = 25;

    explicit TIdSMTP(TComponent* owner = nullptr);
    // Frees the mechanism list; the connection is dropped without any command.
    ~TIdSMTP() override;

    // From another TIdSMTP: AuthenticationType (through its setter), Host, MailAgent, Password,
    // Port, Username. Any other source raises EConvertError.
    virtual void Assign(const TComponent& source);

    // Opens the connection, reads the 220 greeting and introduces the client with EHLO, or
    // HELO when EHLO is not wanted or not answered with 250. A failure after the connection is
    // open sends QUIT and closes before the error continues.
    void Connect(int32_t timeout = TimeoutDefault) override;
    // QUIT (reply not read) when connected, then the close; the close happens also when
    // writing QUIT fails, whose error then reaches the caller.
    void Disconnect() override;

    // Whether the server's EHLO reply offers a mechanism a login of `type` uses: LOGIN, or
    // PLAIN where LOGIN is not offered; XOAUTH2 when a token is set.
    virtual bool IsAuthSchemeAvailable(TAuthenticationType type);
    // The login selected by AuthenticationType; true when one was performed. Marks the
    // connection as authenticated either way.
    virtual bool Authenticate();
    // RSET, the login if due, MAIL FROM, one RCPT TO per recipient of Recipients, CCList and
    // BccList, DATA, the message text, ".". Sets the message's "X-Mailer" to MailAgent. An
    // envelope address with a non-ASCII local part needs SMTPUTF8 (RFC 6531): when the server
    // offers it, MAIL FROM carries the SMTPUTF8 parameter and the header text is UTF-8 as it is
    // (the message's Utf8HeaderText); when not, EIdException is raised before anything of the
    // transaction is sent. (MailTransaction::SendOrRaise.)
    virtual void Send(TIdMessage& message);
    // EXPN; the answer stays in LastReply.
    virtual void Expand(const std::string& user_name);
    // VRFY; the first text line of the answer.
    virtual std::string Verify(const std::string& user_name);

    // --- Properties ------------------------------------------------------------------------
    bool Authenticated() const noexcept { return authenticated_; }
    TAuthenticationType AuthenticationType() const noexcept { return authentication_type_; }
    // atLogin also turns UseEhlo on: the mechanisms are only known from an EHLO reply.
    void SetAuthenticationType(TAuthenticationType value);
    // Mechanism names from the last 250 EHLO reply, upper case, each once.
    const TStringList& AuthSchemes() const noexcept { return *auth_schemes_; }
    // The last 250 EHLO reply announced SMTPUTF8 (RFC 6531).
    bool SmtpUtf8Offered() const noexcept { return extensions_.SmtpUtf8; }
    // The service extensions of the last 250 EHLO reply that the mail transaction uses
    // (SMTPUTF8, 8BITMIME, SIZE, PIPELINING); none after HELO.
    const ServerExtensions& Extensions() const noexcept { return extensions_; }
    const std::string& MailAgent() const noexcept { return mail_agent_; }
    void SetMailAgent(std::string value) { mail_agent_ = std::move(value); }
    // The name sent with EHLO or HELO; empty means the host's own: its name when that has a
    // dot, else its fully qualified name, else the address literal of the local end.
    const std::string& HeloName() const noexcept { return helo_name_; }
    void SetHeloName(std::string value) { helo_name_ = std::move(value); }
    bool UseEhlo() const noexcept { return use_ehlo_; }
    // false also sets AuthenticationType to atNone.
    void SetUseEhlo(bool value);

    // --- TLS -------------------------------------------------------------------------------
    TSmtpSecurity Security() const noexcept { return security_; }
    void SetSecurity(TSmtpSecurity value) noexcept { security_ = value; }
    void SetTlsSettings(TlsSettings value) { tls_settings_ = std::move(value); }
    // The access token of AUTH XOAUTH2; it never becomes part of an error text. A token makes
    // the login XOAUTH2 and nothing else, whatever AuthenticationType (other than atNone) says.
    void SetOAuth2Token(std::string token) { oauth2_token_ = std::move(token); }
    // Whether the last EHLO reply announced STARTTLS.
    bool StartTlsOffered() const noexcept { return starttls_offered_; }
    bool TlsActive() const noexcept;
    // "TLSv1.3, subject CN=mail.example.org"; empty without TLS.
    std::string TlsSummary() const;

  private:
    friend class MailTransaction;

    void ReadAuthSchemes();
    // The login of AuthenticationType when one is selected, offered and not yet done.
    void AuthenticateIfDue();
    // Whether Send may lay the message out before the server asked for it.
    bool CanLayOutAhead(const TIdMessage& message) const;
    // Before the connect: the TLS transport for a session that may need it.
    void PrepareTlsTransport();
    // After the greeting and EHLO: STARTTLS where it is due (and EHLO again), and the check
    // that a token's mechanism is offered.
    void SecureSession(const std::string& name);
    // STARTTLS, the handshake and EHLO again (RFC 3207 4.2); `opportunistic` names the ways out
    // in the error of a failed verification.
    void UpgradeToTls(const std::string& name, bool opportunistic);
    // The mechanism a login of `type` uses with what the server offers; atNone when none fits.
    TAuthenticationType MechanismFor(TAuthenticationType type);
    bool Offers(const char* mechanism);
    bool PeerIsLoopback() const;
    // The EHLO name when HeloName is empty (transport/HeloName: DefaultHeloName), its lookup
    // bounded by the Deadline too.
    std::string DefaultHelloName() const;
    TlsIOHandler* Tls() const noexcept;

    bool authenticated_ = false;
    TAuthenticationType authentication_type_ = atNone;
    std::unique_ptr<TStringList> auth_schemes_;
    std::string mail_agent_;
    std::string helo_name_;
    bool use_ehlo_ = true;
    ServerExtensions extensions_;
    TSmtpSecurity security_ = ssDefault;
    TlsSettings tls_settings_;
    std::string oauth2_token_;
    bool starttls_offered_ = false;
};

}  // namespace korvalo
