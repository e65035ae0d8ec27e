// KPlatSoundDirectCalls.h - the DirectSound calls the DirectSound device
// makes, with plain types.
//
// The layer's sound interface and the system's dsound.h name the same
// structures and constants, so no file can include both: the device
// (KPlatSoundDirect.cpp) sees only the layer's, these calls
// (KPlatSoundDirectCalls.cpp) only the system's. Results are DirectSound's
// own HRESULT values.
#pragma once

#include <cstdint>

namespace kplat::dsound {

// The default output with its cooperative level set for `window` (0: the
// desktop window); null when dsound.dll or the device is missing.
void *OpenDevice(uintptr_t window);
void CloseDevice(void *device);

// `format` is an 18-byte WAVEFORMATEX in its file layout.
uint32_t CreateBuffer(void *device, uint32_t flags, uint32_t bytes, const void *format, void **buffer);

uint32_t GetCurrentPosition(void *buffer, uint32_t *playCursor, uint32_t *writeCursor);
uint32_t GetVolume(void *buffer, int32_t *volume);
uint32_t GetPan(void *buffer, int32_t *pan);
uint32_t Lock(void *buffer, uint32_t offset, uint32_t bytes, void **region1, uint32_t *bytes1, void **region2,
              uint32_t *bytes2, uint32_t flags);
uint32_t Unlock(void *buffer, void *region1, uint32_t bytes1, void *region2, uint32_t bytes2);
uint32_t Play(void *buffer, uint32_t priority, uint32_t flags);
uint32_t SetCurrentPosition(void *buffer, uint32_t position);
uint32_t SetVolume(void *buffer, int32_t volume);
uint32_t SetPan(void *buffer, int32_t pan);
uint32_t Stop(void *buffer);
// The references left.
uint32_t Release(void *buffer);

}  // namespace kplat::dsound
