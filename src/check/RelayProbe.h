// What the relay offers, found the way a mail job would reach it but without sending mail: the
// connect, the greeting, EHLO (STARTTLS or implicit TLS as the settings ask), optionally the
// login, then QUIT.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "check/TranscriptIOHandler.h"
#include "entry/Configuration.h"

namespace korvalo {

struct RelayProbeOptions {
    // Log in with the configured credentials after EHLO (the login a mail job would make).
    bool TestLogin = false;
    // The whole session's budget; every wait ends with it.
    std::chrono::milliseconds Budget{30 * 1000};
    // Each transcript line as it passes (for --debug); may be empty.
    TranscriptIOHandler::LineEvent OnLine;
};

enum class RelayOutcome {
    Ok,             // greeting and EHLO (and the login when asked) succeeded
    Unreachable,    // no TCP connection: the name does not resolve, refused, timed out
    SessionFailed,  // connected, then the greeting, TLS or EHLO failed
    LoginFailed,    // the login was refused, or could not be made
};

struct RelayReport {
    RelayOutcome Outcome = RelayOutcome::Ok;
    std::string Error;  // the failure's text (never holds a credential)
    std::vector<std::string> Greeting;
    std::string HeloCommand;               // the last EHLO or HELO line sent
    std::vector<std::string> EhloLines;    // of the last 250 reply (after STARTTLS: the second)
    bool StartTlsOffered = false;          // in the first EHLO reply
    std::vector<std::string> AuthSchemes;  // of the last EHLO reply
    bool SmtpUtf8 = false;
    // The mechanism a mail job would log in with ("LOGIN", "PLAIN", "XOAUTH2"); empty when it
    // would not log in (no user name, or nothing offered that it uses).
    std::string LoginMechanism;
    bool LoginTried = false;
    std::string LoginReply;  // the server's answer to the login
    // TLS, when a session was made (or failed on the certificate).
    std::string TlsProtocol;
    std::string TlsCipher;
    std::optional<TlsPeerCertificate> Certificate;
    bool TlsVerified = false;  // a session was made with smtp_tls_verify on
    std::vector<TranscriptEntry> Transcript;
};

// Runs the probe with `config` as a mail job would use it (ConfigureClient). Nothing is written
// to the activity log. Never raises for what the relay does; the report says it.
RelayReport ProbeRelay(const TConfiguration& config, const RelayProbeOptions& options);

}  // namespace korvalo
