// Runs KErrAddressesToText and the section writer over addresses taken from
// the input: each 8-byte word is used as it stands, or (by its low bits)
// moved into a module, the stack or the heap, so that mapped, unmapped,
// inside- and outside-module addresses all come up. Nothing may fault, and
// every text stays inside its buffer.
#include "KErr.h"
#include "KMem.h"
#include "KPlatCrash.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

void DiscardLine(void *, const char *, ...) {}

uint64_t Place(uint64_t word, uint64_t moduleBase, uint64_t stack, uint64_t heap) {
  switch (word & 3) {
  case 0: return word;                             // anywhere
  case 1: return moduleBase + ((word >> 2) % (1u << 20));  // inside (or just past) this program
  case 2: return stack - ((word >> 2) % 4096);     // the live stack
  default: return heap + ((word >> 2) % 8192) - 4096;  // around a heap block
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  KMemInitialize();
  KErrSymOpen(1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static char *heap = static_cast<char *>(malloc(64));
  uint64_t moduleBase = reinterpret_cast<uint64_t>(&LLVMFuzzerTestOneInput) & ~0xFFFFull;
  uint64_t stack = reinterpret_cast<uint64_t>(&size);

  uintptr_t addresses[16];
  uint32_t count = 0;
  for (size_t at = 0; at + 8 <= size && count < 16; at += 8) {
    uint64_t word;
    memcpy(&word, data + at, 8);
    addresses[count++] = static_cast<uintptr_t>(Place(word, moduleBase, stack, reinterpret_cast<uint64_t>(heap)));
  }
  char texts[16][256];
  memset(texts, 0x5A, sizeof texts);
  KErrAddressesToText(addresses, count, texts);
  for (uint32_t i = 0; i < count; ++i)
    if (!memchr(texts[i], 0, sizeof texts[i])) abort();

  // A crash context made of the same words: the writer follows its frame
  // pointer, reads its stack and code, and names what it finds.
  if (count >= 3) {
    KPLAT_CONTEXT context{};
    context.Rip = addresses[0];
    context.Rbp = addresses[1];
    context.Rsp = addresses[2];
    uint32_t flags = KERR_SECTION_REGISTERS | KERR_SECTION_MANUAL | KERR_SECTION_DBGHELP | KERR_SECTION_CODE |
                     KERR_SECTION_STACK | KERR_SECTION_PARAMETERS | KERR_SECTION_VERBOSE;
    KErrWriteSections(flags, DiscardLine, nullptr, 0, &context);
  }

  // The exception names with any code and a buffer cut anywhere.
  if (size >= 5) {
    uint32_t code;
    memcpy(&code, data, 4);
    uint32_t room = data[4] % 48;
    char name[48];
    memset(name, 0x5A, sizeof name);
    KErrExceptionName(code, name, room);
    if (room && !memchr(name, 0, room)) abort();
    for (uint32_t i = room; i < sizeof name; ++i)
      if (name[i] != 0x5A) abort();
  }
  return 0;
}
