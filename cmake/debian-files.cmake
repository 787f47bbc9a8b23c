# Run by CPack after the staging install, before the Debian package is made
# of it: adds the files that Debian's policy asks of every package, and the
# lintian overrides, and strips the static library as Debian's own tools
# would (debug information, the compiler's .comment notes, and the archive's
# time stamps and owners).

if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()

set(root ${CPACK_TEMPORARY_INSTALL_DIRECTORY})
set(doc ${root}/usr/share/doc/${CPACK_PACKAGE_NAME})
file(MAKE_DIRECTORY ${doc})
file(COPY_FILE ${CPACK_GATEWARDEN_SOURCE_DIR}/packaging/debian/copyright
  ${doc}/copyright)
# The lintian tags that this package draws on purpose, each with its reason.
set(overrides ${root}/usr/share/lintian/overrides)
file(MAKE_DIRECTORY ${overrides})
file(COPY_FILE ${CPACK_GATEWARDEN_SOURCE_DIR}/packaging/debian/lintian-overrides
  ${overrides}/${CPACK_PACKAGE_NAME})

# A native package's changelog: one entry for the version packaged, dated by
# SOURCE_DATE_EPOCH when it is set, so that a rebuild gives the same file.
string(TIMESTAMP date "%a, %d %b %Y %H:%M:%S +0000" UTC)
file(WRITE ${doc}/changelog
  "${CPACK_PACKAGE_NAME} (${CPACK_PACKAGE_VERSION}) unstable; urgency=medium\n"
  "\n"
  "  * gatewarden ${CPACK_PACKAGE_VERSION}, packaged from its source tree.\n"
  "\n"
  " -- ${CPACK_PACKAGE_CONTACT}  ${date}\n")
execute_process(COMMAND gzip -9nf ${doc}/changelog RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "gzip of the Debian changelog failed: ${status}")
endif()

file(GLOB_RECURSE archives ${root}/*.a)
foreach(archive IN LISTS archives)
  execute_process(COMMAND ${CPACK_GATEWARDEN_STRIP} --strip-debug
    --remove-section=.comment --remove-section=.note
    --enable-deterministic-archives ${archive}
    RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "strip of ${archive} failed: ${status}")
  endif()
endforeach()
