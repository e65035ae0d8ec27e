# Sound devices that programs register for the audio streams: the simulated
# one for tests, the PulseAudio one for Linux desktops and the DirectSound
# one for Windows (dsound.dll bound at run time). The PulseAudio
# libraries are named plainly, so the installed package needs no target of
# ours to find them.
set(kiln_sound_sources ${CMAKE_CURRENT_LIST_DIR}/../KSoundSim.cpp)
set(kiln_sound_libs "")
if(KILN_PLATFORM STREQUAL "posix")
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(KILN_PULSE REQUIRED libpulse-simple)
  list(APPEND kiln_sound_sources ${CMAKE_CURRENT_LIST_DIR}/../Platform/posix/KPlatSoundPulse.cpp)
  set(kiln_sound_libs ${KILN_PULSE_LIBRARIES})
elseif(KILN_PLATFORM STREQUAL "win32")
  list(APPEND kiln_sound_sources
    ${CMAKE_CURRENT_LIST_DIR}/../Platform/win32/KPlatSoundDirect.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../Platform/win32/KPlatSoundDirectCalls.cpp)
endif()
kiln_module(sound
  SOURCES ${kiln_sound_sources}
  DEPS core
  LIBS ${kiln_sound_libs})
