// korvalo-token's modes.
#include "token/TokenService.h"

#include <algorithm>
#include <ctime>
#include <stdexcept>

#include "entry/ActivityLog.h"
#include "entry/TokenExpiry.h"
#include "token/TokenFiles.h"
#include "token/TokenSource.h"

namespace korvalo {

namespace {

// The longest the service sleeps: it looks at its files at least this often, so that a token
// file removed or a state changed by a --once run is seen.
constexpr int64_t kLongestSleep = 600;

// The sources of the file, or an error text for settings korvalo-token cannot use.
bool LoadSources(const TokenOptions& options, std::vector<TokenSource>& sources,
                 std::string& error) {
    // Catches the reader's own configuration errors as well as failures to open or read the file,
    // so the callers deal with a single error text.
    try {
        sources = ReadTokenSources(options.Config);
    } catch (const Exception& e) {
        error = e.Message();
        return false;
    }
    // Settings without any endpoint count as an error, since none of the three modes would have
    // anything to work on.
    if (sources.empty()) {
        error = "korvalo-token: " + options.Config +
                " names no token endpoint: set smtp_oauth2_token_url (or "
                "smtp_oauth2_service_account_file) in [Korvalo] or in a relay group that "
                "smtp_fallback names";
        return false;
    }
    return true;
}

// Reports to both places because a service's error stream may go unseen. The result is the exit
// code, so callers return it directly.
int BadConfig(const TokenOptions& options, const std::string& error, std::ostream& errors) {
    errors << error << "\n";
    WriteLog(options.Log, 0, "#ERROR# - " + error);
    return kTokenBadConfig;
}

}  // namespace

// Accepts "--config FILE" and "--config=FILE" alike. An error is thrown at the first bad argument,
// and --help does not end the parsing, so a bad argument after it still throws.
TokenOptions ParseTokenOptions(const std::vector<std::string>& args) {
    TokenOptions o;
    for (size_t i = 0; i < args.size(); ++i) {
        std::string name = args[i];
        std::string value;
        // Kept apart from `value` so that "--config=" means an empty value and does not swallow
        // the next argument.
        bool inline_value = false;
        // Splits at the first '=' only: "--log=/tmp/a=b" gives the value "/tmp/a=b".
        const size_t eq = name.find('=');
        if (name.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
            inline_value = true;
        }
        // Moves `i` past the value it takes, so a branch may call it only once. The next argument
        // is taken as it is, even if it looks like an option: "--log --once" logs to a file named
        // "--once".
        auto take = [&]() -> std::string {
            if (inline_value) return value;
            if (i + 1 >= args.size()) throw std::invalid_argument(name + " needs a value");
            return args[++i];
        };
        if (name == "--config") {
            o.Config = take();
        } else if (name == "--log") {
            o.Log = take();
        } else if (name == "--once" && !inline_value) {
            // Switches take no value, so "--once=1" falls through to the unknown argument error,
            // which quotes the argument in full.
            o.Once = true;
        } else if (name == "--status" && !inline_value) {
            o.Status = true;
        } else if ((name == "--help" || name == "-h") && !inline_value) {
            o.Help = true;
        } else {
            throw std::invalid_argument("unknown argument '" + args[i] + "' (see --help)");
        }
    }
    // Tested after the loop, so the order of the two switches does not matter.
    if (o.Once && o.Status) throw std::invalid_argument("--once and --status exclude each other");
    return o;
}

// The default paths, the 80 % and the exit codes are plain text here; a change to TokenOptions,
// RefreshDueTime or the kToken constants has to be made here as well.
std::string TokenUsage() {
    return "usage: korvalo-token [--config FILE] [--log FILE] [--once] [--status]\n"
           "\n"
           "Fetches and refreshes the OAuth 2.0 access token that SendMail and korvalo-outbox\n"
           "read from smtp_oauth2_token_file, with the smtp_oauth2_* keys of [Korvalo].\n"
           "\n"
           "  --config FILE   settings file (default /etc/Korvalo.conf), only read\n"
           "  --log FILE      activity log (default /var/log/Korvalo.log)\n"
           "  --once          refresh what is due, then exit: 0, or 1 when a refresh failed\n"
           "  --status        print each token's expiry, last refresh and last error; exit 1\n"
           "                  when a token is missing, has expired or its last refresh failed\n"
           "\n"
           "Without --once or --status it runs as a service and refreshes each token at 80 %\n"
           "of its lifetime. SIGHUP re-reads the settings; SIGTERM and SIGINT end it (exit 0).\n"
           "Exit 2: settings korvalo-token cannot use.\n";
}

// Takes `refresh` by value, as it puts the log path of the command line into it before building
// the refresher.
int RunTokenOnce(const TokenOptions& options, RefreshOptions refresh, std::ostream& errors) {
    refresh.LogPath = options.Log;
    std::vector<TokenSource> sources;
    std::string error;
    if (!LoadSources(options, sources, error)) return BadConfig(options, error, errors);
    TokenRefresher refresher(refresh);
    // One failure sets the exit code but the loop goes on, so a broken group does not keep the
    // others from being refreshed. NotDue counts as success.
    int status = kTokenOk;
    for (const TokenSource& source : sources) {
        if (refresher.Refresh(source) == RefreshOutcome::Failed) {
            status = kTokenFailed;
            errors << "korvalo-token: " << source.TokenFile << ": "
                   << ReadTokenState(source.TokenFile).LastError << "\n";
        }
    }
    return status;
}

// Keeps no schedule between rounds: each round reads the state files again and works out the next
// wake-up from them, so changes made by another run are picked up. All waiting between rounds goes
// through `wait`, which also brings the reload and stop requests.
int RunTokenService(const TokenOptions& options, RefreshOptions refresh, const TokenWait& wait,
                    std::ostream& errors) {
    refresh.LogPath = options.Log;
    std::vector<TokenSource> sources;
    std::string error;
    if (!LoadSources(options, sources, error)) return BadConfig(options, error, errors);
    TokenRefresher refresher(refresh);
    WriteLog(options.Log, 1,
             "korvalo-token: started; keeping " + std::to_string(sources.size()) + " token(s)");
    for (;;) {
        // Starts at the longest sleep; the tokens below can only bring it forward.
        int64_t next = refresher.Now() + kLongestSleep;
        for (const TokenSource& source : sources) {
            const TokenState state = ReadTokenState(source.TokenFile);
            // A failed refresh is tried again after its back-off, not at once in a loop.
            const int64_t retry = RetryTime(state);
            // RetryTime is 0 without failures, so a healthy token always gets here and Refresh
            // decides under the lock whether it is due.
            if (refresher.Now() >= retry) refresher.Refresh(source);
            // Read again because Refresh may have changed the failure count and the time of the
            // last attempt.
            const TokenState after = ReadTokenState(source.TokenFile);
            // The later of the two times counts for one token, the earliest over all tokens. At
            // 1000, a token due at 900 that has just failed for the first time is retried at 1030;
            // with another one due at 1400, next becomes 1030.
            next = std::min(next, std::max(RefreshDueTime(source), RetryTime(after)));
        }
        // Due times are whole seconds: wake at the second, not before it.
        const int64_t now = refresher.Now();
        // The clock is read again because the refreshes above may have taken a while. A time
        // already past gives 0 rather than a negative pause. With next at 1030 and now at 1000 the
        // pause is 30050 ms; the extra 50 ms carry it past the change of second.
        const auto pause = std::chrono::milliseconds(std::max<int64_t>(next - now, 0) * 1000 + 50);
        switch (wait(pause)) {
            case WakeReason::Stop:
                WriteLog(options.Log, 1, "korvalo-token: stopped");
                return kTokenOk;
            case WakeReason::Reload: {
                // Loaded into a list of its own, so that a failed load cannot damage the one in
                // use.
                std::vector<TokenSource> reloaded;
                if (LoadSources(options, reloaded, error)) {
                    sources = std::move(reloaded);
                    WriteLog(options.Log, 1, "korvalo-token: settings reloaded");
                } else {
                    WriteLog(options.Log, 0,
                             "#ERROR# - " + error + "; the settings read before stay in use");
                }
                // Leaves only the switch: the next round starts without a pause and so handles
                // newly added tokens at once.
                break;
            }
            case WakeReason::TimedOut:
                break;
        }
    }
}

int PrintTokenStatus(const TokenOptions& options, std::ostream& out, std::ostream& errors,
                     int64_t now) {
    std::vector<TokenSource> sources;
    std::string error;
    if (!LoadSources(options, sources, error)) return BadConfig(options, error, errors);
    // Starts as good and is only ever lowered, so one bad token decides the exit code whatever the
    // later ones show.
    int status = kTokenOk;
    for (const TokenSource& source : sources) {
        const std::optional<int64_t> expires = ReadTokenExpiry(source.TokenFile);
        // Checked apart from the expiry, which is kept in a file of its own: either can be there
        // without the other.
        const bool present = FileTime(source.TokenFile).has_value();
        const TokenState state = ReadTokenState(source.TokenFile);
        out << source.TokenFile << " [" << source.Group << ", " << GrantName(source.Grant) << "]\n";
        if (!present) {
            out << "  token:        missing\n";
            status = kTokenFailed;
        }
        if (expires) {
            out << "  expires:      " << FormatUtcTime(*expires);
            // A token expiring this very second counts as expired, so the remaining time printed
            // below is at least 1 s.
            if (*expires <= now) {
                out << " (expired)\n";
                status = kTokenFailed;
            } else {
                out << " (in " << (*expires - now) << " s)\n";
            }
        } else {
            out << "  expires:      unknown\n";
            // A token without a known expiry counts as failed even when its file is there.
            status = kTokenFailed;
        }
        out << "  last refresh: "
            << (state.LastRefresh > 0 ? FormatUtcTime(state.LastRefresh) : std::string("never"))
            << "\n";
        // A successful refresh clears LastError, so a text here belongs to the attempt at
        // LastAttempt. The exit code is then 1 even while the old token is still valid.
        if (!state.LastError.empty()) {
            out << "  last error:   " << FormatUtcTime(state.LastAttempt) << ": " << state.LastError
                << "\n";
            status = kTokenFailed;
        } else {
            out << "  last error:   none\n";
        }
    }
    return status;
}

}  // namespace korvalo
