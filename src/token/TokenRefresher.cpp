// The token refresh.
#include "token/TokenRefresher.h"

#include <algorithm>
#include <ctime>
#include <thread>

#include "entry/ActivityLog.h"
#include "entry/TokenExpiry.h"
#include "runtime/Text.h"
#include "token/JwtAssertion.h"
#include "token/TokenAnswer.h"
#include "token/TokenEndpoint.h"

namespace korvalo {

namespace {

// Log levels: failures always, a refresh that worked from log_level 1.
constexpr int32_t kErrorLevel = 0;
constexpr int32_t kRefreshLevel = 1;

// RFC 6750 2.1: a bearer token is visible ASCII; SendMail reads at most 64 KiB.
constexpr size_t kMaxAccessToken = 64 * 1024 - 2;

// Seconds, used by RetryTime: its back-off starts at kFirstRetry and is capped at kLongestRetry.
// The short pauses between the tries of a single Refresh come from FirstBackoff instead.
constexpr int64_t kFirstRetry = 30;
constexpr int64_t kLongestRetry = 300;

// Also refuses space and newline. That matters because tokens are stored with a newline after them
// and the refresh token is read back as a first line. Where char is signed, bytes from 0x80 up are
// negative and fall to the first test; where it is unsigned, the second one catches them.
bool UsableToken(const std::string& token) {
    if (token.empty() || token.size() > kMaxAccessToken) return false;
    for (const char c : token)
        if (c <= 0x20 || c >= 0x7F) return false;
    return true;
}

// Why a try failed, and whether another try can succeed.
struct Failure {
    std::string Text;
    bool Retry = false;
};

// Whole seconds print as such, anything else in milliseconds: 2000 gives "2 s", 1500 gives "1500
// ms".
std::string Seconds(std::chrono::milliseconds ms) {
    const auto count = ms.count();
    return count % 1000 == 0 ? std::to_string(count / 1000) + " s" : std::to_string(count) + " ms";
}

// The failure an answer stands for, or nothing for a usable token answer.
std::optional<Failure> Judge(const HttpAnswer& http, const TokenAnswer& answer,
                             const RefreshOptions& options) {
    // The order of the checks matters: the transport results come first, since the status and body
    // mean something only after a complete transfer. An oversized answer is final, as another try
    // would meet the same limit.
    if (http.TooLarge)
        return Failure{"the answer is larger than " + std::to_string(options.MaxAnswer) +
                           " bytes; it was cut off",
                       false};
    if (http.TimedOut)
        return Failure{
            "no answer within " + Seconds(options.Budget) + " (" + LogSafe(http.Error) + ")", true};
    if (!http.Transferred) return Failure{"network error: " + LogSafe(http.Error), true};
    const std::string status = "HTTP " + std::to_string(http.Status);
    // Comes before the plain status checks, so that the endpoint's own error code reaches the log
    // and not just a number.
    if (!answer.Error.empty()) {
        std::string text = status + ": " + LogSafe(answer.Error, 80);
        if (!answer.ErrorDescription.empty()) text += " (" + LogSafe(answer.ErrorDescription) + ")";
        // RFC 6749 5.2: the client's own fault (invalid_client, invalid_grant, ...) does not
        // heal by asking again; a server that is overloaded does.
        return Failure{text, http.Status >= 500 || http.Status == 429};
    }
    if (http.Status >= 500 || http.Status == 429 || http.Status == 408)
        return Failure{status + " from the token endpoint", true};
    // Overload statuses have returned by now, so a body that is not JSON is final. The content
    // type and size in the text help to recognise, say, an HTML page served at a wrong URL.
    if (!answer.Json) {
        return Failure{status + ": the answer is no JSON object (" +
                           (http.ContentType.empty() ? std::string("no content type")
                                                     : LogSafe(http.ContentType, 80)) +
                           ", " + std::to_string(http.Body.size()) + " bytes)",
                       false};
    }
    // Stricter than "any 2xx": a 201 with a JSON body fails here too.
    if (http.Status != 200) return Failure{status + " without an OAuth error", false};
    if (!UsableToken(answer.AccessToken))
        return Failure{status + ": the answer holds no usable access_token", false};
    // A missing token_type is accepted; one that is present is compared without regard to case, so
    // "Bearer" passes.
    if (!answer.TokenType.empty() && LowerCase(answer.TokenType) != "bearer")
        return Failure{
            status + ": token_type \"" + LogSafe(answer.TokenType, 40) + "\" is no bearer token",
            false};
    // FILE.expires and the next due time are both computed from this lifetime, so zero or less
    // cannot be scheduled.
    if (answer.ExpiresIn <= 0)
        return Failure{status + ": the answer holds no usable expires_in", false};
    return std::nullopt;
}

}  // namespace

int64_t RefreshDueTime(std::optional<int64_t> expires, std::optional<int64_t> token_time,
                       const TokenState& state) {
    // 0 lies before any real clock value, so the callers' comparisons with Now() see the token as
    // due at once.
    if (!expires || !token_time) return 0;
    int64_t refreshed = state.LastRefresh > 0 ? state.LastRefresh : *token_time;
    // With no positive lifetime left to take 80 % of, the expiry itself is the due time.
    if (refreshed >= *expires) return *expires;
    // Multiplies before it divides, as integer division first would lose seconds. Refreshed at
    // 1000 and expiring at 4600: 1000 + 3600 * 8 / 10 = 3880.
    return refreshed + (*expires - refreshed) * 8 / 10;
}

// Reads the files anew on each call and keeps nothing in memory, so work done by another process
// shows up at the next call.
int64_t RefreshDueTime(const TokenSource& source) {
    return RefreshDueTime(ReadTokenExpiry(source.TokenFile), FileTime(source.TokenFile),
                          ReadTokenState(source.TokenFile));
}

int64_t RetryTime(const TokenState& state) {
    if (state.Failures <= 0) return 0;
    // One failure gives 30 s, then 60, 120 and 240; the fifth reaches 480 and is cut to 300. The
    // loop ends once the delay passes the cap, so a large failure count can neither overflow it
    // nor make it spin.
    int64_t delay = kFirstRetry;
    for (int32_t i = 1; i < state.Failures && delay < kLongestRetry; ++i) delay *= 2;
    return state.LastAttempt + std::min(delay, kLongestRetry);
}

TokenRefresher::TokenRefresher(RefreshOptions options) : options_(std::move(options)) {}

int64_t TokenRefresher::Now() const {
    return options_.Clock ? options_.Clock() : static_cast<int64_t>(std::time(nullptr));
}

RefreshOutcome TokenRefresher::Refresh(const TokenSource& source, bool force) {
    // Starts every log line of this refresh. A service account without a configured URL shows its
    // key file, because the endpoint is known only after that file has been read.
    const std::string what =
        "korvalo-token: " + source.TokenFile + " (" + GrantName(source.Grant) + ", " +
        (source.TokenUrl.empty() ? source.ServiceAccountFile : source.TokenUrl) + ")";
    TokenState state;
    // Captures `state` by reference and writes it back whole, so it may be called only after the
    // state was read under the lock; earlier it would reset LastRefresh and the failure count.
    // LastRefresh stays as it was, so the due time does not move and RetryTime alone delays the
    // next round.
    auto fail = [&](const std::string& text) {
        WriteLog(options_.LogPath, kErrorLevel, "#ERROR# - " + what + ": refresh failed: " + text);
        state.LastAttempt = Now();
        state.LastError = text;
        ++state.Failures;
        try {
            WriteTokenState(source.TokenFile, state);
        } catch (const TokenFileError& e) {
            WriteLog(options_.LogPath, kErrorLevel, "#ERROR# - " + what + ": " + e.Message());
        }
        return RefreshOutcome::Failed;
    };
    // An optional, so that the constructor can run inside the try while the lock object lives
    // until the method returns, whichever return that is.
    std::optional<TokenLock> lock;
    try {
        lock.emplace(source.TokenFile, options_.LockWait);
    } catch (const TokenFileError& e) {
        // Does not go through fail(), which writes the state file: this method writes that file
        // only while it holds the lock.
        WriteLog(options_.LogPath, kErrorLevel, "#ERROR# - " + what + ": " + e.Message());
        return RefreshOutcome::Failed;
    }
    // Another refresher may have done the work while this one waited for the lock.
    state = ReadTokenState(source.TokenFile);
    // Looks only at the due time, not at the back-off after failures. RunTokenService checks
    // RetryTime before it calls, while RunTokenOnce does not and so tries a due token at once.
    if (!force && Now() < RefreshDueTime(source)) return RefreshOutcome::NotDue;

    // The request; its secrets are read now, so that a replaced file is taken at once.
    std::string url = source.TokenUrl;
    FormFields fields;
    // Declared outside the try because the answer's refresh token is compared with it after the
    // request.
    std::string refresh_token;
    try {
        if (source.Grant == TokenGrant::JwtBearer) {
            const ServiceAccountKey key = ParseServiceAccountKey(ReadSmallFile(
                source.ServiceAccountFile, "smtp_oauth2_service_account_file", 1024 * 1024));
            // A configured URL wins over the key's token_uri. It must be settled before the
            // assertion is made, which takes the same URL as the request.
            if (url.empty()) url = key.TokenUri;
            // ReadTokenSource has checked a configured URL already; this catches a token_uri from
            // the key file.
            if (!IsHttpsUrl(url))
                return fail(
                    "no https token endpoint: set smtp_oauth2_token_url (the key's "
                    "token_uri is \"" +
                    LogSafe(key.TokenUri, 200) + "\")");
            fields = {
                {"grant_type", "urn:ietf:params:oauth:grant-type:jwt-bearer"},
                {"assertion", MakeJwtAssertion(key, source.Subject, source.Scope, url, Now())}};
        } else {
            // May stay empty for the refresh token grant, and no client_secret is sent then.
            // ReadTokenSource insists on the secret's file for client credentials.
            std::string secret;
            if (!source.ClientSecretFile.empty())
                secret = ReadFirstLine(source.ClientSecretFile, "smtp_oauth2_client_secret_file");
            if (source.Grant == TokenGrant::RefreshToken) {
                refresh_token =
                    ReadFirstLine(source.RefreshTokenFile, "smtp_oauth2_refresh_token_file");
                fields = {{"grant_type", "refresh_token"},
                          {"refresh_token", refresh_token},
                          {"client_id", source.ClientId}};
            } else {
                fields = {{"grant_type", "client_credentials"}, {"client_id", source.ClientId}};
            }
            // RFC 6749 2.3.1: the secret in the body, as both providers document it.
            if (!secret.empty()) fields.emplace_back("client_secret", secret);
            if (!source.Scope.empty()) fields.emplace_back("scope", source.Scope);
        }
    } catch (const Exception& e) {
        return fail(e.Message());
    }

    HttpOptions http_options;
    http_options.Budget = options_.Budget;
    http_options.CaFile = source.CaFile;
    http_options.MaxAnswer = options_.MaxAnswer;
    auto backoff = options_.FirstBackoff;
    TokenAnswer answer;
    // The lock is held through all tries. With the defaults that is up to three requests of 30 s
    // and pauses of 2 s and 4 s, about 96 s, well within the 5 minutes another refresher waits.
    // Raising Attempts or Budget calls for a look at LockWait.
    for (int32_t attempt = 1;; ++attempt) {
        const HttpAnswer http = PostForm(url, fields, http_options);
        answer = ParseTokenAnswer(http.Body);
        const std::optional<Failure> failure = Judge(http, answer, options_);
        if (!failure) break;
        // The last try is not logged as a try: fail() reports it and counts the whole call as one
        // failure.
        if (!failure->Retry || attempt >= options_.Attempts) return fail(failure->Text);
        WriteLog(options_.LogPath, kErrorLevel,
                 "#ERROR# - " + what + ": try " + std::to_string(attempt) + " of " +
                     std::to_string(options_.Attempts) + " failed: " + failure->Text +
                     "; trying again in " + Seconds(backoff));
        std::this_thread::sleep_for(backoff);
        backoff *= 2;
    }

    // The rotated refresh token first: the old one is spent now, and losing the new one
    // would end the grant. Then the expiry, then the token itself (RFC 6749 6, 10.4).
    const int64_t now = Now();
    // The same `now` goes into FILE.state as LastRefresh, so expiry minus LastRefresh is exactly
    // the lifetime that RefreshDueTime takes 80 % of.
    const int64_t expires = now + answer.ExpiresIn;
    bool rotated = false;
    try {
        // An endpoint may send no refresh token or repeat the current one; the file is left
        // untouched in both cases.
        if (source.Grant == TokenGrant::RefreshToken && !answer.RefreshToken.empty() &&
            answer.RefreshToken != refresh_token) {
            if (!UsableToken(answer.RefreshToken))
                return fail("the answer's refresh_token is no usable token; the old one is kept");
            ReplaceFile(source.RefreshTokenFile, answer.RefreshToken + "\n");
            rotated = true;
        }
        // The new token is handed over before FILE.expires changes and committed after it. If
        // staging throws, the old token keeps its old expiry.
        StagedFile token(source.TokenFile, answer.AccessToken + "\n");
        ReplaceFile(TokenExpiryFile(source.TokenFile), std::to_string(expires) + "\n");
        token.Commit();
    } catch (const TokenFileError& e) {
        return fail(e.Message());
    }
    // Reached only when all files are in place. Zero failures make RetryTime return 0, which ends
    // any back-off.
    state.LastRefresh = now;
    state.Lifetime = answer.ExpiresIn;
    state.LastAttempt = now;
    state.LastError.clear();
    state.Failures = 0;
    // The new token is already in place, so a state file that cannot be written is logged but does
    // not turn the outcome into Failed.
    try {
        WriteTokenState(source.TokenFile, state);
    } catch (const TokenFileError& e) {
        WriteLog(options_.LogPath, kErrorLevel, "#ERROR# - " + what + ": " + e.Message());
    }
    WriteLog(options_.LogPath, kRefreshLevel,
             what + ": refreshed, valid until " + FormatUtcTime(expires) +
                 (rotated ? "; the refresh token was rotated" : ""));
    return RefreshOutcome::Refreshed;
}

}  // namespace korvalo
