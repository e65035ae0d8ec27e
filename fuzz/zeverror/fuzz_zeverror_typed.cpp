// fuzz_zeverror_typed - the typed description's copy into the report's code
// page, over any bytes and any limit: it stays inside the buffer, ends in a
// NUL, returns its length, and holds no bare LF (a break is CR LF, or a CR
// alone at the limit).
#include "ZevError.h"
#include "ZevWindow.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// The copy lives beside the report assembly, which asks the window for the
// text; no window is needed here.
int ZevWndRegisterClass(void *) { return 1; }
int ZevWndCreateMain(void *, int) { return 0; }
int ZevWndRunMessageLoop(uint32_t) { return 0; }
int ZevWndGetDescription(char *buffer, int maxCount) { return ZevCopyTypedText(buffer, maxCount, ""); }
void ZevWndEnableSend(bool) {}
void ZevWndSetCancelText(const char *) {}
void ZevWndSetStatusText(const char *) {}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1 || size > 1 << 14) return 0;
  const int maxCount = 1 + data[0] * 9;
  std::string typed(reinterpret_cast<const char *>(data + 1), size - 1);
  std::vector<char> buffer(static_cast<size_t>(maxCount));  // exactly the room given, for the sanitizer to see
  int copied = ZevCopyTypedText(buffer.data(), maxCount, typed.c_str());
  if (copied < 0 || copied >= maxCount || buffer[static_cast<size_t>(copied)] != '\0' ||
      strlen(buffer.data()) != static_cast<size_t>(copied))
    abort();
  for (int i = 0; i < copied; ++i)
    if (buffer[static_cast<size_t>(i)] == '\n' && (i == 0 || buffer[static_cast<size_t>(i) - 1] != '\r')) abort();
  return 0;
}
