// KSoundDirectSound.h - a sound device on the system's DirectSound output
// (Windows), for the audio streams of KFileAudio.h.
//
// dsound.dll is bound at run time; each buffer is a DirectSound secondary
// buffer that plays while the program runs, whichever window has the focus.
#pragma once

#include "KPlatSound.h"

#include <cstdint>

// A device on the default output. `window` is the program's main window
// (0: the desktop window). Null when dsound.dll or an output device is
// missing. Free with KSoundDirectSoundDestroy after the last stream is
// stopped.
IDirectSound *KSoundDirectSoundCreate(uintptr_t window);
void KSoundDirectSoundDestroy(IDirectSound *device);
