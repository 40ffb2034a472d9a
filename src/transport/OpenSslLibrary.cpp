// Loading OpenSSL on first use: dlopen by SONAME, the functions resolved once into the table.
#include "transport/OpenSslLibrary.h"

#include <dlfcn.h>

#include <mutex>
#include <string>

#include "transport/TlsIOHandler.h"

namespace korvalo {

namespace openssl_detail {

std::atomic<const OpenSslFunctions*> g_loaded{nullptr};

namespace {

struct LoadResult {
    OpenSslFunctions table;
    std::string error;  // empty once the table is complete
};

// The library loaded for the life of the process (a handle that is never closed), or nullptr
// with the dynamic linker's reason in `error`.
void* OpenLibrary(const char* soname, std::string& error) {
    // RTLD_LOCAL: the symbols stay out of the process's global scope, so that whatever else the
    // process loads (another OpenSSL, the database server's own libraries) is not bound to them.
    void* handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* reason = ::dlerror();
        error = std::string("OpenSSL cannot be loaded: ") + soname + ": " +
                (reason != nullptr ? reason : "unknown reason");
    }
    return handle;
}

template <class Function>
bool Resolve(void* handle, const char* soname, const char* name, Function& slot,
             std::string& error) {
    void* address = ::dlsym(handle, name);
    if (address == nullptr) {
        error = std::string("OpenSSL cannot be loaded: ") + soname + " has no " + name;
        return false;
    }
    slot = reinterpret_cast<Function>(address);
    return true;
}

void LoadInto(LoadResult& result) {
    void* crypto = OpenLibrary(kLibCryptoName, result.error);
    if (crypto == nullptr) return;
    void* ssl = OpenLibrary(kLibSslName, result.error);
    if (ssl == nullptr) return;
    OpenSslFunctions& t = result.table;
#define KORVALO_FROM_SSL(name) \
    if (!Resolve(ssl, kLibSslName, #name, t.name, result.error)) return;
#define KORVALO_FROM_CRYPTO(name) \
    if (!Resolve(crypto, kLibCryptoName, #name, t.name, result.error)) return;
    KORVALO_LIBSSL_FUNCTIONS(KORVALO_FROM_SSL)
    KORVALO_LIBCRYPTO_FUNCTIONS(KORVALO_FROM_CRYPTO)
#undef KORVALO_FROM_SSL
#undef KORVALO_FROM_CRYPTO
}

}  // namespace

const OpenSslFunctions& Load() {
    static LoadResult result;
    static std::once_flag once;
    std::call_once(once, [] {
        LoadInto(result);
        if (result.error.empty()) g_loaded.store(&result.table, std::memory_order_release);
    });
    if (!result.error.empty()) throw ETlsError(result.error);
    return result.table;
}

}  // namespace openssl_detail

}  // namespace korvalo
