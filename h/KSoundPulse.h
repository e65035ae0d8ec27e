// KSoundPulse.h - a sound device on the PulseAudio server (PipeWire desktops
// serve it too), for the audio streams of KFileAudio.h.
//
// Each buffer is one playback stream of the server; while it plays, a thread
// of its own sends the ring from the play cursor on, so the cursor moves in
// real time. Volume and pan are kept and scale 16-bit and 8-bit samples.
#pragma once

#include "KPlatSound.h"

// A device on the default server, or the one PULSE_SERVER names; null when
// the library is built without PulseAudio. Buffers are made on demand, and
// CreateSoundBuffer fails when no server answers. Free with KSoundPulseDestroy
// after the last stream is stopped.
IDirectSound *KSoundPulseCreate(const char *applicationName);
void KSoundPulseDestroy(IDirectSound *device);
