// bench_kar.cpp - reads from KAR archives (stored, zlib, zlib enciphered)
// against the same files in a zip read with libzip and as loose files read
// with fread, on one and four threads, printed as ratios of one run.
//
// The corpus is a few thousand files of 1 KiB to 4 MiB copied from /usr into
// a temporary folder; kiln-kar and the zip tool pack it. Every case runs
// three times or more, KAR and libzip taking turns, and the best time of each
// counts; a checksum over the bytes read must agree between the readers, so
// none of them can skip work.
//
// Usage: bench_kar [corpus source folders...]   (default /usr/share /usr/include /usr/lib)
//        BENCH_KAR_ONLY=job:threads:reader[:runs] bench_kar   one case of one reader, for a profiler
#include <zip.h>  // libzip

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "KFile.h"
#include "KMem.h"
#include "KOpt.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint64_t kMinSize = 1024, kMaxSize = 4u << 20;
constexpr uint64_t kBudget = 160u << 20;    // corpus bytes
constexpr size_t kMaxFiles = 4000;
constexpr uint64_t kSmall = 16 * 1024;      // "small" files: at most this
constexpr uint32_t kChunk = 64 * 1024;      // piece size of the sequential scan
constexpr uint32_t kRandomRead = 4096;
constexpr size_t kRandomReads = 10000;

struct Entry {
  std::string kar;   // stored name, '\' separated
  std::string zip;   // '/' separated
  std::string disk;  // loose file
  uint64_t size;
};

uint64_t Sum(const uint8_t *data, size_t size) {
  uint64_t sum = size;
  for (size_t i = 0; i < size; i += 61) sum = sum * 31 + data[i];
  return sum;
}

// Picks files from the source folders (sorted, so a machine always picks the
// same ones) until the budget is spent, at most one in eight above 256 KiB.
std::vector<Entry> MakeCorpus(const std::vector<std::string> &sources, const fs::path &root) {
  std::vector<fs::path> found;
  for (const std::string &source : sources) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(source, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      std::error_code e2;
      if (!it->is_regular_file(e2) || it->is_symlink(e2)) continue;
      uint64_t size = it->file_size(e2);
      if (!e2 && size >= kMinSize && size <= kMaxSize) found.push_back(it->path());
    }
  }
  std::sort(found.begin(), found.end());
  std::mt19937 pick(7);
  std::shuffle(found.begin(), found.end(), pick);
  std::vector<Entry> corpus;
  uint64_t total = 0, large = 0;
  for (const fs::path &path : found) {
    if (corpus.size() >= kMaxFiles || total >= kBudget) break;
    std::error_code ec;
    uint64_t size = fs::file_size(path, ec);
    if (ec || total + size > kBudget) continue;
    if (size > 256 * 1024 && (large + 1) * 8 > corpus.size() + 8) continue;
    char folder[16], name[32];
    snprintf(folder, sizeof folder, "d%02zu", corpus.size() % 50);
    snprintf(name, sizeof name, "f%04zu%s", corpus.size(), path.extension().string().substr(0, 8).c_str());
    fs::create_directories(root / folder);
    fs::path to = root / folder / name;
    if (!fs::copy_file(path, to, ec)) continue;
    large += size > 256 * 1024;
    total += size;
    corpus.push_back({std::string(folder) + "\\" + name, std::string(folder) + "/" + name, to.string(), size});
  }
  return corpus;
}

bool Run(const std::string &command) {
  int rc = std::system(command.c_str());
  if (rc != 0) fprintf(stderr, "bench_kar: failed (%d): %s\n", rc, command.c_str());
  return rc == 0;
}

// A reader: the three jobs, each over a share of the corpus (every
// `stride`th entry from `first`), returning a checksum.
struct Reader {
  const char *name;
  std::function<void *()> begin;  // per thread
  std::function<void(void *)> end;
  std::function<uint64_t(void *, const Entry &, std::vector<uint8_t> &)> whole;
  std::function<uint64_t(void *, const Entry &, uint64_t offset, std::vector<uint8_t> &)> random;
  std::function<uint64_t(void *, const Entry &, std::vector<uint8_t> &)> scan;
};

Reader KarReader(const char *name, HKARCHIVE archive) {
  Reader r;
  r.name = name;
  r.begin = [] { return static_cast<void *>(nullptr); };
  r.end = [](void *) {};
  r.whole = [archive](void *, const Entry &e, std::vector<uint8_t> &buffer) -> uint64_t {
    HKFILE file = nullptr;
    if (!KFileOpenFile(archive, e.kar.c_str(), 0, &file)) return 0;
    uint32_t size = KFileGetSize(file, nullptr), got = 0;
    buffer.resize(size);
    bool ok = KFileRead(file, buffer.data(), size, &got, nullptr);
    KFileCloseFile(file);
    return ok ? Sum(buffer.data(), got) : 0;
  };
  r.random = [archive](void *, const Entry &e, uint64_t offset, std::vector<uint8_t> &buffer) -> uint64_t {
    HKFILE file = nullptr;
    if (!KFileOpenFile(archive, e.kar.c_str(), 0, &file)) return 0;
    KFileSeek(file, static_cast<int32_t>(offset), nullptr, 0);
    uint32_t got = 0;
    bool ok = KFileRead(file, buffer.data(), kRandomRead, &got, nullptr);
    KFileCloseFile(file);
    return ok ? Sum(buffer.data(), got) : 0;
  };
  r.scan = [archive](void *, const Entry &e, std::vector<uint8_t> &buffer) -> uint64_t {
    HKFILE file = nullptr;
    if (!KFileOpenFile(archive, e.kar.c_str(), 0, &file)) return 0;
    uint64_t sum = 0;
    for (uint64_t at = 0; at < e.size; at += kChunk) {
      uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(kChunk, e.size - at)), got = 0;
      if (!KFileRead(file, buffer.data(), want, &got, nullptr)) return KFileCloseFile(file), 0;
      sum += Sum(buffer.data(), got);
    }
    KFileCloseFile(file);
    return sum;
  };
  return r;
}

// libzip's archive handle is not for concurrent use: each thread opens its own.
Reader ZipReader(const char *name, const std::string &path, bool stored) {
  Reader r;
  r.name = name;
  r.begin = [path] {
    int error = 0;
    return static_cast<void *>(zip_open(path.c_str(), ZIP_RDONLY, &error));
  };
  r.end = [](void *za) { zip_close(static_cast<zip_t *>(za)); };
  r.whole = [](void *za, const Entry &e, std::vector<uint8_t> &buffer) -> uint64_t {
    zip_file_t *f = zip_fopen(static_cast<zip_t *>(za), e.zip.c_str(), 0);
    if (!f) return 0;
    buffer.resize(e.size);
    zip_int64_t got = zip_fread(f, buffer.data(), e.size);
    zip_fclose(f);
    return got == static_cast<zip_int64_t>(e.size) ? Sum(buffer.data(), e.size) : 0;
  };
  // libzip seeks only in stored entries; in deflated ones the bytes before
  // the offset are read and dropped, as a libzip user would have to.
  r.random = [stored](void *za, const Entry &e, uint64_t offset, std::vector<uint8_t> &buffer) -> uint64_t {
    zip_file_t *f = zip_fopen(static_cast<zip_t *>(za), e.zip.c_str(), 0);
    if (!f) return 0;
    if (stored) {
      if (zip_fseek(f, static_cast<zip_int64_t>(offset), SEEK_SET) != 0) return zip_fclose(f), 0;
    } else {
      for (uint64_t skip = offset; skip > 0;) {
        zip_int64_t got = zip_fread(f, buffer.data(), std::min<uint64_t>(skip, buffer.size()));
        if (got <= 0) return zip_fclose(f), 0;
        skip -= static_cast<uint64_t>(got);
      }
    }
    zip_int64_t got = zip_fread(f, buffer.data(), kRandomRead);
    zip_fclose(f);
    return got == kRandomRead ? Sum(buffer.data(), kRandomRead) : 0;
  };
  r.scan = [](void *za, const Entry &e, std::vector<uint8_t> &buffer) -> uint64_t {
    zip_file_t *f = zip_fopen(static_cast<zip_t *>(za), e.zip.c_str(), 0);
    if (!f) return 0;
    uint64_t sum = 0;
    for (uint64_t at = 0; at < e.size; at += kChunk) {
      uint64_t want = std::min<uint64_t>(kChunk, e.size - at);
      if (zip_fread(f, buffer.data(), want) != static_cast<zip_int64_t>(want)) return zip_fclose(f), 0;
      sum += Sum(buffer.data(), want);
    }
    zip_fclose(f);
    return sum;
  };
  return r;
}

Reader LooseReader() {
  Reader r;
  r.name = "loose fread";
  r.begin = [] { return static_cast<void *>(nullptr); };
  r.end = [](void *) {};
  r.whole = [](void *, const Entry &e, std::vector<uint8_t> &buffer) -> uint64_t {
    FILE *f = fopen(e.disk.c_str(), "rb");
    if (!f) return 0;
    buffer.resize(e.size);
    size_t got = fread(buffer.data(), 1, e.size, f);
    fclose(f);
    return got == e.size ? Sum(buffer.data(), got) : 0;
  };
  r.random = [](void *, const Entry &e, uint64_t offset, std::vector<uint8_t> &buffer) -> uint64_t {
    FILE *f = fopen(e.disk.c_str(), "rb");
    if (!f) return 0;
    fseek(f, static_cast<long>(offset), SEEK_SET);
    size_t got = fread(buffer.data(), 1, kRandomRead, f);
    fclose(f);
    return got == kRandomRead ? Sum(buffer.data(), got) : 0;
  };
  r.scan = [](void *, const Entry &e, std::vector<uint8_t> &buffer) -> uint64_t {
    FILE *f = fopen(e.disk.c_str(), "rb");
    if (!f) return 0;
    uint64_t sum = 0;
    for (uint64_t at = 0; at < e.size; at += kChunk) {
      size_t want = std::min<uint64_t>(kChunk, e.size - at);
      if (fread(buffer.data(), 1, want, f) != want) return fclose(f), 0;
      sum += Sum(buffer.data(), want);
    }
    fclose(f);
    return sum;
  };
  return r;
}

using JobFunction = std::function<uint64_t(const Reader &, void *, size_t, std::vector<uint8_t> &)>;

// Runs job(i) for every i below count on `threads` threads once, in seconds;
// *sum receives the checksum (0 when a read failed). Each thread's reader
// state (libzip's archive handle) is made before the clock starts and closed
// after it stops, as the KAR archive is opened once outside the timing.
double Time(const Reader &reader, int threads, size_t count, const JobFunction &job, uint64_t *sum) {
  std::atomic<uint64_t> total{0};
  std::atomic<bool> failed{false};
  std::vector<void *> states;
  for (int t = 0; t < threads; ++t) states.push_back(reader.begin());
  const auto start = Clock::now();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      std::vector<uint8_t> buffer(kChunk);
      uint64_t mine = 0;
      for (size_t i = static_cast<size_t>(t); i < count; i += static_cast<size_t>(threads)) {
        const uint64_t s = job(reader, states[static_cast<size_t>(t)], i, buffer);
        if (s == 0) failed = true;
        mine += s;
      }
      total += mine;
    });
  }
  for (std::thread &thread : pool) thread.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  for (void *state : states) reader.end(state);
  *sum = failed ? 0 : total.load();
  return seconds;
}

// The best run of each reader, the readers taking turns, so that a machine
// whose load changes during the run slows both sides alike: at least
// kMinRounds rounds, and more (up to kMaxRounds) while the case has taken
// less than kCaseSeconds, so that short cases on a busy machine still get
// a run or two without interruption. *sums receives each reader's checksum
// (0 when any of its runs failed).
constexpr int kMinRounds = 3, kMaxRounds = 15;
constexpr double kCaseSeconds = 2.0;
std::vector<double> BestOf(const std::vector<const Reader *> &readers, int threads, size_t count,
                           const JobFunction &job, std::vector<uint64_t> *sums) {
  std::vector<double> best(readers.size(), 1e30);
  sums->assign(readers.size(), 0);
  std::vector<bool> failed(readers.size(), false);
  const auto start = Clock::now();
  for (int round = 0; round < kMaxRounds; ++round) {
    if (round >= kMinRounds && std::chrono::duration<double>(Clock::now() - start).count() >= kCaseSeconds) break;
    for (size_t r = 0; r < readers.size(); ++r) {
      uint64_t sum = 0;
      best[r] = std::min(best[r], Time(*readers[r], threads, count, job, &sum));
      if (sum == 0) failed[r] = true;
      (*sums)[r] = failed[r] ? 0 : sum;
    }
  }
  return best;
}

}  // namespace

int main(int argc, char **argv) {
  KMemInitialize();
  // libzip checks every entry's CRC-32 as it reads to the end; KAR does the
  // same for files read in order once option 9 is set.
  const uint32_t verify = 1;
  KOptSet(KOPT_VERIFY_CRC, &verify, sizeof verify);
  std::vector<std::string> sources;
  for (int i = 1; i < argc; ++i) sources.push_back(argv[i]);
  if (sources.empty()) sources = {"/usr/share", "/usr/include", "/usr/lib"};

  char pattern[] = "/tmp/bench_kar.XXXXXX";
  if (!mkdtemp(pattern)) return perror("mkdtemp"), 2;
  fs::path work = pattern, root = work / "corpus";
  std::vector<Entry> corpus = MakeCorpus(sources, root);
  uint64_t bytes = 0, smallBytes = 0;
  size_t small = 0;
  for (const Entry &e : corpus) {
    bytes += e.size;
    if (e.size <= kSmall) ++small, smallBytes += e.size;
  }
  printf("corpus: %zu files, %.1f MiB (%zu of at most %llu KiB, %.1f MiB)\n", corpus.size(), bytes / 1048576.0, small,
         static_cast<unsigned long long>(kSmall / 1024), smallBytes / 1048576.0);

  const std::string tool = KAR_TOOL, in = " '" + root.string() + "' 2>/dev/null";
  std::string karStored = (work / "stored.kar").string(), karZlib = (work / "zlib.kar").string(),
              karCipher = (work / "cipher.kar").string(), zipStored = (work / "stored.zip").string(),
              zipDeflate = (work / "deflate.zip").string();
  bool packed = Run(tool + " create '" + karStored + "' --compress none" + in) &&
                Run(tool + " create '" + karZlib + "' --compress zlib" + in) &&
                Run(tool + " create '" + karCipher + "' --compress zlib --encrypt" + in) &&
                Run("cd '" + root.string() + "' && zip -q -r -0 '" + zipStored + "' .") &&
                Run("cd '" + root.string() + "' && zip -q -r '" + zipDeflate + "' .");
  HKARCHIVE archives[3] = {};
  packed = packed && KFileOpenArchive(karStored.c_str(), 0, 0, &archives[0]) &&
           KFileOpenArchive(karZlib.c_str(), 0, 0, &archives[1]) &&
           KFileOpenArchive(karCipher.c_str(), 0, 0, &archives[2]);
  if (!packed || corpus.empty()) {
    fprintf(stderr, "bench_kar: could not make the corpus or its archives\n");
    fs::remove_all(work);
    return 2;
  }

  // Each KAR kind against its zip counterpart (stored against zip -0, the
  // compressed ones against deflate), and the loose files.
  Reader loose = LooseReader(), zipS = ZipReader("libzip stored", zipStored, true),
         zipD = ZipReader("libzip deflate", zipDeflate, false);
  Reader kars[3] = {KarReader("KAR stored", archives[0]), KarReader("KAR zlib", archives[1]),
                    KarReader("KAR zlib enciphered", archives[2])};
  const Reader *peers[3] = {&zipS, &zipD, &zipD};

  std::vector<size_t> smallOnes;
  for (size_t i = 0; i < corpus.size(); ++i)
    if (corpus[i].size <= kSmall) smallOnes.push_back(i);
  struct Pick {
    size_t entry;
    uint64_t offset;
  };
  std::vector<Pick> picks;
  std::mt19937_64 random(11);
  for (size_t i = 0; i < kRandomReads; ++i) {
    size_t entry = random() % corpus.size();
    uint64_t room = corpus[entry].size - std::min<uint64_t>(corpus[entry].size, kRandomRead);
    picks.push_back({entry, room ? (random() % (room / kRandomRead + 1)) * kRandomRead : 0});
    if (picks.back().offset + kRandomRead > corpus[entry].size) picks.pop_back();
  }

  struct Job {
    const char *name;
    size_t count;
    std::function<uint64_t(const Reader &, void *, size_t, std::vector<uint8_t> &)> run;
  };
  const Job jobs[] = {
      {"open+read whole, small files", smallOnes.size(),
       [&](const Reader &r, void *s, size_t i, std::vector<uint8_t> &b) { return r.whole(s, corpus[smallOnes[i]], b); }},
      {"open+read whole, all files", corpus.size(),
       [&](const Reader &r, void *s, size_t i, std::vector<uint8_t> &b) { return r.whole(s, corpus[i], b); }},
      {"random 4 KiB reads", picks.size(),
       [&](const Reader &r, void *s, size_t i, std::vector<uint8_t> &b) {
         return r.random(s, corpus[picks[i].entry], picks[i].offset, b);
       }},
      {"sequential scan, 64 KiB pieces", corpus.size(),
       [&](const Reader &r, void *s, size_t i, std::vector<uint8_t> &b) { return r.scan(s, corpus[i], b); }},
  };

  // BENCH_KAR_ONLY=job:threads:reader[:runs] runs one case of one reader over
  // and over, for a profiler to watch: job 0-3 as in the table below, reader
  // 0-2 the KAR kinds, 3 libzip stored, 4 libzip deflate, 5 the loose files.
  // "measuring" is printed when the runs start.
  if (const char *only = getenv("BENCH_KAR_ONLY")) {
    const Reader *readers[] = {&kars[0], &kars[1], &kars[2], &zipS, &zipD, &loose};
    unsigned jobIndex = 0, threads = 1, kind = 1, rounds = 20;
    sscanf(only, "%u:%u:%u:%u", &jobIndex, &threads, &kind, &rounds);
    if (jobIndex < sizeof jobs / sizeof jobs[0] && kind < 6 && threads > 0) {
      printf("measuring\n");
      fflush(stdout);
      uint64_t sum = 0;
      double best = 1e30;
      for (unsigned round = 0; round < rounds; ++round)
        best = std::min(best, Time(*readers[kind], static_cast<int>(threads), jobs[jobIndex].count,
                                   jobs[jobIndex].run, &sum));
      printf("%s, %u threads, %s: best %.1f ms of %u runs (checksum %llu)\n", jobs[jobIndex].name, threads,
             readers[kind]->name, best * 1e3, rounds, static_cast<unsigned long long>(sum));
    }
    for (HKARCHIVE archive : archives) KFileCloseArchive(archive);
    KFileShutdown();
    fs::remove_all(work);
    return 0;
  }

  int status = 0;
  double smallRatio = 0, scanRatio = 0;
  printf("%-32s %-3s %-20s %10s %10s %10s %8s %8s\n", "job", "thr", "KAR kind", "KAR ms", "libzip ms", "fread ms",
         "/libzip", "/fread");
  for (const Job &job : jobs) {
    for (int threads : {1, 4}) {
      std::vector<uint64_t> sums;
      const double looseTime = BestOf({&loose}, threads, job.count, job.run, &sums)[0];
      const uint64_t looseSum = sums[0];
      for (int k = 0; k < 3; ++k) {
        const std::vector<double> times = BestOf({&kars[k], peers[k]}, threads, job.count, job.run, &sums);
        const double karTime = times[0], zipTime = times[1];
        const uint64_t karSum = sums[0], zipSum = sums[1];
        if (karSum == 0 || karSum != zipSum || karSum != looseSum) {
          fprintf(stderr, "bench_kar: %s / %s: the readers disagree\n", job.name, kars[k].name);
          status = 1;
        }
        printf("%-32s %-3d %-20s %10.1f %10.1f %10.1f %7.2fx %7.2fx\n", job.name, threads, kars[k].name,
               karTime * 1e3, zipTime * 1e3, looseTime * 1e3, karTime / zipTime, karTime / looseTime);
        if (&job == &jobs[0] && threads == 1 && k == 1) smallRatio = karTime / zipTime;
        if (&job == &jobs[3] && threads == 4 && k == 1) scanRatio = karTime / zipTime;
      }
    }
  }

  // Name look-up: every stored name, through the archive's hash table
  // against zip_name_locate.
  {
    double karBest = 1e30, zipBest = 1e30;
    int error = 0;
    zip_t *za = zip_open(zipDeflate.c_str(), ZIP_RDONLY, &error);
    bool found = false;
    for (int run = 0; run < 3; ++run) {
      size_t karFound = 0, zipFound = 0;
      auto start = Clock::now();
      for (const Entry &e : corpus) karFound += KFileFileExistsIn(archives[1], e.kar.c_str(), 0, nullptr) == FIND_IN_ARCHIVE;
      karBest = std::min(karBest, std::chrono::duration<double>(Clock::now() - start).count());
      start = Clock::now();
      for (const Entry &e : corpus) zipFound += za && zip_name_locate(za, e.zip.c_str(), 0) >= 0;
      zipBest = std::min(zipBest, std::chrono::duration<double>(Clock::now() - start).count());
      found = karFound == zipFound && karFound == corpus.size();
    }
    if (za) zip_close(za);
    if (!found) fprintf(stderr, "bench_kar: name look-up: not every name was found\n"), status = 1;
    printf("%-32s %-3d %-20s %10.2f %10.2f %10s %7.2fx\n", "name look-up, every name", 1, "KAR zlib", karBest * 1e3,
           zipBest * 1e3, "-", karBest / zipBest);
  }

  for (HKARCHIVE archive : archives) KFileCloseArchive(archive);
  KFileShutdown();
  fs::remove_all(work);
  printf("targets: small open+read whole KAR zlib / libzip deflate %.3fx (target <= 0.50x, %s); "
         "4-thread sequential scan KAR zlib / libzip deflate %.3fx (target <= 0.80x, %s)\n",
         smallRatio, smallRatio <= 0.5 ? "met" : "missed", scanRatio, scanRatio <= 0.8 ? "met" : "missed");
  return status;
}
