// KPlatSoundDirect.cpp - the DirectSound device: the layer's sound device
// and buffer objects over DirectSound's own (KPlatSoundDirectCalls.h).
//
// A buffer object holds the one reference to its DirectSound buffer, so the
// count its Release returns is DirectSound's.
#include "KSoundDirectSound.h"

#include "KPlatSoundDirectCalls.h"

namespace {

namespace ds = kplat::dsound;

// Checks the pointers that the ds calls would write through unchecked, then forwards to them. The
// DirectSound buffer is held as a plain pointer because its real type is unknown on this side.
class DirectBuffer final : public IDirectSoundBuffer {
 public:
  explicit DirectBuffer(void *buffer) : m_buffer(buffer) {}

  // Either cursor may be null; the ds call skips the ones not wanted.
  uint32_t GetCurrentPosition(uint32_t *playCursor, uint32_t *writeCursor) override {
    return ds::GetCurrentPosition(m_buffer, playCursor, writeCursor);
  }
  uint32_t GetVolume(int32_t *volume) override { return volume ? ds::GetVolume(m_buffer, volume) : KDSERR_INVALID; }
  uint32_t GetPan(int32_t *pan) override { return pan ? ds::GetPan(m_buffer, pan) : KDSERR_INVALID; }
  uint32_t Lock(uint32_t offset, uint32_t bytes, void **region1, uint32_t *bytes1, void **region2, uint32_t *bytes2,
                uint32_t flags) override {
    // The first region is required because ds::Lock writes its length without a check. The second
    // is optional and matters only when the locked range wraps past the buffer's end.
    if (!region1 || !bytes1) return KDSERR_INVALID;
    return ds::Lock(m_buffer, offset, bytes, region1, bytes1, region2, bytes2, flags);
  }
  // The unnamed first argument is dropped; DirectSound's reserved parameter gets 0 instead.
  uint32_t Play(uint32_t, uint32_t priority, uint32_t flags) override { return ds::Play(m_buffer, priority, flags); }
  uint32_t SetCurrentPosition(uint32_t position) override { return ds::SetCurrentPosition(m_buffer, position); }
  uint32_t SetVolume(int32_t volume) override { return ds::SetVolume(m_buffer, volume); }
  uint32_t SetPan(int32_t pan) override { return ds::SetPan(m_buffer, pan); }
  uint32_t Stop() override { return ds::Stop(m_buffer); }
  uint32_t Unlock(void *region1, uint32_t bytes1, void *region2, uint32_t bytes2) override {
    return ds::Unlock(m_buffer, region1, bytes1, region2, bytes2);
  }
  uint32_t Release() override {
    const uint32_t left = ds::Release(m_buffer);
    // At 0 the DirectSound buffer is gone, so this object goes with it and must not be used again.
    // The count is kept in a local because it is returned after the delete.
    if (left == 0) delete this;
    return left;
  }

 private:
  // Private, so that a buffer can end only through Release.
  ~DirectBuffer() = default;
  void *m_buffer;
};

class DirectDevice final : public IDirectSound {
 public:
  explicit DirectDevice(void *device) : m_device(device) {}
  // Closing also lets go of dsound.dll, where the buffers' calls run, so release every buffer
  // before destroying the device.
  ~DirectDevice() { ds::CloseDevice(m_device); }
  DirectDevice(const DirectDevice &) = delete;
  DirectDevice &operator=(const DirectDevice &) = delete;

  uint32_t CreateSoundBuffer(const DSBUFFERDESC *description, IDirectSoundBuffer **buffer, void *outer) override {
    if (!buffer) return KDSERR_INVALID;
    *buffer = nullptr;
    // The format must be present because ds::CreateBuffer copies 18 bytes from it. Aggregation
    // through outer is not supported. The output is already null when this refuses.
    if (!description || description->dwSize != KDS_BUFFERDESC_SIZE || !description->lpwfxFormat || outer)
      return KDSERR_INVALID;
    void *made = nullptr;
    const uint32_t result =
        ds::CreateBuffer(m_device, description->dwFlags, description->dwBufferBytes, description->lpwfxFormat, &made);
    if (result != KDS_OK) return result;
    *buffer = new DirectBuffer(made);
    return KDS_OK;
  }

 private:
  void *m_device;
};

}  // namespace

// Null means that no device could be opened. Otherwise the caller owns the object and ends it with
// KSoundDirectSoundDestroy.
IDirectSound *KSoundDirectSoundCreate(uintptr_t window) {
  void *device = ds::OpenDevice(window);
  return device ? new DirectDevice(device) : nullptr;
}

// The cast makes the delete run ~DirectDevice, so only pointers from KSoundDirectSoundCreate may
// come here. Null does nothing.
void KSoundDirectSoundDestroy(IDirectSound *device) { delete static_cast<DirectDevice *>(device); }
