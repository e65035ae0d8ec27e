// KPlatSound.h - the sound device the audio streams play through: a device
// that makes streaming buffers, and the buffer with its play cursor, its
// locked regions and its volume and pan.
//
// The library never creates a device. A program makes one (the simulated
// device of KSoundSim.h, the PulseAudio device of KSoundPulse.h, or its own)
// and registers it with KFileSetDirectSound. Calls return KDS_OK (0) on
// success and a non-zero code on failure, as the Windows interface does, so
// a Windows backend hands its own objects through unchanged.
#pragma once

#include <cstdint>

#define KDS_OK          0u
#define KDSERR_GENERIC  0x80004005u
#define KDSERR_INVALID  0x80070057u

// Buffer description flags.
#define DSBCAPS_CTRLFREQUENCY 0x20u
#define DSBCAPS_CTRLPAN       0x40u
#define DSBCAPS_CTRLVOLUME    0x80u
// Play flags.
#define DSBPLAY_LOOPING 0x1u

// Volume in hundredths of a decibel (0 full, -10000 silent); pan from -10000
// (left) to 10000 (right).
#define DSBVOLUME_MIN (-10000)
#define DSBVOLUME_MAX 0
#define DSBPAN_LEFT   (-10000)
#define DSBPAN_RIGHT  10000

#define WAVE_FORMAT_PCM 1u

// The sample format: 18 bytes in its file layout.
#pragma pack(push, 2)
struct WAVEFORMATEX {
  uint16_t wFormatTag;
  uint16_t nChannels;
  uint32_t nSamplesPerSec;
  uint32_t nAvgBytesPerSec;
  uint16_t nBlockAlign;
  uint16_t wBitsPerSample;
  uint16_t cbSize;
};
#pragma pack(pop)
static_assert(sizeof(WAVEFORMATEX) == 18, "WAVEFORMATEX is 18 bytes");

// What CreateSoundBuffer makes: dwSize is 20 (its size in the 32-bit
// layout), the flags, the buffer's bytes, a reserved word and the format.
struct DSBUFFERDESC {
  uint32_t dwSize;
  uint32_t dwFlags;
  uint32_t dwBufferBytes;
  uint32_t dwReserved;
  WAVEFORMATEX *lpwfxFormat;
};
#define KDS_BUFFERDESC_SIZE 20u

// A streaming buffer: a ring of dwBufferBytes that the device plays from
// the play cursor onwards while playing.
class IDirectSoundBuffer {
 public:
  // The play cursor and the write cursor (the first byte that is safe to
  // write); either pointer may be null.
  virtual uint32_t GetCurrentPosition(uint32_t *playCursor, uint32_t *writeCursor) = 0;
  virtual uint32_t GetVolume(int32_t *volume) = 0;
  virtual uint32_t GetPan(int32_t *pan) = 0;
  // Locks `bytes` bytes from `offset`: the first region up to the buffer's
  // end, the second (may be null with 0 bytes) from its start.
  virtual uint32_t Lock(uint32_t offset, uint32_t bytes, void **region1, uint32_t *bytes1, void **region2,
                        uint32_t *bytes2, uint32_t flags) = 0;
  virtual uint32_t Play(uint32_t reserved, uint32_t priority, uint32_t flags) = 0;
  virtual uint32_t SetCurrentPosition(uint32_t position) = 0;
  virtual uint32_t SetVolume(int32_t volume) = 0;
  virtual uint32_t SetPan(int32_t pan) = 0;
  virtual uint32_t Stop() = 0;
  virtual uint32_t Unlock(void *region1, uint32_t bytes1, void *region2, uint32_t bytes2) = 0;
  // Drops the caller's reference; the last one frees the buffer. Returns the
  // references left.
  virtual uint32_t Release() = 0;

 protected:
  ~IDirectSoundBuffer() = default;
};

class IDirectSound {
 public:
  // Makes a buffer of the description; `outer` must be null.
  virtual uint32_t CreateSoundBuffer(const DSBUFFERDESC *description, IDirectSoundBuffer **buffer,
                                     void *outer) = 0;

 protected:
  ~IDirectSound() = default;
};
