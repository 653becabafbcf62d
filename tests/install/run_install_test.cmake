# Installs the build into a scratch prefix, then builds a small host program
# against the installed copy twice (CMake package, pkg-config) and runs both.
file(REMOVE_RECURSE ${MORVANTE_SCRATCH})
set(prefix ${MORVANTE_SCRATCH}/prefix)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGN}\n${out}\n${err}")
  endif()
  set(last_output "${out}" PARENT_SCOPE)
endfunction()

run(${CMAKE_COMMAND} --install ${MORVANTE_BUILD_DIR} --prefix ${prefix})

file(GLOB_RECURSE pc ${prefix}/*/morvante.pc)
file(GLOB_RECURSE config ${prefix}/*/MorvanteConfig.cmake)
file(GLOB_RECURSE lib ${prefix}/*/libmorvante.so)
foreach(f pc config lib)
  if(NOT ${f})
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()
foreach(f include/morvante.h bin/morvante)
  if(NOT EXISTS ${prefix}/${f})
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()

# Outside the system's prefix the tool finds its library by its own place.
run(readelf -d ${prefix}/bin/morvante)
if(NOT last_output MATCHES "RUNPATH[^\n]*\\$ORIGIN/\\.\\./")
  message(FATAL_ERROR "the tool in ${prefix} carries no RUNPATH of its own place:\n${last_output}")
endif()

set(sample ${MORVANTE_SCRATCH}/sample.wav)
run(${prefix}/bin/morvante tone ${sample} --seconds 0.1 --title "Installed")

set(flags "")
if(MORVANTE_SANITIZE)
  set(flags "-fsanitize=address,undefined")
endif()
if(MORVANTE_TSAN)
  set(flags "-fsanitize=thread")
endif()

# CMake package, asked for the version it was built as.
run(${CMAKE_COMMAND} -S ${MORVANTE_HOST_SOURCE} -B ${MORVANTE_SCRATCH}/host
    -DCMAKE_PREFIX_PATH=${prefix} "-DCMAKE_C_FLAGS=${flags}" -DMORVANTE_WANT=${MORVANTE_VERSION})

# Versions the package must refuse: a later minor version always, and while
# the major version is 0 an earlier one too (each minor may change the
# interface); a later major version always.
string(REPLACE "." ";" v "${MORVANTE_VERSION}")
list(GET v 0 major)
list(GET v 1 minor)
math(EXPR next_minor "${minor} + 1")
math(EXPR next_major "${major} + 1")
set(refused "${major}.${next_minor}" "${next_major}.0")
if(major EQUAL 0 AND minor GREATER 0)
  math(EXPR prev_minor "${minor} - 1")
  list(APPEND refused "${major}.${prev_minor}")
endif()
foreach(want IN LISTS refused)
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${MORVANTE_HOST_SOURCE}
                          -B ${MORVANTE_SCRATCH}/host-${want} -DCMAKE_PREFIX_PATH=${prefix}
                          -DMORVANTE_WANT=${want}
                  RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
  if(rc EQUAL 0 OR NOT err MATCHES "version")
    message(FATAL_ERROR "the package of ${MORVANTE_VERSION} accepted a host asking for ${want} "
                        "(${rc}): ${err}")
  endif()
endforeach()
run(${CMAKE_COMMAND} --build ${MORVANTE_SCRATCH}/host)
run(${MORVANTE_SCRATCH}/host/host ${sample})
if(NOT last_output STREQUAL "INAM=Installed\n")
  message(FATAL_ERROR "find_package host printed: ${last_output}")
endif()

# pkg-config.
get_filename_component(pcdir ${pc} DIRECTORY)
set(ENV{PKG_CONFIG_PATH} ${pcdir})
run(pkg-config --cflags --libs morvante)
separate_arguments(pcflags UNIX_COMMAND "${last_output}")
run(pkg-config --variable=libdir morvante)
string(STRIP "${last_output}" libdir)
separate_arguments(sanflags UNIX_COMMAND "${flags}")
run(cc ${sanflags} ${MORVANTE_HOST_SOURCE}/host.c ${pcflags} -Wl,-rpath,${libdir}
    -o ${MORVANTE_SCRATCH}/host-pc)
run(${MORVANTE_SCRATCH}/host-pc ${sample})
if(NOT last_output STREQUAL "INAM=Installed\n")
  message(FATAL_ERROR "pkg-config host printed: ${last_output}")
endif()
message(STATUS "installed copy works with find_package and pkg-config")
