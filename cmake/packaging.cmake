# What `cmake --install` puts where, and the Debian package made from it by `cpack -G DEB`.
#
#   bin/OrvoHelper
#   lib/<multiarch>/liborvo-audio.so.N (+ .so link) and pkgconfig/orvo-audio.pc, include/orvo_aec.h
#   share/doc/orvo-helper/{copyright,changelog.Debian.gz,README.md}
#
# Installed binaries carry no RUNPATH: the library lands in the prefix's own lib folder, which
# the dynamic loader searches for /usr.

if(NOT TARGET OrvoHelper OR NOT TARGET OrvoAudio)
  return()
endif()

# Debian's multiarch library folder (lib/x86_64-linux-gnu), for any prefix: the loader searches
# it under /usr and /usr/local, and pkg-config finds the .pc file there for this architecture.
if(NOT DEFINED CACHE{CMAKE_INSTALL_LIBDIR})
  find_program(ORVO_DPKG_ARCHITECTURE dpkg-architecture)
  if(ORVO_DPKG_ARCHITECTURE)
    execute_process(COMMAND ${ORVO_DPKG_ARCHITECTURE} -qDEB_HOST_MULTIARCH
                    OUTPUT_VARIABLE _orvo_multiarch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(_orvo_multiarch)
      set(CMAKE_INSTALL_LIBDIR "lib/${_orvo_multiarch}" CACHE PATH "Object code libraries (LIBDIR)")
    endif()
  endif()
endif()
include(GNUInstallDirs)

set(ORVO_DEB_NAME orvo-helper)
set(ORVO_MAINTAINER "Orvo developers <orvo-dev@lists.orvo.org>")
set(ORVO_DEB_REVISION 1)
set(ORVO_DEB_VERSION "${PROJECT_VERSION}-${ORVO_DEB_REVISION}")
set(ORVO_DOC_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/${ORVO_DEB_NAME})

install(TARGETS OrvoHelper RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS OrvoAudio LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${PROJECT_SOURCE_DIR}/OrvoAudio/include/orvo_aec.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

# The .pc file finds its prefix from where it lies, so the same file serves /usr, /usr/local
# and any --prefix or DESTDIR.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  message(FATAL_ERROR "orvo-audio.pc needs CMAKE_INSTALL_LIBDIR relative to the prefix")
endif()
string(REGEX MATCHALL "[^/]+" _orvo_libdir_parts "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
set(ORVO_PC_UP "")
foreach(_part IN LISTS _orvo_libdir_parts)
  string(APPEND ORVO_PC_UP "../")
endforeach()
string(REGEX REPLACE "/$" "" ORVO_PC_UP "${ORVO_PC_UP}")
configure_file(${PROJECT_SOURCE_DIR}/packaging/orvo-audio.pc.in ${PROJECT_BINARY_DIR}/packaging/orvo-audio.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/packaging/orvo-audio.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# Debian's copyright file: the license text, indented, empty lines as " .".
file(STRINGS ${PROJECT_SOURCE_DIR}/LICENSE _orvo_license_lines)
set(ORVO_LICENSE_BODY "")
foreach(_line IN LISTS _orvo_license_lines)
  if(_line STREQUAL "")
    string(APPEND ORVO_LICENSE_BODY " .\n")
  else()
    string(APPEND ORVO_LICENSE_BODY " ${_line}\n")
  endif()
endforeach()
string(REGEX REPLACE "\n$" "" ORVO_LICENSE_BODY "${ORVO_LICENSE_BODY}")
configure_file(${PROJECT_SOURCE_DIR}/packaging/copyright.in ${PROJECT_BINARY_DIR}/packaging/copyright @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.in ${PROJECT_BINARY_DIR}/packaging/changelog.Debian @ONLY)
# gzip -n: no name or time stamp in the header, so the package is reproducible.
find_program(ORVO_GZIP gzip REQUIRED)
execute_process(
  COMMAND ${ORVO_GZIP} -9nc ${PROJECT_BINARY_DIR}/packaging/changelog.Debian
  OUTPUT_FILE ${PROJECT_BINARY_DIR}/packaging/changelog.Debian.gz
  COMMAND_ERROR_IS_FATAL ANY)
install(FILES
  ${PROJECT_BINARY_DIR}/packaging/copyright
  ${PROJECT_BINARY_DIR}/packaging/changelog.Debian.gz
  ${PROJECT_SOURCE_DIR}/README.md
  DESTINATION ${ORVO_DOC_DIR})

set(CPACK_PACKAGE_NAME ${ORVO_DEB_NAME})
set(CPACK_PACKAGE_VENDOR "Orvo")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${ORVO_MAINTAINER}")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "screen, audio and camera capture helper for desktop shell apps")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${ORVO_DEB_REVISION})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${ORVO_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://orvo.org/")
# The loader's cache is refreshed by trigger when the package brings or takes the library.
file(WRITE ${PROJECT_BINARY_DIR}/packaging/triggers "activate-noawait ldconfig\n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/packaging/triggers)
# Depends from the real shared-library needs of what is inside; the package's own library is
# declared in its shlibs file (and the ldconfig trigger with it).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
# dpkg-shlibdeps runs in the staging folder and finds the helper's own library there.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "usr/${CMAKE_INSTALL_LIBDIR}")
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# After the summary line, which CPack puts first.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "OrvoHelper records a display or a window of an X11 desktop into an MP4 file\n\
(H.264 video, one AAC track of system audio with the echo-cancelled\n\
microphone mixed in), with an optional rounded camera bubble, and can stream\n\
the recording live (HLS over HTTP PUT, JPEG frames over a WebSocket). A\n\
desktop shell application starts it as a child process and drives it over\n\
standard input and output, one JSON object per line.\n\
.\n\
The package also carries liborvo-audio, the echo cancellation bridge, with\n\
its C header and pkg-config file.")
include(CPack)
