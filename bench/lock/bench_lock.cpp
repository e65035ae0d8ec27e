// bench_lock.cpp - throughput of KRWLock against std::shared_mutex and
// pthread_rwlock_t with 95 % and 50 % reads on 1, 2, 4 and 8 threads, the
// cost of an uncontended KCritSect against std::recursive_mutex, and a
// contended KCritSect (16 threads, each hold eight increments) against
// std::mutex and a pthread mutex: throughput and processor time per
// operation.
//
// Every operation takes the lock, reads (or, for a write, updates) eight
// shared words and leaves; there is no work outside the lock, so the figures
// show the locks at their most contended. Each case runs five times for a
// fixed time; the median counts. Ratios above 1 mean Kiln is faster. The
// last two columns give how many threads were running on average, not
// asleep in the kernel.
#include "KLock.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <pthread.h>
#include <shared_mutex>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kRunTime = std::chrono::milliseconds(250);
constexpr int kRepeats = 5;

struct Shared {
  alignas(64) long words[8] = {};
};

struct KilnRW {
  KRWLock lock;
  void ReadLock() { lock.Enter(0); }
  void ReadUnlock() { lock.Leave(0); }
  void WriteLock() { lock.Enter(1); }
  void WriteUnlock() { lock.Leave(1); }
};

struct StdRW {
  std::shared_mutex lock;
  void ReadLock() { lock.lock_shared(); }
  void ReadUnlock() { lock.unlock_shared(); }
  void WriteLock() { lock.lock(); }
  void WriteUnlock() { lock.unlock(); }
};

struct PthreadRW {
  pthread_rwlock_t lock = PTHREAD_RWLOCK_INITIALIZER;
  ~PthreadRW() { pthread_rwlock_destroy(&lock); }
  void ReadLock() { pthread_rwlock_rdlock(&lock); }
  void ReadUnlock() { pthread_rwlock_unlock(&lock); }
  void WriteLock() { pthread_rwlock_wrlock(&lock); }
  void WriteUnlock() { pthread_rwlock_unlock(&lock); }
};

// Operations per second over all threads.
template <typename Lock> double RunMix(int threads, int readPercent) {
  Lock lock;
  Shared shared;
  std::atomic<bool> go{false}, stop{false};
  std::atomic<long> total{0};
  std::atomic<long> checksum{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t)
    workers.emplace_back([&, t] {
      uint32_t random = 0x9E3779B9u * static_cast<uint32_t>(t + 1);
      long operations = 0, sum = 0;
      while (!go.load(std::memory_order_acquire)) {
      }
      while (!stop.load(std::memory_order_relaxed)) {
        for (int i = 0; i < 64; ++i) {
          random = random * 1664525u + 1013904223u;
          if (static_cast<int>((random >> 16) % 100) < readPercent) {
            lock.ReadLock();
            for (long word : shared.words) sum += word;
            lock.ReadUnlock();
          } else {
            lock.WriteLock();
            for (long &word : shared.words) ++word;
            lock.WriteUnlock();
          }
        }
        operations += 64;
      }
      total.fetch_add(operations);
      checksum.fetch_add(sum);
    });
  auto start = Clock::now();
  go = true;
  std::this_thread::sleep_for(kRunTime);
  stop = true;
  for (auto &worker : workers) worker.join();
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return static_cast<double>(total.load()) / seconds;
}

// The median throughput; `busy`, when given, receives the processor time
// the runs took over their wall time: how many threads were running rather
// than asleep.
template <typename Lock> double Median(int threads, int readPercent, double *busy = nullptr) {
  double runs[kRepeats];
  std::clock_t cpu = std::clock();
  auto wall = Clock::now();
  for (double &run : runs) run = RunMix<Lock>(threads, readPercent);
  if (busy)
    *busy = static_cast<double>(std::clock() - cpu) / CLOCKS_PER_SEC /
            std::chrono::duration<double>(Clock::now() - wall).count();
  std::sort(runs, runs + kRepeats);
  return runs[kRepeats / 2];
}

// --- a contended critical section ---------------------------------------------------------
// Exclusive locks only, run through RunMix with no reads (a read would be a
// write here too).

template <typename Exclusive> struct AsReadWrite : Exclusive {
  void ReadLock() { this->WriteLock(); }
  void ReadUnlock() { this->WriteUnlock(); }
};

struct KilnSection {
  KCritSect lock;
  void WriteLock() { lock.Enter(); }
  void WriteUnlock() { lock.Leave(); }
};

struct StdMutex {
  std::mutex lock;
  void WriteLock() { lock.lock(); }
  void WriteUnlock() { lock.unlock(); }
};

struct PthreadMutex {
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  ~PthreadMutex() { pthread_mutex_destroy(&lock); }
  void WriteLock() { pthread_mutex_lock(&lock); }
  void WriteUnlock() { pthread_mutex_unlock(&lock); }
};

struct Contended {
  double operations;  // per second over all threads
  double cpuNs;       // processor time per operation
};

template <typename Lock> Contended MedianContended(int threads) {
  double busy = 0;
  double operations = Median<AsReadWrite<Lock>>(threads, 0, &busy);
  return {operations, busy * 1e9 / operations};
}

// Nanoseconds per enter/leave pair on one thread.
template <typename Enter, typename Leave> double Uncontended(Enter enter, Leave leave) {
  constexpr long kPairs = 20'000'000;
  double best = 1e30;
  for (int r = 0; r < kRepeats; ++r) {
    auto start = Clock::now();
    for (long i = 0; i < kPairs; ++i) {
      enter();
      leave();
    }
    best = std::min(best, std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kPairs);
  }
  return best;
}

} // namespace

// `bench_lock <reads %> <threads>` runs only KRWLock on that case, for a
// profiler.
int main(int argc, char **argv) {
  if (argc == 3) {
    double kiln = Median<KilnRW>(std::atoi(argv[2]), std::atoi(argv[1]));
    std::printf("KRWLock, %s %% reads, %s threads: %.2f million operations per second\n", argv[1], argv[2], kiln / 1e6);
    return 0;
  }
  std::printf("KRWLock against std::shared_mutex and pthread_rwlock_t (million operations per second, median of %d runs of %lld ms)\n\n",
              kRepeats, static_cast<long long>(kRunTime.count()));
  std::printf("| reads | threads | KRWLock | std::shared_mutex | pthread_rwlock_t | vs shared_mutex | vs pthread_rwlock "
              "| threads busy: KRWLock | shared_mutex |\n");
  std::printf("|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
  double headline = 0;  // 95 % reads on 8 threads, for the last line
  for (int readPercent : {95, 50}) {
    for (int threads : {1, 2, 4, 8}) {
      double kilnBusy = 0, standardBusy = 0;
      double kiln = Median<KilnRW>(threads, readPercent, &kilnBusy);
      double standard = Median<StdRW>(threads, readPercent, &standardBusy);
      double posix = Median<PthreadRW>(threads, readPercent);
      std::printf("| %d %% | %d | %.2f | %.2f | %.2f | %.2f | %.2f | %.1f | %.1f |\n", readPercent, threads, kiln / 1e6,
                  standard / 1e6, posix / 1e6, kiln / standard, kiln / posix, kilnBusy, standardBusy);
      if (readPercent == 95 && threads == 8) headline = kiln / standard;
      std::fflush(stdout);
    }
  }

  constexpr int kContendedThreads = 16;
  Contended kilnHeld = MedianContended<KilnSection>(kContendedThreads);
  Contended stdHeld = MedianContended<StdMutex>(kContendedThreads);
  Contended posixHeld = MedianContended<PthreadMutex>(kContendedThreads);
  std::printf("\nKCritSect against std::mutex and pthread_mutex_t, %d threads, short holds (median of %d runs; processor time over all runs)\n\n",
              kContendedThreads, kRepeats);
  std::printf("| lock | million operations per second | processor ns per operation |\n|---|---:|---:|\n");
  std::printf("| KCritSect | %.2f | %.0f |\n", kilnHeld.operations / 1e6, kilnHeld.cpuNs);
  std::printf("| std::mutex | %.2f | %.0f |\n", stdHeld.operations / 1e6, stdHeld.cpuNs);
  std::printf("| pthread_mutex_t | %.2f | %.0f |\n", posixHeld.operations / 1e6, posixHeld.cpuNs);
  std::printf("\nthroughput KCritSect / std::mutex %.2f, / pthread_mutex_t %.2f; processor time std::mutex / KCritSect %.2f\n",
              kilnHeld.operations / stdHeld.operations, kilnHeld.operations / posixHeld.operations,
              stdHeld.cpuNs / kilnHeld.cpuNs);
  std::fflush(stdout);

  KCritSect section;
  std::recursive_mutex recursive;
  double kiln = Uncontended([&] { section.Enter(); }, [&] { section.Leave(); });
  double standard = Uncontended([&] { recursive.lock(); }, [&] { recursive.unlock(); });
  std::printf("\nKCritSect against std::recursive_mutex, uncontended (ns per enter and leave, best of %d)\n\n", kRepeats);
  std::printf("| KCritSect | std::recursive_mutex | ratio (peer / Kiln) |\n|---:|---:|---:|\n");
  std::printf("| %.2f | %.2f | %.2f |\n", kiln, standard, standard / kiln);
  std::printf("\nratio (Kiln throughput / peer throughput, above 1 Kiln is faster): KRWLock / std::shared_mutex, "
              "95 %% reads, 8 threads %.2f; KCritSect / std::mutex, %d threads %.2f\n",
              headline, kContendedThreads, kilnHeld.operations / stdHeld.operations);
  return 0;
}
