# What gatewardend needs, looked for at the top level so that the option's
# default can follow it: gatewarden_daemon_missing names what is missing,
# empty when all is there.  After daemon/patterns.cmake, whose libraries
# count too.
set(gatewarden_daemon_missing "")
find_package(tomlplusplus 3 QUIET)
if(NOT TARGET tomlplusplus::tomlplusplus)
  list(APPEND gatewarden_daemon_missing "toml++ (Debian libtomlplusplus-dev)")
endif()
find_package(PkgConfig QUIET)
if(PkgConfig_FOUND)
  pkg_check_modules(GATEWARDEN_LIBSYSTEMD QUIET IMPORTED_TARGET GLOBAL libsystemd)
endif()
if(NOT TARGET PkgConfig::GATEWARDEN_LIBSYSTEMD)
  list(APPEND gatewarden_daemon_missing "libsystemd (Debian libsystemd-dev)")
endif()
if(gatewarden_patterns_missing)
  list(APPEND gatewarden_daemon_missing "${gatewarden_patterns_missing}")
endif()
list(JOIN gatewarden_daemon_missing " and " gatewarden_daemon_missing)
