// The decimal reader on arbitrary text, and the writer on what it read. Text
// of digits alone must come back without its leading zeros.
#include "KBig.h"
#include "KMem.h"

#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  KMemInitialize();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 4096) return 0;
  std::string text(reinterpret_cast<const char *>(data), size);
  text = text.c_str();  // up to the first NUL, as the reader sees it
  KBig a = nullptr;
  KBigNew(&a);
  KBigFromDecimal(a, text.c_str());
  const char *out = nullptr;
  KBigGetDecimal(a, &out);
  bool digits = !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
  if (digits) {
    size_t first = text.find_first_not_of('0');
    std::string expect = first == std::string::npos ? "0" : text.substr(first);
    if (expect != out) abort();
  }
  char small[7];
  uint32_t copied = KBigToDecimal(a, small, sizeof small);
  if (copied > 6 || strlen(small) != copied) abort();
  KBigDel(a);
  return 0;
}
