// KPlatRegistry.cpp - the registry on Windows: the system's own, call for
// call.
//
// The layer's two root keys carry the 32-bit values of HKEY_CURRENT_USER and
// HKEY_LOCAL_MACHINE; 64-bit Windows spells those sign-extended, so the roots
// are translated on the way in. Every other key is the system's handle.
// Results are the system's codes; sizes go through DWORD temporaries, since
// a DWORD is not the layer's uint32_t to the compiler.
#include "KPlatRegistry.h"

#include "KPlatBase.h"

#include <windows.h>

namespace {

// On 64-bit Windows the layer's 0x80000001 must become 0xFFFFFFFF80000001, which a plain cast
// would not produce. Only the two roots are matched; a handle from an earlier open or create call
// falls through to the cast unchanged.
HKEY Key(KPLAT_HKEY key) {
  if (key == KPLAT_HKEY_CURRENT_USER) return HKEY_CURRENT_USER;
  if (key == KPLAT_HKEY_LOCAL_MACHINE) return HKEY_LOCAL_MACHINE;
  return reinterpret_cast<HKEY>(key);
}

// Nothing is translated back: the handle goes out bit for bit, and Key turns it into the same HKEY
// on the next call.
KPLAT_HKEY Handle(HKEY key) { return reinterpret_cast<KPLAT_HKEY>(key); }

// Both types are 16 bits wide on Windows, so only the pointer's type changes. Null stays null, so
// callers that need an empty string instead must substitute it themselves.
const wchar_t *Wide(const uint16_t *text) { return reinterpret_cast<const wchar_t *>(text); }

// An optional DWORD in and out for an optional uint32_t.
class Dword {
 public:
  // An absent value starts the temporary at 0, though Get then hides it from the system.
  explicit Dword(uint32_t *value) : m_value(value), m_word(value ? *value : 0) {}
  // The write-back happens when the calling function returns, after the registry call in its
  // return expression has run. It happens on failure too, which is how the needed size reaches the
  // caller along with ERROR_MORE_DATA.
  ~Dword() {
    if (m_value) *m_value = m_word;
  }
  // A copy would write back a second time, possibly with an older value.
  Dword(const Dword &) = delete;
  Dword &operator=(const Dword &) = delete;
  // Null tells the system that the caller left this parameter out. The pointer is good only while
  // this object lives.
  DWORD *Get() { return m_value ? &m_word : nullptr; }

 private:
  uint32_t *m_value;
  DWORD m_word;
};

// The key a call opened, as the layer's handle.
uint32_t Opened(LSTATUS status, HKEY opened, KPLAT_HKEY *result) {
  *result = status == ERROR_SUCCESS ? Handle(opened) : 0;
  // The status passes through unchanged; on failure the handle is already 0, whatever the call
  // left in opened.
  return static_cast<uint32_t>(status);
}

}  // namespace

// A null subKey opens the key itself, as an empty one does. On success the caller owns the handle
// in result and gives it back through KPlatRegCloseKey.
uint32_t KPlatRegOpenKeyEx(KPLAT_HKEY key, const char *subKey, uint32_t options, uint32_t access,
                           KPLAT_HKEY *result) {
  if (!result) return KPLAT_ERROR_INVALID_PARAMETER;
  HKEY opened = nullptr;
  const LSTATUS status = RegOpenKeyExA(Key(key), subKey ? subKey : "", options, access, &opened);
  return Opened(status, opened, result);
}

uint32_t KPlatRegCreateKeyEx(KPLAT_HKEY key, const char *subKey, uint32_t options, uint32_t access,
                             KPLAT_HKEY *result, uint32_t *disposition) {
  if (!result) return KPLAT_ERROR_INVALID_PARAMETER;
  HKEY created = nullptr;
  // Carries out whether the key was created (1) or already existed (2); a null disposition is
  // passed on as null.
  Dword made(disposition);
  // The nulls stand for no class name and default security, which also makes the handle one that
  // child processes do not inherit.
  const LSTATUS status =
      RegCreateKeyExA(Key(key), subKey ? subKey : "", 0, nullptr, options, access, nullptr, &created, made.Get());
  return Opened(status, created, result);
}

uint32_t KPlatRegCloseKey(KPLAT_HKEY key) { return static_cast<uint32_t>(RegCloseKey(Key(key))); }

// The size is in bytes: the buffer's capacity going in, the value's length coming out. With a
// 4-byte buffer and a 10-byte value the result is ERROR_MORE_DATA and size becomes 10. Null data
// with a size asks for the length alone, and a null name means the key's default value.
uint32_t KPlatRegQueryValueEx(KPLAT_HKEY key, const char *name, uint32_t *type, void *data, uint32_t *size) {
  Dword kind(type), length(size);
  return static_cast<uint32_t>(
      RegQueryValueExA(Key(key), name, nullptr, kind.Get(), static_cast<BYTE *>(data), length.Get()));
}

uint32_t KPlatRegSetValueEx(KPLAT_HKEY key, const char *name, uint32_t type, const void *data, uint32_t size) {
  // Null data with size 0 is let through and stores an empty value.
  if (!data && size) return KPLAT_ERROR_INVALID_PARAMETER;
  // For string types the size must count the terminating null.
  return static_cast<uint32_t>(RegSetValueExA(Key(key), name, 0, type, static_cast<const BYTE *>(data), size));
}

uint32_t KPlatRegDeleteValue(KPLAT_HKEY key, const char *name) {
  return static_cast<uint32_t>(RegDeleteValueA(Key(key), name));
}

uint32_t KPlatRegDeleteKey(KPLAT_HKEY key, const char *subKey) {
  // RegDeleteKey does not take a null subkey, hence the empty string. Windows refuses to delete a
  // key that still has subkeys.
  return static_cast<uint32_t>(RegDeleteKeyA(Key(key), subKey ? subKey : ""));
}

// Callers count index up from 0 until ERROR_NO_MORE_ITEMS. nameSize is in characters, counting the
// terminating null going in but not coming out: 256 goes in and 8 comes out for "Software". It
// must therefore be set back to the capacity before each call.
uint32_t KPlatRegEnumKeyEx(KPLAT_HKEY key, uint32_t index, char *name, uint32_t *nameSize) {
  if (!name || !nameSize) return KPLAT_ERROR_INVALID_PARAMETER;
  Dword length(nameSize);
  return static_cast<uint32_t>(
      RegEnumKeyExA(Key(key), index, name, length.Get(), nullptr, nullptr, nullptr, nullptr));
}

uint32_t KPlatRegEnumValue(KPLAT_HKEY key, uint32_t index, char *name, uint32_t *nameSize, uint32_t *type,
                           void *data, uint32_t *dataSize) {
  if (!name || !nameSize) return KPLAT_ERROR_INVALID_PARAMETER;
  // The name's length is in characters and the data's in bytes; both are overwritten, so both need
  // resetting before the next index. Type and data may be left out, the name may not.
  Dword nameLength(nameSize), kind(type), dataLength(dataSize);
  return static_cast<uint32_t>(RegEnumValueA(Key(key), index, name, nameLength.Get(), nullptr, kind.Get(),
                                             static_cast<BYTE *>(data), dataLength.Get()));
}

uint32_t KPlatRegQueryInfoKey(KPLAT_HKEY key, uint32_t *subKeys, uint32_t *values) {
  // Either count may be null when the caller wants only the other.
  Dword keys(subKeys), entries(values);
  return static_cast<uint32_t>(RegQueryInfoKeyA(Key(key), nullptr, nullptr, nullptr, keys.Get(), nullptr, nullptr,
                                                entries.Get(), nullptr, nullptr, nullptr, nullptr));
}

// Returns only once the key's changes are on disk, so it is costly to call often.
uint32_t KPlatRegFlushKey(KPLAT_HKEY key) { return static_cast<uint32_t>(RegFlushKey(Key(key))); }

uint32_t KPlatRegOpenKeyExW(KPLAT_HKEY key, const uint16_t *subKey, uint32_t options, uint32_t access,
                            KPLAT_HKEY *result) {
  if (!result) return KPLAT_ERROR_INVALID_PARAMETER;
  HKEY opened = nullptr;
  const LSTATUS status = RegOpenKeyExW(Key(key), subKey ? Wide(subKey) : L"", options, access, &opened);
  return Opened(status, opened, result);
}

uint32_t KPlatRegCreateKeyExW(KPLAT_HKEY key, const uint16_t *subKey, uint32_t options, uint32_t access,
                              KPLAT_HKEY *result, uint32_t *disposition) {
  if (!result) return KPLAT_ERROR_INVALID_PARAMETER;
  HKEY created = nullptr;
  Dword made(disposition);
  const LSTATUS status = RegCreateKeyExW(Key(key), subKey ? Wide(subKey) : L"", 0, nullptr, options, access,
                                         nullptr, &created, made.Get());
  return Opened(status, created, result);
}

uint32_t KPlatRegQueryValueExW(KPLAT_HKEY key, const uint16_t *name, uint32_t *type, void *data, uint32_t *size) {
  // The size stays in bytes for wide strings as well: "ab" with its terminating null takes 6, not
  // 3.
  Dword kind(type), length(size);
  return static_cast<uint32_t>(
      RegQueryValueExW(Key(key), Wide(name), nullptr, kind.Get(), static_cast<BYTE *>(data), length.Get()));
}

uint32_t KPlatRegSetValueExW(KPLAT_HKEY key, const uint16_t *name, uint32_t type, const void *data,
                             uint32_t size) {
  if (!data && size) return KPLAT_ERROR_INVALID_PARAMETER;
  return static_cast<uint32_t>(
      RegSetValueExW(Key(key), Wide(name), 0, type, static_cast<const BYTE *>(data), size));
}

uint32_t KPlatRegDeleteValueW(KPLAT_HKEY key, const uint16_t *name) {
  return static_cast<uint32_t>(RegDeleteValueW(Key(key), Wide(name)));
}

uint32_t KPlatRegDeleteKeyW(KPLAT_HKEY key, const uint16_t *subKey) {
  return static_cast<uint32_t>(RegDeleteKeyW(Key(key), subKey ? Wide(subKey) : L""));
}

// Unlike the value sizes, nameSize here counts 16-bit characters, not bytes, with the same in and
// out rule as the narrow call.
uint32_t KPlatRegEnumKeyExW(KPLAT_HKEY key, uint32_t index, uint16_t *name, uint32_t *nameSize) {
  if (!name || !nameSize) return KPLAT_ERROR_INVALID_PARAMETER;
  Dword length(nameSize);
  return static_cast<uint32_t>(RegEnumKeyExW(Key(key), index, reinterpret_cast<wchar_t *>(name), length.Get(),
                                             nullptr, nullptr, nullptr, nullptr));
}

// The system keeps nothing of ours to drop.
void KPlatRegDropCache() {}
