# Run by CPack after the staging install, before the Debian package is made
# of it: adds the files that Debian's policy asks of every package, and the
# lintian overrides, and strips the static library as Debian's own tools
# would (debug information, the compiler's .comment notes, and the archive's
# time stamps and owners).

if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()

# One package, or one per install component, each in a directory of its
# own below the staging directory.
if(CPACK_DEB_COMPONENT_INSTALL)
  set(packages)
  foreach(component IN LISTS CPACK_COMPONENTS_ALL)
    string(TOUPPER ${component} upper)
    list(APPEND packages
      "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/${component}|${CPACK_DEBIAN_${upper}_PACKAGE_NAME}|${upper}")
  endforeach()
else()
  set(packages "${CPACK_TEMPORARY_INSTALL_DIRECTORY}|${CPACK_PACKAGE_NAME}|")
endif()

foreach(package IN LISTS packages)
  string(REPLACE "|" ";" package ${package})
  list(GET package 0 root)
  list(GET package 1 name)
  list(GET package 2 upper)  # the component's name in capitals, or empty
  set(doc ${root}/usr/share/doc/${name})
  file(MAKE_DIRECTORY ${doc})
  file(COPY_FILE ${CPACK_GATEWARDEN_SOURCE_DIR}/packaging/debian/copyright
    ${doc}/copyright)
  # The lintian tags that a package draws on purpose, each with its reason:
  # the core's in lintian-overrides, another package's in
  # NAME.lintian-overrides.
  set(overrides ${CPACK_GATEWARDEN_SOURCE_DIR}/packaging/debian/${name}.lintian-overrides)
  if(name STREQUAL CPACK_PACKAGE_NAME)
    set(overrides ${CPACK_GATEWARDEN_SOURCE_DIR}/packaging/debian/lintian-overrides)
  endif()
  if(EXISTS ${overrides})
    file(MAKE_DIRECTORY ${root}/usr/share/lintian/overrides)
    file(COPY_FILE ${overrides} ${root}/usr/share/lintian/overrides/${name})
  endif()

  # The package's conffiles, from the source tree: each "source|path".
  foreach(conffile IN LISTS CPACK_GATEWARDEN_${upper}_CONFFILES)
    string(REPLACE "|" ";" conffile ${conffile})
    list(GET conffile 0 source)
    list(GET conffile 1 destination)
    get_filename_component(folder ${root}/${destination} DIRECTORY)
    file(MAKE_DIRECTORY ${folder})
    file(COPY_FILE ${source} ${root}/${destination})
  endforeach()

  # A native package's changelog: one entry for the version packaged, dated
  # by SOURCE_DATE_EPOCH when it is set, so that a rebuild gives the same
  # file.
  string(TIMESTAMP date "%a, %d %b %Y %H:%M:%S +0000" UTC)
  file(WRITE ${doc}/changelog
    "${name} (${CPACK_PACKAGE_VERSION}) unstable; urgency=medium\n"
    "\n"
    "  * gatewarden ${CPACK_PACKAGE_VERSION}, packaged from its source tree.\n"
    "\n"
    " -- ${CPACK_PACKAGE_CONTACT}  ${date}\n")
  execute_process(COMMAND gzip -9nf ${doc}/changelog RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "gzip of the Debian changelog failed: ${status}")
  endif()
endforeach()

# Every program, also in the folder of a component when each component is a
# package of its own (<component>/usr/bin, <component>/usr/sbin), and the
# firewall helper.
file(GLOB_RECURSE programs ${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*)
list(FILTER programs INCLUDE REGEX "/(s?bin|libexec/gatewarden)/[^/]+$")
foreach(program IN LISTS programs)
  execute_process(COMMAND ${CPACK_GATEWARDEN_STRIP} --strip-unneeded
    --remove-section=.comment --remove-section=.note ${program}
    RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "strip of ${program} failed: ${status}")
  endif()
endforeach()

file(GLOB_RECURSE archives ${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*.a)
foreach(archive IN LISTS archives)
  execute_process(COMMAND ${CPACK_GATEWARDEN_STRIP} --strip-debug
    --remove-section=.comment --remove-section=.note
    --enable-deterministic-archives ${archive}
    RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "strip of ${archive} failed: ${status}")
  endif()
endforeach()
