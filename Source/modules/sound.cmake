# Sound devices that programs register for the audio streams: the simulated
# one for tests and the PulseAudio one for Linux desktops.
find_package(PkgConfig REQUIRED)
pkg_check_modules(KILN_PULSE REQUIRED IMPORTED_TARGET libpulse-simple)
kiln_module(sound
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/../KSoundSim.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../Platform/posix/KPlatSoundPulse.cpp
  DEPS core
  LIBS PkgConfig::KILN_PULSE)
