# Fails when a file under src/ includes a header of a layer it may not use.
#
#   cmake -DSOURCE_DIR=<top> [-DSTAMP=<file>] -P cmake/CheckLayers.cmake
#
# Each folder of src/ is a layer; a layer may include its own headers and those of the layers it
# is allowed below. The table is the one the libraries are linked by (CMakeLists.txt).
cmake_minimum_required(VERSION 3.25)
if(NOT SOURCE_DIR)
  message(FATAL_ERROR "CheckLayers: SOURCE_DIR is not set")
endif()
include(${CMAKE_CURRENT_LIST_DIR}/Layers.cmake)

set(violations "")
file(GLOB_RECURSE sources RELATIVE ${SOURCE_DIR}/src ${SOURCE_DIR}/src/*.h ${SOURCE_DIR}/src/*.cpp)
foreach(source IN LISTS sources)
  string(REGEX MATCH "^[^/]+" layer "${source}")
  if(NOT DEFINED KORVALO_LAYER_USES_${layer})
    string(APPEND violations "  src/${source}: folder '${layer}' is not a known layer\n")
    continue()
  endif()
  set(allowed ${layer} ${KORVALO_LAYER_USES_${layer}})
  file(STRINGS ${SOURCE_DIR}/src/${source} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line IN LISTS includes)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*" "\\1" header "${line}")
    if(NOT header MATCHES "/")
      continue()  # a header beside the file, same layer
    endif()
    string(REGEX MATCH "^[^/]+" target "${header}")
    if(NOT target IN_LIST allowed)
      string(APPEND violations
             "  src/${source}: includes \"${header}\" but layer '${layer}' may use only: ${allowed}\n")
    endif()
  endforeach()
endforeach()

if(violations)
  message(FATAL_ERROR "Includes against the layers:\n${violations}")
endif()
if(STAMP)
  file(TOUCH ${STAMP})
endif()
