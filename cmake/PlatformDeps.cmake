# The sound output plays through ALSA's libasound.
find_package(PkgConfig REQUIRED)
pkg_check_modules(ALSA REQUIRED IMPORTED_TARGET alsa)
target_link_libraries(morvante_platform PUBLIC PkgConfig::ALSA)
