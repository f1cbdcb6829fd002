# The Debian packages: `cpack -G DEB` in the build folder (after building)
# makes one package per install component, split the way Debian splits a
# codec with a tool and a library:
#
#   tarvik             the tool, its manual page and shell completion
#   libtarvik2         the shared library (libtarvik.so.2), multiarch
#   libtarvik-dev      header, static library, tarvik.pc, CMake package
#   python3-tarvik     the Python module
#   wxtarvik           the window, its desktop entry, icons and manual page
#   tarvik-gdk-pixbuf  the gdk-pixbuf loader and the thumbnailer entry
#   tarvik-common      the TVK file type (shared-mime-info), for the window
#                      and the loader
#   tarvikfs           the file system program, when the project builds it
#
# Each package carries a DEP-5 copyright file and the changelog (both in
# /usr/share/doc/PACKAGE), and its run-time dependencies come from
# dpkg-shlibdeps; the library's package has a shlibs file (generated) and
# an ldconfig trigger.
include(GNUInstallDirs)

set(TARVIK_LICENSE "other" CACHE STRING "The DEP-5 short name of the project's licence")
set(TARVIK_LICENSE_FILE "${CMAKE_SOURCE_DIR}/packaging/debian/license.txt" CACHE FILEPATH
    "The licence's text, as the copyright file quotes it")

# name:component:section:architecture
set(tarvik_packages
  tarvik:tool:graphics:any
  libtarvik2:library:libs:any
  libtarvik-dev:dev:libdevel:any
  tarvik-common:common:graphics:all)
if(TARGET tarvik_python)
  list(APPEND tarvik_packages python3-tarvik:python:python:any)
endif()
if(TARGET wxTarvik)
  list(APPEND tarvik_packages wxtarvik:window:graphics:any)
endif()
if(TARGET pixbufloader-tvk)
  list(APPEND tarvik_packages tarvik-gdk-pixbuf:pixbuf:graphics:any)
endif()
if(TARGET tarvikfs)
  list(APPEND tarvik_packages tarvikfs:tarvikfs:utils:any)
endif()

# The copyright file and the compressed changelog, made once, installed into
# every package's documentation folder.
file(READ ${TARVIK_LICENSE_FILE} tarvik_license)
string(STRIP "${tarvik_license}" tarvik_license)
string(REGEX REPLACE "\n\n" "\n.\n" tarvik_license "${tarvik_license}")
string(REGEX REPLACE "\n" "\n " TARVIK_LICENSE_TEXT " ${tarvik_license}")
configure_file(${CMAKE_SOURCE_DIR}/packaging/debian/copyright.in ${CMAKE_BINARY_DIR}/packaging/copyright @ONLY)
configure_file(${CMAKE_SOURCE_DIR}/packaging/debian/changelog.in ${CMAKE_BINARY_DIR}/packaging/changelog @ONLY)
find_program(TARVIK_GZIP gzip REQUIRED)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/packaging/changelog.gz
  COMMAND ${TARVIK_GZIP} -9nf ${CMAKE_BINARY_DIR}/packaging/changelog -c > ${CMAKE_BINARY_DIR}/packaging/changelog.gz
  DEPENDS ${CMAKE_BINARY_DIR}/packaging/changelog VERBATIM)
add_custom_target(tarvik_package_docs ALL DEPENDS ${CMAKE_BINARY_DIR}/packaging/changelog.gz)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL)
foreach(entry IN LISTS tarvik_packages)
  string(REPLACE ":" ";" fields ${entry})
  list(GET fields 0 name)
  list(GET fields 1 component)
  list(GET fields 2 section)
  list(GET fields 3 arch)
  string(TOUPPER ${component} COMPONENT)
  list(APPEND CPACK_COMPONENTS_ALL ${component})
  set(CPACK_DEBIAN_${COMPONENT}_PACKAGE_NAME ${name})
  set(CPACK_DEBIAN_${COMPONENT}_PACKAGE_SECTION ${section})
  if(arch STREQUAL "all")
    set(CPACK_DEBIAN_${COMPONENT}_PACKAGE_ARCHITECTURE all)
    set(CPACK_DEBIAN_${COMPONENT}_PACKAGE_SHLIBDEPS OFF)
  endif()
  install(FILES ${CMAKE_BINARY_DIR}/packaging/copyright ${CMAKE_BINARY_DIR}/packaging/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${name} COMPONENT ${component})
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tarvik)
set(CPACK_PACKAGE_VENDOR Tarvik)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${TARVIK_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${TARVIK_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(tarvik_exact "(= ${PROJECT_VERSION})")

set(CPACK_DEBIAN_TOOL_DESCRIPTION "lossless JPEG recompressor - command-line tool
Tarvik turns JPEG files into TVK files, about a fifth smaller, and restores
the identical JPEG file byte for byte.

This package holds the tarvik command-line tool, its manual page and bash
and zsh completion.")

set(CPACK_DEBIAN_LIBRARY_DESCRIPTION "lossless JPEG recompressor - shared library
Tarvik turns JPEG files into TVK files, about a fifth smaller, and restores
the identical JPEG file byte for byte.

This package holds the shared library libtarvik, which converts buffers,
files and streams either way and reads a file's facts.")
set(CPACK_DEBIAN_LIBRARY_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# The ldconfig trigger. (CPack also writes maintainer scripts that call
# ldconfig, which lintian only warns about; scripts of our own to stop it
# would be empty, which it warns about too.)
set(CPACK_DEBIAN_LIBRARY_PACKAGE_CONTROL_EXTRA)
foreach(script triggers)
  configure_file(${CMAKE_SOURCE_DIR}/packaging/debian/${script} ${CMAKE_BINARY_DIR}/packaging/library/${script} COPYONLY)
  list(APPEND CPACK_DEBIAN_LIBRARY_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/packaging/library/${script})
endforeach()
set(CPACK_DEBIAN_LIBRARY_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_DEV_DESCRIPTION "lossless JPEG recompressor - development files
Tarvik turns JPEG files into TVK files, about a fifth smaller, and restores
the identical JPEG file byte for byte.

This package holds what building against libtarvik needs: the header
tarvik.h, the static library, the pkg-config file tarvik.pc and the CMake
package (find_package(Tarvik)).")
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libtarvik2 ${tarvik_exact}")
set(CPACK_DEBIAN_DEV_PACKAGE_SHLIBDEPS OFF)

set(CPACK_DEBIAN_COMMON_DESCRIPTION "lossless JPEG recompressor - TVK file type
Tarvik turns JPEG files into TVK files, about a fifth smaller, and restores
the identical JPEG file byte for byte.

This package holds the description of the TVK file type for the desktop's
type detection (shared-mime-info), used by the window and the image loader.")
set(CPACK_DEBIAN_COMMON_PACKAGE_DEPENDS "shared-mime-info")

set(CPACK_DEBIAN_PYTHON_DESCRIPTION "lossless JPEG recompressor - Python 3 module
Tarvik turns JPEG files into TVK files, about a fifth smaller, and restores
the identical JPEG file byte for byte.

This package holds the Python 3 module tarvik, with a plugin that lets
Pillow open TVK files.")
if(TARGET tarvik_python)
  execute_process(COMMAND ${TARVIK_PYTHON} -c "import sys; print('%d.%d;%d.%d' % (sys.version_info[0], sys.version_info[1], sys.version_info[0], sys.version_info[1] + 1))"
    OUTPUT_VARIABLE tarvik_python_versions OUTPUT_STRIP_TRAILING_WHITESPACE)
  list(GET tarvik_python_versions 0 tarvik_python_this)
  list(GET tarvik_python_versions 1 tarvik_python_next)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "python3 (>= ${tarvik_python_this}~), python3 (<< ${tarvik_python_next})")
  set(CPACK_DEBIAN_PYTHON_PACKAGE_SUGGESTS "python3-pil")
endif()

set(CPACK_DEBIAN_WINDOW_DESCRIPTION "lossless JPEG recompressor - desktop program
Tarvik turns JPEG files into TVK files, about a fifth smaller, and restores
the identical JPEG file byte for byte.

This package holds wxTarvik, the window that converts lists of files
dropped or chosen, with its desktop entry, icons and manual page.")
set(CPACK_DEBIAN_WINDOW_PACKAGE_DEPENDS "tarvik-common ${tarvik_exact}")

set(CPACK_DEBIAN_PIXBUF_DESCRIPTION "lossless JPEG recompressor - gdk-pixbuf loader
Tarvik turns JPEG files into TVK files, about a fifth smaller, and restores
the identical JPEG file byte for byte.

This package holds the gdk-pixbuf loader with which image viewers show TVK
files, and the entry with which file managers draw their thumbnails.")
set(CPACK_DEBIAN_PIXBUF_PACKAGE_DEPENDS "tarvik-common ${tarvik_exact}")
set(CPACK_DEBIAN_PIXBUF_PACKAGE_RECOMMENDS "libgdk-pixbuf2.0-bin")

set(CPACK_DEBIAN_TARVIKFS_DESCRIPTION "lossless JPEG recompressor - file system
Tarvik turns JPEG files into TVK files, about a fifth smaller, and restores
the identical JPEG file byte for byte.

This package holds tarvikfs, which mounts a folder of TVK files as the
JPEG files they restore to.")
set(CPACK_DEBIAN_TARVIKFS_PACKAGE_DEPENDS "fuse3")

include(CPack)
