// KSoundSim.h - a sound device that plays nothing: its buffers' play
// cursors move only when the program calls Advance, and every byte a buffer
// "played" is kept, so a test can compare what was heard with what was meant.
//
// Register it like any device: KFileSetDirectSound(&device). The device must
// outlive the streams that play through it. Any thread may call any method.
#pragma once

#include "KPlatSound.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

class KSoundSimBuffer;

class KSoundSim final : public IDirectSound {
 public:
  KSoundSim();
  ~KSoundSim();
  KSoundSim(const KSoundSim &) = delete;
  KSoundSim &operator=(const KSoundSim &) = delete;

  uint32_t CreateSoundBuffer(const DSBUFFERDESC *description, IDirectSoundBuffer **buffer, void *outer) override;

  // Moves the play cursor of every playing buffer on by `bytes`, keeping the
  // bytes it passes over. A buffer played without DSBPLAY_LOOPING stops at
  // its end.
  void Advance(uint32_t bytes);
  // Makes the next CreateSoundBuffer fail (once).
  void FailNextCreate() { m_failNext = true; }

  // What a buffer was made with and what it did; buffers are numbered in
  // the order they were created and stay known after their last Release.
  struct Record {
    DSBUFFERDESC description{};
    WAVEFORMATEX format{};
    std::vector<uint8_t> played;
    bool playing = false;
    bool looping = false;
    bool released = false;
    uint32_t playCalls = 0;
    uint32_t stopCalls = 0;
    int32_t volume = 0;
    int32_t pan = 0;
    uint32_t playCursor = 0;
  };
  size_t BufferCount() const;
  // A copy of buffer i's record (i below BufferCount()).
  Record Buffer(size_t i) const;
  // The ring of buffer i as it stands.
  std::vector<uint8_t> Ring(size_t i) const;

 private:
  friend class KSoundSimBuffer;
  mutable std::mutex m_lock;
  std::vector<std::unique_ptr<KSoundSimBuffer>> m_buffers;
  bool m_failNext = false;
};
