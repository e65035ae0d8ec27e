// bench_crash - what the crash handler costs a dying process: the time from
// the fault to the process's death, with the "Crash" log and the mini-dump
// written, against the same crash with no handler installed (the process
// dies of the signal at once), in one run, as a ratio; and the dump's size.
//
// Each crash runs in a child of its own: it loads 50 shared objects, starts 8
// threads, stamps the time and writes through a null pointer. Core files are
// off, so the plain crash is the kernel's signal delivery and nothing more.
//
//   bench_crash [RUNS]   (default 7; the median of each side is reported)
#include "KErr.h"
#include "KMem.h"
#include "KOpt.h"
#include "KThread.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <dlfcn.h>
#include <filesystem>
#include <link.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr int kThreads = 8;
constexpr int kModules = 50;

uint64_t NowNs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000000ull + static_cast<uint64_t>(now.tv_nsec);
}

int CountModules() {
  int count = 0;
  dl_iterate_phdr([](dl_phdr_info *, size_t, void *raw) { return ++*static_cast<int *>(raw), 0; }, &count);
  return count;
}

// Loads shared objects of the system until the process holds kModules.
void LoadModules() {
  static const char *const kCandidates[] = {"libcrypto.so.3", "libz.so.1", "libbz2.so.1.0",
                                            "libdw.so.1", "libgmp.so.10", "libpixman-1.so.0"};
  for (const char *name : kCandidates) {
    if (CountModules() >= kModules) break;
    dlopen(name, RTLD_NOW | RTLD_GLOBAL);
  }
  if (DIR *dir = opendir("/usr/lib/x86_64-linux-gnu")) {
    while (CountModules() < kModules) {
      dirent *entry = readdir(dir);
      if (!entry) break;
      std::string name = entry->d_name;
      if (name.rfind("lib", 0) != 0 || name.find(".so.") == std::string::npos) continue;
      dlopen(name.c_str(), RTLD_LAZY | RTLD_LOCAL | RTLD_NOLOAD) || dlopen(name.c_str(), RTLD_LAZY | RTLD_LOCAL);
    }
    closedir(dir);
  }
}

std::atomic<int> g_running{0};
uint32_t Spin(void *) {
  g_running.fetch_add(1);
  for (;;) usleep(1000);
}

volatile int *g_nowhere = nullptr;

__attribute__((noinline)) void Crash(int stampFd) {
  uint64_t words[2] = {static_cast<uint64_t>(CountModules()), NowNs()};
  if (write(stampFd, words, sizeof words) != sizeof words) _exit(90);
  *g_nowhere = 1;
}

[[noreturn]] void Child(bool handler, int stampFd, const fs::path &folder) {
  rlimit noCore{0, 0};
  setrlimit(RLIMIT_CORE, &noCore);
  if (chdir(folder.c_str()) != 0) _exit(91);
  KMemInitialize();
  LoadModules();
  for (int i = 0; i < kThreads - 1; ++i) KThreadCreate(Spin, nullptr, nullptr, 0, "spin");
  while (g_running.load() < kThreads - 1) usleep(100);
  if (handler) {
    uint32_t on = 1;
    KOptSet(KOPT_DROP_REPEATED_ERRORS, &on, 4);  // no box: the display returns and the signal ends the process
    KErrInstallCrashHandler();
  }
  Crash(stampFd);
  _exit(92);
}

struct Sample {
  double ms;
  uintmax_t dumpBytes;
  int modules;
};

Sample RunOnce(bool handler, const fs::path &folder) {
  fs::remove_all(folder / "Errors");
  int pipeFds[2];
  if (pipe(pipeFds) != 0) exit(1);
  pid_t pid = fork();
  if (pid == 0) {
    close(pipeFds[0]);
    Child(handler, pipeFds[1], folder);
  }
  close(pipeFds[1]);
  uint64_t words[2] = {0, 0};
  ssize_t got = read(pipeFds[0], words, sizeof words);
  close(pipeFds[0]);
  uint64_t stamp = words[1];
  int status = 0;
  waitpid(pid, &status, 0);
  uint64_t died = NowNs();
  if (got != sizeof words || !WIFSIGNALED(status) || WTERMSIG(status) != SIGSEGV) {
    fprintf(stderr, "bench_crash: the child did not die of SIGSEGV (status %d)\n", status);
    exit(1);
  }
  Sample sample{static_cast<double>(died - stamp) / 1e6, 0, static_cast<int>(words[0])};
  if (handler) {
    for (const auto &entry : fs::directory_iterator(folder / "Errors"))
      if (entry.path().extension() == ".dmp") sample.dumpBytes = fs::file_size(entry.path());
    if (!sample.dumpBytes) {
      fprintf(stderr, "bench_crash: no dump was written\n");
      exit(1);
    }
  }
  return sample;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char **argv) {
  int runs = argc > 1 ? atoi(argv[1]) : 7;
  if (runs < 1) runs = 1;
  // The logs go into "Errors" beside this program; it is removed after.
  fs::path folder = fs::read_symlink("/proc/self/exe").parent_path();
  std::vector<double> with, without;
  uintmax_t dumpBytes = 0;
  int modules = 0;
  for (int i = 0; i < runs; ++i) {
    without.push_back(RunOnce(false, folder).ms);
    Sample sample = RunOnce(true, folder);
    with.push_back(sample.ms);
    dumpBytes = sample.dumpBytes;
    modules = sample.modules;
  }
  fs::remove_all(folder / "Errors");
  double withMs = Median(with), withoutMs = Median(without);
  printf("crash with %d threads and %d loaded modules, median of %d runs\n", kThreads, modules, runs);
  printf("| work | fault to death ms | ratio | dump bytes |\n|---|---:|---:|---:|\n");
  printf("| no handler (the signal's default) | %.2f | 1.00 | - |\n", withoutMs);
  printf("| crash handler: log and mini-dump | %.2f | %.1f | %ju |\n", withMs, withMs / withoutMs, dumpBytes);
  return 0;
}
