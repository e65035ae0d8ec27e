// KFileAudio.h - WAV files played from archives (or the disk) through a
// streaming sound buffer, refilled piece by piece as it plays.
//
// The program registers a sound device once (KPlatSound.h: the simulated
// device of KSoundSim.h, the PulseAudio device of KSoundPulse.h, or its
// own) and then starts, queries, adjusts and stops streams by file handle.
// Every call returns non-zero on success and 0 with the reason in the last
// error unless it says otherwise.
#pragma once

#include "KFile.h"

#include <cstdint>

class IDirectSound;

// Play flags.
#define AUDIO_ALLOW_DISK_FILE 0x01u     // the file may be a disk file
#define AUDIO_CTRL_FREQUENCY  0x20u     // the buffer gets frequency control
#define AUDIO_CTRL_PAN        0x40u     // the buffer gets pan control
#define AUDIO_LOOP            0x40000u  // start over at the end of the data

// Stream states (KFileGetAudioStreamState).
#define AUDIO_STATE_NEW       0
#define AUDIO_STATE_FILLING   1
#define AUDIO_STATE_PLAYING   2
#define AUDIO_STATE_DRAINING  3  // the data is all buffered; silence follows it
#define AUDIO_STATE_FINISHED  4

// The value of a volume or pan that was never set or read.
#define AUDIO_UNCHANGED 0x7FFFFFFF

// Registers the device every new stream creates its buffer on. Null: 87.
int KFileSetDirectSound(IDirectSound *device);
// Starts playing a WAV (RIFF/WAVE, "fmt " and "data" chunks) from its
// start, with a new buffer of bufferSize bytes rounded up to whole units
// (library option 2, 0x4000 when unset) and to at least two. A stream the
// file already plays is stopped first. Fails with 87 (size 0), 6 (bad
// handle), KERR_AUDIO_NO_DEVICE, KERR_AUDIO_DISK_FILE (a disk file without
// AUDIO_ALLOW_DISK_FILE, in the flags or the stored search flags), 13
// (ERROR_INVALID_DATA: not a usable WAV) or the device's refusal (last
// error untouched).
int KFilePlayAudioStream(HKFILE file, uint32_t bufferSize, uint32_t flags);
// Stops and destroys the file's stream. Fails only on a bad handle.
int KFileStopAudioStream(HKFILE file);
// The data bytes played so far and the data size. A finished stream fails
// with KERR_AUDIO_NO_STREAM (played 0, the size still given); so does a
// file without a stream.
int KFileGetAudioStreamPosition(HKFILE file, uint32_t *played, uint32_t *dataSize);
// The stream's volume and pan, read from the buffer while never set.
int KFileGetAudioStreamVolume(HKFILE file, int32_t *volume, int32_t *pan);
// Sends each value other than AUDIO_UNCHANGED that differs from the stored one.
int KFileSetAudioStreamVolume(HKFILE file, int32_t volume, int32_t pan);
// The stream's state (AUDIO_STATE_...), or -1 with KERR_AUDIO_NO_STREAM.
int KFileGetAudioStreamState(HKFILE file);
