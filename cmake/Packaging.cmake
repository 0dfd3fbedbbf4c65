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

# The manual page's footer shows the version; keep it the project's.
file(STRINGS ${manpage} manpage_th REGEX "^\\.TH ")
if(NOT manpage_th MATCHES "\"vellumark ${PROJECT_VERSION}\"")
  message(FATAL_ERROR "man/vellumark.1: the .TH line (${manpage_th}) must name "
                      "\"vellumark ${PROJECT_VERSION}\", the project's version")
endif()

# Whoever builds a package for others to install answers for it: set this to
# your name and address (-DVELLUMARK_MAINTAINER="Ann Example <ann@example.org>",
# or VELLUMARK_MAINTAINER=... ./dev package). The default's .invalid domain
# says that nobody has.
set(VELLUMARK_MAINTAINER "The vellumark developers <maintainers@vellumark.invalid>"
    CACHE STRING "Maintainer field of the Debian package")

# /usr/share/doc/vellumark: the licence as a Debian copyright file, a
# changelog (Debian requires one for a native package) and the examples.
set(docdir ${CMAKE_INSTALL_DATAROOTDIR}/doc/vellumark)
file(READ ${PROJECT_SOURCE_DIR}/LICENSE license)
# A changed licence configures anew, so that the copyright file follows it.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/LICENSE)
string(STRIP "${license}" license)
# In the copyright format a licence's text is indented by one blank, and an
# empty line is written as " .".
string(REPLACE "\n" "\n " license_body "${license}")
string(REPLACE "\n \n" "\n .\n" license_body "${license_body}")
string(REPLACE "\n \n" "\n .\n" license_body "${license_body}")
file(WRITE ${PROJECT_BINARY_DIR}/copyright
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: vellumark

Files: *
Copyright: 2026 The vellumark developers
License: Expat
 ${license_body}
")
string(TIMESTAMP changelog_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
file(WRITE ${PROJECT_BINARY_DIR}/changelog
"vellumark (${PROJECT_VERSION}) unstable; urgency=medium

  * Release ${PROJECT_VERSION}.

 -- ${VELLUMARK_MAINTAINER}  ${changelog_date}
")
install(FILES ${PROJECT_BINARY_DIR}/copyright DESTINATION ${docdir})
if(GZIP)
  set(changelog_gz ${PROJECT_BINARY_DIR}/changelog.gz)
  add_custom_command(OUTPUT ${changelog_gz}
      COMMAND ${GZIP} -9 -n -c ${PROJECT_BINARY_DIR}/changelog > ${changelog_gz}
      DEPENDS ${PROJECT_BINARY_DIR}/changelog
      COMMENT "Compressing the changelog"
      VERBATIM)
  add_custom_target(vellumark_changelog ALL DEPENDS ${changelog_gz})
  install(FILES ${changelog_gz} DESTINATION ${docdir})
else()
  install(FILES ${PROJECT_BINARY_DIR}/changelog DESTINATION ${docdir})
endif()
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/ DESTINATION ${docdir}/examples)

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
# git makes an archive and reads it, and its "git gc --auto" after each run
# that recorded keeps the archive's packs few; without it a run still
# records, with one line saying that it could not pack.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS git)

include(CPack)
