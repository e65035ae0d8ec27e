// bench_mem.cpp - the heap against glibc malloc, mimalloc and jemalloc: the
// same allocation workloads through each, in one process, with the ratios.
//
// mimalloc and jemalloc both replace malloc when linked, so they are loaded
// with dlopen(RTLD_LOCAL | RTLD_DEEPBIND) and called through the symbols of
// their own handle; the program's malloc stays glibc's. Debian's jemalloc
// uses initial-exec thread-local storage, which a library loaded later only
// gets when the loader keeps static TLS in reserve, so the program restarts
// itself once with that reserve asked for.
#include "KMem.h"

#include <dlfcn.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

struct ALLOCATOR {
  const char *name;
  void *(*allocate)(size_t);
  void (*release)(void *);
  void *(*resize)(void *, size_t);
};

void *KilnAllocate(size_t size) { return KMemAlloc(size, __FILE__, __LINE__, 0); }
void KilnRelease(void *pointer) { KMemFree(pointer, __FILE__, __LINE__, 0); }
void *KilnResize(void *pointer, size_t size) { return KMemReAlloc(pointer, size, __FILE__, __LINE__, 0); }

// One of the peers from its own shared library, or false when it is missing.
bool LoadPeer(const char *library, const char *allocate, const char *release, const char *resize,
              ALLOCATOR &peer) {
  void *handle = dlopen(library, RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND);
  if (!handle) {
    fprintf(stderr, "%s: %s\n", library, dlerror());
    return false;
  }
  peer.allocate = reinterpret_cast<void *(*)(size_t)>(dlsym(handle, allocate));
  peer.release = reinterpret_cast<void (*)(void *)>(dlsym(handle, release));
  peer.resize = reinterpret_cast<void *(*)(void *, size_t)>(dlsym(handle, resize));
  return peer.allocate && peer.release && peer.resize;
}

// A workload's script, made before timing so every allocator sees the same
// sizes and slots and no random numbers are drawn while the clock runs.
struct SCRIPT {
  std::vector<uint32_t> sizes;
  std::vector<uint32_t> slots;
};

enum class Order { Random, Lifo };

struct WORKLOAD {
  const char *name;
  uint32_t smallest, largest;
  Order order;
  bool resize;
};

constexpr uint32_t kSlots = 4096;
constexpr uint32_t kOperations = 1u << 20;
constexpr uint32_t kBatch = 256;

SCRIPT MakeScript(const WORKLOAD &work, uint64_t seed) {
  std::mt19937_64 random(seed);
  SCRIPT script;
  // Sizes spread evenly over the powers of two, as real programs' are.
  std::uniform_real_distribution<double> logSize(std::log2(double(work.smallest)), std::log2(double(work.largest) + 1));
  std::uniform_int_distribution<uint32_t> slot(0, kSlots - 1);
  script.sizes.resize(kOperations);
  script.slots.resize(kOperations);
  for (uint32_t i = 0; i < kOperations; ++i) {
    script.sizes[i] = std::clamp(static_cast<uint32_t>(std::exp2(logSize(random))), work.smallest, work.largest);
    script.slots[i] = slot(random);
  }
  return script;
}

// Random order: each step frees whatever holds a random slot and refills it.
void RunRandom(const ALLOCATOR &a, const SCRIPT &s, std::vector<void *> &slots) {
  for (uint32_t i = 0; i < kOperations; ++i) {
    void *&slot = slots[s.slots[i]];
    if (slot) a.release(slot);
    slot = a.allocate(s.sizes[i]);
    static_cast<char *>(slot)[0] = 1;
  }
}

// LIFO: batches allocated and then freed newest first, over a standing pool.
void RunLifo(const ALLOCATOR &a, const SCRIPT &s, std::vector<void *> &slots) {
  void *batch[kBatch];
  for (uint32_t i = 0; i + kBatch <= kOperations; i += kBatch) {
    for (uint32_t j = 0; j < kBatch; ++j) {
      batch[j] = a.allocate(s.sizes[i + j]);
      static_cast<char *>(batch[j])[0] = 1;
    }
    for (uint32_t j = kBatch; j-- > 0;) a.release(batch[j]);
    void *&slot = slots[s.slots[i]];  // the standing pool churns slowly
    if (slot) a.release(slot);
    slot = a.allocate(s.sizes[i]);
  }
}

// Growing buffers: each slot's buffer grows by about half until it passes the
// largest size, then starts again small.
void RunResize(const ALLOCATOR &a, const SCRIPT &s, std::vector<void *> &slots, std::vector<uint32_t> &sizes) {
  for (uint32_t i = 0; i < kOperations; ++i) {
    uint32_t index = s.slots[i] % 512;
    void *&slot = slots[index];
    uint32_t grown = sizes[index] + sizes[index] / 2 + 8;
    if (!slot || grown > s.sizes[i] * 4 + 64) {
      if (slot) a.release(slot);
      grown = 8;
      slot = a.allocate(grown);
    } else {
      slot = a.resize(slot, grown);
    }
    sizes[index] = grown;
    static_cast<char *>(slot)[grown - 1] = 1;
  }
}

void RunOne(const ALLOCATOR &a, const WORKLOAD &work, const SCRIPT &script) {
  std::vector<void *> slots(kSlots, nullptr);
  std::vector<uint32_t> sizes(kSlots, 0);
  if (work.resize)
    RunResize(a, script, slots, sizes);
  else if (work.order == Order::Lifo)
    RunLifo(a, script, slots);
  else
    RunRandom(a, script, slots);
  for (void *slot : slots)
    if (slot) a.release(slot);
}

// Page faults of the whole process so far (minor: no disk involved).
long MinorFaults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

constexpr int kRounds = 3;

// Nanoseconds per operation (an allocation with its matching free), the
// best of a few rounds, with `threads` threads each running its own script.
double Measure(const ALLOCATOR &a, const WORKLOAD &work, const std::vector<SCRIPT> &scripts, int threads) {
  double best = 1e30;
  for (int round = 0; round < kRounds; ++round) {
    auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) pool.emplace_back([&, t] { RunOne(a, work, scripts[t]); });
    for (std::thread &thread : pool) thread.join();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    best = std::min(best, seconds * 1e9 / (double(kOperations) * threads));
  }
  return best;
}

}  // namespace

constexpr char kStaticTlsTunable[] = "glibc.rtld.optional_static_tls=65536";

int main(int argc, char **argv) {
  const char *tunables = getenv("GLIBC_TUNABLES");
  if (!tunables || !strstr(tunables, "optional_static_tls")) {
    std::string value = tunables ? std::string(tunables) + ":" + kStaticTlsTunable : kStaticTlsTunable;
    setenv("GLIBC_TUNABLES", value.c_str(), 1);
    execv("/proc/self/exe", argv);  // on failure, run on without jemalloc
  }
  KMemInitialize();
  std::vector<ALLOCATOR> allocators = {{"KMem", KilnAllocate, KilnRelease, KilnResize},
                                       {"glibc", malloc, free, realloc}};
  ALLOCATOR peer{"mimalloc", nullptr, nullptr, nullptr};
  if (LoadPeer("libmimalloc.so.2", "mi_malloc", "mi_free", "mi_realloc", peer)) allocators.push_back(peer);
  peer = {"jemalloc", nullptr, nullptr, nullptr};
  if (LoadPeer("libjemalloc.so.2", "malloc", "free", "realloc", peer)) allocators.push_back(peer);

  // The goal of each workload, as KMem's time over glibc's with one thread
  // (0: none set).
  struct GOAL {
    WORKLOAD work;
    double goal;
  };
  const GOAL workloads[] = {
      {{"small 8-256 B, random free", 8, 256, Order::Random, false}, 1.5},
      {{"small 8-256 B, LIFO free", 8, 256, Order::Lifo, false}, 0},
      {{"mixed 8 B-16 KiB, random free", 8, 16384, Order::Random, false}, 3},
      {{"mixed 8 B-16 KiB, LIFO free", 8, 16384, Order::Lifo, false}, 5},
      {{"growing reallocations to ~64 KiB", 4096, 16384, Order::Random, true}, 4},
  };
  // Optional filters: a part of a workload's name, and one thread count.
  const char *only = argc > 1 ? argv[1] : nullptr;
  int onlyThreads = argc > 2 ? atoi(argv[2]) : 0;

  printf("%-34s %3s", "workload (ns per alloc+free)", "thr");
  for (const ALLOCATOR &a : allocators) printf(" %9s", a.name);
  for (size_t i = 1; i < allocators.size(); ++i) printf("  KMem/%-8s", allocators[i].name);
  printf("  KMem faults/op\n");
  std::string summary;
  for (const GOAL &goal : workloads) {
    const WORKLOAD &work = goal.work;
    if (only && !strstr(work.name, only)) continue;
    for (int threads : {1, 4}) {
      if (onlyThreads && threads != onlyThreads) continue;
      std::vector<SCRIPT> scripts;
      for (int t = 0; t < threads; ++t) scripts.push_back(MakeScript(work, 7 + t));
      std::vector<double> times;
      double faults = 0;
      for (const ALLOCATOR &a : allocators) {
        long before = MinorFaults();
        times.push_back(Measure(a, work, scripts, threads));
        if (times.size() == 1) faults = double(MinorFaults() - before) / (double(kOperations) * threads * kRounds);
      }
      printf("%-34s %3d", work.name, threads);
      for (double time : times) printf(" %9.1f", time);
      for (size_t i = 1; i < times.size(); ++i) printf("  %12.2fx", times[0] / times[i]);
      printf("  %14.3f\n", faults);
      fflush(stdout);
      if (threads == 1 && goal.goal > 0) {
        char part[96];
        snprintf(part, sizeof part, "%s%s %.2fx (goal %.1fx)", summary.empty() ? "" : ", ", work.name,
                 times[0] / times[1], goal.goal);
        summary += part;
      }
    }
  }
  // The line the benchmark is about: KMem against glibc, one thread.
  if (!summary.empty()) printf("KMem/glibc, one thread: %s\n", summary.c_str());
  KMemDestroy();
  return 0;
}
