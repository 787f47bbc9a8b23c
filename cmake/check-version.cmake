# The version macros of the public header must name the project's version,
# which the CMake package, gatewarden.pc and the Debian package carry.

file(STRINGS ${PROJECT_SOURCE_DIR}/include/gatewarden.hpp gatewarden_version_lines
  REGEX "^#define GATEWARDEN_VERSION_(MAJOR|MINOR|PATCH) ")
foreach(part MAJOR MINOR PATCH)
  set(gatewarden_header_${part} "")
  foreach(line IN LISTS gatewarden_version_lines)
    if(line MATCHES "^#define GATEWARDEN_VERSION_${part} +([0-9]+)$")
      set(gatewarden_header_${part} ${CMAKE_MATCH_1})
    endif()
  endforeach()
endforeach()
set(gatewarden_header_version
  "${gatewarden_header_MAJOR}.${gatewarden_header_MINOR}.${gatewarden_header_PATCH}")
if(NOT gatewarden_header_version STREQUAL
   "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}")
  message(FATAL_ERROR "include/gatewarden.hpp says version "
    "${gatewarden_header_version}, the project ${PROJECT_VERSION}: "
    "update GATEWARDEN_VERSION_MAJOR, _MINOR and _PATCH")
endif()
