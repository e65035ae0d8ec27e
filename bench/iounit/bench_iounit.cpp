// bench_iounit.cpp - the alignment unit over a file against pread of the
// same bytes (sequential 1 MiB reads and random 4 KiB reads of a 1 GiB
// file), and the header search and table load of the largest archive the
// format allows against pread of the same table bytes. Everything is timed
// in one process with the file in the page cache, so the figures show what
// the units add to the system's reads.
//
// The files are made at run time in $TMPDIR (or /tmp) and removed again;
// KILN_BENCH_IOUNIT_MB sets the big file's size (default 1024).
#include "IOUnit.h"
#include "KFileInternal.h"
#include "KMem.h"
#include "KPlatFile.h"
#include "kar_archive.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(const std::function<void()> &work) {
  auto start = Clock::now();
  work();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The best of a few runs: the least disturbed by the other work on the machine.
double Best(int runs, const std::function<void()> &work) {
  double best = 1e30;
  for (int i = 0; i < runs; ++i) best = std::min(best, Seconds(work));
  return best;
}

IOUnit *OpenUnit(const std::string &path) {
  IOFILEUNIT_OPEN open = {path.c_str(), KPLAT_GENERIC_READ, KPLAT_FILE_SHARE_READ, KPLAT_OPEN_EXISTING, 0};
  return IOFileUnitCreate(&open, 0);
}

IOUnit *AlignOver(IOUnit *file, uint32_t blockSize, uint32_t count) {
  IOALIGNUNIT_CREATE create = {0, blockSize, count, 1, 1, 4096};
  return IOAlignUnitCreate(&create, file);
}

void Fail(const char *what) {
  fprintf(stderr, "bench_iounit: %s\n", what);
  exit(1);
}

volatile uint64_t g_sink;

// Keeps the reads from being optimised away.
void Sink(uint64_t value) { g_sink = g_sink + value; }

uint64_t Touch(const std::vector<uint8_t> &buffer) {
  uint64_t sum = 0;
  for (size_t i = 0; i < buffer.size(); i += 4096) sum += buffer[i];
  return sum;
}

}  // namespace

int main() {
  KMemInitialize();
  const char *tmp = getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp";
  const uint64_t megabytes = getenv("KILN_BENCH_IOUNIT_MB") ? strtoull(getenv("KILN_BENCH_IOUNIT_MB"), nullptr, 10) : 1024;
  const std::string big = std::string(tmp) + "/kiln-bench-iounit-" + std::to_string(getpid()) + ".bin";
  const std::string kar = std::string(tmp) + "/kiln-bench-iounit-" + std::to_string(getpid()) + ".kar";
  const uint64_t size = megabytes << 20;

  // --- the big file --------------------------------------------------------
  {
    int fd = open(big.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) Fail("cannot make the test file");
    std::vector<uint8_t> chunk(1 << 20);
    std::mt19937_64 random(1);
    for (uint64_t at = 0; at < size; at += chunk.size()) {
      for (size_t i = 0; i < chunk.size(); i += 8) {
        uint64_t word = random();
        memcpy(chunk.data() + i, &word, 8);
      }
      if (pwrite(fd, chunk.data(), chunk.size(), static_cast<off_t>(at)) != static_cast<ssize_t>(chunk.size()))
        Fail("cannot write the test file");
    }
    close(fd);
  }
  int fd = open(big.c_str(), O_RDONLY);
  std::vector<uint8_t> buffer(1 << 20);
  auto preadAll = [&] {
    for (uint64_t at = 0; at < size; at += buffer.size()) {
      if (pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(at)) != static_cast<ssize_t>(buffer.size()))
        Fail("pread failed");
      Sink(Touch(buffer));
    }
  };
  preadAll();  // into the page cache

  IOUnit *sequential = AlignOver(OpenUnit(big), 65536, 8);
  if (!sequential) Fail("cannot open the units");
  auto unitAll = [&] {
    for (uint64_t at = 0; at < size; at += buffer.size()) {
      if (!sequential->Read(buffer.data(), at, static_cast<uint32_t>(buffer.size()), nullptr)) Fail("unit read failed");
      Sink(Touch(buffer));
    }
  };
  const double seqPread = Best(3, preadAll), seqUnit = Best(3, unitAll);
  IOUnitRelease(sequential);

  // Random 4 KiB reads: at any byte offset, and on the 4 KiB grid.
  const int reads = 200000;
  std::mt19937_64 random(2);
  std::vector<uint64_t> anywhere(reads), aligned(reads);
  for (int i = 0; i < reads; ++i) {
    anywhere[i] = random() % (size - 4096);
    aligned[i] = anywhere[i] & ~4095ull;
  }
  std::vector<uint8_t> small(4096);
  auto preadAt = [&](const std::vector<uint64_t> &offsets) {
    return [&] {
      for (uint64_t at : offsets) {
        if (pread(fd, small.data(), 4096, static_cast<off_t>(at)) != 4096) Fail("pread failed");
        Sink(small[0]);
      }
    };
  };
  IOUnit *randomUnit = AlignOver(OpenUnit(big), 4096, 4);
  auto unitAt = [&](const std::vector<uint64_t> &offsets) {
    return [&] {
      for (uint64_t at : offsets) {
        if (!randomUnit->Read(small.data(), at, 4096, nullptr)) Fail("unit read failed");
        Sink(small[0]);
      }
    };
  };
  const double randPread = Best(3, preadAt(anywhere)), randUnit = Best(3, unitAt(anywhere));
  const double gridPread = Best(3, preadAt(aligned)), gridUnit = Best(3, unitAt(aligned));
  IOUnitRelease(randomUnit);
  close(fd);
  unlink(big.c_str());

  // --- the archive: as many files as the block table holds ------------------
  const uint32_t files = KAR_MAX_TABLE_ENTRIES - 2;  // "(listfile)" and "(attributes)" take the rest
  {
    KarWriter writer;
    std::string error;
    char name[64];
    for (uint32_t i = 0; i < files; ++i) {
      snprintf(name, sizeof name, "data\\set%03u\\file%06u.dat", i % 500, i);
      std::vector<uint8_t> contents(16 + i % 48, static_cast<uint8_t>(i));
      if (!writer.AddFile(name, std::move(contents), KarFileOptions{}, 0, &error)) Fail(error.c_str());
    }
    KarArchiveOptions options;
    options.hashTableSize = KAR_MAX_TABLE_ENTRIES;
    if (!writer.Write(kar, options, nullptr, &error)) Fail(error.c_str());
  }
  IOUnit *archive = OpenUnit(kar);
  uint64_t archiveSize = 0;
  archive->GetSize(&archiveSize);
  ArchiveHeader header{};
  uint64_t start = 0;
  if (FindArchiveHeader(archive, 0, archiveSize, KAR_SEARCH_STEP, 0, &header, &start)) Fail("no header");
  const int loads = 50;
  auto loadTables = [&] {
    for (int i = 0; i < loads; ++i) {
      ArchiveHeader found;
      uint64_t at = 0;
      KARTables tables;
      if (FindArchiveHeader(archive, 0, archiveSize, KAR_SEARCH_STEP, 0, &found, &at) ||
          LoadArchiveTables(archive, found, at, &tables))
        Fail("table load failed");
      Sink(tables.blockTable[0].disk.fileSize);
      FreeArchiveTables(&tables);
    }
  };
  // The peer reads the same bytes into fresh memory, as any reader that
  // keeps the tables must; ours also deciphers and widens them.
  int kfd = open(kar.c_str(), O_RDONLY);
  const size_t hashBytes = 16ull * header.hashTableSize, blockBytes = 16ull * header.blockTableSize;
  auto preadTables = [&] {
    for (int i = 0; i < loads; ++i) {
      uint8_t head[32];
      std::unique_ptr<uint8_t[]> hash(new uint8_t[hashBytes]), blocks(new uint8_t[blockBytes]);
      if (pread(kfd, head, 32, 0) != 32 ||
          pread(kfd, hash.get(), hashBytes, header.hashTableOffset) != static_cast<ssize_t>(hashBytes) ||
          pread(kfd, blocks.get(), blockBytes, header.blockTableOffset) != static_cast<ssize_t>(blockBytes))
        Fail("pread failed");
      Sink(hash[0] + blocks[blockBytes - 1]);
    }
  };
  preadTables();
  const double tablePread = Best(5, preadTables), tableUnit = Best(5, loadTables);
  // The table memory: the heap hands out freshly committed pages after the
  // last load gave its blocks back, and the first touch of each costs a
  // page fault.
  const double heap = Best(5, [&] {
    for (int i = 0; i < loads; ++i) {
      void *hash = KMEM_ALLOC(hashBytes, 0), *blocks = KMEM_ALLOC(sizeof(BlockEntryEx) * header.blockTableSize, 0);
      memset(hash, i, hashBytes);
      memset(blocks, i, sizeof(BlockEntryEx) * header.blockTableSize);
      KMEM_FREE(blocks);
      KMEM_FREE(hash);
    }
  });
  // What deciphering the two tables costs on its own, for the breakdown.
  std::vector<uint8_t> scratch(hashBytes + blockBytes);
  const double decipher = Best(5, [&] {
    for (int i = 0; i < loads; ++i) DecryptArchiveBlock(scratch.data(), static_cast<uint32_t>(scratch.size()), i);
  });
  close(kfd);
  IOUnitRelease(archive);
  unlink(kar.c_str());

  const double mib = static_cast<double>(size) / (1 << 20);
  printf("file: %llu MiB in the page cache; %d random reads; archive of %u files (%u hash entries)\n",
         static_cast<unsigned long long>(megabytes), reads, files, header.hashTableSize);
  printf("%-44s %12s %12s %8s\n", "work", "kiln", "pread", "ratio");
  printf("%-44s %9.0f MB/s %9.0f MB/s %8.2f\n", "sequential 1 MiB reads (64 KiB blocks)", mib / seqUnit * 1.048576,
         mib / seqPread * 1.048576, seqUnit / seqPread);
  printf("%-44s %9.2f us %10.2f us %8.2f\n", "random 4 KiB reads, any offset (4 KiB blocks)", randUnit / reads * 1e6,
         randPread / reads * 1e6, randUnit / randPread);
  printf("%-44s %9.2f us %10.2f us %8.2f\n", "random 4 KiB reads on the 4 KiB grid", gridUnit / reads * 1e6,
         gridPread / reads * 1e6, gridUnit / gridPread);
  printf("%-44s %9.2f ms %10.2f ms %8.2f\n", "header search + table load", tableUnit / loads * 1e3,
         tablePread / loads * 1e3, tableUnit / tablePread);
  printf("%-44s %9.2f ms\n", "  of which deciphering both tables", decipher / loads * 1e3);
  printf("%-44s %9.2f ms\n", "  of which the heap's memory for them", heap / loads * 1e3);
  printf("ratio kiln/pread: sequential %.2f, random %.2f, on grid %.2f, table load %.2f\n", seqUnit / seqPread,
         randUnit / randPread, gridUnit / gridPread, tableUnit / tablePread);
  return static_cast<int>(g_sink & 0);
}
