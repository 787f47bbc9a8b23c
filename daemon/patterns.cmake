# gatewardend's log patterns: the matcher (Hyperscan finds the lines, RE2
# takes an address where the pattern's shape does not tell where it is),
# the presets and the scan of a log file.  gatewarden_patterns_missing names
# what is missing, empty when all is there.
set(gatewarden_patterns_missing "")
find_package(PkgConfig QUIET)
if(PkgConfig_FOUND)
  pkg_check_modules(GATEWARDEN_HYPERSCAN QUIET IMPORTED_TARGET GLOBAL libhs)
  pkg_check_modules(GATEWARDEN_RE2 QUIET IMPORTED_TARGET GLOBAL re2)
endif()
if(NOT TARGET PkgConfig::GATEWARDEN_HYPERSCAN)
  list(APPEND gatewarden_patterns_missing "Hyperscan (Debian libhyperscan-dev)")
endif()
if(NOT TARGET PkgConfig::GATEWARDEN_RE2)
  list(APPEND gatewarden_patterns_missing "RE2 (Debian libre2-dev)")
endif()
list(JOIN gatewarden_patterns_missing " and " gatewarden_patterns_missing)

if(NOT gatewarden_patterns_missing)
  add_library(gatewardend_patterns STATIC
    ${CMAKE_CURRENT_LIST_DIR}/matcher.cpp
    ${CMAKE_CURRENT_LIST_DIR}/address_locator.cpp
    ${CMAKE_CURRENT_LIST_DIR}/pattern_tail.cpp
    ${CMAKE_CURRENT_LIST_DIR}/presets.cpp)
  target_include_directories(gatewardend_patterns PUBLIC ${CMAKE_CURRENT_LIST_DIR})
  target_link_libraries(gatewardend_patterns
    PUBLIC PkgConfig::GATEWARDEN_HYPERSCAN PkgConfig::GATEWARDEN_RE2
    PRIVATE gatewarden_build_flags)
  set_target_properties(gatewardend_patterns PROPERTIES POSITION_INDEPENDENT_CODE ON)
else()
  message(STATUS "gatewarden: gatewardend's patterns are off: "
    "${gatewarden_patterns_missing} not found")
endif()
