# Install rules: the library, its one public header, gatewarden-ctl with its
# manual page, the firewall helper gatewarden-firewall, a CMake package
# (find_package(gatewarden) with the target gatewarden::gatewarden) and a
# pkg-config file.  Only include/ is installed; the private headers stay
# beside their sources in lib/.

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(GATEWARDEN_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/gatewarden CACHE STRING
    "Installation directory of the CMake package files, relative to the prefix")
set(GATEWARDEN_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig CACHE STRING
    "Installation directory of gatewarden.pc, relative to the prefix")

install(TARGETS gatewarden EXPORT gatewarden-targets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/gatewarden.hpp
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
# gatewarden-firewall, the helper that the sudo rule names, is the core's.
if(TARGET gatewarden-firewall)
  install(TARGETS gatewarden-firewall
    RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/gatewarden)
endif()
# gatewarden-ctl is the component "ctl", a Debian package of its own.
if(TARGET gatewarden-ctl)
  install(TARGETS gatewarden-ctl RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
    COMPONENT ctl)
  install(FILES ${PROJECT_BINARY_DIR}/gatewarden-ctl.1.gz
    DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ctl)
endif()

install(EXPORT gatewarden-targets
  NAMESPACE gatewarden::
  FILE gatewarden-targets.cmake
  DESTINATION ${GATEWARDEN_CMAKE_DIR})
configure_package_config_file(
  ${CMAKE_CURRENT_LIST_DIR}/gatewarden-config.cmake.in
  ${PROJECT_BINARY_DIR}/gatewarden-config.cmake
  INSTALL_DESTINATION ${GATEWARDEN_CMAKE_DIR})
# Releases before 1.0 promise compatibility only within one minor version.
if(PROJECT_VERSION_MAJOR EQUAL 0)
  set(gatewarden_compatibility SameMinorVersion)
else()
  set(gatewarden_compatibility SameMajorVersion)
endif()
write_basic_package_version_file(
  ${PROJECT_BINARY_DIR}/gatewarden-config-version.cmake
  COMPATIBILITY ${gatewarden_compatibility})
install(FILES
  ${PROJECT_BINARY_DIR}/gatewarden-config.cmake
  ${PROJECT_BINARY_DIR}/gatewarden-config-version.cmake
  DESTINATION ${GATEWARDEN_CMAKE_DIR})

# The pkg-config file is written when installing, so that it names the prefix
# actually installed into (cmake --install --prefix, or cpack's /usr) rather
# than the one configured.  A static library brings its thread dependency
# along in Libs; a shared one needs it only for static linking.
if(BUILD_SHARED_LIBS)
  set(gatewarden_pc_libs "-lgatewarden")
  set(gatewarden_pc_libs_private "-pthread")
else()
  set(gatewarden_pc_libs "-lgatewarden -pthread")
  set(gatewarden_pc_libs_private "")
endif()
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(gatewarden_pc_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(gatewarden_pc_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
install(CODE "
  set(GATEWARDEN_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  set(GATEWARDEN_PC_LIBDIR [[${gatewarden_pc_LIBDIR}]])
  set(GATEWARDEN_PC_INCLUDEDIR [[${gatewarden_pc_INCLUDEDIR}]])
  set(GATEWARDEN_PC_LIBS [[${gatewarden_pc_libs}]])
  set(GATEWARDEN_PC_LIBS_PRIVATE [[${gatewarden_pc_libs_private}]])
  set(PROJECT_VERSION [[${PROJECT_VERSION}]])
  configure_file([[${CMAKE_CURRENT_LIST_DIR}/gatewarden.pc.in]]
                 [[${PROJECT_BINARY_DIR}/gatewarden.pc]] @ONLY)
")
install(FILES ${PROJECT_BINARY_DIR}/gatewarden.pc
  DESTINATION ${GATEWARDEN_PKGCONFIG_DIR})
