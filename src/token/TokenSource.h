// What korvalo-token keeps for one group of the settings file: where the access token goes,
// the token endpoint, and the grant that obtains it (RFC 6749 4.4, RFC 6749 6, RFC 7523).
#pragma once

#include <string>
#include <vector>

#include "runtime/Exception.h"

namespace korvalo {

class TIniFile;

// A value of korvalo-token's own keys that it cannot use; the text names the key and group.
class TokenConfigError : public Exception {
  public:
    using Exception::Exception;
};

enum class TokenGrant {
    ClientCredentials,  // RFC 6749 4.4: client id and secret (Microsoft's app-only path)
    RefreshToken,       // RFC 6749 6: a refresh token, rotated when the endpoint sends a new one
    JwtBearer,          // RFC 7523 2.1: a service account's signed assertion (Google)
};

const char* GrantName(TokenGrant grant) noexcept;

struct TokenSource {
    std::string Group;               // the settings group: "Korvalo" or "relay NAME"
    std::string TokenFile;           // smtp_oauth2_token_file
    std::string TokenUrl;            // smtp_oauth2_token_url (https), or the key file's token_uri
    std::string ClientId;            // smtp_oauth2_client_id
    std::string ClientSecretFile;    // smtp_oauth2_client_secret_file (first line)
    std::string Scope;               // smtp_oauth2_scope
    std::string RefreshTokenFile;    // smtp_oauth2_refresh_token_file
    std::string ServiceAccountFile;  // smtp_oauth2_service_account_file (a JSON key)
    std::string Subject;             // smtp_oauth2_subject: the mailbox the service account acts as
    std::string CaFile;              // smtp_oauth2_ca: CA file for the endpoint; "": system store
    TokenGrant Grant = TokenGrant::ClientCredentials;
};

// The Google scope of SMTP, IMAP and POP, taken for a service account without a scope.
inline constexpr char kGoogleMailScope[] = "https://mail.google.com/";

// The source of `group` of `ini`, or false when the group names no token endpoint
// (neither smtp_oauth2_token_url nor smtp_oauth2_service_account_file). Raises
// TokenConfigError for a value that cannot be used: an endpoint that is not https, no
// smtp_oauth2_token_file, a grant without the keys it needs, a CA file that does not exist.
// The service account's key file is read at each refresh, not here.
bool ReadTokenSource(const TIniFile& ini, const std::string& group, TokenSource& source);

// The sources of the settings file at `path` (read under a shared lock, never written): of
// [Korvalo] and of each group [relay NAME] that its smtp_fallback names, in that order, one per
// token file. Sets the log threshold from log_level.
// Raises TokenConfigError as above, and EFOpenError or EReadError for the file itself.
std::vector<TokenSource> ReadTokenSources(const std::string& path);

// true for an URL that starts with "https://" (any case) and names a host.
bool IsHttpsUrl(const std::string& url);

}  // namespace korvalo
