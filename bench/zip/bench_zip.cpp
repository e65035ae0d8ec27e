// bench_zip.cpp - open-and-read-whole of every entry of a 4000-file zip
// through Kiln, libzip and minizip, timed in one process, printed as ratios.
//
// Each run opens the archive, lists it, reads every entry whole into one
// buffer and closes the archive; each reader does it with its own calls
// (Kiln: KZipEnumFiles + KZipLoadFile, and streams; libzip: zip_fopen_index
// + zip_fread; minizip: unzGoToNextFile + unzReadCurrentFile). The best of
// several runs counts. The streams and the peers read into one reused
// buffer; KZipLoadFile hands out a new heap block per file, so its row also
// carries the heap's cost of a fresh block. A checksum over the bytes read keeps the readers
// honest: all three must read the same bytes.
#include <zip.h>  // libzip

#include <minizip/unzip.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "KMem.h"
#include "KZip.h"

namespace {

using Clock = std::chrono::steady_clock;

uint64_t Sum(const uint8_t *data, size_t size) {
  uint64_t sum = size;
  for (size_t i = 0; i < size; ++i) sum = sum * 31 + data[i];
  return sum;
}

std::vector<std::string> EntryNames(ZipFileArchive *archive) {
  std::vector<std::string> names;
  KZipEnumFiles(
      archive, [](const char *name, void *p) { return static_cast<std::vector<std::string> *>(p)->push_back(name), 1; },
      &names);
  return names;
}

uint64_t KilnLoad(const char *path) {
  ZipFileArchive *archive = KZipOpenArchive(path);
  if (!archive) return 0;
  const std::vector<std::string> names = EntryNames(archive);
  uint64_t sum = 0;
  for (const std::string &name : names) {
    void *buffer = nullptr;
    uint32_t size = 0;
    if (!KZipLoadFile(name.c_str(), &buffer, &size)) return 0;
    sum += Sum(static_cast<uint8_t *>(buffer), size);
    KZipUnloadFile(buffer);
  }
  KZipCloseArchive(archive);
  return sum;
}

uint64_t KilnStream(const char *path) {
  ZipFileArchive *archive = KZipOpenArchive(path);
  if (!archive) return 0;
  const std::vector<std::string> names = EntryNames(archive);
  uint64_t sum = 0;
  std::vector<uint8_t> buffer;
  for (const std::string &name : names) {
    ZipFileStream *stream = KZipOpenFile(name.c_str(), archive);
    if (!stream) return 0;
    buffer.resize(KZipGetFileSize(stream));
    uint32_t got = 0;
    if (!KZipReadFile(stream, buffer.data(), static_cast<uint32_t>(buffer.size()), &got) || got != buffer.size())
      return 0;
    sum += Sum(buffer.data(), got);
    KZipCloseFile(stream);
  }
  KZipCloseArchive(archive);
  return sum;
}

uint64_t Libzip(const char *path) {
  int error = 0;
  zip_t *archive = zip_open(path, ZIP_RDONLY, &error);
  if (!archive) return 0;
  uint64_t sum = 0;
  std::vector<uint8_t> buffer;
  zip_int64_t count = zip_get_num_entries(archive, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t stat;
    if (zip_stat_index(archive, i, 0, &stat) != 0) return 0;
    zip_file_t *file = zip_fopen_index(archive, i, 0);
    if (!file) return 0;
    buffer.resize(stat.size);
    if (zip_fread(file, buffer.data(), stat.size) != static_cast<zip_int64_t>(stat.size)) return 0;
    sum += Sum(buffer.data(), stat.size);
    zip_fclose(file);
  }
  zip_close(archive);
  return sum;
}

uint64_t Minizip(const char *path) {
  unzFile archive = unzOpen64(path);
  if (!archive) return 0;
  uint64_t sum = 0;
  std::vector<uint8_t> buffer;
  for (int status = unzGoToFirstFile(archive); status == UNZ_OK; status = unzGoToNextFile(archive)) {
    unz_file_info64 info;
    char name[256];
    if (unzGetCurrentFileInfo64(archive, &info, name, sizeof name, nullptr, 0, nullptr, 0) != UNZ_OK) return 0;
    if (unzOpenCurrentFile(archive) != UNZ_OK) return 0;
    buffer.resize(info.uncompressed_size);
    int got = unzReadCurrentFile(archive, buffer.data(), static_cast<unsigned>(buffer.size()));
    if (got != static_cast<int>(buffer.size())) return 0;
    sum += Sum(buffer.data(), buffer.size());
    unzCloseCurrentFile(archive);
  }
  unzClose(archive);
  return sum;
}

// Best time in milliseconds of `runs` runs; the checksum of the last run.
double Best(const std::function<uint64_t()> &run, int runs, uint64_t *sum) {
  double best = 1e30;
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    *sum = run();
    best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return best;
}

}  // namespace

int main(int argc, char **argv) {
  KMemInitialize();
  int runs = argc > 1 ? std::atoi(argv[1]) : 15;
  std::filesystem::path path = std::filesystem::temp_directory_path() / "kiln-bench-zip.zip";
  std::string make = std::string("python3 ") + KZIP_BENCH_SCRIPT + " '" + path.string() + "'";
  if (std::system(make.c_str()) != 0) {
    fprintf(stderr, "bench_zip: could not make the archive (%s)\n", make.c_str());
    return 1;
  }
  const char *file = path.c_str();
  uint64_t kilnSum = 0, streamSum = 0, libzipSum = 0, minizipSum = 0;
  // One warm-up run each, so the archive sits in the page cache for all three.
  KilnLoad(file), Libzip(file), Minizip(file);
  double kiln = Best([&] { return KilnLoad(file); }, runs, &kilnSum);
  double stream = Best([&] { return KilnStream(file); }, runs, &streamSum);
  double libzip = Best([&] { return Libzip(file); }, runs, &libzipSum);
  double minizip = Best([&] { return Minizip(file); }, runs, &minizipSum);
  std::filesystem::remove(path);
  if (!kilnSum || kilnSum != streamSum || kilnSum != libzipSum || kilnSum != minizipSum) {
    fprintf(stderr, "bench_zip: the readers disagree (%llx %llx %llx %llx)\n", (unsigned long long)kilnSum,
            (unsigned long long)streamSum, (unsigned long long)libzipSum, (unsigned long long)minizipSum);
    return 1;
  }
  printf("open, list and read whole every entry of a 4000-file zip (best of %d runs)\n", runs);
  printf("| reader | ms | / libzip | / minizip |\n|---|---:|---:|---:|\n");
  auto row = [&](const char *name, double ms) {
    printf("| %-35s | %8.2f | %5.2f | %5.2f |\n", name, ms, ms / libzip, ms / minizip);
  };
  row("Kiln stream, one read per entry", stream);
  row("Kiln KZipLoadFile (new buffer each)", kiln);
  row("libzip zip_fread", libzip);
  row("minizip unzReadCurrentFile", minizip);
  // The streams read into the caller's buffer, as the peers do here.
  printf("ratio Kiln/libzip %.2f Kiln/minizip %.2f\n", stream / libzip, stream / minizip);
  return 0;
}
