// The SMTP client session (RFC 5321): greeting, EHLO or HELO, the envelope, DATA with the
// message text, optional AUTH LOGIN (RFC 4954), VRFY, EXPN and QUIT.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "message/IdMessageClient.h"
#include "runtime/StringList.h"

namespace korvalo {

class TIdMessage;

enum TAuthenticationType { atNone, atLogin };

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

    // Whether the server announced the mechanism of `type` in its EHLO reply.
    virtual bool IsAuthSchemeAvailable(TAuthenticationType type);
    // The login selected by AuthenticationType; true when one was performed. Marks the
    // connection as authenticated either way.
    virtual bool Authenticate();
    // RSET, the login if due, MAIL FROM, one RCPT TO per recipient of Recipients, CCList and
    // BccList, DATA, the message text, ".". Sets the message's "X-Mailer" to MailAgent. An
    // envelope address with a non-ASCII local part needs SMTPUTF8 (RFC 6531): when the server
    // offers it, MAIL FROM carries the SMTPUTF8 parameter and the header text is UTF-8 as it is
    // (the message's Utf8HeaderText); when not, EIdException is raised before anything of the
    // transaction is sent.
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
    bool SmtpUtf8Offered() const noexcept { return smtp_utf8_offered_; }
    const std::string& MailAgent() const noexcept { return mail_agent_; }
    void SetMailAgent(std::string value) { mail_agent_ = std::move(value); }
    // The name sent with EHLO or HELO; empty means the local host name.
    const std::string& HeloName() const noexcept { return helo_name_; }
    void SetHeloName(std::string value) { helo_name_ = std::move(value); }
    bool UseEhlo() const noexcept { return use_ehlo_; }
    // false also sets AuthenticationType to atNone.
    void SetUseEhlo(bool value);

  private:
    void ReadAuthSchemes();

    bool authenticated_ = false;
    TAuthenticationType authentication_type_ = atNone;
    std::unique_ptr<TStringList> auth_schemes_;
    std::string mail_agent_;
    std::string helo_name_;
    bool use_ehlo_ = true;
    bool smtp_utf8_offered_ = false;
};

}  // namespace korvalo
