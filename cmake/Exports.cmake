# What the shared library shows to hosts: exactly the functions that the
# public header declares with MORVANTE_API, under the version node
# MORVANTE_<major>, and the version macros of that header. Both are read from
# the header when CMake configures, so a new export or a version bump cannot
# leave the library and the header disagreeing.
set(MORVANTE_PUBLIC_HEADER ${CMAKE_CURRENT_SOURCE_DIR}/include/morvante.h)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${MORVANTE_PUBLIC_HEADER})
file(READ ${MORVANTE_PUBLIC_HEADER} _header)

# The version: the project's is the one that counts; the header's macros must
# say the same.
foreach(part MAJOR MINOR PATCH)
  if(NOT _header MATCHES "#define MORVANTE_VERSION_${part} ([0-9]+)")
    message(FATAL_ERROR "include/morvante.h defines no MORVANTE_VERSION_${part}")
  endif()
  if(NOT CMAKE_MATCH_1 EQUAL PROJECT_VERSION_${part})
    message(FATAL_ERROR "include/morvante.h says MORVANTE_VERSION_${part} ${CMAKE_MATCH_1}, "
                        "the project's version is ${PROJECT_VERSION}: make them agree")
  endif()
endforeach()

# The exports: each declaration starts a line with MORVANTE_API, and the name
# is the word before its first parenthesis.
string(REGEX MATCHALL "\nMORVANTE_API[^;(]*\\(" _decls "${_header}")
set(MORVANTE_EXPORTS "")
foreach(decl IN LISTS _decls)
  if(NOT decl MATCHES "([A-Za-z_][A-Za-z0-9_]*)[ \t]*\\($")
    message(FATAL_ERROR "cannot read the name of an export in: ${decl}")
  endif()
  list(APPEND MORVANTE_EXPORTS ${CMAKE_MATCH_1})
endforeach()
if(NOT MORVANTE_EXPORTS)
  message(FATAL_ERROR "include/morvante.h declares no MORVANTE_API functions")
endif()

set(MORVANTE_VERSION_NODE MORVANTE_${PROJECT_VERSION_MAJOR})
list(JOIN MORVANTE_EXPORTS ";\n    " _globals)
set(MORVANTE_VERSION_SCRIPT ${CMAKE_CURRENT_BINARY_DIR}/morvante.map)
# Rewritten only when its text changes, so the library is not linked again
# for nothing.
file(CONFIGURE OUTPUT ${MORVANTE_VERSION_SCRIPT} CONTENT
"/* Written by CMake from include/morvante.h. */
${MORVANTE_VERSION_NODE} {
  global:
    ${_globals};
  local: *;
};
")
unset(_header)
unset(_decls)
unset(_globals)
