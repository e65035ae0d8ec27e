// KReg.cpp - settings under the maker's software key, in the user's or the
// machine's hive.
//
// The module has no state of its own: each call composes the full key path,
// opens the key in the hive or hives its flags allow, does one thing and
// closes it. In UTF-8 mode (library option 11) names are converted to UTF-16
// and the platform's wide calls are used, so string data travels as UTF-16.
#include "KReg.h"

#include "KErr.h"
#include "KMem.h"
#include "KOpt.h"
#include "KPlatBase.h"
#include "KPlatRegistry.h"
#include "KStr.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

int InvalidParameter() {
  KErrSetLastError(KERR_WIN_INVALID_PARAMETER);
  return 0;
}

int RegistryError(uint32_t code) {
  KPlatSetLastError(code);
  return 0;
}

bool Utf8Mode() { return KOptValue(KOPT_UTF8) != 0; }

bool Present(const char *s) { return s && *s; }

// A key path or value name in the form the platform calls take: the 8-bit
// text as it is, or in UTF-8 mode its UTF-16 form in 260 units.
struct RegName {
  const char *narrow;
  uint16_t wide[KREG_MAX_PATH];
  bool utf8;

  // False when the UTF-16 form does not fit.
  bool Set(const char *text) {
    narrow = text;
    utf8 = Utf8Mode();
    if (!utf8) return true;
    return KStrUtf8ToUtf16(wide, KREG_MAX_PATH, text, 0x7FFFFFFF, nullptr, nullptr) == KSTR_CONV_DONE;
  }
};

// The full key path: the base path unless KREG_ABSOLUTE, then the caller's
// path. A path that does not fit is refused rather than cut, so that a
// setting never lands in a shorter key than the one asked for.
struct FullPath {
  char text[KREG_MAX_PATH];
  RegName name;

  bool Compose(const char *key, uint32_t flags) {
    text[0] = 0;
    if (!(flags & KREG_ABSOLUTE)) KRegGetBasePath(flags, text, sizeof text);
    if (KStrLen(text) + KStrLen(key) >= sizeof text) return false;
    KStrAppend(text, key, sizeof text);
    return name.Set(text);
  }
};

uint32_t Open(KPLAT_HKEY root, const RegName &path, uint32_t access, KPLAT_HKEY *key) {
  return path.utf8 ? KPlatRegOpenKeyExW(root, path.wide, 0, access, key)
                   : KPlatRegOpenKeyEx(root, path.narrow, 0, access, key);
}

uint32_t Create(KPLAT_HKEY root, const RegName &path, KPLAT_HKEY *key) {
  return path.utf8 ? KPlatRegCreateKeyExW(root, path.wide, KPLAT_REG_OPTION_NON_VOLATILE, KPLAT_KEY_WRITE, key, nullptr)
                   : KPlatRegCreateKeyEx(root, path.narrow, KPLAT_REG_OPTION_NON_VOLATILE, KPLAT_KEY_WRITE, key, nullptr);
}

uint32_t Query(KPLAT_HKEY key, const RegName &name, uint32_t *type, void *data, uint32_t *size) {
  return name.utf8 ? KPlatRegQueryValueExW(key, name.wide, type, data, size)
                   : KPlatRegQueryValueEx(key, name.narrow, type, data, size);
}

uint32_t SetValue(KPLAT_HKEY key, const RegName &name, uint32_t type, const void *data, uint32_t size) {
  return name.utf8 ? KPlatRegSetValueExW(key, name.wide, type, data, size)
                   : KPlatRegSetValueEx(key, name.narrow, type, data, size);
}

uint32_t RemoveValue(KPLAT_HKEY key, const RegName &name) {
  return name.utf8 ? KPlatRegDeleteValueW(key, name.wide) : KPlatRegDeleteValue(key, name.narrow);
}

uint32_t RemoveKey(KPLAT_HKEY root, const RegName &path) {
  return path.utf8 ? KPlatRegDeleteKeyW(root, path.wide) : KPlatRegDeleteKey(root, path.narrow);
}

// The hives a read or delete looks in, user first.
int AllowedHives(uint32_t flags, KPLAT_HKEY hives[2]) {
  int n = 0;
  if (!(flags & KREG_MACHINE)) hives[n++] = KPLAT_HKEY_CURRENT_USER;
  if (!(flags & KREG_NO_MACHINE)) hives[n++] = KPLAT_HKEY_LOCAL_MACHINE;
  return n;
}

KPLAT_HKEY WriteHive(uint32_t flags) { return (flags & KREG_MACHINE) ? KPLAT_HKEY_LOCAL_MACHINE : KPLAT_HKEY_CURRENT_USER; }

// Reads one value, user hive first. Returns 1 with the type and the bytes
// read, or 0 with the platform's last error set.
int ReadValue(const char *key, const char *name, uint32_t flags, void *buffer, uint32_t size, uint32_t *bytesRead,
              uint32_t *type) {
  *bytesRead = 0;
  *type = KPLAT_REG_DWORD;
  FullPath path;
  RegName valueName;
  if (!path.Compose(key, flags) || !valueName.Set(name)) return InvalidParameter();
  KPLAT_HKEY hives[2];
  int count = AllowedHives(flags, hives);
  uint32_t lastError = KPLAT_ERROR_CANTOPEN;
  for (int i = 0; i < count; ++i) {
    KPLAT_HKEY handle = 0;
    lastError = Open(hives[i], path.name, KPLAT_KEY_READ, &handle);
    if (lastError) continue;
    uint32_t bytes = size;
    lastError = Query(handle, valueName, type, buffer, &bytes);
    KPlatRegCloseKey(handle);
    if (!lastError) {
      *bytesRead = bytes;
      return 1;
    }
  }
  return RegistryError(lastError);
}

int WriteValue(const char *key, const char *name, uint32_t flags, uint32_t type, const void *data, uint32_t size) {
  FullPath path;
  RegName valueName;
  if (!path.Compose(key, flags) || !valueName.Set(name)) return InvalidParameter();
  KPLAT_HKEY handle = 0;
  uint32_t code = Create(WriteHive(flags), path.name, &handle);
  if (!code) code = SetValue(handle, valueName, type, data, size);
  if (!code && (flags & KREG_FLUSH)) code = KPlatRegFlushKey(handle);
  if (handle) KPlatRegCloseKey(handle);
  return code ? RegistryError(code) : 1;
}

// strtoul with base 0 as a 32-bit C run-time has it: out-of-range values
// saturate, and a minus sign negates modulo 2^32.
uint32_t ParseNumber(const char *text) {
  while (*text == ' ' || (*text >= '\t' && *text <= '\r')) ++text;
  bool negative = *text == '-';
  if (*text == '-' || *text == '+') ++text;
  if (*text < '0' || *text > '9') return 0;
  errno = 0;
  unsigned long long n = std::strtoull(text, nullptr, 0);
  if (errno == ERANGE || n > 0xFFFFFFFFull) return 0xFFFFFFFFu;
  return negative ? 0u - static_cast<uint32_t>(n) : static_cast<uint32_t>(n);
}

// Deletes the keys up from `path` while they hold nothing; `handle` is the
// open key at `path` and is closed here.
uint32_t RemoveEmptyKeys(KPLAT_HKEY root, FullPath *path, KPLAT_HKEY handle) {
  for (;;) {
    uint32_t subKeys = 0, values = 0;
    if (KPlatRegQueryInfoKey(handle, &subKeys, &values) != 0 || subKeys || values) break;
    uint32_t code = RemoveKey(root, path->name);
    KPlatRegCloseKey(handle);
    handle = 0;
    if (code) return code;
    char *slash = std::strrchr(path->text, '\\');
    if (!slash) return 0;
    *slash = 0;
    if (!path->name.Set(path->text)) return KPLAT_ERROR_INVALID_PARAMETER;
    code = Open(root, path->name, KPLAT_KEY_QUERY_VALUE | KPLAT_KEY_SET_VALUE, &handle);
    if (code) return code;
  }
  if (handle) KPlatRegCloseKey(handle);
  return 0;
}

uint32_t DeleteValueIn(KPLAT_HKEY root, const char *key, const RegName &valueName, uint32_t flags) {
  FullPath path;
  path.Compose(key, flags);
  KPLAT_HKEY handle = 0;
  uint32_t code = Open(root, path.name, KPLAT_KEY_QUERY_VALUE | KPLAT_KEY_SET_VALUE, &handle);
  if (code) return code;
  code = RemoveValue(handle, valueName);
  if (code) {
    KPlatRegCloseKey(handle);
    return code;
  }
  return RemoveEmptyKeys(root, &path, handle);
}

// Runs a delete in each allowed hive: success when either succeeded, else
// the user hive's error if it was tried, else the machine hive's.
template <class Delete>
int DeleteInHives(uint32_t flags, Delete remove) {
  KPLAT_HKEY hives[2];
  int count = AllowedHives(flags, hives);
  if (count == 0) return RegistryError(KPLAT_ERROR_CANTOPEN);
  uint32_t errors[2] = {0, 0};
  bool any = false;
  for (int i = 0; i < count; ++i) {
    errors[i] = remove(hives[i]);
    any = any || errors[i] == 0;
  }
  return any ? 1 : RegistryError(errors[0]);
}

}  // namespace

int KRegGetBasePath(uint32_t flags, char *buffer, uint32_t size) {
  if (!buffer || size == 0) return InvalidParameter();
  KStrCopy(buffer, (flags & KREG_LODESTAR) ? KREG_BASE_PATH_LODESTAR : KREG_BASE_PATH, size);
  return 1;
}

int KRegLoadData(const char *key, const char *name, uint32_t flags, void *buffer, uint32_t size,
                 uint32_t *bytesRead) {
  if (bytesRead) *bytesRead = 0;
  if (!Present(key) || !Present(name) || !buffer) return InvalidParameter();
  uint32_t read, type;
  if (!ReadValue(key, name, flags, buffer, size, &read, &type)) return 0;
  if (bytesRead) *bytesRead = read;
  return 1;
}

int KRegLoadString(const char *key, const char *name, uint32_t flags, char *buffer, uint32_t size) {
  if (!Present(key) || !Present(name) || !buffer || size == 0) return InvalidParameter();
  bool utf8 = Utf8Mode();
  uint16_t scratch[4096];
  void *target = utf8 ? static_cast<void *>(scratch) : buffer;
  uint32_t read, type;
  if (!ReadValue(key, name, flags, target, utf8 ? 4096 : size, &read, &type)) return 0;
  if (type == KPLAT_REG_DWORD) {
    uint32_t number = 0;
    std::memcpy(&number, target, read < 4 ? read : 4);
    KStrPrintf(buffer, size, "%u", number);
  } else if (type == KPLAT_REG_SZ) {
    uint32_t length = read;
    if (utf8) KStrUtf16ToUtf8(buffer, size, scratch, read / 2, &length, nullptr);
    buffer[length < size - 1 ? length : size - 1] = 0;
  } else if (utf8) {
    std::memcpy(buffer, scratch, read < size ? read : size);
  }
  return 1;
}

int KRegLoadValue(const char *key, const char *name, uint32_t flags, uint32_t *value) {
  if (!Present(key) || !Present(name) || !value) return InvalidParameter();
  // One unit more than the read may fill, so the text always ends.
  uint16_t scratch[129] = {};
  uint32_t read, type;
  if (!ReadValue(key, name, flags, scratch, 256, &read, &type)) return 0;
  if (type == KPLAT_REG_DWORD) {
    std::memcpy(value, scratch, 4);
  } else if (type == KPLAT_REG_SZ) {
    char text[400];
    char *digits = reinterpret_cast<char *>(scratch);
    if (Utf8Mode()) {
      KStrUtf16ToUtf8(text, sizeof text, scratch, read / 2, nullptr, nullptr);
      text[sizeof text - 1] = 0;
      digits = text;
    } else {
      digits[read < 256 ? read : 256] = 0;
    }
    *value = ParseNumber(digits);
  }
  return 1;
}

int KRegSaveData(const char *key, const char *name, uint32_t flags, const void *data, uint32_t size) {
  if (!Present(key) || !Present(name)) return InvalidParameter();
  if (!data) {
    data = "";
    if (size > 1) size = 1;
  }
  return WriteValue(key, name, flags, (flags & KREG_MULTI_SZ) ? KPLAT_REG_MULTI_SZ : KPLAT_REG_BINARY, data, size);
}

int KRegSaveString(const char *key, const char *name, uint32_t flags, const char *string) {
  if (!Present(key) || !Present(name) || !string) return InvalidParameter();
  if (!Utf8Mode()) return WriteValue(key, name, flags, KPLAT_REG_SZ, string, KStrLen(string) + 1);
  int32_t units = KStrUtf8ToUtf16Length(string, 0x7FFFFFFF, nullptr);
  if (units <= 0) return InvalidParameter();
  uint16_t *wide = static_cast<uint16_t *>(KMemAlloc(static_cast<size_t>(units) * 2, "KReg", __LINE__, 0));
  KStrUtf8ToUtf16(wide, static_cast<uint32_t>(units), string, 0x7FFFFFFF, nullptr, nullptr);
  int ok = WriteValue(key, name, flags, KPLAT_REG_SZ, wide, static_cast<uint32_t>(units) * 2);
  uint32_t platformError = KPlatGetLastError();
  KMemFree(wide, "KReg", __LINE__, 0);
  KPlatSetLastError(platformError);
  return ok;
}

int KRegSaveValue(const char *key, const char *name, uint32_t flags, uint32_t value) {
  if (!Present(key) || !Present(name)) return InvalidParameter();
  return WriteValue(key, name, flags, KPLAT_REG_DWORD, &value, 4);
}

int KRegDeleteValue(const char *key, const char *name, uint32_t flags) {
  if (!Present(key) || !Present(name)) return InvalidParameter();
  FullPath path;
  RegName valueName;
  if (!path.Compose(key, flags) || !valueName.Set(name)) return InvalidParameter();
  return DeleteInHives(flags, [&](KPLAT_HKEY root) { return DeleteValueIn(root, key, valueName, flags); });
}

int KRegDeleteKey(const char *key, uint32_t flags) {
  if (!Present(key)) return InvalidParameter();
  FullPath path;
  if (!path.Compose(key, flags)) return InvalidParameter();
  return DeleteInHives(flags, [&](KPLAT_HKEY root) { return RemoveKey(root, path.name); });
}

int KRegEnumKey(const char *key, uint32_t flags, uint32_t index, char *buffer, uint32_t size) {
  if (!Present(key) || !buffer || size == 0) return InvalidParameter();
  FullPath path;
  if (!path.Compose(key, flags)) return InvalidParameter();
  KPLAT_HKEY handle = 0;
  uint32_t code = Open(WriteHive(flags), path.name, KPLAT_KEY_ENUMERATE_SUB_KEYS, &handle);
  if (code) return RegistryError(code);
  char subKey[KREG_MAX_PATH * 3];
  if (path.name.utf8) {
    uint16_t wide[KREG_MAX_PATH];
    uint32_t units = KREG_MAX_PATH;
    code = KPlatRegEnumKeyExW(handle, index, wide, &units);
    if (!code) KStrUtf16ToUtf8(subKey, sizeof subKey, wide, 0x7FFFFFFF, nullptr, nullptr);
  } else {
    uint32_t length = KREG_MAX_PATH;
    code = KPlatRegEnumKeyEx(handle, index, subKey, &length);
  }
  KPlatRegCloseKey(handle);
  if (code) return RegistryError(code);
  KStrPrintf(buffer, size, "%s\\%s", key, subKey);
  return 1;
}

int KRegGetNumSubKeys(const char *key, uint32_t flags, uint32_t *count) {
  if (count) *count = 0;
  if (!Present(key) || !count) return InvalidParameter();
  FullPath path;
  if (!path.Compose(key, flags)) return InvalidParameter();
  KPLAT_HKEY handle = 0;
  uint32_t code = Open(WriteHive(flags), path.name, KPLAT_KEY_QUERY_VALUE, &handle);
  if (code) return RegistryError(code);
  uint32_t subKeys = 0;
  code = KPlatRegQueryInfoKey(handle, &subKeys, nullptr);
  KPlatRegCloseKey(handle);
  if (code) return RegistryError(code);
  *count = subKeys;
  return 1;
}
