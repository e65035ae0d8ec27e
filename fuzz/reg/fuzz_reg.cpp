// fuzz_reg.cpp - hive files from the input: whatever parses is written back,
// and the written text must parse to the same keys and values and write the
// same text again. A disagreement aborts.
#include "KPlatHive.h"

#include <cstdio>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string_view text(reinterpret_cast<const char *>(data), size);
  KHiveKey first;
  KHIVE_PARSE_ERROR error{};
  if (!KHiveParse(text, "HKEY_CURRENT_USER", &first, &error)) {
    if (error.reason.empty()) abort();  // a failure always says why
    return 0;
  }
  std::string written = KHiveWrite(first, "HKEY_CURRENT_USER");
  KHiveKey second;
  if (!KHiveParse(written, "HKEY_CURRENT_USER", &second, &error)) {
    fprintf(stderr, "written hive does not parse: line %u: %s\n%s\n", error.line, error.reason.c_str(),
            written.c_str());
    abort();
  }
  if (!KHiveEqual(first, second) || KHiveWrite(second, "HKEY_CURRENT_USER") != written) {
    fprintf(stderr, "written hive reads back different:\n%s\n", written.c_str());
    abort();
  }
  return 0;
}
