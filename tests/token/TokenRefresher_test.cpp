// One refresh against the test suite's own token endpoint (HTTPS on loopback, private CA): the
// exact form fields of each grant, a rotated refresh token, both forms of expires_in, the JWT
// bearer grant checked against the service account's public key, and every failure a clear
// log line that leaves the token file as it was and never shows a secret.
#include "token/TokenRefresher.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>

#include "entry/TokenExpiry.h"
#include "support/ScopedLogLevel.h"
#include "token/TokenPeer.h"

namespace korvalo {
namespace {

using test::ReadFile;
using test::TempDir;
using test::WriteFile;
using Fields = std::vector<std::pair<std::string, std::string>>;

// Runs TokenRefresher::Refresh against a live TokenEndpointPeer, where the URL path picks the
// answer, and then compares the requests the peer logged, the files left in a TempDir and the text
// of the log. Source writes the credential files and fills in the settings, and FastOptions keeps
// the failing cases short. The success and failure tables give each case a directory and a peer of
// its own, so request counts start at zero. The last test needs no endpoint and checks the due and
// retry times on plain numbers.
constexpr char kSecret[] = "s3cret-value";
constexpr char kScope[] = "https://outlook.office365.com/.default";

// A file that cannot be examined gives 0, which fails a comparison with 0600 just as a wrong mode
// does. The mask keeps the set-id and sticky bits, so a stray one shows up too.
mode_t ModeOf(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

int64_t Now() { return static_cast<int64_t>(std::time(nullptr)); }

// The search moves on by one character, so overlapping matches count: "aa" is found twice in
// "aaa". `part` must not be empty.
size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1))
        ++n;
    return n;
}

// Expected log lines depend on these numbers: the budget appears as "no answer within 1 s", and
// the attempts and back-off as "try 1 of 2" and "again in 10 ms". Change them together.
RefreshOptions FastOptions(const std::string& log) {
    RefreshOptions options;
    options.LogPath = log;
    options.Budget = std::chrono::milliseconds(1000);
    options.Attempts = 2;
    options.FirstBackoff = std::chrono::milliseconds(10);
    options.LockWait = std::chrono::milliseconds(5000);
    return options;
}

// A source of the client credentials grant, or of the refresh token grant when `refresh`.
TokenSource Source(const TempDir& dir, const test::TokenEndpointPeer& peer, const std::string& path,
                   bool refresh, bool secret = true) {
    TokenSource source;
    source.Group = "Korvalo";
    source.TokenFile = dir.File("token");
    source.TokenUrl = peer.Url(path);
    source.ClientId = "app-id";
    source.Scope = kScope;
    source.CaFile = peer.CaFile();
    // Without a secret ClientSecretFile stays unset, and the form is then expected to have no
    // client_secret field at all.
    if (secret) {
        source.ClientSecretFile = dir.File("secret");
        // The extra line proves that just the first one is sent, since the expected client_secret
        // is kSecret alone.
        WriteFile(source.ClientSecretFile, std::string(kSecret) + "\nsecond line is not read\n");
    }
    if (refresh) {
        source.RefreshTokenFile = dir.File("refresh");
        // This matches the refresh token that TokenEndpointPeer is started with by default.
        WriteFile(source.RefreshTokenFile, "refresh-0\n");
        source.Grant = TokenGrant::RefreshToken;
    }
    return source;
}

// One successful refresh: `path` selects the endpoint's answer, and `fields` is compared as a
// list, so the order of the form fields counts as well as their values.
struct GrantCase {
    const char* name;
    std::string path;
    bool refresh;
    bool secret;
    Fields fields;
    int64_t expires_in;
    // Empty for the grant that uses no refresh token, where the file is neither written nor
    // checked.
    std::string refresh_after;  // the refresh token file afterwards
};

TEST(TokenRefresher, SendsEachGrantsFieldsAndWritesTheTokenItsExpiryAndState) {
    if (!test::TokenPeersAvailable()) GTEST_SKIP() << "python3 or openssl missing";
    const std::vector<GrantCase> cases = {
        {"client credentials, expires_in a number",
         "/ok?expires_in=3599",
         false,
         true,
         {{"grant_type", "client_credentials"},
          {"client_id", "app-id"},
          {"client_secret", kSecret},
          {"scope", kScope}},
         3599,
         ""},
        {"client credentials, expires_in a string",
         "/ok-string?expires_in=1800",
         false,
         true,
         {{"grant_type", "client_credentials"},
          {"client_id", "app-id"},
          {"client_secret", kSecret},
          {"scope", kScope}},
         1800,
         ""},
        {"refresh token, rotated",
         "/rotate",
         true,
         true,
         {{"grant_type", "refresh_token"},
          {"refresh_token", "refresh-0"},
          {"client_id", "app-id"},
          {"client_secret", kSecret},
          {"scope", kScope}},
         3600,
         "refresh-1\n"},
        {"refresh token of a client without a secret, not rotated",
         "/ok",
         true,
         false,
         {{"grant_type", "refresh_token"},
          {"refresh_token", "refresh-0"},
          {"client_id", "app-id"},
          {"scope", kScope}},
         3600,
         "refresh-0\n"},
    };
    for (const GrantCase& c : cases) {
        SCOPED_TRACE(c.name);
        test::ScopedLogLevel level(1);
        TempDir dir;
        test::TokenEndpointPeer peer;
        ASSERT_TRUE(peer.Running());
        const TokenSource source = Source(dir, peer, c.path, c.refresh, c.secret);
        const std::string log = dir.File("Korvalo.log");
        TokenRefresher refresher(FastOptions(log));
        // The refresher reads the clock somewhere between these two readings, so the expiry is
        // checked as a range. With before = 1000, after = 1001 and a lifetime of 3599, both 4599
        // and 4600 are accepted.
        const int64_t before = Now();
        ASSERT_EQ(refresher.Refresh(source), RefreshOutcome::Refreshed) << ReadFile(log);
        const int64_t after = Now();

        const auto requests = peer.Requests();
        // This has to stop the test on a mismatch, because requests[0] is read next.
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].at("content_type"), "application/x-www-form-urlencoded");
        EXPECT_EQ(test::Fields(requests[0]), c.fields);

        EXPECT_EQ(ReadFile(source.TokenFile), "access-1\n");
        const std::optional<int64_t> expires = ReadTokenExpiry(source.TokenFile);
        ASSERT_TRUE(expires.has_value());
        EXPECT_GE(*expires, before + c.expires_in);
        EXPECT_LE(*expires, after + c.expires_in);
        const TokenState state = ReadTokenState(source.TokenFile);
        EXPECT_EQ(state.Lifetime, c.expires_in);
        EXPECT_TRUE(state.LastError.empty());
        EXPECT_GE(state.LastRefresh, before);
        if (c.refresh) {
            EXPECT_EQ(ReadFile(source.RefreshTokenFile), c.refresh_after);
        }
        for (const std::string& file : {source.TokenFile, TokenExpiryFile(source.TokenFile),
                                        TokenStateFile(source.TokenFile)})
            EXPECT_EQ(ModeOf(file), 0600u) << file;
        // The mode is checked only after a rotation, when the refresher has written the file.
        // Otherwise it is still the one Source made through WriteFile, whose mode depends on the
        // umask.
        if (c.refresh_after == "refresh-1\n") {
            EXPECT_EQ(ModeOf(source.RefreshTokenFile), 0600u);
        }

        const std::string text = ReadFile(log);
        // The time is built from the expiry read back from disk, so the log and the expiry file
        // must agree.
        EXPECT_NE(text.find("refreshed, valid until " + FormatUtcTime(*expires)), std::string::npos)
            << text;
        // The list covers what was sent as well as what the endpoint handed out, including the
        // rotated refresh token.
        for (const char* hidden : {kSecret, "access-1", "refresh-0", "refresh-1"})
            EXPECT_EQ(text.find(hidden), std::string::npos) << hidden << " in " << text;
        // Nothing is due now: a second call asks nobody.
        EXPECT_EQ(refresher.Refresh(source), RefreshOutcome::NotDue);
        EXPECT_EQ(peer.Requests().size(), 1u);
    }
}

TEST(TokenRefresher, SignsTheJwtBearerAssertionWithTheServiceAccountsKey) {
    if (!test::TokenPeersAvailable()) GTEST_SKIP() << "python3 or openssl missing";
    test::ScopedLogLevel level(1);
    TempDir dir;
    // The key file's token_uri names a host under .invalid, which never resolves. The refresh can
    // therefore succeed only through the source's TokenUrl, and the `aud` check below ties the
    // claim to that same address.
    const test::ServiceAccount account = test::MakeServiceAccount(dir, "https://unused.invalid/");
    // The endpoint gets this account's public key, so an assertion signed with any other key must
    // fail its check.
    test::TokenEndpointPeer peer("refresh-0", account.PublicKey);
    ASSERT_TRUE(peer.Running());
    TokenSource source;
    source.Group = "Korvalo";
    source.TokenFile = dir.File("token");
    source.TokenUrl = peer.Url("/jwt");
    source.ServiceAccountFile = account.KeyFile;
    source.Subject = "sender@example.org";
    source.Scope = kGoogleMailScope;
    source.CaFile = peer.CaFile();
    source.Grant = TokenGrant::JwtBearer;
    const std::string log = dir.File("Korvalo.log");
    TokenRefresher refresher(FastOptions(log));
    const int64_t before = Now();
    ASSERT_EQ(refresher.Refresh(source), RefreshOutcome::Refreshed) << ReadFile(log);

    const auto requests = peer.Requests();
    ASSERT_EQ(requests.size(), 1u);
    const Fields fields = test::Fields(requests[0]);
    // Exactly two fields: client id, secret and scope must not appear in the form for this grant,
    // and the scope travels inside the claims.
    ASSERT_EQ(fields.size(), 2u);
    EXPECT_EQ(fields[0], (std::pair<std::string, std::string>{
                             "grant_type", "urn:ietf:params:oauth:grant-type:jwt-bearer"}));
    EXPECT_EQ(fields[1].first, "assertion");
    // openssl verified the RS256 signature against the key pair's public half.
    EXPECT_EQ(requests[0].at("jwt_valid"), true);
    const auto& header = requests[0].at("jwt_header");
    EXPECT_EQ(header.at("alg"), "RS256");
    // The key id that MakeServiceAccount writes into the JSON file.
    EXPECT_EQ(header.at("kid"), "0123456789abcdef");
    const auto& claims = requests[0].at("jwt_claims");
    EXPECT_EQ(claims.at("iss"), account.Email);
    EXPECT_EQ(claims.at("sub"), "sender@example.org");
    EXPECT_EQ(claims.at("scope"), kGoogleMailScope);
    EXPECT_EQ(claims.at("aud"), source.TokenUrl);
    EXPECT_GE(claims.at("iat").get<int64_t>(), before);
    // The assertion is valid for one hour from its own issue time, whatever the clock says: an
    // `iat` of 1000 needs an `exp` of 4600.
    EXPECT_EQ(claims.at("exp").get<int64_t>() - claims.at("iat").get<int64_t>(), 3600);
    EXPECT_EQ(ReadFile(source.TokenFile), "access-1\n");
    const std::string text = ReadFile(log);
    // The first 40 characters are enough to find the assertion, even if a log line had shortened
    // it.
    EXPECT_EQ(text.find(fields[1].second.substr(0, 40)), std::string::npos) << text;
    EXPECT_EQ(text.find("PRIVATE KEY"), std::string::npos) << text;

    // A signature by another key is refused by the endpoint: invalid_grant, token kept.
    TempDir other_dir;
    const test::ServiceAccount other =
        test::MakeServiceAccount(other_dir, "https://unused.invalid/");
    source.ServiceAccountFile = other.KeyFile;
    // The token was refreshed a moment ago, so a plain call would answer NotDue as in the test
    // above; `true` asks for the refresh all the same.
    EXPECT_EQ(refresher.Refresh(source, true), RefreshOutcome::Failed);
    // The log now holds both requests, and the last is the one signed with the other key.
    EXPECT_EQ(peer.Requests().back().at("jwt_valid"), false);
    EXPECT_EQ(ReadFile(source.TokenFile), "access-1\n");
    EXPECT_NE(ReadFile(log).find("HTTP 400: invalid_grant (Invalid JWT Signature.)"),
              std::string::npos);
}

// One refresh that must fail: `line` has to occur in the log exactly once, and `requests` is the
// number the endpoint must have seen.
struct FailureCase {
    const char* name;
    std::string path;
    bool refresh;
    size_t requests;   // tries made: a retry only where another try can succeed
    std::string line;  // what the log's failure line says
};

TEST(TokenRefresher, EachFailureIsOneClearLineAndLeavesTheTokenAsItWas) {
    if (!test::TokenPeersAvailable()) GTEST_SKIP() << "python3 or openssl missing";
    // Only HTTP 500 and the missing answer expect a second request. Refused credentials, an
    // unknown path and answers that are too large or no JSON get a single try, since the same
    // request would meet the same result.
    const std::vector<FailureCase> cases = {
        {"invalid_client", "/invalid_client", false, 1,
         "refresh failed: HTTP 401: invalid_client (AADSTS7000215: Invalid client secret "
         "provided.)"},
        {"invalid_grant", "/invalid_grant", true, 1,
         "refresh failed: HTTP 400: invalid_grant (Token has been expired or revoked.)"},
        {"HTTP 500, retried", "/500", false, 2, "refresh failed: HTTP 500 from the token endpoint"},
        {"slow past the budget, retried", "/slow", false, 2,
         "refresh failed: no answer within 1 s"},
        {"10 MB answer", "/huge", false, 1,
         "refresh failed: the answer is larger than 1048576 bytes; it was cut off"},
        {"HTML instead of JSON", "/html", false, 1,
         "refresh failed: HTTP 200: the answer is no JSON object (text/html, 33 bytes)"},
        {"unknown path", "/nothing", true, 1, "refresh failed: HTTP 404: not_found"},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        test::TokenEndpointPeer peer;
        ASSERT_TRUE(peer.Running());
        const TokenSource source = Source(dir, peer, c.path, c.refresh);
        WriteFile(source.TokenFile, "old-token\n");
        // This expiry lies in 1970, so the refresh is due without being forced, and the odd value
        // shows afterwards whether the file was touched.
        WriteFile(TokenExpiryFile(source.TokenFile), "1000\n");
        const std::string log = dir.File("Korvalo.log");
        TokenRefresher refresher(FastOptions(log));
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(refresher.Refresh(source), RefreshOutcome::Failed);
        // Two tries that use their full 1000 ms with 10 ms between them take 2010 ms, so the limit
        // leaves almost two seconds for a slow machine.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));

        EXPECT_EQ(peer.Requests().size(), c.requests);
        EXPECT_EQ(ReadFile(source.TokenFile), "old-token\n");
        EXPECT_EQ(ReadFile(TokenExpiryFile(source.TokenFile)), "1000\n");
        if (c.refresh) {
            EXPECT_EQ(ReadFile(source.RefreshTokenFile), "refresh-0\n");
        }
        const std::string text = ReadFile(log);
        EXPECT_EQ(Count(text, c.line), 1u) << text;
        // Together with the check above, this makes the expected line the only one of its kind. A
        // first try that will be repeated must be worded differently, as in "try 1 of 2 failed".
        EXPECT_EQ(Count(text, "refresh failed"), 1u) << text;
        // One notice for each repeat: two requests mean one, a single request none. `requests` is
        // unsigned and must be at least 1 here.
        EXPECT_EQ(Count(text, "trying again"), c.requests - 1) << text;
        for (const char* hidden : {kSecret, "refresh-0", "access-"})
            EXPECT_EQ(text.find(hidden), std::string::npos) << hidden << " in " << text;
        const TokenState state = ReadTokenState(source.TokenFile);
        // The state file keeps the same reason that the log gives after "refresh failed: ".
        EXPECT_NE(text.find("refresh failed: " + state.LastError), std::string::npos)
            << state.LastError;
        // Failures counts whole refreshes and not tries, so the cases with two requests also leave
        // 1.
        EXPECT_EQ(state.Failures, 1);
    }
}

TEST(TokenRefresher, AFailedTryIsFollowedByOneThatWorks) {
    if (!test::TokenPeersAvailable()) GTEST_SKIP() << "python3 or openssl missing";
    TempDir dir;
    test::TokenEndpointPeer peer;
    ASSERT_TRUE(peer.Running());
    const TokenSource source = Source(dir, peer, "/500-once", false);
    const std::string log = dir.File("Korvalo.log");
    TokenRefresher refresher(FastOptions(log));
    EXPECT_EQ(refresher.Refresh(source), RefreshOutcome::Refreshed);
    // The first request gets HTTP 500 and the second a token, so success on the second try still
    // counts as Refreshed.
    EXPECT_EQ(peer.Requests().size(), 2u);
    EXPECT_EQ(ReadFile(source.TokenFile), "access-1\n");
    EXPECT_NE(ReadFile(log).find("try 1 of 2 failed: HTTP 500 from the token endpoint; trying "
                                 "again in 10 ms"),
              std::string::npos);
    // The error of the first try must not stay in the state once the refresh has worked.
    EXPECT_TRUE(ReadTokenState(source.TokenFile).LastError.empty());
}

TEST(TokenRefresher, RefusesAnEndpointWhoseCertificateItCannotCheck) {
    if (!test::TokenPeersAvailable()) GTEST_SKIP() << "python3 or openssl missing";
    TempDir dir;
    test::TokenEndpointPeer peer;
    ASSERT_TRUE(peer.Running());
    // The system store does not know the test CA; 127.0.0.2 is a name the certificate lacks.
    struct {
        const char* name;
        std::string ca;
        std::string url;
    } cases[] = {
        {"unknown CA", "", peer.Url("/ok")},
        {"host name not in the certificate", peer.CaFile(),
         "https://127.0.0.2:" + peer.Url("/ok").substr(peer.Url("/ok").rfind(':') + 1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TokenSource source = Source(dir, peer, "/ok", false);
        source.CaFile = c.ca;
        source.TokenUrl = c.url;
        // Each case logs to a file of its own, so the search below cannot be satisfied by the line
        // of the case before.
        const std::string log = dir.File(std::string(c.name) + ".log");
        TokenRefresher refresher(FastOptions(log));
        // Both cases use the same token file, so the second is forced as well and does not depend
        // on the failure the first recorded.
        EXPECT_EQ(refresher.Refresh(source, true), RefreshOutcome::Failed);
        EXPECT_NE(ReadFile(log).find("refresh failed: network error:"), std::string::npos)
            << ReadFile(log);
    }
    // The connection has to be given up before any HTTP request is sent, so the client secret
    // never reaches such an endpoint.
    EXPECT_TRUE(peer.Requests().empty());
}

TEST(TokenRefresher, IsDueAtEightyPercentOfTheLifetime) {
    TokenState refreshed;
    refreshed.LastRefresh = 10000;
    // The lifetime runs from LastRefresh to the expiry: 13600 - 10000 = 3600, of which 80 percent
    // is 2880, so the token is due at 12880. Without a state the file's time is the start: 80
    // percent of 1000 gives 10800. An expiry earlier than the last refresh is itself the due time,
    // and a missing token or expiry gives 0, which means at once.
    const struct {
        const char* name;
        std::optional<int64_t> expires;
        std::optional<int64_t> token_time;
        TokenState state;
        int64_t due;
    } cases[] = {
        {"no token file", 13600, std::nullopt, refreshed, 0},
        {"no expiry", std::nullopt, 10000, refreshed, 0},
        {"an hour's token", 13600, 10000, refreshed, 12880},
        {"from the file's time without a state", 11000, 10000, TokenState{}, 10800},
        {"refreshed after its expiry", 9000, 10000, refreshed, 9000},
    };
    for (const auto& c : cases)
        EXPECT_EQ(RefreshDueTime(c.expires, c.token_time, c.state), c.due) << c.name;

    TokenState failed;
    failed.LastAttempt = 5000;
    // After LastAttempt = 5000 the delay starts at 30 seconds and doubles with each failure: 30,
    // 60, 120, 240. The fifth would be 480 but is held at 300, giving 5300. The entry with 20
    // failures shows that the limit still holds when plain doubling would give 15728640 seconds,
    // and no failures at all gives 0.
    const struct {
        int32_t failures;
        int64_t retry;
    } retries[] = {{0, 0}, {1, 5030}, {2, 5060}, {3, 5120}, {4, 5240}, {5, 5300}, {20, 5300}};
    for (const auto& r : retries) {
        failed.Failures = r.failures;
        EXPECT_EQ(RetryTime(failed), r.retry) << r.failures;
    }
}

}  // namespace
}  // namespace korvalo
