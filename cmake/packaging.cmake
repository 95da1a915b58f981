# Installing the manual page and the documentation, and the Debian package.
include(GNUInstallDirs)

# Manual pages are installed compressed, as Debian keeps them; -n leaves the
# name and time out of the archive so that every build gives the same bytes.
find_program(GZIP_PROGRAM gzip REQUIRED)
set(MSGSHIFT_MAN_PAGE ${CMAKE_SOURCE_DIR}/docs/msgshift.1)
set(MSGSHIFT_MAN_PAGE_GZ ${CMAKE_BINARY_DIR}/msgshift.1.gz)
add_custom_command(
  OUTPUT ${MSGSHIFT_MAN_PAGE_GZ}
  COMMAND ${GZIP_PROGRAM} -9nc ${MSGSHIFT_MAN_PAGE} > ${MSGSHIFT_MAN_PAGE_GZ}
  DEPENDS ${MSGSHIFT_MAN_PAGE}
  COMMENT "Compressing the manual page"
  VERBATIM)
add_custom_target(msgshift_man_page ALL DEPENDS ${MSGSHIFT_MAN_PAGE_GZ})

install(FILES ${MSGSHIFT_MAN_PAGE_GZ} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${CMAKE_SOURCE_DIR}/docs/MSGSHIFT.CFG.example
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

set(CPACK_PACKAGE_NAME msgshift)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "moves received FidoNet netmail to a hold directory")
set(CPACK_PACKAGE_DESCRIPTION
    "msgshift takes every received netmail message (stored-message NNNN.MSG files)\n"
    "out of the netmail directory and files it under the first free number in a\n"
    "hold directory, or deletes it. It reads MSGSHIFT.CFG from the current\n"
    "directory, accepts DOS-style paths, and is made to run from cron or a hook.")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_PACKAGE_CONTACT "msgshift developers <msgshift@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION mail)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The library dependencies (libc, libstdc++) are read from the binary.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

include(CPack)
