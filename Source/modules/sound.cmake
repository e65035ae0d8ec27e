# Sound devices that programs register for the audio streams: the simulated
# one for tests and the PulseAudio one for Linux desktops. The PulseAudio
# libraries are named plainly, so the installed package needs no target of
# ours to find them.
find_package(PkgConfig REQUIRED)
pkg_check_modules(KILN_PULSE REQUIRED libpulse-simple)
kiln_module(sound
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/../KSoundSim.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../Platform/posix/KPlatSoundPulse.cpp
  DEPS core
  LIBS ${KILN_PULSE_LIBRARIES})
