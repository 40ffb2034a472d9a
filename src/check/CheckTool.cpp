// korvalo-check's options, report and exit code.
#include "check/CheckTool.h"

#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <optional>
#include <stdexcept>

#include "check/AccountAccess.h"
#include "check/RelayProbe.h"
#include "check/SettingsReport.h"
#include "entry/EntryPoint.h"
#include "entry/TokenExpiry.h"
#include "runtime/Exception.h"
#include "runtime/Streams.h"
#include "runtime/Text.h"
#include "runtime/Version.h"

namespace korvalo {

namespace {

// The refusal text for --timeout in ParseCheckOptions spells this bound out as a literal, so a new
// value has to be entered there too.
constexpr int kLongestTimeout = 3600;
constexpr int64_t kSecondsPerDay = 24 * 60 * 60;
// A certificate that ends sooner than this is worth a warning (RFC 5280 leaves renewal to the
// operator; most CAs renew 30 days ahead).
constexpr int64_t kExpiryWarningDays = 21;

// One line of text: CR and LF of a message (the socket errors hold one) become blanks.
std::string OneLine(const std::string& text) {
    // CR is dropped and only LF turns into a blank, so a CRLF pair gives one blank, not two:
    // "a\r\nb\r\n" becomes "a b", the blank of the last LF being trimmed off.
    std::string line;
    for (const char c : text) {
        if (c == '\r') continue;
        line += c == '\n' ? ' ' : c;
    }
    return Trim(line);
}

// Certificate dates come from the relay, so a year that struct tm cannot hold is possible:
// gmtime_r then returns null and the report shows "?" instead of reading unset parts. A four-digit
// year takes 23 characters plus the terminator, and the longest year an int can hold still fits in
// the 32 bytes.
std::string UtcText(int64_t seconds) {
    const time_t instant = static_cast<time_t>(seconds);
    struct tm parts {};
    if (gmtime_r(&instant, &parts) == nullptr) return "?";
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts);
    return text;
}

std::string ErrorText(int error) { return SysErrorMessage(error); }

// Collects the outcome while it prints. Only Fail sets `failed`, and nothing clears it, so
// warnings and skipped checks leave the exit code alone. Each prefix is eight columns wide, which
// keeps the texts aligned. The stream is held by reference and must outlive the reporter.
struct Reporter {
    std::ostream& out;
    bool failed = false;
    void Ok(const std::string& text) { out << "  ok    " << text << "\n"; }
    void Fail(const std::string& text) {
        failed = true;
        out << "  FAIL  " << text << "\n";
    }
    void Warn(const std::string& text) { out << "  warn  " << text << "\n"; }
    void Skip(const std::string& text) { out << "  skip  " << text << "\n"; }
    void Info(const std::string& text) { out << "        " << text << "\n"; }
};

void PrintLines(std::ostream& out, const std::vector<SettingLine>& lines) {
    // A first pass finds the longest key, the second pads to it. With smtp_tls_verify (15) as the
    // longest, smtp_tls_ca (11) gets 4 blanks. As width is the maximum over the same list, the
    // subtraction below cannot wrap around.
    size_t width = 0;
    for (const SettingLine& line : lines) width = std::max(width, line.Key.size());
    for (const SettingLine& line : lines) {
        out << "  " << line.Key << std::string(width - line.Key.size(), ' ') << " = " << line.Value
            << (line.FromFile ? "" : " (default)") << "\n";
    }
}

// Compares the text as configured, without resolving the name. A host shorter than four characters
// is no problem for compare, which then simply finds a difference.
bool IsLoopbackName(const std::string& host) {
    return host == "localhost" || host.compare(0, 4, "127.") == 0 || host == "::1";
}

// Uses Info and Warn but not Fail, so nothing found here changes the exit code: RunCheck takes a
// failure of the settings only from ReadSettingsReport throwing.
void PrintSettings(const SettingsReport& report, Reporter& r) {
    std::ostream& out = r.out;
    out << "Settings of " << report.Path << " [" << kConfigurationSection << "]\n";
    PrintLines(out, report.Settings);
    // Tested before RewriteDue so that a missing file is described as one to be created, not as
    // one to be rewritten.
    if (!report.FileExists) {
        r.Info("the file does not exist: these are the defaults, which the first call writes");
    } else if (report.RewriteDue) {
        r.Info("the next call rewrites the file (it adds the missing keys, drops comments)");
    }
    if (!report.OtherKeys.empty()) {
        out << "Other keys of [" << kConfigurationSection << "] (SendMail does not read them)\n";
        PrintLines(out, report.OtherKeys);
    }
    for (const SettingsReport::Group& group : report.OtherGroups) {
        out << "Group [" << group.Name << "]"
            << (group.Fallback ? " (a fallback relay: smtp_fallback names it)"
                               : " (not used by SendMail: smtp_fallback does not name it)")
            << "\n";
        PrintLines(out, group.Keys);
    }
    const TConfiguration& c = report.Config;
    if (!c.SmtpOAuth2TokenFile.empty()) {
        // What korvalo-token wrote beside the token; a call refuses a token this near its end.
        if (const std::optional<int64_t> expiry = ReadTokenExpiry(c.SmtpOAuth2TokenFile)) {
            const int64_t now = static_cast<int64_t>(std::time(nullptr));
            const std::string text = "the OAuth 2.0 token expires at " + FormatUtcTime(*expiry);
            // The comparison includes the margin itself: a token with exactly kTokenExpiryMargin
            // seconds left already gets the warning, as does one that has expired, where the
            // difference is negative. Without a recorded expiry the report stays silent.
            if (*expiry - now <= kTokenExpiryMargin) {
                r.Warn(text + ": a call does not offer it (is korvalo-token running?)");
            } else {
                r.Info(text);
            }
        }
    }
    if (!c.SmtpTlsVerify) {
        r.Warn(
            "smtp_tls_verify=0: the relay's certificate is not checked; whoever sits on the "
            "way can read and change the mail and the login");
    }
    // Only an explicit "none" is warned about. With smtp_security unset, a login to another host
    // goes through STARTTLS, as SecurityText says, and without a user name there is no password to
    // expose.
    if (c.SmtpSecurity == "none" && !c.SmtpUsername.empty() && !IsLoopbackName(c.SmtpHost)) {
        r.Warn("smtp_security=none: the password goes in clear to " + c.SmtpHost);
    }
}

// The files of the library, as the account must use them.
void CheckFiles(const CheckOptions& options, const SettingsReport& report, Reporter& r) {
    // The line is left open until the account has been looked up: the uid and gid complete it when
    // the account is found, and a bare line end when it is not.
    r.out << "Files, as the account " << options.User;
    const std::optional<Account> account = FindAccount(options.User);
    if (!account) {
        r.out << "\n";
        r.Fail("there is no account " + options.User + " on this host (--user names another)");
        return;
    }
    r.out << " (uid " << account->Uid << ", gid " << account->Gid << ")\n";
    // `need` says what to ask the kernel, write_required whether a refused write counts as a
    // failure. They differ for the configuration file, where write access is always asked about
    // but matters only when a rewrite is due.
    struct Item {
        std::string label;
        AccessNeed need;
        bool write_required;
    };
    std::vector<Item> items;
    // The configuration step reads the file under its lock and writes it only when its text
    // changes (a missing key); it creates a missing file.
    items.push_back({"configuration", {report.Path, true, true, false, true}, report.RewriteDue});
    // The activity log is appended to, and created when missing.
    items.push_back({"activity log", {options.LogFile, false, true, false, true}, true});
    // The token and CA files of [Korvalo] and of every relay smtp_fallback names, each once.
    std::vector<const TConfiguration*> relays{&report.Config};
    // These pointers refer to elements inside `report`, which the caller keeps unchanged
    // throughout this function, so they stay valid for the loop below.
    for (const TConfiguration& relay : report.Config.Fallbacks) relays.push_back(&relay);
    auto add = [&items](const std::string& label, AccessNeed need) {
        // The search covers the configuration and log entries too. When two relays share a token
        // or CA file, the first label stays, so the report names the relay that came first. The
        // path must be compared before `need` is moved from.
        for (const Item& item : items)
            if (item.need.Path == need.Path) return;
        items.push_back({label, std::move(need), false});
    };
    for (const TConfiguration* relay : relays) {
        const std::string of =
            relay->RelayName.empty() ? "" : " of [" + RelaySection(relay->RelayName) + "]";
        const std::string& token = relay->SmtpOAuth2TokenFile;
        if (!token.empty()) {
            add("smtp_oauth2_token_file" + of, {token, true, false, false, false});
            // The expiry file is optional, so it is listed only if it exists; listing it
            // regardless would turn its mere absence into a reported problem.
            struct stat expiry {};
            if (::stat(TokenExpiryFile(token).c_str(), &expiry) == 0)
                add("token expiry" + of, {TokenExpiryFile(token), true, false, false, false});
        }
        if (!relay->SmtpTlsCa.empty()) {
            struct stat info {};
            // This stat runs with the identity of the calling process and merely chooses the kind
            // of check. It follows symbolic links, so a link to a directory counts as a directory.
            // If it fails, the path is asked about as a plain file, and the account's own check
            // then gives the error.
            const bool directory =
                ::stat(relay->SmtpTlsCa.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
            add("smtp_tls_ca" + of, {relay->SmtpTlsCa, !directory, false, directory, false});
        }
    }
    std::vector<AccessNeed> needs;
    for (const Item& item : items) needs.push_back(item.need);
    std::vector<AccessResult> results;
    // When the account's identity cannot be taken, nothing is known about the files, so they are
    // reported as skipped. `failed` is untouched, and the exit code then depends on the other
    // checks.
    try {
        results = CheckAccess(*account, needs);
    } catch (const AccessCheckError& e) {
        r.Skip(e.Message());
        return;
    }
    // Results are matched to items by index, so `needs` must keep the order of `items`, and both
    // must have the same length.
    for (size_t i = 0; i < items.size(); ++i) {
        const Item& item = items[i];
        const AccessResult& result = results[i];
        const std::string& path = item.need.Path;
        const std::string what = path + " (" + item.label + ")";
        // A value of 0 or more means the file is missing and its creation was checked; -1 means
        // the question did not arise. The read and write errors say nothing about a missing file,
        // hence the continue.
        if (result.CreateError >= 0) {
            // The directory is derived for the message: "/etc/Korvalo.conf" gives "/etc",
            // "/Korvalo.conf" gives "/" rather than an empty text, and a name without a slash
            // gives ".".
            const size_t slash = path.rfind('/');
            const std::string dir = slash == std::string::npos ? std::string(".")
                                    : slash == 0               ? std::string("/")
                                                               : path.substr(0, slash);
            if (result.CreateError == 0) {
                r.Ok(what + ": missing; " + options.User + " can create it");
            } else {
                r.Fail(what + ": missing, and " + options.User + " cannot create it in " + dir +
                       ": " + ErrorText(result.CreateError));
            }
            continue;
        }
        std::string refused;
        // The tests are for above 0, since 0 means allowed and -1 not asked. A read refusal comes
        // first and hides a write refusal, so each file gets one line.
        if (result.ReadError > 0) refused = "cannot read it: " + ErrorText(result.ReadError);
        const bool write_refused = result.WriteError > 0;
        if (refused.empty() && write_refused && item.write_required)
            refused = "cannot write it: " + ErrorText(result.WriteError);
        if (!refused.empty()) {
            r.Fail(what + ": " + options.User + " " + refused);
        } else if (write_refused) {
            r.Ok(what + ": read (not writable; needed only when a call must add a missing key)");
        } else {
            // The log is only written, so it gives "write"; the configuration gives "read, write";
            // a token or CA file gives "read".
            std::string rights = item.need.Read || item.need.Directory ? "read" : "";
            if (result.WriteError == 0) rights += rights.empty() ? "write" : ", write";
            r.Ok(what + ": " + rights);
        }
    }
}

void PrintCertificate(const TlsPeerCertificate& certificate, Reporter& r) {
    r.Info("certificate subject " + certificate.Subject);
    r.Info("            issuer  " + certificate.Issuer);
    if (!certificate.AltNames.empty()) {
        std::string names;
        for (const std::string& name : certificate.AltNames)
            names += (names.empty() ? "" : ", ") + name;
        r.Info("            names   " + names);
    }
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    // Integer division drops the part of a day: with 20 days and 23 hours left this is 20 and
    // draws the warning, with exactly 21 days it does not. In the last 24 hours the text says 0
    // days.
    const int64_t days = (certificate.NotAfter - now) / kSecondsPerDay;
    r.Info("            valid   " + UtcText(certificate.NotBefore) + " to " +
           UtcText(certificate.NotAfter));
    // Expiry must be tested first: a past date gives zero or negative days, which would also
    // satisfy the second condition and read as an expiry still to come.
    if (certificate.NotAfter < now) {
        r.Warn("the certificate expired on " + UtcText(certificate.NotAfter));
    } else if (days < kExpiryWarningDays) {
        r.Warn("the certificate expires in " + IntToStr(days) + " days");
    }
}

const char* SecurityText(const TConfiguration& c) {
    if (c.SmtpSecurity == "tls") return "TLS from the first byte (smtp_security=tls)";
    if (c.SmtpSecurity == "starttls") return "STARTTLS (smtp_security=starttls)";
    if (c.SmtpSecurity == "none") return "plain (smtp_security=none)";
    return "plain; STARTTLS for a login to another host (smtp_security not set)";
}

// Runs one probe and turns its outcome into an exit code. The early returns follow how far the
// session got, so each prints what was learned up to that point. Fail also sets r.failed here,
// which is why RunCheck copies that flag before the first relay.
int CheckRelay(const CheckOptions& options, const TConfiguration& c, Reporter& r) {
    std::ostream& out = r.out;
    out << "Relay " << (c.RelayName.empty() ? "" : "[" + RelaySection(c.RelayName) + "] ")
        << c.SmtpHost << ":" << c.SmtpPort << ", " << SecurityText(c) << "\n";
    RelayProbeOptions probe;
    probe.TestLogin = options.Auth;
    probe.Budget = std::chrono::seconds(options.TimeoutSeconds);
    if (options.Debug) {
        // Called during ProbeRelay, so the dialogue appears ahead of the summary lines below. The
        // flush shows each line at once, even while the session waits for the relay. Capturing
        // `out` by reference is fine because the callback is not used after this function.
        probe.OnLine = [&out](const TranscriptEntry& entry) {
            const char* prefix = entry.Side == TranscriptSide::Client   ? "  C: "
                                 : entry.Side == TranscriptSide::Server ? "  S: "
                                                                        : "  -- ";
            out << prefix << entry.Text << "\n" << std::flush;
        };
    }
    const RelayReport report = ProbeRelay(c, probe);
    if (report.Outcome == RelayOutcome::Unreachable) {
        r.Fail("cannot connect: " + OneLine(report.Error));
        return kCheckUnreachable;
    }
    // An empty transcript means the probe gave up before connecting, so no connection may be
    // claimed.
    if (!report.Transcript.empty()) r.Ok("connected");
    for (const std::string& line : report.Greeting) r.Info("greeting " + line);
    if (!report.TlsProtocol.empty()) {
        r.Ok("TLS " + report.TlsProtocol + ", " + report.TlsCipher +
             (report.TlsVerified ? ", certificate verified for " + c.SmtpHost
                                 : ", certificate NOT verified (smtp_tls_verify=0)"));
    }
    // Printed before the session failure is reported, so that the certificate is visible even when
    // the session broke off after the TLS handshake.
    if (report.Certificate) PrintCertificate(*report.Certificate, r);
    if (report.Outcome == RelayOutcome::SessionFailed) {
        r.Fail("session failed: " + OneLine(report.Error));
        return kCheckSessionFailed;
    }
    // ProbeRelay returns this combination when the client cannot be set up, for instance because
    // of an unusable token file. It happens before connecting and without regard to --auth, so
    // exit code 6 is possible without that option. A login failure after connecting has a
    // transcript and goes on, so that the relay's offers are still shown.
    if (report.Outcome == RelayOutcome::LoginFailed && report.Transcript.empty()) {
        r.Fail("no login possible: " + OneLine(report.Error));
        return kCheckLoginFailed;
    }
    if (!report.HeloCommand.empty()) r.Info("sent     " + report.HeloCommand);
    for (size_t i = 0; i < report.EhloLines.size(); ++i)
        r.Info((i == 0 ? "offers   " : "         ") + report.EhloLines[i]);
    std::string schemes;
    for (const std::string& scheme : report.AuthSchemes)
        schemes += (schemes.empty() ? "" : " ") + scheme;
    r.Info("STARTTLS " + std::string(report.StartTlsOffered ? "offered" : "not offered") +
           "; AUTH " + (schemes.empty() ? "not offered" : schemes) + "; SMTPUTF8 " +
           (report.SmtpUtf8 ? "offered" : "not offered"));
    // LoginMechanism holds the mechanism of the AUTH line actually sent or, when no login was
    // tried, the one ProbeRelay predicts from the relay's offer.
    if (c.SmtpUsername.empty()) {
        r.Info("no smtp_username: a mail job does not log in");
    } else if (report.LoginMechanism.empty()) {
        r.Warn("no mechanism Korvalo uses is offered: a mail job sends without logging in");
    } else {
        r.Info("a mail job logs in with AUTH " + report.LoginMechanism + " as " + c.SmtpUsername);
    }
    int code = kCheckOk;
    if (options.Auth) {
        if (report.Outcome == RelayOutcome::LoginFailed) {
            // "not made" covers a missing user name and a relay without a fitting mechanism, where
            // ProbeRelay stops before trying to authenticate.
            r.Fail(std::string("login ") + (report.LoginTried ? "refused: " : "not made: ") +
                   OneLine(report.Error));
            code = kCheckLoginFailed;
        } else {
            r.Ok("login accepted: " + OneLine(report.LoginReply));
        }
    }
    r.Info("QUIT sent; no mail was sent");
    return code;
}

}  // namespace

CheckOptions ParseCheckOptions(const std::vector<std::string>& args) {
    CheckOptions options;
    options.ConfigFile = kConfigFilePath;
    options.LogFile = kLogFilePath;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        std::string name = arg;
        std::optional<std::string> value;
        const size_t eq = arg.find('=');
        // Only the first "=" splits, so a value may contain more of them: "--config=/tmp/a=b"
        // gives the name "--config" and the value "/tmp/a=b".
        if (arg.compare(0, 2, "--") == 0 && eq != std::string::npos) {
            name = arg.substr(0, eq);
            value = arg.substr(eq + 1);
        }
        // Moves the loop index past a separate value, so it must be called exactly once per
        // option. The next argument is taken as it is, even if it looks like an option: in
        // "--config --auth" the file is named "--auth".
        auto take = [&]() -> std::string {
            if (value) return *value;
            if (i + 1 >= args.size()) throw std::invalid_argument(name + " needs a value");
            return args[++i];
        };
        if (name == "--config") {
            options.ConfigFile = take();
        } else if (name == "--log") {
            options.LogFile = take();
        } else if (name == "--user") {
            options.User = take();
        } else if (name == "--timeout") {
            const std::string text = take();
            int32_t seconds = 0;
            // The order matters: `seconds` is compared only after the conversion succeeded. 1 and
            // 3600 are accepted, 0 and 3601 refused.
            if (!TryStrToInt(text, seconds) || seconds < 1 || seconds > kLongestTimeout)
                throw std::invalid_argument("--timeout " + text + ": whole seconds from 1 to 3600");
            options.TimeoutSeconds = seconds;
        } else if (!value && name == "--no-relay") {
            options.Relay = false;
        } else if (!value && name == "--auth") {
            options.Auth = true;
        } else if (!value && name == "--debug") {
            options.Debug = true;
        } else if (!value && (name == "--help" || name == "-h")) {
            options.Help = true;
        } else if (!value && name == "--version") {
            options.Version = true;
        } else {
            throw std::invalid_argument("unknown option " + arg);
        }
        // Checked after each argument, so the message names the option that has just emptied the
        // setting, as "--user=" does.
        if ((options.ConfigFile.empty() || options.LogFile.empty() || options.User.empty()))
            throw std::invalid_argument(name + " needs a value");
    }
    // Checked after the loop, so the two options conflict in whichever order they are given.
    if (options.Auth && !options.Relay)
        throw std::invalid_argument("--auth needs the relay: it cannot go with --no-relay");
    return options;
}

// The defaults and exit codes are written out as text, so a change to the constants or to
// CheckOptions has to be repeated here.
std::string CheckUsage() {
    return "usage: korvalo-check [--config FILE] [--log FILE] [--user NAME] [--no-relay]\n"
           "                     [--auth] [--debug] [--timeout SECONDS]\n"
           "       korvalo-check --help | --version\n"
           "Shows the settings SendMail would use (secrets masked), checks that the database\n"
           "server's account can use the files it needs, and asks the relay what it offers,\n"
           "without sending mail.\n"
           "\n"
           "  --config FILE      the configuration file (default /etc/Korvalo.conf)\n"
           "  --log FILE         the activity log (default /var/log/Korvalo.log)\n"
           "  --user NAME        the server's account (default firebird); the file checks\n"
           "                     need root (or that account)\n"
           "  --no-relay         settings and files only, no connection\n"
           "  --auth             also log in with the configured credentials, then QUIT\n"
           "  --debug            show the SMTP dialogue (AUTH lines masked)\n"
           "  --timeout SECONDS  bound of the relay session (default 30)\n"
           "\n"
           "Exit status: 0 all checks passed; 1 a file or account check failed; 2 wrong\n"
           "command line; 3 configuration error; 4 relay unreachable; 5 relay session failed\n"
           "(greeting, TLS, EHLO); 6 login refused or impossible (--auth). A relay failure\n"
           "(4 to 6) is reported before 1; the relays smtp_fallback names are checked too,\n"
           "and the first one that failed gives the code.\n";
}

int RunCheck(const CheckOptions& options, std::ostream& out) {
    Reporter r{out};
    out << "korvalo-check " << ProjectVersion() << "\n";
    SettingsReport settings;
    try {
        // Everything later depends on these settings, so an exception of whatever type ends the
        // run here, before a file is checked or a relay contacted.
        settings = ReadSettingsReport(options.ConfigFile);
    } catch (...) {
        out << "Settings of " << options.ConfigFile << "\n";
        r.Fail("configuration error: " + OneLine(CurrentExceptionText()));
        out << "Result: configuration error (exit " << kCheckConfiguration << ")\n";
        return kCheckConfiguration;
    }
    PrintSettings(settings, r);
    CheckFiles(options, settings, r);
    // Copied now because the relay checks also set r.failed; read later, the flag could no longer
    // tell a file failure from a relay failure.
    const bool files_failed = r.failed;
    int code = kCheckOk;
    if (options.Relay) {
        // [Korvalo]'s relay, then each one smtp_fallback names; the first failure's code.
        code = CheckRelay(options, settings.Config, r);
        // The fallback relays are all probed even after a failure, but only the first failing code
        // is kept: results 0, 5, 6 give 5, and 4, 0 gives 4.
        for (const TConfiguration& relay : settings.Config.Fallbacks) {
            const int fallback = CheckRelay(options, relay, r);
            if (code == kCheckOk) code = fallback;
        }
    }
    // A file failure counts only when the relays gave no code of their own: a failed file with an
    // unreachable relay returns 4, with working relays 1.
    if (code == kCheckOk && files_failed) code = kCheckFailed;
    // Indexed by the exit code, so the order must follow the constants in CheckTool.h. The entries
    // for 2 and 3 are empty because those codes are returned before this point, by CheckMain and
    // by the configuration error above.
    static constexpr const char* kResults[] = {"ok",
                                               "a file or account check failed",
                                               "",
                                               "",
                                               "relay unreachable",
                                               "relay session failed",
                                               "login failed"};
    out << "Result: " << kResults[code] << " (exit " << code << ")\n";
    return code;
}

int CheckMain(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    CheckOptions options;
    // The whole command line is parsed before --help or --version is acted on, so a wrong option
    // next to --help still gives the usage error. Only std::invalid_argument is handled here;
    // other exceptions pass to the caller.
    try {
        options = ParseCheckOptions(args);
    } catch (const std::invalid_argument& e) {
        err << "korvalo-check: " << e.what() << "\n" << CheckUsage();
        return kCheckUsage;
    }
    // Help takes precedence when --version is given as well, and either one ends the program
    // before the configuration is read.
    if (options.Help) {
        out << CheckUsage();
        return kCheckOk;
    }
    if (options.Version) {
        out << "korvalo-check " << ProjectVersion() << "\n";
        return kCheckOk;
    }
    return RunCheck(options, out);
}

}  // namespace korvalo
