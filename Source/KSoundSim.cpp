// KSoundSim.cpp - the simulated sound device: rings in memory whose play
// cursor a test moves, with every played byte kept.
#include "KSoundSim.h"

#include <algorithm>
#include <cstring>

// Stands in for a DirectSound device by implementing its buffer interface over plain memory.
// KSoundSim creates the buffers and keeps them in m_buffers, while callers receive raw pointers to
// them. Each buffer holds its ring and a Record of its state, both guarded by the device's one
// lock where they are read or changed through these methods. Sound moves only when
// KSoundSim::Advance is called, and Buffer and Ring then hand back copies for inspection.
class KSoundSimBuffer final : public IDirectSoundBuffer {
 public:
  KSoundSimBuffer(KSoundSim *device, const DSBUFFERDESC &description)
      : m_device(device), m_ring(description.dwBufferBytes) {
    m_record.description = description;
    m_record.format = *description.lpwfxFormat;
    // The format was copied by value above; clearing the pointer keeps the record from referring
    // to the caller's structure after the call.
    m_record.description.lpwfxFormat = nullptr;
  }

  uint32_t GetCurrentPosition(uint32_t *playCursor, uint32_t *writeCursor) override {
    std::lock_guard<std::mutex> hold(m_device->m_lock);
    if (m_record.released) return KDSERR_GENERIC;
    if (playCursor) *playCursor = m_record.playCursor;
    // Both cursors are the same here, so no stretch of the ring is reported as already committed
    // to playing.
    if (writeCursor) *writeCursor = m_record.playCursor;
    return KDS_OK;
  }
  uint32_t GetVolume(int32_t *volume) override {
    std::lock_guard<std::mutex> hold(m_device->m_lock);
    if (!volume || !(m_record.description.dwFlags & DSBCAPS_CTRLVOLUME)) return KDSERR_INVALID;
    *volume = m_record.volume;
    return KDS_OK;
  }
  uint32_t GetPan(int32_t *pan) override {
    std::lock_guard<std::mutex> hold(m_device->m_lock);
    if (!pan || !(m_record.description.dwFlags & DSBCAPS_CTRLPAN)) return KDSERR_INVALID;
    *pan = m_record.pan;
    return KDS_OK;
  }
  uint32_t Lock(uint32_t offset, uint32_t bytes, void **region1, uint32_t *bytes1, void **region2,
                uint32_t *bytes2, uint32_t) override {
    std::lock_guard<std::mutex> hold(m_device->m_lock);
    const auto size = static_cast<uint32_t>(m_ring.size());
    if (!region1 || !bytes1 || offset >= size || bytes == 0 || bytes > size) return KDSERR_INVALID;
    // With a ring of 100 bytes, offset 80 and 50 bytes asked for, the first region is 20 bytes and
    // the second is 30 from the ring's start.
    const uint32_t first = std::min(bytes, size - offset);
    *region1 = m_ring.data() + offset;
    *bytes1 = first;
    if (region2) *region2 = first < bytes ? m_ring.data() : nullptr;
    if (bytes2) *bytes2 = bytes - first;
    // A wrapped range needs both regions; by this point the other outputs have already been
    // written.
    if (!region2 && first < bytes) return KDSERR_INVALID;
    return KDS_OK;
  }
  uint32_t Play(uint32_t, uint32_t, uint32_t flags) override {
    std::lock_guard<std::mutex> hold(m_device->m_lock);
    m_record.playing = true;
    // The play cursor is left where it stands, so playing after Stop resumes instead of starting
    // over.
    m_record.looping = (flags & DSBPLAY_LOOPING) != 0;
    ++m_record.playCalls;
    return KDS_OK;
  }
  uint32_t SetCurrentPosition(uint32_t position) override {
    std::lock_guard<std::mutex> hold(m_device->m_lock);
    // Keeps the cursor below the ring's size, which Advance relies on for its subtraction.
    if (position >= m_ring.size()) return KDSERR_INVALID;
    m_record.playCursor = position;
    return KDS_OK;
  }
  uint32_t SetVolume(int32_t volume) override {
    std::lock_guard<std::mutex> hold(m_device->m_lock);
    if (!(m_record.description.dwFlags & DSBCAPS_CTRLVOLUME) || volume < DSBVOLUME_MIN || volume > DSBVOLUME_MAX)
      return KDSERR_INVALID;
    m_record.volume = volume;
    return KDS_OK;
  }
  uint32_t SetPan(int32_t pan) override {
    std::lock_guard<std::mutex> hold(m_device->m_lock);
    if (!(m_record.description.dwFlags & DSBCAPS_CTRLPAN) || pan < DSBPAN_LEFT || pan > DSBPAN_RIGHT)
      return KDSERR_INVALID;
    m_record.pan = pan;
    return KDS_OK;
  }
  uint32_t Stop() override {
    std::lock_guard<std::mutex> hold(m_device->m_lock);
    m_record.playing = false;
    ++m_record.stopCalls;
    return KDS_OK;
  }
  // Lock hands out pointers straight into the ring, so there is nothing to copy back.
  uint32_t Unlock(void *, uint32_t, void *, uint32_t) override { return KDS_OK; }
  uint32_t Release() override {
    std::lock_guard<std::mutex> hold(m_device->m_lock);
    // Only marks the buffer: the object stays in m_buffers, so its record and ring can still be
    // read.
    m_record.released = true;
    m_record.playing = false;
    return 0;
  }

  // Called with the device's lock held.
  void Advance(uint32_t bytes) {
    if (!m_record.playing || m_record.released) return;
    const auto size = static_cast<uint32_t>(m_ring.size());
    while (bytes && m_record.playing) {
      // With a ring of 8 and the cursor at 6, advancing 5 takes 2 bytes, wraps, then takes 3 more
      // if looping; otherwise it stops and drops the rest.
      const uint32_t piece = std::min(bytes, size - m_record.playCursor);
      const uint8_t *from = m_ring.data() + m_record.playCursor;
      m_record.played.insert(m_record.played.end(), from, from + piece);
      bytes -= piece;
      m_record.playCursor += piece;
      if (m_record.playCursor == size) {
        m_record.playCursor = 0;
        if (!m_record.looping) m_record.playing = false;
      }
    }
  }

  KSoundSim *m_device;
  std::vector<uint8_t> m_ring;
  KSoundSim::Record m_record;
};

KSoundSim::KSoundSim() = default;
KSoundSim::~KSoundSim() = default;

uint32_t KSoundSim::CreateSoundBuffer(const DSBUFFERDESC *description, IDirectSoundBuffer **buffer, void *outer) {
  if (!description || !buffer || outer || description->dwSize != KDS_BUFFERDESC_SIZE ||
      !description->lpwfxFormat || description->dwBufferBytes == 0)
    return KDSERR_INVALID;
  std::lock_guard<std::mutex> hold(m_lock);
  // One failure per setting, used up only by a call whose arguments are valid.
  if (m_failNext) {
    m_failNext = false;
    return KDSERR_GENERIC;
  }
  m_buffers.push_back(std::make_unique<KSoundSimBuffer>(this, *description));
  *buffer = m_buffers.back().get();
  return KDS_OK;
}

void KSoundSim::Advance(uint32_t bytes) {
  std::lock_guard<std::mutex> hold(m_lock);
  for (auto &buffer : m_buffers) buffer->Advance(bytes);
}

size_t KSoundSim::BufferCount() const {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_buffers.size();
}

KSoundSim::Record KSoundSim::Buffer(size_t i) const {
  std::lock_guard<std::mutex> hold(m_lock);
  // Indices follow creation order, and at() throws when i is out of range.
  return m_buffers.at(i)->m_record;
}

std::vector<uint8_t> KSoundSim::Ring(size_t i) const {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_buffers.at(i)->m_ring;
}
