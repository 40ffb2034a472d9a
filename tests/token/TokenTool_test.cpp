// korvalo-token as a program: --once from two processes at once, the service refreshing ahead
// of the expiry and ending on SIGTERM, --status, HTTPS_PROXY, and settings it cannot use.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <ctime>

#include "entry/TokenExpiry.h"
#include "token/TokenFiles.h"
#include "token/TokenPeer.h"

namespace korvalo {
namespace {

using test::ReadFile;
using test::TempDir;
using test::WriteFile;

// A settings file with the given lines in [Korvalo].
std::string Settings(const TempDir& dir, const std::string& keys) {
    // The name is the one Start and RunTool pass as --config, so a second call replaces the
    // settings for the next run, and for a running service once it gets SIGHUP.
    const std::string path = dir.File("Korvalo.conf");
    // The caller's keys come last, so they may also open sections of their own after [Korvalo], as
    // the relay test does.
    WriteFile(path, "[Korvalo]\nsmtp_host=127.0.0.1\nsmtp_username=sender@example.org\n" + keys);
    return path;
}

// Builds the keys for one token kept from the peer's endpoint at `path`, and writes the files
// those keys name. The result ends in a newline, so callers can append further keys or sections
// directly. Without `refresh` no refresh token is configured, and --status then calls the token a
// client credentials grant.
std::string Keys(const TempDir& dir, const test::TokenEndpointPeer& peer, const std::string& path,
                 bool refresh) {
    WriteFile(dir.File("secret"), "s3cret-value\n");
    std::string keys =
        "log_level=1\nsmtp_oauth2_token_file=" + dir.File("token") +
        "\nsmtp_oauth2_token_url=" + peer.Url(path) +
        "\nsmtp_oauth2_client_id=app-id\nsmtp_oauth2_client_secret_file=" + dir.File("secret") +
        "\nsmtp_oauth2_scope=https://outlook.office365.com/"
        ".default\nsmtp_oauth2_ca=" +
        peer.CaFile() + "\n";
    if (refresh) {
        // Each call with `refresh` puts refresh-0 back. Calling it again after a rotation would
        // undo the refresh token that korvalo-token stored.
        WriteFile(dir.File("refresh"), "refresh-0\n");
        keys += "smtp_oauth2_refresh_token_file=" + dir.File("refresh") + "\n";
    }
    return keys;
}

// Starts korvalo-token and returns at once, so the caller has to wait for the process. With empty
// `args` it runs as the service, which goes on until a signal ends it. Processes running at the
// same time need different `out` files to keep their output apart.
pid_t Start(const TempDir& dir, const std::vector<std::string>& args, const std::string& out) {
    std::vector<std::string> argv{test::KorvaloToken(), "--config", dir.File("Korvalo.conf"),
                                  "--log", dir.File("Korvalo.log")};
    argv.insert(argv.end(), args.begin(), args.end());
    return test::StartProcess(argv, out);
}

// Runs korvalo-token to its end (bounded); its exit code, -1 when it did not end.
int RunTool(const TempDir& dir, const std::vector<std::string>& args, std::string* output = nullptr,
            const std::vector<std::string>& env = {}) {
    // Successive runs share this file. It is removed first so that a check on the output can't
    // match text left by the run before.
    const std::string out = dir.File("out");
    ::unlink(out.c_str());
    std::vector<std::string> argv;
    // The variables go through env(1), which sets them for the child alone and leaves the test's
    // own environment as it is. {"HTTPS_PROXY="} gives the command line /usr/bin/env HTTPS_PROXY=
    // korvalo-token --config and so on, where the variable is set but empty.
    if (!env.empty()) {
        argv.push_back("/usr/bin/env");
        argv.insert(argv.end(), env.begin(), env.end());
    }
    argv.push_back(test::KorvaloToken());
    for (const std::string& a : {std::string("--config"), dir.File("Korvalo.conf"),
                                 std::string("--log"), dir.File("Korvalo.log")})
        argv.push_back(a);
    argv.insert(argv.end(), args.begin(), args.end());
    const pid_t pid = test::StartProcess(argv, out);
    int status = 0;
    // A run that takes over 30 s is stopped here, so no process outlives its test's directory.
    // *output is then left as it was.
    if (!test::WaitProcess(pid, 30000, &status)) {
        test::StopProcess(pid);
        return -1;
    }
    if (output != nullptr) *output = ReadFile(out);
    // A process ended by a signal has no exit code and gives -1 too, which differs from the 0, 1
    // and 2 that the tests expect.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Polls every 20 ms until the whole file equals `text`, so a file that is missing, half written or
// still holding the previous token just means another round. The steady clock keeps a change of
// the system time from stretching or cutting the wait.
bool WaitForText(const std::string& path, const std::string& text, int timeout_ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
        std::error_code ec;
        if (std::filesystem::exists(path, ec) && ReadFile(path) == text) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// Both processes find the same refresh token due. The endpoint rotates it, so the run is right
// only if one process spends refresh-0 and the other takes over the result.
TEST(KorvaloToken, TwoRefreshersAtOnceSpendTheRefreshTokenOnce) {
    if (!test::TokenPeersAvailable()) GTEST_SKIP() << "python3 or openssl missing";
    TempDir dir;
    test::TokenEndpointPeer peer;
    ASSERT_TRUE(peer.Running());
    // The endpoint answers after a second, so the second process starts while the first waits.
    Settings(dir, Keys(dir, peer, "/rotate?delay=1", true));
    const pid_t first = Start(dir, {"--once"}, dir.File("out1"));
    const pid_t second = Start(dir, {"--once"}, dir.File("out2"));
    int status1 = 0, status2 = 0;
    // ASSERT ends the test here if a process hangs, as its status would mean nothing in the checks
    // below.
    ASSERT_TRUE(test::WaitProcess(first, 30000, &status1));
    ASSERT_TRUE(test::WaitProcess(second, 30000, &status2));
    EXPECT_TRUE(WIFEXITED(status1) && WEXITSTATUS(status1) == 0) << ReadFile(dir.File("out1"));
    EXPECT_TRUE(WIFEXITED(status2) && WEXITSTATUS(status2) == 0) << ReadFile(dir.File("out2"));
    // Two exit codes of 0 alone would also fit two refreshes. The single request, together with
    // refresh-1 and access-1 in the files, shows that the second process asked for nothing.
    EXPECT_EQ(peer.Requests().size(), 1u);
    EXPECT_EQ(ReadFile(dir.File("refresh")), "refresh-1\n");
    EXPECT_EQ(ReadFile(dir.File("token")), "access-1\n");
    // A third run later finds nothing due and asks nobody.
    EXPECT_EQ(RunTool(dir, {"--once"}), 0);
    EXPECT_EQ(peer.Requests().size(), 1u);
}

// Follows one service process through three tokens: the first at start, the second ahead of the
// expiry, the third from changed settings. The number in the token's text rises with each answer,
// so each wait can match only the token it is meant for.
TEST(KorvaloToken, TheServiceRefreshesAtEightyPercentRereadsOnSighupAndStopsOnSigterm) {
    if (!test::TokenPeersAvailable()) GTEST_SKIP() << "python3 or openssl missing";
    TempDir dir;
    test::TokenEndpointPeer peer;
    ASSERT_TRUE(peer.Running());
    // A lifetime of 5 s: the first token at start, the next one at 4 s.
    Settings(dir, Keys(dir, peer, "/ok?expires_in=5", false));
    const pid_t service = Start(dir, {}, dir.File("out"));
    ASSERT_TRUE(WaitForText(dir.File("token"), "access-1\n", 10000)) << ReadFile(dir.File("out"));
    // Taken when the test sees the first token, a little after the service asked for it. The
    // interval up to the second token can therefore come out shorter than the service's own 4 s,
    // and the bounds below leave room for that.
    const auto first = std::chrono::steady_clock::now();
    ASSERT_TRUE(WaitForText(dir.File("token"), "access-2\n", 10000)) << ReadFile(dir.File("out"));
    const auto waited = std::chrono::steady_clock::now() - first;
    EXPECT_GE(waited, std::chrono::milliseconds(2500));
    EXPECT_LE(waited, std::chrono::milliseconds(5500));
    const auto requests = peer.Requests();
    ASSERT_EQ(requests.size(), 2u);
    // The request times recorded by the peer leave out the test's polling. 80 % of 5 s is 4.0 s,
    // which lies between the bounds 3.0 and 5.2; a service that refreshed right away, with a gap
    // near 0, would fail the lower one.
    const double gap = requests[1].at("time").get<double>() - requests[0].at("time").get<double>();
    EXPECT_GE(gap, 3.0);
    EXPECT_LE(gap, 5.2);

    // SIGHUP: the settings are read again; the next refresh asks the new endpoint.
    Settings(dir, Keys(dir, peer, "/ok-string?expires_in=3600", false));
    ::kill(service, SIGHUP);
    ASSERT_TRUE(WaitForText(dir.File("token"), "access-3\n", 10000)) << ReadFile(dir.File("out"));
    // The second token also lasts 5 s, so a third request is due soon even without the signal. Its
    // arrival alone proves little; the path of request 2, counted from 0, shows that the new
    // settings were used.
    EXPECT_EQ(peer.Requests().at(2).at("path"), "/ok-string");
    // The new lifetime is 3600 s. Allowing 100 s for the time since the answer, the expiry must
    // still lie at least 3500 s ahead, which the old lifetime of 5 s could not give.
    EXPECT_GE(*ReadTokenExpiry(dir.File("token")), static_cast<int64_t>(std::time(nullptr)) + 3500);

    ::kill(service, SIGTERM);
    int status = 0;
    ASSERT_TRUE(test::WaitProcess(service, 5000, &status));
    // WIFEXITED is false for a process that the signal itself killed, so this asks for an orderly
    // end with code 0 and not just for an end.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Read after the process has ended, so that the line about stopping is already in the file.
    const std::string log = ReadFile(dir.File("Korvalo.log"));
    EXPECT_NE(log.find("korvalo-token: started; keeping 1 token(s)"), std::string::npos) << log;
    EXPECT_NE(log.find("korvalo-token: settings reloaded"), std::string::npos) << log;
    EXPECT_NE(log.find("korvalo-token: stopped"), std::string::npos) << log;
}

TEST(KorvaloToken, StatusTellsExpiryLastRefreshAndLastError) {
    if (!test::TokenPeersAvailable()) GTEST_SKIP() << "python3 or openssl missing";
    TempDir dir;
    test::TokenEndpointPeer peer;
    ASSERT_TRUE(peer.Running());
    const std::string token = dir.File("token");
    std::string out;

    Settings(dir, Keys(dir, peer, "/ok?expires_in=3600", false));
    // With no token file yet, --status must report that and exit with 1, so a caller can tell the
    // state from the exit code alone.
    EXPECT_EQ(RunTool(dir, {"--status"}, &out), 1);
    EXPECT_NE(out.find("token:        missing"), std::string::npos) << out;
    EXPECT_EQ(RunTool(dir, {"--once"}), 0);
    EXPECT_EQ(RunTool(dir, {"--status"}, &out), 0) << out;
    const std::string expires = FormatUtcTime(*ReadTokenExpiry(token));
    // Only the leading 3 of the remaining time is compared, because the rest changes with the
    // seconds that pass between the two runs.
    EXPECT_NE(out.find("expires:      " + expires + " (in 3"), std::string::npos) << out;
    EXPECT_NE(out.find("last error:   none"), std::string::npos) << out;
    EXPECT_EQ(out.find("never"), std::string::npos) << out;

    // A refresh that fails is reported, and the token stays.
    Settings(dir, Keys(dir, peer, "/invalid_client", false));
    // Puts the expiry at 1000 s after the epoch, which is 16 min 40 s and appears below as
    // 00:16:40. Without this the token would still have most of its hour, --once would find
    // nothing due, and the failing endpoint would not be asked.
    WriteFile(TokenExpiryFile(token), "1000\n");
    EXPECT_EQ(RunTool(dir, {"--once"}, &out), 1);
    EXPECT_NE(out.find("invalid_client"), std::string::npos) << out;
    // A failed refresh must not empty or remove the token file: the last token stays for its
    // readers.
    EXPECT_EQ(ReadFile(token), "access-1\n");
    EXPECT_EQ(RunTool(dir, {"--status"}, &out), 1);
    EXPECT_NE(out.find("1970-01-01 00:16:40 UTC (expired)"), std::string::npos) << out;
    // This --status is a new process, so the error of the failed --once has to outlast the process
    // that received it.
    EXPECT_NE(out.find("HTTP 401: invalid_client (AADSTS7000215"), std::string::npos) << out;
    // The client secret was read for the refused request, and no part of it may turn up in the
    // report.
    EXPECT_EQ(out.find("s3cret"), std::string::npos) << out;
}

TEST(KorvaloToken, TakesTheProxyOfHttpsProxy) {
    if (!test::TokenPeersAvailable()) GTEST_SKIP() << "python3 or openssl missing";
    TempDir dir;
    test::TokenEndpointPeer peer;
    ASSERT_TRUE(peer.Running());
    Settings(dir, Keys(dir, peer, "/ok", false));
    // A proxy on a loopback port where nothing listens: the request fails there, and the
    // endpoint itself is never reached.
    std::string out;
    // NO_PROXY is set empty so that a value inherited from the test's environment can't exempt the
    // endpoint from the proxy. The second run clears both spellings of HTTPS_PROXY for the same
    // reason.
    EXPECT_EQ(RunTool(dir, {"--once"}, &out, {"HTTPS_PROXY=http://127.0.0.1:9", "NO_PROXY="}), 1);
    EXPECT_TRUE(peer.Requests().empty());
    const std::string log = ReadFile(dir.File("Korvalo.log"));
    EXPECT_NE(log.find("network error"), std::string::npos) << log;
    // The address and port in the message are the proxy's, which shows where the connection was
    // tried.
    EXPECT_NE(log.find("127.0.0.1 port 9"), std::string::npos) << log;
    // Without it the same settings work.
    EXPECT_EQ(RunTool(dir, {"--once"}, &out, {"HTTPS_PROXY=", "https_proxy="}), 0) << out;
}

TEST(KorvaloToken, KeepsTheTokensOfTheRelayGroupsSmtpFallbackNames) {
    if (!test::TokenPeersAvailable()) GTEST_SKIP() << "python3 or openssl missing";
    TempDir dir;
    test::TokenEndpointPeer peer;
    ASSERT_TRUE(peer.Running());
    const std::string relay_keys = "smtp_host=127.0.0.2\nsmtp_username=other@example.org\n";
    // The relay group has its own client id but shares the secret file, which Keys writes when the
    // settings are put together below.
    const std::string endpoint =
        "smtp_oauth2_client_id=relay-app\nsmtp_oauth2_client_secret_file=" + dir.File("secret") +
        "\nsmtp_oauth2_ca=" + peer.CaFile() + "\n";
    // [relay backup] keeps a token of its own; [relay plain] has none; [relay unnamed] is not
    // in smtp_fallback and is not read.
    Settings(dir, Keys(dir, peer, "/ok", false) +
                      "smtp_fallback=backup, plain\n\n[relay backup]\n" + relay_keys +
                      "smtp_oauth2_token_file=" + dir.File("backup.token") +
                      "\nsmtp_oauth2_token_url=" + peer.Url("/ok-string") + "\n" + endpoint +
                      "\n[relay plain]\n" + relay_keys + "\n[relay unnamed]\n" + relay_keys +
                      "smtp_oauth2_token_file=" + dir.File("unnamed.token") +
                      "\nsmtp_oauth2_token_url=http://not-read.example/\n");
    std::string out;
    EXPECT_EQ(RunTool(dir, {"--once"}, &out), 0) << out;
    const auto requests = peer.Requests();
    // Two requests for four sections. The URL of [relay unnamed] is plain http, so reading that
    // group would also have ended the run with exit code 2, as the last part of this test shows
    // for [relay backup].
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].at("path"), "/ok");
    EXPECT_EQ(requests[1].at("path"), "/ok-string");
    // The second form field must carry the relay's id. app-id here would mean that the group had
    // taken its client from [Korvalo].
    EXPECT_EQ(test::Fields(requests[1])[1],
              (std::pair<std::string, std::string>{"client_id", "relay-app"}));
    // The peer numbers its answers across paths, so access-1 and access-2 also show that [Korvalo]
    // was served before the relay group and that each token went to its own file.
    EXPECT_EQ(ReadFile(dir.File("token")), "access-1\n");
    EXPECT_EQ(ReadFile(dir.File("backup.token")), "access-2\n");
    EXPECT_FALSE(std::filesystem::exists(dir.File("unnamed.token")));
    EXPECT_EQ(RunTool(dir, {"--status"}, &out), 0) << out;
    EXPECT_NE(out.find(dir.File("token") + " [Korvalo, client credentials grant]"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find(dir.File("backup.token") + " [relay backup, client credentials grant]"),
              std::string::npos)
        << out;

    // A relay group's unusable value is reported with its group.
    Settings(dir, Keys(dir, peer, "/ok", false) + "smtp_fallback=backup\n\n[relay backup]\n" +
                      relay_keys + "smtp_oauth2_token_file=" + dir.File("backup.token") +
                      "\nsmtp_oauth2_token_url=http://plain.example/\n" + endpoint);
    // Exit code 2 stands for settings that can't be used, as against 1 for a refresh that was
    // tried and failed.
    EXPECT_EQ(RunTool(dir, {"--once"}, &out), 2);
    EXPECT_NE(
        out.find("[relay backup] smtp_oauth2_token_url \"http://plain.example/\" is no https"),
        std::string::npos)
        << out;
}

TEST(KorvaloToken, ReportsSettingsItCannotUse) {
    if (!test::TokenPeersAvailable()) GTEST_SKIP() << "python3 or openssl missing";
    TempDir dir;
    const std::string token = "smtp_oauth2_token_file=" + dir.File("token") + "\n";
    const std::string id = "smtp_oauth2_client_id=app\n";
    // No secret file is written in this test, so the errors below have to come from checking the
    // settings.
    const std::string secret = "smtp_oauth2_client_secret_file=" + dir.File("secret") + "\n";
    // Most cases spoil or omit one setting and keep the others usable, so the message can only be
    // about that one. "no client id", for example, still has a token file, a secret file and an
    // https URL.
    const struct {
        const char* name;
        std::string keys;
        std::string error;
    } cases[] = {
        {"no endpoint", token, "names no token endpoint: set smtp_oauth2_token_url"},
        {"http endpoint", token + id + secret + "smtp_oauth2_token_url=http://localhost/t\n",
         "smtp_oauth2_token_url \"http://localhost/t\" is no https URL"},
        {"no token file", id + secret + "smtp_oauth2_token_url=https://localhost/t\n",
         "smtp_oauth2_token_file is missing"},
        {"relative token file",
         "smtp_oauth2_token_file=token\n" + id + secret +
             "smtp_oauth2_token_url=https://localhost/t\n",
         "smtp_oauth2_token_file \"token\" is no absolute path"},
        {"no client id", token + secret + "smtp_oauth2_token_url=https://localhost/t\n",
         "smtp_oauth2_client_id is missing"},
        {"no secret", token + id + "smtp_oauth2_token_url=https://localhost/t\n",
         "smtp_oauth2_client_secret_file is missing"},
        {"service account without subject",
         token + "smtp_oauth2_service_account_file=" + dir.File("sa.json") + "\n",
         "smtp_oauth2_service_account_file needs smtp_oauth2_subject"},
        {"missing CA file",
         token + id + secret +
             "smtp_oauth2_token_url=https://localhost/t\nsmtp_oauth2_ca=/nonexistent/ca.pem\n",
         "smtp_oauth2_ca \"/nonexistent/ca.pem\" does not exist"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Settings(dir, c.keys);
        // Both modes must refuse the settings alike, with the same text and exit code 2.
        for (const char* mode : {"--once", "--status"}) {
            std::string out;
            EXPECT_EQ(RunTool(dir, {mode}, &out), 2) << out;
            EXPECT_NE(out.find(c.error), std::string::npos) << out;
        }
        // The log isn't cleared between cases and grows, but the expected texts differ from case
        // to case, so an earlier entry can't satisfy a later check.
        EXPECT_NE(ReadFile(dir.File("Korvalo.log")).find(c.error), std::string::npos);
    }
    std::string out;
    // The unusable settings of the last case are still in place and would give exit code 2 as
    // well. Only the text shows that the two options were what was refused.
    EXPECT_EQ(RunTool(dir, {"--once", "--status"}, &out), 2);
    EXPECT_NE(out.find("--once and --status exclude each other"), std::string::npos) << out;
}

}  // namespace
}  // namespace korvalo
