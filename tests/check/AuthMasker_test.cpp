// The masking of credentials in korvalo-check's transcript, and which keys count as secrets.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "check/SettingsReport.h"
#include "check/TranscriptIOHandler.h"

namespace korvalo {
namespace {

// Each dialogue as (side, line) pairs: 'C' client lines go through Client and must come out as
// expected; 'S' server lines update the state.
struct Exchange {
    const char* name;
    std::vector<std::pair<char, std::string>> lines;
    // One entry for each 'C' line, in order; server lines add none.
    std::vector<std::string> client_out;
};

// In the LOGIN case the AUTH line itself carries no secret and passes through, each client line
// after it is masked, and the 235 reply ends the exchange, so QUIT is shown again. With an initial
// response only the text after the mechanism is masked, and a 535 reply ends the exchange in the
// same way. An empty client line stays empty.
TEST(AuthMaskerTest, HidesEveryCredentialOfTheExchangeAndNothingElse) {
    const Exchange cases[] = {
        {"LOGIN",
         {{'C', "EHLO host"},
          {'S', "250 AUTH LOGIN"},
          {'C', "AUTH LOGIN"},
          {'S', "334 VXNlcm5hbWU6"},
          {'C', "dXNlckBleGFtcGxlLm9yZw=="},
          {'S', "334 UGFzc3dvcmQ6"},
          {'C', "c2VjcmV0"},
          {'S', "235 2.7.0 Authentication successful"},
          {'C', "QUIT"}},
         {"EHLO host", "AUTH LOGIN", "********", "********", "QUIT"}},
        {"PLAIN with initial response, refused",
         {{'C', "auth plain AHVzZXIAc2VjcmV0"}, {'S', "535 5.7.8 no"}, {'C', "QUIT"}},
         {"auth plain ********", "QUIT"}},
        {"XOAUTH2 refused: error challenge, empty answer",
         {{'C', "AUTH XOAUTH2 dXNlcj1hAWF1dGg9QmVhcmVyIHQBAQ=="},
          {'S', "334 eyJzdGF0dXMiOiI0MDEifQ=="},
          {'C', ""},
          {'S', "535 5.7.8 refused"},
          {'C', "QUIT"}},
         {"AUTH XOAUTH2 ********", "", "QUIT"}},
        {"a multi-line 235 ends the exchange at its first line",
         {{'C', "AUTH LOGIN"},
          {'S', "334 x"},
          {'C', "dXNlcg=="},
          {'S', "235-fine"},
          {'S', "235 ok"},
          {'C', "NOOP"}},
         {"AUTH LOGIN", "********", "NOOP"}},
        {"AUTHOR is no AUTH command",
         {{'C', "AUTHOR x"}, {'C', "MAIL FROM:<a@b>"}},
         {"AUTHOR x", "MAIL FROM:<a@b>"}},
    };
    for (const Exchange& c : cases) {
        AuthMasker masker;
        std::vector<std::string> out;
        for (const auto& [side, line] : c.lines) {
            if (side == 'C') {
                // Pairs are fed in dialogue order because whether a line is masked depends on the
                // server replies before it.
                out.push_back(masker.Client(line));
            } else {
                masker.Server(line);
            }
        }
        EXPECT_EQ(out, c.client_out) << c.name;
        // Holds for AUTHOR too, which must not open an exchange merely because it begins with
        // AUTH.
        EXPECT_FALSE(masker.InExchange()) << c.name;
    }
}

// Case does not matter, and a key that ends in _file, _url or _endpoint names a place rather than
// the secret, so it does not count: smtp_password is secret, smtp_password_file is not.
TEST(SecretKeyTest, PasswordsSecretsAndTokensButNotTheirFilesOrServices) {
    const struct {
        const char* key;
        bool secret;
    } cases[] = {
        {"smtp_password", true},
        {"SMTP_Password", true},
        {"smtp_oauth2_client_secret", true},
        {"smtp_oauth2_refresh_token", true},
        {"access_token", true},
        {"smtp_oauth2_token_file", false},
        {"smtp_oauth2_token_url", false},
        {"smtp_oauth2_token_endpoint", false},
        {"smtp_username", false},
        {"smtp_host", false},
        {"key_passphrase", true},
        {"smtp_oauth2_client_id", false},
        {"smtp_oauth2_client_secret_file", false},
        {"smtp_oauth2_refresh_token_file", false},
        {"smtp_password_file", false},
        {"smtp_oauth2_service_account_file", false},
    };
    for (const auto& c : cases) EXPECT_EQ(IsSecretKey(c.key), c.secret) << c.key;
    EXPECT_EQ(ShownValue("smtp_password", "hunter2"), kMaskedCredential);
    // An empty secret is reported as empty instead of masked, so the reader can tell that none is
    // set.
    EXPECT_EQ(ShownValue("smtp_password", ""), "(empty)");
    EXPECT_EQ(ShownValue("smtp_host", "mail.example.org"), "mail.example.org");
}

}  // namespace
}  // namespace korvalo
