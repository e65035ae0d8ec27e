// KPlatSoundDirectCalls.cpp - DirectSound itself: dsound.dll bound at run
// time, the device object and the calls on its secondary buffers.
#include "KPlatSoundDirectCalls.h"

#include <windows.h>

#include <mmsystem.h>
#include <dsound.h>

#include <cstring>

namespace kplat::dsound {

namespace {

// Keeps the library's handle beside the object, since the object's code lives in that library and
// must stay loaded as long as it does.
struct Device {
  HMODULE module;
  IDirectSound *sound;
};

// Has to match the signature of DirectSoundCreate exactly, because the address found at run time
// carries no type to check.
typedef HRESULT(WINAPI *CreateProc)(LPCGUID, LPDIRECTSOUND *, LPUNKNOWN);

IDirectSoundBuffer *Buffer(void *buffer) { return static_cast<IDirectSoundBuffer *>(buffer); }

uint32_t Code(HRESULT result) { return static_cast<uint32_t>(result); }

// A buffer whose memory the system took back (another program took the
// device) is restored once before the call is tried again.
template <typename Call> uint32_t Restoring(void *buffer, Call call) {
  // The call may run twice, so it must be repeatable. If Restore fails, the caller sees
  // DSERR_BUFFERLOST. Restore brings back the memory but not the samples, which have to be written
  // again.
  HRESULT result = call();
  if (result == DSERR_BUFFERLOST && SUCCEEDED(Buffer(buffer)->Restore())) result = call();
  return Code(result);
}

}  // namespace

void *OpenDevice(uintptr_t window) {
  HMODULE module = LoadLibraryA("dsound.dll");
  if (!module) return nullptr;
  auto create = reinterpret_cast<CreateProc>(reinterpret_cast<void (*)()>(GetProcAddress(module, "DirectSoundCreate")));
  IDirectSound *sound = nullptr;
  // From here each failure gives back what the earlier steps took, so a null result leaves nothing
  // open.
  if (!create || FAILED(create(nullptr, &sound, nullptr)) || !sound) {
    FreeLibrary(module);
    return nullptr;
  }
  HWND owner = window ? reinterpret_cast<HWND>(window) : GetDesktopWindow();
  // DirectSound wants the cooperative level set before its buffers can play, so it is done once
  // here, ahead of any CreateBuffer.
  if (FAILED(sound->SetCooperativeLevel(owner, DSSCL_PRIORITY))) {
    sound->Release();
    FreeLibrary(module);
    return nullptr;
  }
  return new Device{module, sound};
}

void CloseDevice(void *device) {
  auto *d = static_cast<Device *>(device);
  if (!d) return;
  // The object must be released before its library is freed, because Release itself runs inside
  // dsound.dll.
  d->sound->Release();
  FreeLibrary(d->module);
  delete d;
}

uint32_t CreateBuffer(void *device, uint32_t flags, uint32_t bytes, const void *format, void **buffer) {
  WAVEFORMATEX wave{};
  static_assert(sizeof wave == 18, "WAVEFORMATEX is 18 bytes");
  // Copying the bytes works at any alignment of the caller's format, and the check above ensures
  // that the record has no padding to shift them.
  std::memcpy(&wave, format, sizeof wave);
  DSBUFFERDESC description{};
  description.dwSize = sizeof description;
  // The play cursor as it is now, and sound whichever window has the focus.
  description.dwFlags = flags | DSBCAPS_GETCURRENTPOSITION2 | DSBCAPS_GLOBALFOCUS;
  description.dwBufferBytes = bytes;
  description.lpwfxFormat = &wave;
  IDirectSoundBuffer *made = nullptr;
  HRESULT result = static_cast<Device *>(device)->sound->CreateSoundBuffer(&description, &made, nullptr);
  *buffer = SUCCEEDED(result) ? made : nullptr;
  return Code(result);
}

uint32_t GetCurrentPosition(void *buffer, uint32_t *playCursor, uint32_t *writeCursor) {
  // DWORD is a different type from uint32_t to the compiler, so the results pass through locals.
  // The caller's cursors stay untouched on failure.
  DWORD play = 0, write = 0;
  HRESULT result = Buffer(buffer)->GetCurrentPosition(&play, &write);
  if (SUCCEEDED(result)) {
    if (playCursor) *playCursor = play;
    if (writeCursor) *writeCursor = write;
  }
  return Code(result);
}

// The value is in hundredths of a decibel, from 0 (full volume) down to -10000. The pointer must
// not be null; DirectBuffer checks it first.
uint32_t GetVolume(void *buffer, int32_t *volume) {
  LONG value = 0;
  HRESULT result = Buffer(buffer)->GetVolume(&value);
  if (SUCCEEDED(result)) *volume = value;
  return Code(result);
}

// Ranges from -10000 (left only) through 0 (centre) to 10000 (right only).
uint32_t GetPan(void *buffer, int32_t *pan) {
  LONG value = 0;
  HRESULT result = Buffer(buffer)->GetPan(&value);
  if (SUCCEEDED(result)) *pan = value;
  return Code(result);
}

// A range that runs past the end comes back as two pieces. In a 4000-byte buffer, offset 3000 with
// 1500 bytes gives 1000 in the first region and 500 from the buffer's start in the second.
uint32_t Lock(void *buffer, uint32_t offset, uint32_t bytes, void **region1, uint32_t *bytes1, void **region2,
              uint32_t *bytes2, uint32_t flags) {
  DWORD first = 0, second = 0;
  uint32_t result = Restoring(buffer, [&] {
    // Without a second region its length is not asked for either, so second stays 0 and that is
    // what bytes2 receives.
    return Buffer(buffer)->Lock(offset, bytes, region1, &first, region2, region2 ? &second : nullptr, flags);
  });
  if (result == DS_OK) {
    *bytes1 = first;
    if (bytes2) *bytes2 = second;
  }
  return result;
}

// Takes the pointers that Lock returned, with the number of bytes actually written to each region.
uint32_t Unlock(void *buffer, void *region1, uint32_t bytes1, void *region2, uint32_t bytes2) {
  return Code(Buffer(buffer)->Unlock(region1, bytes1, region2, bytes2));
}

uint32_t Play(void *buffer, uint32_t priority, uint32_t flags) {
  return Restoring(buffer, [&] { return Buffer(buffer)->Play(0, priority, flags); });
}

// The position is a byte offset into the buffer; a stopped buffer starts from it at the next Play.
uint32_t SetCurrentPosition(void *buffer, uint32_t position) {
  return Code(Buffer(buffer)->SetCurrentPosition(position));
}

uint32_t SetVolume(void *buffer, int32_t volume) { return Code(Buffer(buffer)->SetVolume(volume)); }
uint32_t SetPan(void *buffer, int32_t pan) { return Code(Buffer(buffer)->SetPan(pan)); }
uint32_t Stop(void *buffer) { return Code(Buffer(buffer)->Stop()); }
uint32_t Release(void *buffer) { return Buffer(buffer)->Release(); }

}  // namespace kplat::dsound
