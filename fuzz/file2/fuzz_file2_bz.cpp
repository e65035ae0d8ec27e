// Feeds ".bz" compressed loose files to the file layer: open, read in
// pieces, seek back and forth, and load whole.
#include "KFile2.h"
#include "KMem.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace {

// The folder is made on the first call and kept for the whole process. mkdtemp fills in the X's in
// place, so the pattern is a writable array; if it fails, /tmp itself serves.
std::string Folder() {
  static const std::string folder = [] {
    char pattern[] = "/tmp/kiln_fuzz_bz_XXXXXX";
    const char *made = mkdtemp(pattern);
    return std::string(made ? made : "/tmp") + "/";
  }();
  return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool started = [] {
    KMemInitialize();
    KFile2SetBaseDirectory(Folder().c_str());
    KFile2UseFileMap(0);
    return true;
  }();
  (void)started;
  // The input is stored as f.bin.bz but opened below as f.bin, relative to the base directory set
  // above.
  const std::string path = Folder() + "f.bin.bz";
  FILE *out = fopen(path.c_str(), "wb");
  if (!out) return 0;
  fwrite(data, 1, size, out);
  // Closing flushes the buffered bytes, so the open below sees the whole input.
  fclose(out);

  VFILE *file = nullptr;
  if (KFile2OpenFile("f.bin", &file)) {
    uint8_t buffer[1000];
    uint32_t got = 0;
    // At most 64 reads of 1000 bytes, so one input asks for no more than 64000 bytes here.
    for (int i = 0; i < 64 && KFile2Read(file, buffer, sizeof buffer, &got, nullptr); ++i) {
    }
    KFile2Seek(file, 3, nullptr, 0);
    KFile2Read(file, buffer, 17, &got, nullptr);
    KFile2Seek(file, 2000, nullptr, 1);
    KFile2Close(file);
  }
  void *whole = nullptr;
  uint32_t length = 0;
  if (KFile2LoadFileDefault("f.bin", &whole, &length, 1, nullptr)) {
    KFile2FreeFile(whole);
  }
  return 0;
}
