# Install rules of the fleet layer, a package of its own beside the core's:
# find_package(gatewarden-fleet) with the target gatewarden::fleet, and
# gatewarden-fleet.pc.  Reuses the directories and pkg-config values that
# cmake/install.cmake sets, so it is included after that.

install(TARGETS gatewarden_fleet EXPORT gatewarden-fleet-targets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/fleet/include/gatewarden_fleet.hpp
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

# Beside the core's package files, wherever those go.
get_filename_component(gatewarden_cmake_parent ${GATEWARDEN_CMAKE_DIR} DIRECTORY)
set(GATEWARDEN_FLEET_CMAKE_DIR ${gatewarden_cmake_parent}/gatewarden-fleet)
install(EXPORT gatewarden-fleet-targets
  NAMESPACE gatewarden::
  FILE gatewarden-fleet-targets.cmake
  DESTINATION ${GATEWARDEN_FLEET_CMAKE_DIR})
configure_package_config_file(
  ${CMAKE_CURRENT_LIST_DIR}/gatewarden-fleet-config.cmake.in
  ${PROJECT_BINARY_DIR}/gatewarden-fleet-config.cmake
  INSTALL_DESTINATION ${GATEWARDEN_FLEET_CMAKE_DIR})
write_basic_package_version_file(
  ${PROJECT_BINARY_DIR}/gatewarden-fleet-config-version.cmake
  COMPATIBILITY ExactVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/gatewarden-fleet-config.cmake
  ${PROJECT_BINARY_DIR}/gatewarden-fleet-config-version.cmake
  DESTINATION ${GATEWARDEN_FLEET_CMAKE_DIR})

# As the core's: a static library needs hiredis in Libs, a shared one only
# for static linking.
if(BUILD_SHARED_LIBS)
  set(gatewarden_fleet_pc_requires "gatewarden = ${PROJECT_VERSION}")
  set(gatewarden_fleet_pc_requires_private "hiredis")
else()
  set(gatewarden_fleet_pc_requires "gatewarden = ${PROJECT_VERSION}, hiredis")
  set(gatewarden_fleet_pc_requires_private "")
endif()
install(CODE "
  set(GATEWARDEN_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  set(GATEWARDEN_PC_LIBDIR [[${gatewarden_pc_LIBDIR}]])
  set(GATEWARDEN_PC_INCLUDEDIR [[${gatewarden_pc_INCLUDEDIR}]])
  set(GATEWARDEN_FLEET_PC_REQUIRES [[${gatewarden_fleet_pc_requires}]])
  set(GATEWARDEN_FLEET_PC_REQUIRES_PRIVATE [[${gatewarden_fleet_pc_requires_private}]])
  set(PROJECT_VERSION [[${PROJECT_VERSION}]])
  configure_file([[${CMAKE_CURRENT_LIST_DIR}/gatewarden-fleet.pc.in]]
                 [[${PROJECT_BINARY_DIR}/gatewarden-fleet.pc]] @ONLY)
")
install(FILES ${PROJECT_BINARY_DIR}/gatewarden-fleet.pc
  DESTINATION ${GATEWARDEN_PKGCONFIG_DIR})
