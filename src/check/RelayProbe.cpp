// The relay probe: a mail job's session up to EHLO (and the login), then QUIT.
#include "check/RelayProbe.h"

#include "entry/ActivityLog.h"
#include "entry/MailJob.h"
#include "runtime/DeliveryDeadline.h"
#include "runtime/Exception.h"
#include "runtime/IdException.h"
#include "runtime/ScopeExit.h"
#include "runtime/Text.h"
#include "smtp/IdSMTP.h"

namespace korvalo {

namespace {

bool StartsWithWord(const std::string& line, std::string_view word) {
    return line.size() >= word.size() &&
           SameText(std::string_view(line).substr(0, word.size()), word) &&
           (line.size() == word.size() || line[word.size()] == ' ');
}

bool Offers(const TStringList& schemes, const char* name) {
    for (int32_t i = 0; i < schemes.Count(); ++i)
        if (SameText(schemes[i], name)) return true;
    return false;
}

// What the transport saw, into the report: greeting, the EHLO line sent, the TLS session.
void TakeTranscript(const TranscriptIOHandler& transport, const TConfiguration& config,
                    RelayReport& report) {
    report.Transcript = transport.Transcript();
    bool client_spoke = false;
    for (const TranscriptEntry& entry : report.Transcript) {
        if (entry.Side == TranscriptSide::Client) {
            client_spoke = true;
            if (StartsWithWord(entry.Text, "EHLO") || StartsWithWord(entry.Text, "HELO"))
                report.HeloCommand = entry.Text;
            if (StartsWithWord(entry.Text, "STARTTLS")) report.StartTlsOffered = true;
            if (StartsWithWord(entry.Text, "AUTH")) {
                const size_t end = entry.Text.find(' ', 5);
                report.LoginMechanism = UpperCase(
                    entry.Text.substr(5, end == std::string::npos ? std::string::npos : end - 5));
            }
        } else if (entry.Side == TranscriptSide::Server && !client_spoke) {
            report.Greeting.push_back(entry.Text);
        }
    }
    report.TlsProtocol = transport.SessionProtocol();
    report.TlsCipher = transport.SessionCipher();
    report.Certificate = transport.SessionCertificate();
    report.TlsVerified = !report.TlsProtocol.empty() && config.SmtpTlsVerify;
}

}  // namespace

RelayReport ProbeRelay(const TConfiguration& config, const RelayProbeOptions& options) {
    RelayReport report;
    // Declared before the client, so that it outlives the client, which uses it without owning it.
    TranscriptIOHandler transport;
    transport.SetOnLine(options.OnLine);
    const DeliveryDeadline deadline(options.Budget);
    {
        TIdSMTP client;
        client.SetIOHandler(&transport);
        try {
            // The probe writes nothing into the server's activity log: a silent level keeps
            // the warning about unchecked certificates out of it (the report says it instead).
            const int32_t level = LogLevel.exchange(-1);
            ScopeExit restore([level] { LogLevel.store(level); });
            ConfigureClient(client, config, std::string());
        } catch (...) {
            // The token file of AUTH XOAUTH2 cannot be used: no login could be made.
            report.Outcome = RelayOutcome::LoginFailed;
            report.Error = CurrentExceptionText();
            return report;
        }
        client.SetDeadline(&deadline);
        try {
            client.Connect(kConnectLimit);
        } catch (...) {
            report.Outcome =
                transport.Reached() ? RelayOutcome::SessionFailed : RelayOutcome::Unreachable;
            report.Error = CurrentExceptionText();
            TakeTranscript(transport, config, report);
            return report;
        }
        const TStringList& ehlo = client.LastReply().Text();
        for (int32_t i = 0; i < ehlo.Count(); ++i) report.EhloLines.push_back(ehlo[i]);
        for (int32_t i = 0; i < client.AuthSchemes().Count(); ++i)
            report.AuthSchemes.push_back(client.AuthSchemes()[i]);
        report.SmtpUtf8 = client.SmtpUtf8Offered();
        report.StartTlsOffered = client.StartTlsOffered();
        // The mechanism Send would log in with: TIdSMTP decides whether one fits; which one is
        // the token's XOAUTH2, else LOGIN where offered, else PLAIN.
        std::string mechanism;
        if (client.AuthenticationType() != atNone &&
            client.IsAuthSchemeAvailable(client.AuthenticationType())) {
            mechanism = !config.SmtpOAuth2TokenFile.empty()     ? "XOAUTH2"
                        : Offers(client.AuthSchemes(), "LOGIN") ? "LOGIN"
                                                                : "PLAIN";
        }
        if (options.TestLogin) {
            if (config.SmtpUsername.empty()) {
                report.Outcome = RelayOutcome::LoginFailed;
                report.Error = "no smtp_username is configured: a mail job does not log in";
            } else if (mechanism.empty()) {
                report.Outcome = RelayOutcome::LoginFailed;
                report.Error = "the server offers no mechanism Korvalo logs in with (LOGIN, PLAIN" +
                               std::string(config.SmtpOAuth2TokenFile.empty() ? "" : ", XOAUTH2") +
                               "): a mail job would send without logging in";
            } else {
                report.LoginTried = true;
                // The server's last reply line, with its code, is the answer to the login.
                auto answer = [&client] {
                    const TStringList& lines = client.LastReply().Text();
                    return IntToStr(client.LastReply().NumericCode()) +
                           (lines.Count() > 0 ? " " + lines[lines.Count() - 1] : std::string());
                };
                try {
                    client.Authenticate();
                    report.LoginReply = answer();
                } catch (const EIdProtocolReplyError&) {
                    report.Outcome = RelayOutcome::LoginFailed;
                    report.LoginReply = answer();
                    report.Error = report.LoginReply;
                } catch (...) {
                    // Refused by the client itself (credentials not sent in clear) or a
                    // connection failure: no answer of the server to the login.
                    report.Outcome = RelayOutcome::LoginFailed;
                    report.Error = CurrentExceptionText();
                }
            }
        }
        try {
            client.Disconnect();
        } catch (...) {
            // The probe is over; a QUIT that cannot be written changes nothing of it.
        }
        TakeTranscript(transport, config, report);
        if (report.LoginMechanism.empty()) report.LoginMechanism = mechanism;
    }
    return report;
}

}  // namespace korvalo
