// OpenSSL, loaded the first time a call needs TLS: libKorvalo.so does not name libssl or libcrypto
// as a dependency, so a process that sends only plain mail never maps them. The libraries are
// found by their SONAMEs through the dynamic linker's normal search, loaded once per process,
// and never unloaded; every function the TLS transport calls is resolved into one table.
#pragma once

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>

namespace korvalo {

// The SONAMEs of OpenSSL 3 (Debian 12 and 13).
inline constexpr const char* kLibSslName = "libssl.so.3";
inline constexpr const char* kLibCryptoName = "libcrypto.so.3";

// Every OpenSSL function the TLS transport calls, by library. The macros of the headers that are
// functions in disguise appear as the functions they expand to (SSL_CTX_set_min_proto_version as
// SSL_CTX_ctrl, SSL_set_tlsext_host_name as SSL_ctrl, BIO_get_mem_data as BIO_ctrl, the BIO
// retry flags as BIO_set_flags and BIO_clear_flags, the sk_ stacks as OPENSSL_sk_).
#define KORVALO_LIBSSL_FUNCTIONS(X)     \
    X(SSL_CIPHER_get_name)              \
    X(SSL_CTX_ctrl)                     \
    X(SSL_CTX_free)                     \
    X(SSL_CTX_get_cert_store)           \
    X(SSL_CTX_load_verify_locations)    \
    X(SSL_CTX_new)                      \
    X(SSL_CTX_set_default_verify_paths) \
    X(SSL_CTX_set_verify)               \
    X(SSL_connect)                      \
    X(SSL_ctrl)                         \
    X(SSL_free)                         \
    X(SSL_get0_peer_certificate)        \
    X(SSL_get_current_cipher)           \
    X(SSL_get_error)                    \
    X(SSL_get_peer_cert_chain)          \
    X(SSL_get_verify_result)            \
    X(SSL_get_version)                  \
    X(SSL_has_pending)                  \
    X(SSL_new)                          \
    X(SSL_read_ex)                      \
    X(SSL_set1_host)                    \
    X(SSL_set_bio)                      \
    X(SSL_set_connect_state)            \
    X(SSL_set_hostflags)                \
    X(SSL_set_read_ahead)               \
    X(SSL_shutdown)                     \
    X(SSL_write_ex)                     \
    X(TLS_client_method)

#define KORVALO_LIBCRYPTO_FUNCTIONS(X) \
    X(ASN1_TIME_to_tm)                 \
    X(BIO_clear_flags)                 \
    X(BIO_ctrl)                        \
    X(BIO_free)                        \
    X(BIO_get_data)                    \
    X(BIO_get_new_index)               \
    X(BIO_meth_new)                    \
    X(BIO_meth_set_create)             \
    X(BIO_meth_set_ctrl)               \
    X(BIO_meth_set_destroy)            \
    X(BIO_meth_set_read_ex)            \
    X(BIO_meth_set_write_ex)           \
    X(BIO_new)                         \
    X(BIO_new_mem_buf)                 \
    X(BIO_s_mem)                       \
    X(BIO_set_data)                    \
    X(BIO_set_flags)                   \
    X(BIO_set_init)                    \
    X(ERR_clear_error)                 \
    X(ERR_error_string_n)              \
    X(ERR_get_error)                   \
    X(GENERAL_NAMES_free)              \
    X(OPENSSL_sk_num)                  \
    X(OPENSSL_sk_pop_free)             \
    X(OPENSSL_sk_value)                \
    X(PEM_X509_INFO_read_bio)          \
    X(X509_INFO_free)                  \
    X(X509_NAME_print_ex)              \
    X(X509_STORE_add_cert)             \
    X(X509_STORE_add_crl)              \
    X(X509_get0_notAfter)              \
    X(X509_get0_notBefore)             \
    X(X509_get_ext_d2i)                \
    X(X509_get_issuer_name)            \
    X(X509_get_subject_name)           \
    X(X509_verify_cert_error_string)

struct OpenSslFunctions {
#define KORVALO_OPENSSL_MEMBER(name) decltype(&::name) name = nullptr;
    KORVALO_LIBSSL_FUNCTIONS(KORVALO_OPENSSL_MEMBER)
    KORVALO_LIBCRYPTO_FUNCTIONS(KORVALO_OPENSSL_MEMBER)
#undef KORVALO_OPENSSL_MEMBER
};

namespace openssl_detail {
extern std::atomic<const OpenSslFunctions*> g_loaded;
const OpenSslFunctions& Load();
}  // namespace openssl_detail

// The table, loading the libraries on the first call from any thread. A load that fails throws
// ETlsError naming the library and the dynamic linker's reason, on this and every later call.
inline const OpenSslFunctions& OpenSsl() {
    const OpenSslFunctions* table = openssl_detail::g_loaded.load(std::memory_order_acquire);
    return table != nullptr ? *table : openssl_detail::Load();
}

// Whether the table is loaded; nothing is loaded by asking.
inline bool OpenSslLoaded() noexcept {
    return openssl_detail::g_loaded.load(std::memory_order_acquire) != nullptr;
}

}  // namespace korvalo
