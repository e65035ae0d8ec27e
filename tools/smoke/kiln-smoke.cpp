// kiln-smoke: starts the library, exercises the heap and the options, and
// prints what it saw. A quick check that a build works end to end.
#include "Kiln.h"

#include <cstdio>
#include <cstring>

int main() {
  KilnInitialize();
  char *text = static_cast<char *>(KMemAlloc(64, __FILE__, __LINE__, KMEM_ZERO));
  std::strcpy(text, "Kiln is running");
  uint64_t requested = 0, committed = 0, reserved = 0;
  KMemGetStatistics(&requested, &committed, &reserved);
  uint32_t option = 0, size = sizeof option;
  KOptGet(KOPT_REPORT_LEAKS_TO_DEBUGGER, &option, &size);
  std::printf("%s: %zu bytes in a block; heap: %llu requested, %llu committed, %llu reserved; option 1 = %u\n",
              text, KMemGetSize(text, __FILE__, __LINE__), static_cast<unsigned long long>(requested),
              static_cast<unsigned long long>(committed), static_cast<unsigned long long>(reserved), option);
  KMemFree(text, __FILE__, __LINE__, 0);
  return 0;
}
