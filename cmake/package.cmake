# A Debian package of the development files: cpack -G DEB in the build tree.
# Configure with -DCMAKE_INSTALL_PREFIX=/usr, so that the library lands in the
# multiarch directory and the package looks as Debian's own do.

# The sudo rule, which the package's postinst puts into /etc/sudoers.d once
# visudo has checked it; outside /usr/share/doc, which a host may leave out.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/sudoers.d/gatewarden
  DESTINATION ${CMAKE_INSTALL_DATADIR}/gatewarden/sudoers.d)
# The group gatewarden and the host-wide ufw lock file, root's, group
# gatewarden, mode 0640, made at boot by systemd (where systemd reads them:
# under /usr/lib) and by the package's postinst when it is installed.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/sysusers.d/gatewarden.conf
  DESTINATION lib/sysusers.d)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/tmpfiles.d/gatewarden.conf
  DESTINATION lib/tmpfiles.d)

# The documentation keeps the layout of the source tree, so that the links
# of README.md and docs/ lead to installed files: docs/ whole (the plot of
# docs/performance.md too), the examples that they name, and
# include/gatewarden.hpp as a link to the installed header.
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE
  DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/
  DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/consumer
  ${PROJECT_SOURCE_DIR}/examples/login-server
  DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
file(RELATIVE_PATH gatewarden_header_from_docs
  ${CMAKE_INSTALL_FULL_DOCDIR}/include ${CMAKE_INSTALL_FULL_INCLUDEDIR}/gatewarden.hpp)
file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/doc-links/include)
file(CREATE_LINK ${gatewarden_header_from_docs}
  ${PROJECT_BINARY_DIR}/doc-links/include/gatewarden.hpp SYMBOLIC)
install(FILES ${PROJECT_BINARY_DIR}/doc-links/include/gatewarden.hpp
  DESTINATION ${CMAKE_INSTALL_DOCDIR}/include)

set(GATEWARDEN_PACKAGE_CONTACT "gatewarden developers" CACHE STRING
    "Maintainer field of the Debian package")

set(CPACK_PACKAGE_NAME libgatewarden-dev)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${GATEWARDEN_PACKAGE_CONTACT})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "C++ library that bans abusive client addresses with ufw or nftables")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
  "gatewarden counts the failed attempts of client addresses in a server\n"
  "and bans an address that reaches the failure limit within the failure\n"
  "interval: with a ufw deny rule, run through sudo, or with an element of\n"
  "an nftables set in a table of its own, which times out in the kernel.\n"
  "It keeps the active bans in a small text file across restarts and lifts\n"
  "each ban once it is older than the ban duration.\n"
  "\n"
  "This package holds the library, its header, the CMake package and\n"
  "pkg-config files, the group gatewarden, gatewarden-firewall (the\n"
  "helper that a server runs through sudo to change its nftables table and\n"
  "close connections), and the sudo rule that lets the group's members run\n"
  "the library's firewall commands, which it puts into /etc/sudoers.d once\n"
  "visudo has checked it.  gatewarden-ctl, the tool for a server's control\n"
  "socket, is in the package gatewarden-ctl.")
set(CPACK_GENERATOR DEB)
# What every Debian package holds besides its files: the copyright file and
# a changelog, in /usr/share/doc/libgatewarden-dev; the lintian overrides;
# and a static library without the compiler's notes, as Debian strips its
# own.  The maintainer field wants "Name <address>" (lintian's
# malformed-contact otherwise): set GATEWARDEN_PACKAGE_CONTACT.
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/debian-files.cmake)
set(CPACK_GATEWARDEN_SOURCE_DIR ${PROJECT_SOURCE_DIR})
set(CPACK_GATEWARDEN_STRIP ${CMAKE_STRIP})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_CORE_PACKAGE_RECOMMENDS
    "ufw (>= 0.36) | nftables (>= 1.0), sudo (>= 1.9.10)")
set(gatewarden_maintainer_scripts
    ${PROJECT_SOURCE_DIR}/packaging/debian/postinst
    ${PROJECT_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# gatewarden-ctl, gatewarden-firewall (libnftables too), and a shared
# library, depend on the C and C++ libraries.
if(BUILD_SHARED_LIBS OR TARGET gatewarden-ctl OR TARGET gatewarden-firewall)
  find_program(GATEWARDEN_DPKG_SHLIBDEPS dpkg-shlibdeps)
  if(GATEWARDEN_DPKG_SHLIBDEPS)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  endif()
endif()
if(BUILD_SHARED_LIBS)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
endif()
# Each install component is a package: the core's (libgatewarden-dev),
# gatewarden-ctl's, and the fleet layer's when it is built, which depends on
# the core's of the same version.  CPack would put the one summary above
# each package's description; each description starts with a summary of its
# own instead.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL core)
set(CPACK_DEBIAN_CORE_PACKAGE_NAME ${CPACK_PACKAGE_NAME})
set(CPACK_DEBIAN_CORE_PACKAGE_CONTROL_EXTRA ${gatewarden_maintainer_scripts})
string(CONCAT CPACK_DEBIAN_CORE_DESCRIPTION
  "${CPACK_PACKAGE_DESCRIPTION_SUMMARY}\n" ${CPACK_PACKAGE_DESCRIPTION})
unset(CPACK_PACKAGE_DESCRIPTION_SUMMARY)
if(TARGET gatewarden-ctl)
  list(APPEND CPACK_COMPONENTS_ALL ctl)
  set(CPACK_DEBIAN_CORE_PACKAGE_SUGGESTS "gatewarden-ctl (= ${PROJECT_VERSION})")
  set(CPACK_DEBIAN_CTL_PACKAGE_NAME gatewarden-ctl)
  set(CPACK_DEBIAN_CTL_PACKAGE_SECTION admin)
  string(CONCAT CPACK_DEBIAN_CTL_DESCRIPTION
    "tool for the control socket of a server that uses gatewarden\n"
    "gatewarden-ctl lists the bans of a server that uses the gatewarden\n"
    "library, lifts and makes bans, and shows what the server has counted\n"
    "(failures, refused attempts, bans, lifts, the firewall commands'\n"
    "times), also in Prometheus's text format for node_exporter's textfile\n"
    "collector.  It talks to the control socket that such a server opens;\n"
    "only root and the server's own user may use it.")
endif()
if(GATEWARDEN_FLEET)
  list(APPEND CPACK_COMPONENTS_ALL fleet)
  set(CPACK_DEBIAN_FLEET_PACKAGE_NAME libgatewarden-fleet-dev)
  set(CPACK_DEBIAN_FLEET_PACKAGE_DEPENDS
      "${CPACK_PACKAGE_NAME} (= ${PROJECT_VERSION}), libhiredis-dev (>= 0.14)")
  set(CPACK_DEBIAN_FLEET_PACKAGE_SUGGESTS "redis-server (>= 5:7.0)")
  # A shared fleet library links the core's, which no installed package
  # provides yet: dpkg-shlibdeps finds it in the build tree, and the
  # dependency on the core's package above covers it.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR})
  string(CONCAT CPACK_DEBIAN_FLEET_DESCRIPTION
    "gatewarden fleet layer: shared failure counts and bans through Redis\n"
    "The fleet layer of gatewarden lets the hosts of one service count the\n"
    "failed attempts of a client address together and share their bans\n"
    "through a Redis server (hiredis), so that an attacker gets the failure\n"
    "limit once for the whole fleet and a ban on one host holds on all.\n"
    "\n"
    "This package holds the library, its header, and the CMake package and\n"
    "pkg-config files.")
endif()
# gatewardend, when it is built: its program, manual page, systemd unit and
# sysusers.d entry (the user gatewarden), with the maintainer scripts of a
# service (packaging/debian/gatewardend/) and its configuration as a
# conffile, /etc/gatewarden/gatewardend.toml, which
# cmake/debian-files.cmake puts into the package only: a plain install
# keeps to its prefix and has the file among gatewardend's examples.
if(TARGET gatewardend)
  list(APPEND CPACK_COMPONENTS_ALL daemon)
  set(CPACK_DEBIAN_DAEMON_PACKAGE_NAME gatewardend)
  set(CPACK_DEBIAN_DAEMON_PACKAGE_SECTION admin)
  # The daemon runs the library's firewall helper through sudo and the
  # library's sudo rule, which needs sudo 1.9.10.
  set(CPACK_DEBIAN_DAEMON_PACKAGE_DEPENDS
      "${CPACK_PACKAGE_NAME} (= ${PROJECT_VERSION}), sudo (>= 1.9.10)")
  set(CPACK_DEBIAN_DAEMON_PACKAGE_SUGGESTS "gatewarden-ctl (= ${PROJECT_VERSION})")
  set(CPACK_GATEWARDEN_DAEMON_CONFFILES
      "${PROJECT_SOURCE_DIR}/packaging/gatewarden/gatewardend.toml|etc/gatewarden/gatewardend.toml")
  file(WRITE ${PROJECT_BINARY_DIR}/debian/gatewardend/conffiles
    "/etc/gatewarden/gatewardend.toml\n")
  set(CPACK_DEBIAN_DAEMON_PACKAGE_CONTROL_EXTRA
      ${PROJECT_SOURCE_DIR}/packaging/debian/gatewardend/postinst
      ${PROJECT_SOURCE_DIR}/packaging/debian/gatewardend/prerm
      ${PROJECT_SOURCE_DIR}/packaging/debian/gatewardend/postrm
      ${PROJECT_BINARY_DIR}/debian/gatewardend/conffiles)
  string(CONCAT CPACK_DEBIAN_DAEMON_DESCRIPTION
    "host guard that bans the clients that fail to log in to sshd, nginx, mail\n"
    "gatewardend follows the logs of the host's servers (files, through\n"
    "rotations, or the systemd journal), counts a failure for each line that\n"
    "its patterns match (presets for sshd, nginx's basic authentication,\n"
    "postfix's SASL and dovecot, or patterns of your own), and bans a client\n"
    "address that reaches the failure limit in the firewall, with the\n"
    "gatewarden library: an nftables table whose elements expire in the\n"
    "kernel, or ufw.  Any local program can report failures through its\n"
    "report socket.\n"
    "\n"
    "This package holds the daemon, its manual page, its systemd unit (run as\n"
    "the user gatewarden, which it makes) and its configuration,\n"
    "/etc/gatewarden/gatewardend.toml, which guards sshd.  The unit is\n"
    "enabled, not started, on installation.")
endif()
include(CPack)
