// Arbitrary bytes as a zip file: open, enumerate, then read every entry with
// KZipLoadFile and as a stream after a small read and a seek back, checking
// that the two agree whenever both succeed.
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "KMem.h"
#include "KZip.h"

namespace {

const bool kHeapStarted = (KMemInitialize(), true);

std::vector<std::string> g_names;

int Collect(const char *name, void *) {
  g_names.emplace_back(name);
  return 1;
}

std::vector<uint8_t> ReadStream(const char *name, bool *ok) {
  std::vector<uint8_t> out;
  *ok = false;
  ZipFileStream *stream = KZipOpenFile(name, nullptr);
  if (!stream) return out;
  uint8_t piece[4096];
  uint32_t got = 0;
  // A small piece, back to the start, then everything.
  if (KZipReadFile(stream, piece, 13, &got) && KZipSetFilePointer(stream, 0, KZIP_FILE_BEGIN)) {
    int result;
    while ((result = KZipReadFile(stream, piece, sizeof piece, &got)) != 0 && got != 0)
      out.insert(out.end(), piece, piece + got);
    *ok = result && out.size() == KZipGetFileSize(stream);
  }
  KZipCloseFile(stream);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const std::string path = "/tmp/kiln-fuzz-zip-" + std::to_string(getpid()) + ".zip";
  FILE *file = fopen(path.c_str(), "wb");
  if (!file) return 0;
  fwrite(data, 1, size, file);
  fclose(file);

  ZipFileArchive *archive = KZipOpenArchive(path.c_str());
  if (archive) {
    g_names.clear();
    KZipEnumFiles(archive, Collect, nullptr);
    for (const std::string &name : g_names) {
      void *buffer = nullptr;
      uint32_t loaded = 0;
      int whole = KZipLoadFile(name.c_str(), &buffer, &loaded);
      bool streamed = false;
      std::vector<uint8_t> bytes = ReadStream(name.c_str(), &streamed);
      // Duplicate names all resolve to the first entry, so both reads see it.
      if (whole && streamed && (bytes.size() != loaded || (loaded && memcmp(bytes.data(), buffer, loaded) != 0)))
        __builtin_trap();
      if (whole) KZipUnloadFile(buffer);
    }
    KZipCloseArchive(archive);
  }
  unlink(path.c_str());
  return 0;
}
