// Loading libidn2 on first use: dlopen by SONAME, the functions resolved once into the table.
#include "coders/Idn2Library.h"

#include <dlfcn.h>

#include <mutex>
#include <string>

#include "runtime/IdException.h"

namespace korvalo {

namespace {

struct LoadResult {
    Idn2Functions table;
    std::string error;  // empty once the table is complete
};

template <class Function>
bool Resolve(void* handle, const char* name, Function& slot, std::string& error) {
    void* address = ::dlsym(handle, name);
    if (address == nullptr) {
        error = std::string("libidn2 cannot be loaded: ") + kLibIdn2Name + " has no " + name;
        return false;
    }
    slot = reinterpret_cast<Function>(address);
    return true;
}

void LoadInto(LoadResult& result) {
    // RTLD_LOCAL: its symbols stay out of the process's global scope. The handle is never closed.
    void* handle = ::dlopen(kLibIdn2Name, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* reason = ::dlerror();
        result.error = std::string("libidn2 cannot be loaded: ") + kLibIdn2Name + ": " +
                       (reason != nullptr ? reason : "unknown reason");
        return;
    }
    Idn2Functions& t = result.table;
    if (!Resolve(handle, "idn2_to_ascii_8z", t.to_ascii_8z, result.error)) return;
    if (!Resolve(handle, "idn2_to_unicode_8z8z", t.to_unicode_8z8z, result.error)) return;
    if (!Resolve(handle, "idn2_strerror", t.strerror, result.error)) return;
    if (!Resolve(handle, "idn2_free", t.free, result.error)) return;
}

}  // namespace

const Idn2Functions& Idn2() {
    static LoadResult result;
    static std::once_flag once;
    std::call_once(once, [] { LoadInto(result); });
    if (!result.error.empty()) throw EIdException(result.error);
    return result.table;
}

}  // namespace korvalo
