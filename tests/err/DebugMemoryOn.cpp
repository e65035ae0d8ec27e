// The registry of a test program whose leak reports are wanted: "Debug
// Memory" in the key "Internal" is on. The error module reads its settings
// through KRegLoadValue when it is linked; this stands in for it.
#include <cstdint>
#include <cstring>

int KRegLoadValue(const char *key, const char *valueName, uint32_t, uint32_t *value) {
  if (!strcmp(key, "Internal") && !strcmp(valueName, "Debug Memory")) {
    *value = 1;
    return 1;
  }
  return 0;
}
