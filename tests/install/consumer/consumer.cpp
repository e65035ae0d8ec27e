// A program outside the tree that uses the installed library.
#include <Kiln.h>

#include <cstdio>
#include <cstring>

int main() {
  KilnInitialize();
  char *text = static_cast<char *>(KMemAlloc(4, __FILE__, __LINE__, KMEM_ZERO));
  std::memcpy(text, "abc", 4);
  uint32_t value = 42, size = sizeof value;
  KOptSet(KOPT_FREE, &value, size);
  value = 0;
  KOptGet(KOPT_FREE, &value, &size);
  std::printf("consumer: %zu bytes, option 3 = %u\n", KMemGetSize(text, __FILE__, __LINE__), value);
  KMemFree(text, __FILE__, __LINE__, 0);
  return 0;
}
