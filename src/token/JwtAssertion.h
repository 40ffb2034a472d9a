// The JWT bearer assertion of RFC 7523 for a service account's key (Google's JSON key file):
// header and claims as JSON (RFC 7519), signed RS256 (RFC 7518 3.3) with OpenSSL, each part
// base64url without padding (RFC 7515 2).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/Exception.h"

namespace korvalo {

class JwtError : public Exception {
  public:
    using Exception::Exception;
};

// What a service account's JSON key holds that the assertion needs.
struct ServiceAccountKey {
    std::string ClientEmail;   // client_email: the issuer
    std::string PrivateKey;    // private_key: PEM (PKCS #8)
    std::string PrivateKeyId;  // private_key_id: the header's kid, when present
    std::string TokenUri;      // token_uri: the endpoint, when present
};

// Parses the key file's text; raises JwtError naming the missing field (never a key's bytes).
ServiceAccountKey ParseServiceAccountKey(const std::string& json);

// The lifetime of an assertion: Google accepts at most one hour.
inline constexpr int64_t kAssertionLifetime = 3600;

// header.claims.signature for issuer = the key's client_email, `subject` (the mailbox),
// `scope`, audience = `audience` (the token endpoint), iat = `now`, exp = now +
// kAssertionLifetime. Raises JwtError when the key cannot be read or cannot sign.
std::string MakeJwtAssertion(const ServiceAccountKey& key, const std::string& subject,
                             const std::string& scope, const std::string& audience, int64_t now);

// base64url without padding (RFC 4648 5).
std::string Base64Url(std::string_view bytes);

}  // namespace korvalo
