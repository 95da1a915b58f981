# Installing the manual page, the documentation and the examples, and the
# Debian package that cpack builds from them.
include(GNUInstallDirs)

# Manual pages are installed compressed, as Debian keeps them; -n leaves the
# name and time out of the archive so that every build gives the same bytes.
find_program(GZIP_PROGRAM gzip REQUIRED)
set(MSGSHIFT_MAN_PAGES_GZ "")
foreach(page msgshift msgshift-write)
  set(source ${CMAKE_SOURCE_DIR}/docs/${page}.1)
  set(compressed ${CMAKE_BINARY_DIR}/${page}.1.gz)
  add_custom_command(
    OUTPUT ${compressed}
    COMMAND ${GZIP_PROGRAM} -9nc ${source} > ${compressed}
    DEPENDS ${source}
    COMMENT "Compressing the manual page ${page}.1"
    VERBATIM)
  list(APPEND MSGSHIFT_MAN_PAGES_GZ ${compressed})
endforeach()
add_custom_target(msgshift_man_page ALL DEPENDS ${MSGSHIFT_MAN_PAGES_GZ})

install(FILES ${MSGSHIFT_MAN_PAGES_GZ} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The examples are documentation: nothing is enabled or put into /etc.
install(FILES
          ${CMAKE_SOURCE_DIR}/docs/MSGSHIFT.CFG.example
          ${CMAKE_SOURCE_DIR}/docs/examples/msgshift.service
          ${CMAKE_SOURCE_DIR}/docs/examples/msgshift.timer
          ${CMAKE_SOURCE_DIR}/docs/examples/msgshift.path
          ${CMAKE_SOURCE_DIR}/docs/examples/msgshift.cron
          ${CMAKE_SOURCE_DIR}/docs/examples/msgshift.sysusers
          ${CMAKE_SOURCE_DIR}/docs/examples/msgshift.tmpfiles
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
# The hook is run from where it is put, so it is installed executable.
install(PROGRAMS ${CMAKE_SOURCE_DIR}/docs/examples/msgshift-hook.sh
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
# A Debian package carries the licence as debian/copyright instead.
option(MSGSHIFT_INSTALL_LICENSE "Install LICENSE into the documentation directory" ON)
if(MSGSHIFT_INSTALL_LICENSE)
  install(FILES ${CMAKE_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()

# The package's maintainer is kept in one place, the Maintainer field of
# debian/control; MSGSHIFT_MAINTAINER, when set, takes its place for cpack.
set(MSGSHIFT_MAINTAINER "" CACHE STRING
    "Maintainer of the package cpack builds (empty: the Maintainer of debian/control)")
set(MSGSHIFT_DEBIAN_CONTROL ${CMAKE_SOURCE_DIR}/debian/control)
set(MSGSHIFT_CONTROL_MAINTAINER "")
if(EXISTS ${MSGSHIFT_DEBIAN_CONTROL})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${MSGSHIFT_DEBIAN_CONTROL})
  file(STRINGS ${MSGSHIFT_DEBIAN_CONTROL} MSGSHIFT_CONTROL_MAINTAINER
       REGEX "^Maintainer:" LIMIT_COUNT 1)
  string(REGEX REPLACE "^Maintainer:[ \t]*" "" MSGSHIFT_CONTROL_MAINTAINER
         "${MSGSHIFT_CONTROL_MAINTAINER}")
endif()
if(MSGSHIFT_MAINTAINER)
  set(CPACK_PACKAGE_CONTACT "${MSGSHIFT_MAINTAINER}")
elseif(MSGSHIFT_CONTROL_MAINTAINER)
  set(CPACK_PACKAGE_CONTACT "${MSGSHIFT_CONTROL_MAINTAINER}")
else()
  message(FATAL_ERROR "no Maintainer field in ${MSGSHIFT_DEBIAN_CONTROL}: set MSGSHIFT_MAINTAINER")
endif()

# One version for both packages: the Debian revision comes from the newest
# entry of debian/changelog, whose upstream part must be the project's
# version, so that the package cpack builds and the one dpkg-buildpackage
# builds carry the same version and either can replace the other.
set(MSGSHIFT_DEBIAN_REVISION 1)
set(MSGSHIFT_DEBIAN_CHANGELOG ${CMAKE_SOURCE_DIR}/debian/changelog)
if(EXISTS ${MSGSHIFT_DEBIAN_CHANGELOG})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${MSGSHIFT_DEBIAN_CHANGELOG})
  file(STRINGS ${MSGSHIFT_DEBIAN_CHANGELOG} MSGSHIFT_CHANGELOG_HEAD LIMIT_COUNT 1)
  if(NOT MSGSHIFT_CHANGELOG_HEAD MATCHES "^msgshift \\(([^)-]+)-([^)]+)\\)")
    message(FATAL_ERROR "the first line of ${MSGSHIFT_DEBIAN_CHANGELOG} names no version")
  endif()
  if(NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
    message(FATAL_ERROR "debian/changelog is at ${CMAKE_MATCH_1}, the project at ${PROJECT_VERSION}")
  endif()
  set(MSGSHIFT_DEBIAN_REVISION ${CMAKE_MATCH_2})
endif()

set(CPACK_PACKAGE_NAME msgshift)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE ${MSGSHIFT_DEBIAN_REVISION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "moves received FidoNet netmail to a hold directory")
set(CPACK_PACKAGE_DESCRIPTION
    "msgshift takes every received netmail message (stored-message NNNN.MSG files)\n"
    "out of the netmail directory and files it under the first free number in a\n"
    "hold directory, or deletes it. It reads MSGSHIFT.CFG from the current\n"
    "directory or the one -C names, accepts DOS-style paths, and is made to run\n"
    "from cron or a hook. msgshift-write makes a test message.")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION mail)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The library dependencies (libc, libstdc++) are read from the binary.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

include(CPack)
