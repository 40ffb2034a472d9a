// libidn2, loaded the first time an address needs IDNA: libKorvalo.so does not name it (nor
// libunistring) as a dependency, so ASCII mail never maps it. Found by its SONAME through the
// dynamic linker's normal search, loaded once per process and never unloaded.
#pragma once

#include <idn2.h>

namespace korvalo {

inline constexpr const char* kLibIdn2Name = "libidn2.so.0";

struct Idn2Functions {
    decltype(&::idn2_to_ascii_8z) to_ascii_8z = nullptr;
    decltype(&::idn2_to_unicode_8z8z) to_unicode_8z8z = nullptr;
    decltype(&::idn2_strerror) strerror = nullptr;
    decltype(&::idn2_free) free = nullptr;
};

// The table, loading the library on the first call from any thread. A load that fails throws
// EIdException naming the library and the dynamic linker's reason, on this and every later call.
const Idn2Functions& Idn2();

}  // namespace korvalo
