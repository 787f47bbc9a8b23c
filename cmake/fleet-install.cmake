# Install rules of the fleet layer, a package of its own beside the core's:
# find_package(gatewarden-fleet) with the target gatewarden::fleet, and
# gatewarden-fleet.pc.  Reuses the directories, the version rule and the
# pkg-config values that cmake/install.cmake sets, so it is included after
# that.  Every file belongs to the install component "fleet", which
# cmake/package.cmake makes a Debian package of its own.

install(TARGETS gatewarden_fleet EXPORT gatewarden-fleet-targets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT fleet
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT fleet
    NAMELINK_COMPONENT fleet
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT fleet
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/fleet/include/gatewarden_fleet.hpp
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT fleet)

# Beside the core's package files, wherever those go.
get_filename_component(gatewarden_cmake_parent ${GATEWARDEN_CMAKE_DIR} DIRECTORY)
set(GATEWARDEN_FLEET_CMAKE_DIR ${gatewarden_cmake_parent}/gatewarden-fleet)
install(EXPORT gatewarden-fleet-targets
  NAMESPACE gatewarden::
  FILE gatewarden-fleet-targets.cmake
  DESTINATION ${GATEWARDEN_FLEET_CMAKE_DIR}
  COMPONENT fleet)
configure_package_config_file(
  ${CMAKE_CURRENT_LIST_DIR}/gatewarden-fleet-config.cmake.in
  ${PROJECT_BINARY_DIR}/gatewarden-fleet-config.cmake
  INSTALL_DESTINATION ${GATEWARDEN_FLEET_CMAKE_DIR})
write_basic_package_version_file(
  ${PROJECT_BINARY_DIR}/gatewarden-fleet-config-version.cmake
  COMPATIBILITY ${gatewarden_compatibility})
install(FILES
  ${PROJECT_BINARY_DIR}/gatewarden-fleet-config.cmake
  ${PROJECT_BINARY_DIR}/gatewarden-fleet-config-version.cmake
  DESTINATION ${GATEWARDEN_FLEET_CMAKE_DIR} COMPONENT fleet)

# The public header includes the core's, so a consumer needs the core's
# flags (Requires); hiredis stays inside the library and its headers never
# reach a consumer, so hiredis is no requirement at all: only its libraries
# are named, in Libs for a static archive, which every link needs, and in
# Libs.private for a shared library, which needs them only when linked
# statically.
execute_process(COMMAND ${PKG_CONFIG_EXECUTABLE} --libs hiredis
  OUTPUT_VARIABLE gatewarden_fleet_hiredis_libs
  OUTPUT_STRIP_TRAILING_WHITESPACE)
if(BUILD_SHARED_LIBS)
  set(gatewarden_fleet_pc_libs "-lgatewarden_fleet")
  set(gatewarden_fleet_pc_libs_private "${gatewarden_fleet_hiredis_libs}")
else()
  set(gatewarden_fleet_pc_libs "-lgatewarden_fleet ${gatewarden_fleet_hiredis_libs}")
  set(gatewarden_fleet_pc_libs_private "")
endif()
install(CODE "
  set(GATEWARDEN_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  set(GATEWARDEN_PC_LIBDIR [[${gatewarden_pc_LIBDIR}]])
  set(GATEWARDEN_PC_INCLUDEDIR [[${gatewarden_pc_INCLUDEDIR}]])
  set(GATEWARDEN_FLEET_PC_LIBS [[${gatewarden_fleet_pc_libs}]])
  set(GATEWARDEN_FLEET_PC_LIBS_PRIVATE [[${gatewarden_fleet_pc_libs_private}]])
  set(PROJECT_VERSION [[${PROJECT_VERSION}]])
  configure_file([[${CMAKE_CURRENT_LIST_DIR}/gatewarden-fleet.pc.in]]
                 [[${PROJECT_BINARY_DIR}/gatewarden-fleet.pc]] @ONLY)
" COMPONENT fleet)
install(FILES ${PROJECT_BINARY_DIR}/gatewarden-fleet.pc
  DESTINATION ${GATEWARDEN_PKGCONFIG_DIR} COMPONENT fleet)
