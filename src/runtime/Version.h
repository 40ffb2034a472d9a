// The version of this build of the project, as CMake's project() names it, for the tools'
// --version, the UDR module's KORVALO_VERSION() and whatever else reports which build it is.
#pragma once

namespace korvalo {

// "2.0.0" and the like (semantic versioning); the one source is project(... VERSION ...) of
// the top-level CMakeLists.txt, compiled into Version.cpp alone.
const char* ProjectVersion() noexcept;

}  // namespace korvalo
