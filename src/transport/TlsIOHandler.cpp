// The TLS transport: the shared client contexts, the BIO that carries records over the socket
// transport, the handshake and the record reads and writes.
#include "transport/TlsIOHandler.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>

#include "runtime/DeliveryDeadline.h"
#include "runtime/RegularFile.h"
#include "runtime/ScopeExit.h"
#include "transport/IdStack.h"
// Last: from here on the OpenSSL calls go through the table of the library loaded on first use.
#include "transport/OpenSslCalls.h"

namespace korvalo {

struct TlsContext {
    explicit TlsContext(SSL_CTX* context) noexcept : ctx(context) {}
    TlsContext(const TlsContext&) = delete;
    TlsContext& operator=(const TlsContext&) = delete;
    ~TlsContext() { SSL_CTX_free(ctx); }
    SSL_CTX* ctx;
};

namespace {

// OpenSSL's error queue of this thread as one text, oldest first; the queue is emptied.
std::string ErrorQueueText() {
    std::string text;
    unsigned long code = 0;
    while ((code = ERR_get_error()) != 0) {
        char line[256];
        ERR_error_string_n(code, line, sizeof line);
        if (!text.empty()) text += "; ";
        text += line;
    }
    return text;
}

std::string WithQueue(std::string text) {
    const std::string queue = ErrorQueueText();
    if (!queue.empty()) text += " (" + queue + ")";
    return text;
}

struct BioFree {
    void operator()(BIO* bio) const noexcept { BIO_free(bio); }
};

// --- The context cache ---------------------------------------------------------------------

struct ContextKey {
    std::string path;
    bool verify = true;
    // Identity and age of the CA file or directory; all zero for the system store.
    uint64_t device = 0;
    uint64_t inode = 0;
    int64_t mtime_ns = 0;
};

struct ContextCache {
    std::mutex mutex;  // guards entries
    std::vector<std::pair<ContextKey, std::shared_ptr<const TlsContext>>> entries;
};

// The process's contexts: built under the lock, read-only once published.
ContextCache& Contexts() {
    static ContextCache cache;
    return cache;
}

std::atomic<int32_t> g_contexts_built{0};

ContextKey KeyOf(const TlsSettings& settings) {
    ContextKey key;
    key.path = settings.CaPath;
    key.verify = settings.Verify;
    if (!settings.Verify || settings.CaPath.empty()) return key;
    struct stat info {};
    if (::stat(settings.CaPath.c_str(), &info) != 0) {
        const int error = errno;
        throw ETlsError("The CA named by smtp_tls_ca cannot be read: " + settings.CaPath + ": " +
                        std::strerror(error));
    }
    if (!S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode)) {
        throw ETlsError("The CA named by smtp_tls_ca cannot be read: " + settings.CaPath +
                        ": not a regular file");
    }
    key.device = static_cast<uint64_t>(info.st_dev);
    key.inode = static_cast<uint64_t>(info.st_ino);
    key.mtime_ns = static_cast<int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
    return key;
}

// A CA bundle far larger than any trust store (the system's holds some 200 KiB).
constexpr size_t kCaFileLimit = 16 * 1024 * 1024;

// The certificates and CRLs of a PEM file, read by us: OpenSSL's own open would wait in a FIFO
// that took the file's place after it was checked.
int LoadCaFile(SSL_CTX* ctx, const std::string& path) {
    const RegularFileRead file = ReadRegularFile(path, kCaFileLimit);
    if (file.Status != RegularFileStatus::rfRead) {
        throw ETlsError("The CA named by smtp_tls_ca cannot be read: " + path + ": " +
                        RegularFileFailure(file, kCaFileLimit));
    }
    std::unique_ptr<BIO, BioFree> in(
        BIO_new_mem_buf(file.Text.data(), static_cast<int>(file.Text.size())));
    if (!in) return 0;
    STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(in.get(), nullptr, nullptr, nullptr);
    if (infos == nullptr) return 0;
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    int added = 0;
    for (int i = 0; i < sk_X509_INFO_num(infos); ++i) {
        const X509_INFO* info = sk_X509_INFO_value(infos, i);
        if (info->x509 != nullptr && X509_STORE_add_cert(store, info->x509) == 1) ++added;
        if (info->crl != nullptr && X509_STORE_add_crl(store, info->crl) == 1) ++added;
    }
    sk_X509_INFO_pop_free(infos, X509_INFO_free);
    return added > 0 ? 1 : 0;
}

std::shared_ptr<const TlsContext> BuildContext(const TlsSettings& settings) {
    ERR_clear_error();
    auto context = std::make_shared<TlsContext>(SSL_CTX_new(TLS_client_method()));
    if (context->ctx == nullptr) throw ETlsError(WithQueue("Cannot create the TLS context"));
    SSL_CTX* ctx = context->ctx;
    // TLS 1.2 at least (RFC 8996 retires 1.0 and 1.1); ciphers and security level stay
    // OpenSSL's defaults.
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) {
        throw ETlsError(WithQueue("Cannot set the lowest TLS version"));
    }
    if (settings.Verify) {
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
        int loaded = 0;
        if (settings.CaPath.empty()) {
            loaded = SSL_CTX_set_default_verify_paths(ctx);
        } else {
            struct stat info {};
            const bool directory =
                ::stat(settings.CaPath.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
            loaded = directory
                         ? SSL_CTX_load_verify_locations(ctx, nullptr, settings.CaPath.c_str())
                         : LoadCaFile(ctx, settings.CaPath);
        }
        if (loaded != 1) {
            throw ETlsError(
                WithQueue(settings.CaPath.empty()
                              ? std::string("Cannot load the system trust store")
                              : "Cannot load the CA named by smtp_tls_ca: " + settings.CaPath));
        }
    } else {
        SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    }
    g_contexts_built.fetch_add(1, std::memory_order_relaxed);
    return context;
}

// --- The BIO ---------------------------------------------------------------------------------

TlsIOHandler* HandlerOf(BIO* bio) { return static_cast<TlsIOHandler*>(BIO_get_data(bio)); }

int BioWriteEx(BIO* bio, const char* data, size_t length, size_t* written) {
    BIO_clear_retry_flags(bio);
    TlsIOHandler* handler = HandlerOf(bio);
    if (handler == nullptr) return 0;
    const int result = handler->BioWrite(data, length, written);
    if (result <= 0 && handler->BioRetry()) BIO_set_retry_write(bio);
    return result;
}

int BioReadEx(BIO* bio, char* data, size_t length, size_t* read) {
    BIO_clear_retry_flags(bio);
    TlsIOHandler* handler = HandlerOf(bio);
    if (handler == nullptr) return 0;
    const int result = handler->BioRead(data, length, read);
    if (result <= 0 && handler->BioRetry()) BIO_set_retry_read(bio);
    return result;
}

long BioCtrl(BIO* /*bio*/, int command, long /*number*/, void* /*pointer*/) {
    // Writes go to the socket at once, so a flush has nothing to do.
    return command == BIO_CTRL_FLUSH ? 1 : 0;
}

int BioCreate(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
}

int BioDestroy(BIO* bio) {
    if (bio == nullptr) return 0;
    BIO_set_data(bio, nullptr);  // the handler is not the BIO's to free
    return 1;
}

// Made once per process and never freed: OpenSSL keeps it for as long as any BIO uses it.
BIO_METHOD* SocketBioMethod() {
    static BIO_METHOD* const method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "korvalo socket");
        if (m == nullptr) return m;
        BIO_meth_set_write_ex(m, BioWriteEx);
        BIO_meth_set_read_ex(m, BioReadEx);
        BIO_meth_set_ctrl(m, BioCtrl);
        BIO_meth_set_create(m, BioCreate);
        BIO_meth_set_destroy(m, BioDestroy);
        return m;
    }();
    return method;
}

int32_t ClampLength(size_t length) {
    return static_cast<int32_t>(std::min<size_t>(length, static_cast<size_t>(INT32_MAX)));
}

SSL* AsSsl(const std::unique_ptr<void, TlsIOHandler::SslFree>& ssl) {
    return static_cast<SSL*>(ssl.get());
}

}  // namespace

std::shared_ptr<const TlsContext> SharedTlsContext(const TlsSettings& settings) {
    const ContextKey key = KeyOf(settings);
    ContextCache& cache = Contexts();
    std::lock_guard<std::mutex> lock(cache.mutex);
    for (auto it = cache.entries.begin(); it != cache.entries.end(); ++it) {
        const ContextKey& held = it->first;
        if (held.path != key.path || held.verify != key.verify) continue;
        if (held.device == key.device && held.inode == key.inode && held.mtime_ns == key.mtime_ns) {
            return it->second;
        }
        // The CA file was replaced or changed: sessions still running keep the old context.
        cache.entries.erase(it);
        break;
    }
    auto context = BuildContext(settings);
    cache.entries.emplace_back(key, context);
    return context;
}

int32_t TlsContextsBuilt() noexcept { return g_contexts_built.load(std::memory_order_relaxed); }

bool IsAddressLiteral(const std::string& host) {
    unsigned char address[sizeof(in6_addr)];
    return ::inet_pton(AF_INET, host.c_str(), address) == 1 ||
           ::inet_pton(AF_INET6, host.c_str(), address) == 1;
}

std::string TlsPeerName(const std::string& host) {
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        std::string inner = host.substr(1, host.size() - 2);
        unsigned char address[sizeof(in6_addr)];
        if (::inet_pton(AF_INET6, inner.c_str(), address) == 1) return inner;
    }
    return host;
}

void TlsIOHandler::SslFree::operator()(void* ssl) const noexcept {
    SSL_free(static_cast<SSL*>(ssl));
}

TlsIOHandler::TlsIOHandler(TComponent* owner) : TIdIOHandlerSocket(owner) {}

TlsIOHandler::~TlsIOHandler() {
    // A connection destroyed without a Close (a refused call ends so) still ends its session
    // properly; the base's destructor closes the socket after this.
    SendCloseNotify();
    FreeSession();
}

void TlsIOHandler::FreeSession() noexcept {
    ssl_.reset();  // frees the BIO with it
    context_.reset();
    failed_ = false;
    established_ = false;
    close_notify_received_ = false;
    close_notify_sent_ = false;
    if (OpenSslLoaded()) ERR_clear_error();
}

void TlsIOHandler::ResetIoState() noexcept {
    bio_retry_ = false;
    timed_out_ = false;
    peer_closed_ = false;
    io_errno_ = 0;
    io_exception_ = nullptr;
}

int32_t TlsIOHandler::WaitBudget() const noexcept {
    int32_t limit = wait_limit_;
    // The close waits no longer than kCloseNotifyLimitMs for room to send its alert.
    if (closing_ && (limit == TimeoutInfinite || limit > kCloseNotifyLimitMs))
        limit = kCloseNotifyLimitMs;
    const DeliveryDeadline* deadline = Deadline();
    if (deadline == nullptr) return limit;
    const int32_t bounded = deadline->Bound(limit == TimeoutInfinite ? -1 : limit);
    return bounded < 0 ? TimeoutInfinite : bounded;
}

void TlsIOHandler::ConnectClient(const std::string& host, int32_t port, const std::string& bound_ip,
                                 int32_t bound_port, int32_t bound_port_min, int32_t bound_port_max,
                                 int32_t timeout) {
    FreeSession();
    TIdIOHandlerSocket::ConnectClient(host, port, bound_ip, bound_port, bound_port_min,
                                      bound_port_max, timeout);
    if (implicit_) StartTls(host);
}

void TlsIOHandler::StartTls(const std::string& dialled) {
    if (!IsConnected()) throw EIdNotConnected();
    const std::string host = TlsPeerName(dialled);
    FreeSession();
    context_ = SharedTlsContext(settings_);
    host_ = host;
    ERR_clear_error();
    ssl_.reset(SSL_new(context_->ctx));
    SSL* ssl = AsSsl(ssl_);
    if (ssl == nullptr) throw ETlsError(WithQueue("Cannot create a TLS session"));
    BIO* bio = BIO_new(SocketBioMethod());
    if (bio == nullptr) throw ETlsError(WithQueue("Cannot create a TLS session"));
    BIO_set_data(bio, this);
    SSL_set_bio(ssl, bio, bio);
    SSL_set_connect_state(ssl);
    // Read whole socket buffers rather than a record header and then its body: one wait and
    // one receive per burst instead of two of each per record.
    SSL_set_read_ahead(ssl, 1);
    // RFC 6066 3: the server name goes only as a DNS name, never as an address literal.
    if (!IsAddressLiteral(host) && SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) {
        throw ETlsError(WithQueue("Cannot set the TLS server name " + host));
    }
    if (settings_.Verify) {
        // RFC 6125: the name we dialled must be in the certificate (an address literal as an
        // iPAddress entry); no partial wildcards such as "f*.example.com".
        SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        if (SSL_set1_host(ssl, host.c_str()) != 1) {
            throw ETlsError(
                WithQueue("Cannot check the certificate against the host name " + host));
        }
    }
    for (;;) {
        ResetIoState();
        ERR_clear_error();
        const int rc = SSL_connect(ssl);
        if (rc == 1) {
            established_ = true;
            return;
        }
        const int error = SSL_get_error(ssl, rc);
        if (io_exception_) {
            failed_ = true;
            std::rethrow_exception(io_exception_);
        }
        if ((error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) && !timed_out_) {
            continue;
        }
        failed_ = true;
        if (timed_out_) {
            ERR_clear_error();
            throw ETlsError("TLS handshake with " + host + " timed out");
        }
        throw ETlsError("TLS handshake with " + host + " failed: " + FailureText(error));
    }
}

std::string TlsIOHandler::FailureText(int ssl_error) const {
    std::string text;
    SSL* ssl = AsSsl(ssl_);
    if (ssl != nullptr && settings_.Verify) {
        const long verdict = SSL_get_verify_result(ssl);
        if (verdict != X509_V_OK) {
            text =
                std::string("certificate verify failed: ") + X509_verify_cert_error_string(verdict);
        }
    }
    if (text.empty() && io_errno_ != 0) {
        TIdStack* stack = GlobalStack();
        text = stack != nullptr ? stack->SocketErrorText(io_errno_) : std::strerror(io_errno_);
    }
    if (text.empty() && peer_closed_) text = "the server closed the connection";
    const std::string queue = ErrorQueueText();
    if (text.empty()) return queue.empty() ? "TLS error " + std::to_string(ssl_error) : queue;
    if (!queue.empty()) text += " (" + queue + ")";
    return text;
}

int TlsIOHandler::BioRead(char* buffer, size_t length, size_t* done) noexcept {
    bio_retry_ = false;
    try {
        // The wait happens in the receive itself where the socket allows (one system call).
        int32_t budget = WaitBudget();
        if (read_limited_ && read_limit_ != TimeoutInfinite &&
            (budget == TimeoutInfinite || read_limit_ < budget))
            budget = read_limit_;
        bool timed_out = false;
        const int32_t n = SocketReceiveWithin(buffer, ClampLength(length), budget, timed_out);
        if (timed_out) {
            timed_out_ = true;
            bio_retry_ = true;
            return 0;
        }
        if (n > 0) {
            *done = static_cast<size_t>(n);
            return 1;
        }
        if (n == 0) {
            peer_closed_ = true;
            return 0;
        }
        const int error = errno;
        if (error == EAGAIN || error == EWOULDBLOCK) {
            bio_retry_ = true;
            return 0;
        }
        io_errno_ = error;
    } catch (...) {
        io_exception_ = std::current_exception();
    }
    return 0;
}

int TlsIOHandler::BioWrite(const char* buffer, size_t length, size_t* done) noexcept {
    bio_retry_ = false;
    try {
        const int32_t n = TIdIOHandlerSocket::Send(buffer, ClampLength(length));
        if (n > 0) {
            *done = static_cast<size_t>(n);
            return 1;
        }
        const int error = n == 0 ? EAGAIN : errno;
        if (error == EAGAIN || error == EWOULDBLOCK) {
            // A non-blocking socket whose send buffer is full: wait until it takes bytes again.
            TIdSocketHandles writable{Binding()->Handle()};
            if (GlobalStack()->SelectSockets(nullptr, &writable, nullptr, WaitBudget()) != 1) {
                timed_out_ = true;
            }
            bio_retry_ = true;
            return 0;
        }
        io_errno_ = error;
    } catch (...) {
        io_exception_ = std::current_exception();
    }
    return 0;
}

bool TlsIOHandler::WaitReadable(int32_t milliseconds) {
    SSL* ssl = AsSsl(ssl_);
    // Decrypted bytes, or received ones not yet decrypted (read-ahead), need no wait.
    if (ssl != nullptr && !failed_ && SSL_has_pending(ssl) == 1) return true;
    if (const DeliveryDeadline* deadline = Deadline()) {
        // The call's deadline cuts every wait short, the reply waits included.
        const int32_t bounded =
            deadline->Bound(milliseconds == TimeoutInfinite ? -1 : milliseconds);
        milliseconds = bounded < 0 ? TimeoutInfinite : bounded;
    }
    return TIdIOHandlerSocket::WaitReadable(milliseconds);
}

int32_t TlsIOHandler::ReceiveWithin(void* buffer, int32_t length, int32_t milliseconds,
                                    bool& timed_out) {
    if (ssl_ == nullptr)
        return TIdIOHandlerSocket::ReceiveWithin(buffer, length, milliseconds, timed_out);
    // A negative limit other than TimeoutInfinite is the wait's own error (EINVAL).
    if (milliseconds < 0 && milliseconds != TimeoutInfinite)
        return TIdIOHandler::ReceiveWithin(buffer, length, milliseconds, timed_out);
    // No wait before the read: bytes already decrypted need none, and the socket receive under
    // SSL_read waits at most `milliseconds` (the deadline's bound comes with WaitBudget).
    timed_out = false;
    read_limit_ = milliseconds;
    read_limited_ = true;
    ScopeExit unlimited([this] { read_limited_ = false; });
    try {
        return Receive(buffer, length);
    } catch (const EIdReadTimeout&) {
        if (!timed_out_ || failed_) throw;
        timed_out = true;
        return -1;
    }
}

int32_t TlsIOHandler::Receive(void* buffer, int32_t length) {
    SSL* ssl = AsSsl(ssl_);
    if (ssl == nullptr) return TIdIOHandlerSocket::Receive(buffer, length);
    if (!IsConnected()) throw EIdClosedSocket();
    if (failed_) throw ETlsError("The TLS session with " + host_ + " has failed");
    for (;;) {
        ResetIoState();
        ERR_clear_error();
        size_t got = 0;
        const int rc = SSL_read_ex(ssl, buffer, static_cast<size_t>(std::max(length, 0)), &got);
        if (rc == 1) return static_cast<int32_t>(got);
        const int error = SSL_get_error(ssl, rc);
        if (io_exception_) {
            failed_ = true;
            std::rethrow_exception(io_exception_);
        }
        if (error == SSL_ERROR_ZERO_RETURN) {  // the peer's close_notify
            failed_ = true;
            close_notify_received_ = true;  // ours still answers it at the close
            return 0;
        }
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
            if (timed_out_) throw EIdReadTimeout();
            continue;
        }
        failed_ = true;
        if (peer_closed_) {  // a close without close_notify: the reply reader sees the end
            ERR_clear_error();
            return 0;
        }
        if (io_errno_ != 0) {
            ERR_clear_error();
            errno = io_errno_;
            return -1;
        }
        throw ETlsError("TLS read from " + host_ + " failed: " + FailureText(error));
    }
}

int32_t TlsIOHandler::Send(const void* buffer, int32_t length) {
    SSL* ssl = AsSsl(ssl_);
    if (ssl == nullptr) return TIdIOHandlerSocket::Send(buffer, length);
    if (!IsConnected()) throw EIdClosedSocket();
    if (failed_) throw ETlsError("The TLS session with " + host_ + " has failed");
    if (length <= 0) return 0;
    for (;;) {
        ResetIoState();
        ERR_clear_error();
        size_t written = 0;
        const int rc = SSL_write_ex(ssl, buffer, static_cast<size_t>(length), &written);
        if (rc == 1) return static_cast<int32_t>(written);
        const int error = SSL_get_error(ssl, rc);
        if (io_exception_) {
            failed_ = true;
            std::rethrow_exception(io_exception_);
        }
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
            if (timed_out_) throw EIdException("Write Timeout");
            continue;  // the same buffer again, as SSL_write asks
        }
        failed_ = true;
        if (io_errno_ != 0) {  // the socket's own error and text, as on the plain road
            ERR_clear_error();
            errno = io_errno_;
            return -1;
        }
        throw ETlsError("TLS write to " + host_ + " failed: " + FailureText(error));
    }
}

void TlsIOHandler::Close() {
    SendCloseNotify();
    FreeSession();
    TIdIOHandlerSocket::Close();
}

void TlsIOHandler::SendCloseNotify() noexcept {
    SSL* ssl = AsSsl(ssl_);
    // RFC 8446 6.1: each side sends close_notify before it closes its side, also in answer to
    // the peer's. Not after a fatal error (OpenSSL forbids SSL_shutdown then: the peer had an
    // alert or the connection is gone), nor for a handshake that did not finish.
    if (ssl == nullptr || !established_ || close_notify_sent_ ||
        (failed_ && !close_notify_received_))
        return;
    try {
        if (!IsConnected()) return;
    } catch (...) {
        return;
    }
    ResetIoState();
    ERR_clear_error();
    // One call sends our close_notify, within what is left of the call's time; the peer's is
    // not awaited (RFC 8446 6.1 allows it).
    closing_ = true;
    close_notify_sent_ = true;
    (void)SSL_shutdown(ssl);
    closing_ = false;
    ResetIoState();
    ERR_clear_error();
}

void TlsIOHandler::Open() {
    SendCloseNotify();
    FreeSession();
    TIdIOHandlerSocket::Open();
}

std::string TlsIOHandler::ProtocolVersion() const {
    SSL* ssl = AsSsl(ssl_);
    return ssl != nullptr ? SSL_get_version(ssl) : std::string();
}

namespace {

std::string NameText(const X509_NAME* name) {
    std::unique_ptr<BIO, BioFree> out(BIO_new(BIO_s_mem()));
    if (!out) return {};
    X509_NAME_print_ex(out.get(), name, 0, XN_FLAG_RFC2253);
    char* data = nullptr;
    const long size = BIO_get_mem_data(out.get(), &data);
    std::string text = size > 0 ? std::string(data, static_cast<size_t>(size)) : std::string();
    ERR_clear_error();
    return text;
}

// Seconds since the epoch of an ASN.1 time (RFC 5280 4.1.2.5); 0 when it does not read.
int64_t EpochSeconds(const ASN1_TIME* time) {
    struct tm parts {};
    if (time == nullptr || ASN1_TIME_to_tm(time, &parts) != 1) return 0;
    return static_cast<int64_t>(timegm(&parts));
}

std::vector<std::string> HostAltNames(X509* certificate) {
    std::vector<std::string> names;
    auto* general = static_cast<GENERAL_NAMES*>(
        X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
    if (general == nullptr) return names;
    for (int i = 0; i < sk_GENERAL_NAME_num(general); ++i) {
        const GENERAL_NAME* entry = sk_GENERAL_NAME_value(general, i);
        if (entry->type == GEN_DNS) {
            const ASN1_IA5STRING* dns = entry->d.dNSName;
            names.push_back("DNS:" + std::string(reinterpret_cast<const char*>(dns->data),
                                                 static_cast<size_t>(dns->length)));
        } else if (entry->type == GEN_IPADD) {
            const ASN1_OCTET_STRING* ip = entry->d.iPAddress;
            char text[INET6_ADDRSTRLEN] = "";
            const int family = ip->length == 4 ? AF_INET : ip->length == 16 ? AF_INET6 : 0;
            if (family != 0 && inet_ntop(family, ip->data, text, sizeof text) != nullptr)
                names.push_back(std::string("IP:") + text);
        }
    }
    GENERAL_NAMES_free(general);
    ERR_clear_error();
    return names;
}

}  // namespace

std::string TlsIOHandler::PeerSubject() const {
    SSL* ssl = AsSsl(ssl_);
    if (ssl == nullptr) return {};
    X509* certificate = SSL_get0_peer_certificate(ssl);
    if (certificate == nullptr) return {};
    return NameText(X509_get_subject_name(certificate));
}

std::string TlsIOHandler::CipherName() const {
    SSL* ssl = AsSsl(ssl_);
    const SSL_CIPHER* cipher = ssl != nullptr ? SSL_get_current_cipher(ssl) : nullptr;
    return cipher != nullptr ? SSL_CIPHER_get_name(cipher) : std::string();
}

std::optional<TlsPeerCertificate> TlsIOHandler::PeerCertificate() const {
    SSL* ssl = AsSsl(ssl_);
    if (ssl == nullptr) return std::nullopt;
    X509* certificate = SSL_get0_peer_certificate(ssl);
    if (certificate == nullptr) {
        // A handshake that failed on the certificate never made it the session's peer, but the
        // chain it received holds it first.
        STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl);
        if (chain != nullptr && sk_X509_num(chain) > 0) certificate = sk_X509_value(chain, 0);
    }
    if (certificate == nullptr) return std::nullopt;
    TlsPeerCertificate info;
    info.Subject = NameText(X509_get_subject_name(certificate));
    info.Issuer = NameText(X509_get_issuer_name(certificate));
    info.NotBefore = EpochSeconds(X509_get0_notBefore(certificate));
    info.NotAfter = EpochSeconds(X509_get0_notAfter(certificate));
    info.AltNames = HostAltNames(certificate);
    return info;
}

}  // namespace korvalo
