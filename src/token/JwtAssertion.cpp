// The JWT bearer assertion.
#include "token/JwtAssertion.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "coders/IdCoderMIME.h"

namespace korvalo {

namespace {

// Looks up one text field. A value that is absent, null, a number or an object counts the same: a
// required one raises JwtError with the field's name, an optional one gives an empty string. A
// field that is present but empty passes even when required.
std::string Field(const nlohmann::json& object, const char* name, bool required) {
    const auto it = object.find(name);
    if (it == object.end() || !it->is_string()) {
        if (required)
            throw JwtError(std::string("the service account key has no text field \"") + name +
                           "\"");
        return {};
    }
    return it->get<std::string>();
}

}  // namespace

ServiceAccountKey ParseServiceAccountKey(const std::string& json) {
    // The `false` turns off the parser's exceptions; malformed text comes back as a discarded
    // value, so the caller gets one JwtError that quotes nothing of the input.
    const nlohmann::json object = nlohmann::json::parse(json, nullptr, false);
    if (object.is_discarded() || !object.is_object())
        throw JwtError("the service account key is no JSON object");
    ServiceAccountKey key;
    key.ClientEmail = Field(object, "client_email", true);
    key.PrivateKey = Field(object, "private_key", true);
    key.PrivateKeyId = Field(object, "private_key_id", false);
    key.TokenUri = Field(object, "token_uri", false);
    return key;
}

// Turns base64 into the URL alphabet after stripping the padding: "+/8=" becomes "-_8".
std::string Base64Url(std::string_view bytes) {
    std::string text = TIdEncoderMIME::EncodeWith<TIdEncoderMIME>(bytes);
    while (!text.empty() && text.back() == '=') text.pop_back();
    for (char& c : text) {
        if (c == '+') c = '-';
        if (c == '/') c = '_';
    }
    return text;
}

std::string MakeJwtAssertion(const ServiceAccountKey& key, const std::string& subject,
                             const std::string& scope, const std::string& audience, int64_t now) {
    nlohmann::json header = {{"alg", "RS256"}, {"typ", "JWT"}};
    // An empty id means the key file had none, and the header then goes out without a kid.
    if (!key.PrivateKeyId.empty()) header["kid"] = key.PrivateKeyId;
    // The times are whole seconds: `now` = 1700000000 gives exp = 1700003600.
    const nlohmann::json claims = {
        {"iss", key.ClientEmail}, {"sub", subject}, {"scope", scope},
        {"aud", audience},        {"iat", now},     {"exp", now + kAssertionLifetime}};
    // The signature covers exactly these bytes, so this string is both signed and returned;
    // dumping the JSON a second time for the result is avoided.
    const std::string signing_input = Base64Url(header.dump()) + "." + Base64Url(claims.dump());

    // The BIO reads the key's text in place without copying it, so `key` must outlive it.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(key.PrivateKey.data(), static_cast<int>(key.PrivateKey.size())), &BIO_free);
    if (!bio) throw JwtError("cannot read the service account's private key");
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
        PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
    // The header already promises RS256. A key of another type, such as an elliptic curve key,
    // must stop here or the signature would contradict the alg field.
    if (!pkey || EVP_PKEY_get_base_id(pkey.get()) != EVP_PKEY_RSA)
        throw JwtError("the service account's private_key is no RSA key in PEM form");
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                    &EVP_MD_CTX_free);
    // The first EVP_DigestSign gets no buffer and only reports the size needed; the second one
    // signs. A 2048-bit key gives 256 bytes.
    size_t length = 0;
    // RS256: RSASSA-PKCS1-v1_5 with SHA-256 (the default padding of an RSA key).
    if (!context ||
        EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, pkey.get()) != 1 ||
        EVP_DigestSign(context.get(), nullptr, &length,
                       reinterpret_cast<const unsigned char*>(signing_input.data()),
                       signing_input.size()) != 1) {
        throw JwtError("cannot sign the assertion with the service account's key");
    }
    std::string signature(length, '\0');
    if (EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                       reinterpret_cast<const unsigned char*>(signing_input.data()),
                       signing_input.size()) != 1) {
        throw JwtError("cannot sign the assertion with the service account's key");
    }
    // The second call sets `length` to the bytes really written, which may be fewer than the size
    // first reported.
    signature.resize(length);
    return signing_input + "." + Base64Url(signature);
}

}  // namespace korvalo
