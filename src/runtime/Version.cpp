// The project version, from the build (KORVALO_PROJECT_VERSION is set on this file only, so that
// a new version recompiles one file).
#include "runtime/Version.h"

#ifndef KORVALO_PROJECT_VERSION
#error "KORVALO_PROJECT_VERSION must be defined by the build (CMakeLists.txt)"
#endif

namespace korvalo {

const char* ProjectVersion() noexcept { return KORVALO_PROJECT_VERSION; }

}  // namespace korvalo
