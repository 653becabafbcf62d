# The sound output plays through ALSA's libasound, which the library loads
# itself when a playback starts: only its headers are needed to build, and
# the library has no link to it.
find_package(PkgConfig REQUIRED)
pkg_check_modules(ALSA REQUIRED IMPORTED_TARGET alsa)
target_include_directories(morvante_platform PRIVATE
  $<TARGET_PROPERTY:PkgConfig::ALSA,INTERFACE_INCLUDE_DIRECTORIES>)
target_link_libraries(morvante_platform PUBLIC ${CMAKE_DL_LIBS})
