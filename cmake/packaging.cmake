# Installing beyond the programs and headers: the CMake package
# (find_package(levelkit)), levelkit.pc, the manual pages, the README, and the
# Debian package that `make package` builds from all of it with CPack.
include(CMakePackageConfigHelpers)

# Every program levelkit has. Those this build makes get their manual page
# installed, and the tests check that they have one, that the package holds
# them and that they run from it.
set(LEVELKIT_PROGRAMS "")
foreach(prog levelmap levelfix ftaextract levelstack levelbatch levelview)
  if(TARGET ${prog})
    list(APPEND LEVELKIT_PROGRAMS ${prog})
  endif()
endforeach()

# What a program outside the tree needs besides the archive, worked out from
# the library's own link interface so that the CMake package and levelkit.pc
# never disagree with the build: each dependency as CMake finds it again, and
# as pkg-config spells it.
set(LEVELKIT_CONFIG_DEPENDENCIES "")
set(LEVELKIT_PC_REQUIRES "")
# The archive is C++: a program linked by the C compiler needs the C++
# runtime libraries that the C++ compiler would have added (stdc++ and m).
set(LEVELKIT_CXX_RUNTIME ${CMAKE_CXX_IMPLICIT_LINK_LIBRARIES})
if(CMAKE_C_IMPLICIT_LINK_LIBRARIES)
  list(REMOVE_ITEM LEVELKIT_CXX_RUNTIME ${CMAKE_C_IMPLICIT_LINK_LIBRARIES})
endif()
list(REMOVE_DUPLICATES LEVELKIT_CXX_RUNTIME)
set(LEVELKIT_PC_LIBS "")
foreach(_lib IN LISTS LEVELKIT_CXX_RUNTIME)
  string(APPEND LEVELKIT_PC_LIBS " -l${_lib}")
endforeach()
get_target_property(_levelkit_links levelkit INTERFACE_LINK_LIBRARIES)
if(NOT _levelkit_links)
  set(_levelkit_links "")
endif()
foreach(_link IN LISTS _levelkit_links)
  string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" _link "${_link}")
  if(_link STREQUAL "Threads::Threads")
    string(APPEND LEVELKIT_CONFIG_DEPENDENCIES "find_dependency(Threads)\n")
    string(APPEND LEVELKIT_PC_LIBS " -pthread")
  elseif(_link STREQUAL "PNG::PNG")
    string(APPEND LEVELKIT_CONFIG_DEPENDENCIES "find_dependency(PNG)\n")
    string(APPEND LEVELKIT_PC_REQUIRES " libpng")
  elseif(IS_ABSOLUTE "${_link}" OR NOT _link MATCHES "::|^\\$<")
    # A library by path or by name: the exported target carries it as it is.
    if(IS_ABSOLUTE "${_link}")
      string(APPEND LEVELKIT_PC_LIBS " ${_link}")
    else()
      string(APPEND LEVELKIT_PC_LIBS " -l${_link}")
    endif()
  else()
    message(WARNING "levelkit links ${_link}: say in cmake/packaging.cmake how a "
                    "program outside the tree finds it, or find_package(levelkit) fails")
  endif()
endforeach()

set(LEVELKIT_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/levelkit)
install(EXPORT levelkitTargets NAMESPACE levelkit:: DESTINATION ${LEVELKIT_CMAKE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/levelkitConfig.cmake.in
  ${CMAKE_BINARY_DIR}/levelkitConfig.cmake INSTALL_DESTINATION ${LEVELKIT_CMAKE_DIR})
# 1.x programs build against any 1.y with y >= x.
write_basic_package_version_file(${CMAKE_BINARY_DIR}/levelkitConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/levelkitConfig.cmake
              ${CMAKE_BINARY_DIR}/levelkitConfigVersion.cmake
        DESTINATION ${LEVELKIT_CMAKE_DIR})

# pkg-config: written when installing, with the prefix of that install
# (`cmake --install --prefix P`, or /usr inside the Debian package).
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  message(FATAL_ERROR "levelkit.pc needs CMAKE_INSTALL_LIBDIR and CMAKE_INSTALL_INCLUDEDIR relative to the prefix")
endif()
string(STRIP "${LEVELKIT_PC_REQUIRES}" LEVELKIT_PC_REQUIRES)
if(LEVELKIT_PC_REQUIRES)
  set(LEVELKIT_PC_REQUIRES "Requires: ${LEVELKIT_PC_REQUIRES}")
endif()
set(LEVELKIT_PC_PREFIX "@CMAKE_INSTALL_PREFIX@")  # filled in at install time
configure_file(${CMAKE_CURRENT_LIST_DIR}/levelkit.pc.in ${CMAKE_BINARY_DIR}/levelkit.pc.in @ONLY)
install(CODE "configure_file(\"${CMAKE_BINARY_DIR}/levelkit.pc.in\"
  \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig/levelkit.pc\" @ONLY)
message(STATUS \"Installing: \$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig/levelkit.pc\")")

# The manual pages of the programs this build makes, compressed as Debian
# keeps them (man reads them either way). A page whose program is not part
# of the build is left out rather than installed for a missing program.
file(GLOB LEVELKIT_MAN_PAGES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/man/*.1)
find_program(LEVELKIT_GZIP gzip)
set(LEVELKIT_MAN_OUTPUTS "")
foreach(page IN LISTS LEVELKIT_MAN_PAGES)
  get_filename_component(prog ${page} NAME_WE)
  if(NOT TARGET ${prog})
    continue()
  endif()
  if(LEVELKIT_GZIP)
    set(out ${CMAKE_BINARY_DIR}/man/${prog}.1.gz)
    add_custom_command(OUTPUT ${out}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
      COMMAND ${LEVELKIT_GZIP} -9 -n -c ${page} > ${out}
      DEPENDS ${page} VERBATIM)
    list(APPEND LEVELKIT_MAN_OUTPUTS ${out})
  else()
    set(out ${page})
  endif()
  install(FILES ${out} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endforeach()
add_custom_target(levelkit_man ALL DEPENDS ${LEVELKIT_MAN_OUTPUTS})

install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The licence as Debian's machine-readable copyright file, made from LICENSE:
# its copyright line, then the licence's text, blank lines as " .".
file(STRINGS ${CMAKE_SOURCE_DIR}/LICENSE _levelkit_licence)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/LICENSE)
set(_levelkit_copyright "")
set(_levelkit_licence_text "")
foreach(_line IN LISTS _levelkit_licence)
  if(_line MATCHES "^Copyright \\(c\\) ([0-9]+), (.*)$")
    set(_levelkit_copyright "${CMAKE_MATCH_1} ${CMAKE_MATCH_2}")
  elseif(_levelkit_copyright)
    if(_line STREQUAL "")
      string(APPEND _levelkit_licence_text " .\n")
    else()
      string(APPEND _levelkit_licence_text " ${_line}\n")
    endif()
  endif()
endforeach()
if(NOT _levelkit_copyright)
  message(FATAL_ERROR "LICENSE has no line \"Copyright (c) YEAR, HOLDER\"")
endif()
string(REGEX REPLACE "^ \\.\n" "" _levelkit_licence_text "${_levelkit_licence_text}")
file(WRITE ${CMAKE_BINARY_DIR}/copyright
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: levelkit

Files: *
Copyright: ${_levelkit_copyright}
License: BSD-3-Clause
${_levelkit_licence_text}")
install(FILES ${CMAKE_BINARY_DIR}/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
if(IS_DIRECTORY ${CMAKE_SOURCE_DIR}/docs)
  # The pictures the README shows.
  install(DIRECTORY ${CMAKE_SOURCE_DIR}/docs DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()

# ---- make package: one Debian package, levelkit_<version>_<arch>.deb, with
# the programs, their manual pages, the README, and the static library with
# its headers, CMake package and levelkit.pc. The library is only a static
# archive, so a separate -dev package would split off nothing that a user of
# the programs pays for at run time.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME levelkit)
set(CPACK_PACKAGE_VENDOR levelkit)
set(CPACK_PACKAGE_CONTACT "levelkit developers <levelkit@users.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "flat-field calibration of 16-bit monochrome frames")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION science)
string(REPLACE ";" ", " _levelkit_program_names "${LEVELKIT_PROGRAMS}")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "Programs that turn an evenly lit flat frame into a per-pixel gain map and
apply it to the frames taken through the same optics, with the image library
under them: a static library, its C headers, a CMake package and a
pkg-config file.
.
Programs: ${_levelkit_program_names}.")
if(LEVELKIT_PYTHON_BUILT)
  string(APPEND CPACK_DEBIAN_PACKAGE_DESCRIPTION "
.
The Python module levelkit (for Python ${LEVELKIT_PYTHON_VERSION}): the same
work on numpy arrays and astropy CCDData.")
endif()
# Depends from the programs' shared libraries, as dpkg-shlibdeps finds them.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# CFITSIO is loaded when a compressed frame is read, not linked, so
# dpkg-shlibdeps does not see it: the package that holds the library the
# programs load is named here, as its shlibs file gives it (Debian 12:
# libcfitsio10 (>= 4.2.0)), or by its name alone.
set(LEVELKIT_CFITSIO_PACKAGE "")
if(LEVELKIT_HAVE_CFITSIO)
  find_program(LEVELKIT_DPKG_QUERY dpkg-query)
  get_filename_component(_dir "${CFITSIO_LIBRARY}" DIRECTORY)
  get_filename_component(_real_dir "${_dir}" REALPATH)
  set(_depends "")
  foreach(_file IN ITEMS "${_dir}/${LEVELKIT_CFITSIO_SONAME}" "${_real_dir}/${LEVELKIT_CFITSIO_SONAME}")
    if(LEVELKIT_DPKG_QUERY AND NOT LEVELKIT_CFITSIO_PACKAGE)
      execute_process(COMMAND ${LEVELKIT_DPKG_QUERY} -S "${_file}"
                      OUTPUT_VARIABLE _owner ERROR_QUIET RESULT_VARIABLE _status)
      if(_status EQUAL 0 AND _owner MATCHES "^([^:,\n ]+)[^\n]*: ")
        set(LEVELKIT_CFITSIO_PACKAGE "${CMAKE_MATCH_1}")
      endif()
    endif()
  endforeach()
  if(LEVELKIT_CFITSIO_PACKAGE)
    set(_depends "${LEVELKIT_CFITSIO_PACKAGE}")
    # shlibs lines: "libcfitsio 10 libcfitsio10 (>= 4.2.0)" for libcfitsio.so.10.
    execute_process(COMMAND ${LEVELKIT_DPKG_QUERY} --control-show ${LEVELKIT_CFITSIO_PACKAGE} shlibs
                    OUTPUT_VARIABLE _shlibs ERROR_QUIET RESULT_VARIABLE _status)
    if(_status EQUAL 0 AND LEVELKIT_CFITSIO_SONAME MATCHES "^(.+)\\.so\\.(.+)$")
      set(_name "${CMAKE_MATCH_1}")
      set(_version "${CMAKE_MATCH_2}")
      string(REGEX REPLACE "([.+])" "\\\\\\1" _name "${_name}")
      string(REGEX REPLACE "([.+])" "\\\\\\1" _version "${_version}")
      if(_shlibs MATCHES "(^|\n)${_name} ${_version} ([^\n]+)")
        set(_depends "${CMAKE_MATCH_2}")
      endif()
    endif()
    set(CPACK_DEBIAN_PACKAGE_DEPENDS "${_depends}")
  else()
    message(STATUS "No Debian package holds ${LEVELKIT_CFITSIO_SONAME}: the Debian package does not depend on CFITSIO")
  endif()
endif()
# The Python module (python3 -c 'import levelkit') needs numpy; the
# programs do not, so the package only suggests them.
if(LEVELKIT_PYTHON_BUILT)
  set(CPACK_DEBIAN_PACKAGE_SUGGESTS "python3 (>= ${LEVELKIT_PYTHON_VERSION}), python3-numpy, python3-astropy")
endif()
set(CPACK_SOURCE_GENERATOR "")
include(CPack)

# ---- The checks of all this, in `make test`: projects outside the tree build
# against an install (CMake package, pkg-config), the Debian package holds
# and runs the programs, the manual pages pass mandoc's lint and agree with
# the programs' --help.
if(LEVELKIT_TESTS AND GTest_FOUND AND TARGET make_sample)
  # What this build's link options add (a sanitizer's or gcov's runtime), for
  # programs outside the tree that link its archive.
  get_directory_property(_levelkit_link_options LINK_OPTIONS)
  string(REPLACE ";" " " _levelkit_link_options "${_levelkit_link_options}")
  # The install and the Debian package are Linux's; a Windows build has none.
  if(NOT WIN32)
  foreach(mode find-package pkg-config)
    add_test(NAME install.consumer_${mode}
      COMMAND bash ${CMAKE_SOURCE_DIR}/tests/install_check.sh ${mode} ${CMAKE_BINARY_DIR}
              ${CMAKE_SOURCE_DIR} ${PROJECT_VERSION} ${CMAKE_C_COMPILER} ${CMAKE_CXX_COMPILER})
    set_tests_properties(install.consumer_${mode} PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300
      ENVIRONMENT "LEVELKIT_CONSUMER_LDFLAGS=${_levelkit_link_options}")
  endforeach()
  add_test(NAME install.package
    COMMAND bash ${CMAKE_SOURCE_DIR}/tests/package_check.sh ${CMAKE_BINARY_DIR} ${PROJECT_VERSION}
            ${LEVELKIT_PROGRAMS})
  set_tests_properties(install.package PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300
    ENVIRONMENT "LEVELKIT_PYTHON_MODULE=${LEVELKIT_PYTHON_BUILT};LEVELKIT_PYTHON_PRELOAD=${LEVELKIT_PYTHON_PRELOAD};LEVELKIT_CFITSIO_PACKAGE=${LEVELKIT_CFITSIO_PACKAGE}")
  endif()
  add_test(NAME install.man_pages
    COMMAND bash ${CMAKE_SOURCE_DIR}/tests/man_check.sh ${CMAKE_SOURCE_DIR}/man
            ${CMAKE_RUNTIME_OUTPUT_DIRECTORY} ${LEVELKIT_PROGRAMS})
  set_tests_properties(install.man_pages PROPERTIES SKIP_RETURN_CODE 77)
endif()
