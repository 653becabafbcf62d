# Installs the build as a distribution's package does (DESTDIR, prefix
# /usr) and checks what a packager's checks look at: no RUNPATH in the tool,
# the library's SONAME and links, the manual page, the completion scripts,
# and one version in the library's name, the CMake package and pkg-config.
file(REMOVE_RECURSE ${MORVANTE_SCRATCH})
set(root ${MORVANTE_SCRATCH}/root)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGN}\n${out}\n${err}")
  endif()
  set(last_output "${out}" PARENT_SCOPE)
endfunction()

set(ENV{DESTDIR} ${root})
run(${CMAKE_COMMAND} --install ${MORVANTE_BUILD_DIR} --prefix /usr)
unset(ENV{DESTDIR})

foreach(f bin/morvante share/man/man1/morvante.1 share/bash-completion/completions/morvante
          share/zsh/vendor-completions/_morvante include/morvante.h
          share/doc/Morvante/LICENSE)
  if(NOT EXISTS ${root}/usr/${f})
    message(FATAL_ERROR "not installed: /usr/${f}")
  endif()
endforeach()

# The tool: no RUNPATH or RPATH at all.
run(readelf -d ${root}/usr/bin/morvante)
if(last_output MATCHES "RUNPATH|RPATH")
  string(REGEX MATCH "[^\n]*R(UN)?PATH[^\n]*" line "${last_output}")
  message(FATAL_ERROR "/usr/bin/morvante carries a search path: ${line}")
endif()

# The library: the real file, the SONAME link to it and the link for the
# linker; the SONAME itself.
set(lib ${root}/usr/${MORVANTE_LIBDIR})
set(soname libmorvante.so.${MORVANTE_SOVERSION})
if(NOT IS_SYMLINK ${lib}/libmorvante.so OR NOT IS_SYMLINK ${lib}/${soname}
   OR NOT EXISTS ${lib}/libmorvante.so.${MORVANTE_VERSION})
  file(GLOB found ${lib}/libmorvante*)
  message(FATAL_ERROR "the library's files are not libmorvante.so -> ${soname} -> "
                      "libmorvante.so.${MORVANTE_VERSION}: ${found}")
endif()
file(READ_SYMLINK ${lib}/libmorvante.so link)
if(NOT link STREQUAL soname)
  message(FATAL_ERROR "libmorvante.so points at ${link}, not at ${soname}")
endif()
run(readelf -d ${lib}/libmorvante.so.${MORVANTE_VERSION})
if(NOT last_output MATCHES "Library soname: \\[${soname}\\]")
  message(FATAL_ERROR "the library's SONAME is not ${soname}:\n${last_output}")
endif()
if(last_output MATCHES "RUNPATH|RPATH")
  message(FATAL_ERROR "the library carries a search path:\n${last_output}")
endif()

# One version in all three places.
run(env PKG_CONFIG_PATH=${lib}/pkgconfig pkg-config --modversion morvante)
string(STRIP "${last_output}" pc_version)
include(${lib}/cmake/Morvante/MorvanteConfigVersion.cmake)
if(NOT pc_version STREQUAL MORVANTE_VERSION OR NOT PACKAGE_VERSION STREQUAL MORVANTE_VERSION)
  message(FATAL_ERROR "pkg-config says ${pc_version}, the CMake package ${PACKAGE_VERSION}, "
                      "the library ${MORVANTE_VERSION}")
endif()
string(REGEX MATCH "^[0-9]+\\.[0-9]+" major_minor "${MORVANTE_VERSION}")
string(REGEX MATCH "^[0-9]+" major "${MORVANTE_VERSION}")
if(major EQUAL 0 AND NOT MORVANTE_SOVERSION STREQUAL major_minor)
  message(FATAL_ERROR "before 1.0 the SONAME's version is major.minor (${major_minor}), "
                      "not ${MORVANTE_SOVERSION}")
endif()

# The Python package, when installed, asks the dynamic loader for the same
# SONAME when nothing else says where the library is.
file(GLOB_RECURSE pylib ${root}/usr/_lib.py)
list(FILTER pylib INCLUDE REGEX "/morvante/_lib\\.py$")
foreach(f IN LISTS pylib)
  file(STRINGS ${f} said REGEX "^SONAME = ")
  if(NOT said STREQUAL "SONAME = \"${soname}\"")
    message(FATAL_ERROR "${f} names the library ${said}, not ${soname}")
  endif()
endforeach()

# The manual page is one man reads; the completion scripts load.
file(READ ${root}/usr/share/man/man1/morvante.1 page)
if(NOT page MATCHES "\\.TH MORVANTE 1" OR NOT page MATCHES "\\.SH EXIT STATUS")
  message(FATAL_ERROR "the manual page is not morvante(1)")
endif()
run(bash -c "source \"$1\" && complete -p morvante" sh
    ${root}/usr/share/bash-completion/completions/morvante)
if(NOT last_output MATCHES "-F _morvante morvante")
  message(FATAL_ERROR "the bash completion does not complete morvante: ${last_output}")
endif()
message(STATUS "the system install has no RUNPATH, SONAME ${soname}, its manual page and "
               "completion")
