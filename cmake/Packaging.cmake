# Installation of the manual page and the Debian package (cpack -G DEB).
#
# The manual page is kept as roff source in man/ and installed gzipped, as
# Debian ships manual pages. The package's runtime dependencies are not
# listed by hand: dpkg-shlibdeps (from dpkg-dev) reads them off the binary,
# so they follow whatever libgit2, libcurl and utf8proc it was linked with.
include(GNUInstallDirs)

set(manpage ${PROJECT_SOURCE_DIR}/man/vellumark.1)
find_program(GZIP gzip)
if(GZIP)
  set(manpage_gz ${PROJECT_BINARY_DIR}/vellumark.1.gz)
  add_custom_command(OUTPUT ${manpage_gz}
      COMMAND ${GZIP} -9 -n -c ${manpage} > ${manpage_gz}
      DEPENDS ${manpage}
      COMMENT "Compressing the manual page"
      VERBATIM)
  add_custom_target(vellumark_manpage ALL DEPENDS ${manpage_gz})
  install(FILES ${manpage_gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
else()
  install(FILES ${manpage} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()

set(VELLUMARK_MAINTAINER "Vellumark maintainers <maintainers@vellumark.invalid>"
    CACHE STRING "Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vellumark)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR Vellumark)
set(CPACK_PACKAGE_CONTACT ${VELLUMARK_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "keep the history of collaborative text pads in a git repository")
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
    "vellumark reads pad URLs on standard input, fetches the plain-text export"
    "of every pad concurrently over HTTP or HTTPS, writes it into a git working"
    "tree and commits each pad that changed. Run it from cron or a systemd timer"
    "to keep the history of a set of pads.")
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${VELLUMARK_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# git itself is not needed to run vellumark, but to make an archive and read it.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS git)

include(CPack)
