# `cpack -G DEB` in the build directory: a Debian package of what
# cmake/install.cmake installs, under /usr, with the run-time dependencies that
# dpkg-shlibdeps finds for the binary, the copyright file and the changelog
# that Debian's policy asks for.
set(CPACK_PACKAGE_NAME kestrane)
set(CPACK_PACKAGE_VENDOR "kestrane")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(KESTRANE_PACKAGE_MAINTAINER "kestrane developers <kestrane@example.org>"
    CACHE STRING "Maintainer field of the Debian package and its changelog")
set(CPACK_PACKAGE_CONTACT "${KESTRANE_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "local proxy routing coding-agent requests between local and remote models")
# One string: separate strings would be joined with ";" into the Description.
set(CPACK_PACKAGE_DESCRIPTION
    "kestrane is a local HTTP proxy between coding agents and remote inference
APIs (chat completions, Messages, Responses), beside a local model server.
It routes each request to the local model or the remote API by its intent,
keeps credentials found in requests from leaving the machine, relays plain
and streaming answers, and counts requests and tokens.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

# /usr/share/doc/kestrane: the copyright file, and the changelog compressed as
# Debian wants it (gzip -9n: no name, no time stamp).
set(KESTRANE_DOC_DIR ${PROJECT_BINARY_DIR}/package-doc)
file(MAKE_DIRECTORY ${KESTRANE_DOC_DIR})
configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.in ${KESTRANE_DOC_DIR}/changelog @ONLY)
execute_process(COMMAND gzip -9nf ${KESTRANE_DOC_DIR}/changelog RESULT_VARIABLE gzip_failed)
if(gzip_failed)
  message(FATAL_ERROR "gzip failed on ${KESTRANE_DOC_DIR}/changelog")
endif()
install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${KESTRANE_DOC_DIR}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

include(CPack)
