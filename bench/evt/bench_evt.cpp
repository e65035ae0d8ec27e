// bench_evt.cpp - the event dispatcher against the loop a program would
// write itself (a std::vector<std::function> called newest first), for 1,
// 10 and 100 handlers of one event; and a setting read from a hive that is
// already parsed against one read from a freshly parsed file. Both in one
// process, printed as ratios; the last line is the dispatcher's ratio at
// 100 handlers.
#include "KEvt.h"
#include "KMem.h"
#include "KPlatRegistry.h"
#include "KReg.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

const uint32_t kType = KEVT_TYPE('B', 'E', 'N', 'C');

int Count(void *data) {
  ++*static_cast<uint64_t *>(data);
  return 0;
}

// Nanoseconds per call of `run`: the median of 9 batches of `batch` calls.
template <class Run>
double NanosecondsPerCall(size_t batch, Run run) {
  using Clock = std::chrono::steady_clock;
  for (size_t i = 0; i < batch; ++i) run();  // warm up
  std::vector<double> samples;
  for (int s = 0; s < 9; ++s) {
    Clock::time_point start = Clock::now();
    for (size_t i = 0; i < batch; ++i) run();
    samples.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count() / batch);
  }
  std::sort(samples.begin(), samples.end());
  return samples[4];
}

double DispatchRatio(uint32_t handlers) {
  uint64_t kilnCalls = 0, peerCalls = 0;
  for (uint32_t i = 0; i < handlers; ++i) KEvtRegisterHandler(kType, handlers, 1, 0, Count);
  std::vector<std::function<int(void *)>> peer;
  for (uint32_t i = 0; i < handlers; ++i) peer.emplace_back([](void *data) { return Count(data); });

  size_t batch = 200000 / handlers + 1000;
  double kiln = NanosecondsPerCall(batch, [&] { KEvtDispatch(kType, handlers, 1, &kilnCalls); });
  double loop = NanosecondsPerCall(batch, [&] {
    for (auto it = peer.rbegin(); it != peer.rend(); ++it) (*it)(&peerCalls);
  });
  if (kilnCalls != peerCalls) std::fprintf(stderr, "call counts differ: %llu and %llu\n",
                                           static_cast<unsigned long long>(kilnCalls),
                                           static_cast<unsigned long long>(peerCalls));
  std::printf("| KEvtDispatch / std::function loop | %3u handlers | %9.1f | %9.1f | %6.2f |\n", handlers, kiln, loop,
              kiln / loop);
  KEvtUnregisterSource(kType, handlers);
  return kiln / loop;
}

void HiveReads() {
  std::string folder = (std::filesystem::temp_directory_path() / ("kiln-bench-reg-" + std::to_string(getpid()))).string();
  std::filesystem::create_directories(folder);
  setenv("KILN_REGISTRY_DIR", folder.c_str(), 1);
  // A hive of a settled program: 50 keys of 10 values each.
  for (int k = 0; k < 50; ++k) {
    std::string key = "Game\\Section" + std::to_string(k);
    for (int v = 0; v < 10; ++v) KRegSaveValue(key.c_str(), ("Value" + std::to_string(v)).c_str(), 0, v);
  }
  uint32_t value = 0;
  double cached = NanosecondsPerCall(20000, [&] { KRegLoadValue("Game\\Section25", "Value5", 0, &value); });
  double fresh = NanosecondsPerCall(200, [&] {
    KPlatRegDropCache();
    KRegLoadValue("Game\\Section25", "Value5", 0, &value);
  });
  std::printf("| KRegLoadValue, hive parsed afresh / hive kept | 500 values | %9.1f | %9.1f | %6.2f |\n", fresh,
              cached, fresh / cached);
  std::filesystem::remove_all(folder);
}

}  // namespace

int main() {
  KMemInitialize();
  std::printf("| work | size | Kiln ns | peer ns | Kiln / peer |\n|---|---|---:|---:|---:|\n");
  DispatchRatio(1);
  DispatchRatio(10);
  HiveReads();
  double ratio = DispatchRatio(100);
  std::printf("ratio KEvtDispatch / std::function loop at 100 handlers: %.2f\n", ratio);
  return 0;
}
