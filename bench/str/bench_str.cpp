// bench_str - the string library against what a program would otherwise
// use: the name hashes against std::hash<std::string_view>, KStrPrintf (plain
// and positional) against snprintf, and UTF-8 -> UTF-16 against iconv. Each
// pair runs the same work in this one process; the table at the end gives
// Kiln's time over the peer's (below 1: Kiln is faster).
#include "KMem.h"
#include "KOpt.h"
#include "KStr.h"

#include <benchmark/benchmark.h>
#include <iconv.h>

#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Names like those the file map and the zip reader hash.
const std::vector<std::string> &Names() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> list;
    const char *folders[] = {"Data\\Maps\\", "data/sound/effects/", "Interface\\Glue\\", "units/human/footman/"};
    for (int i = 0; i < 1024; ++i)
      list.push_back(std::string(folders[i % 4]) + "Item" + std::to_string(i * 7919) + (i % 3 ? ".wav" : ".blp"));
    return list;
  }();
  return names;
}

template <typename Hash>
void HashNames(benchmark::State &state, Hash hash) {
  const auto &names = Names();
  size_t bytes = 0;
  for (const auto &name : names) bytes += name.size();
  for (auto _ : state) {
    uint64_t sum = 0;
    for (const auto &name : names) sum += hash(name);
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void BM_KStrHashName(benchmark::State &s) { HashNames(s, [](const std::string &n) { return KStrHashName(n.c_str()); }); }
void BM_KStrHash(benchmark::State &s) { HashNames(s, [](const std::string &n) { return KStrHash(n.c_str(), 0, 0); }); }
void BM_KStrHashExact(benchmark::State &s) {
  HashNames(s, [](const std::string &n) { return KStrHash(n.c_str(), KSTR_HASH_EXACT, 0); });
}
void BM_StdHash(benchmark::State &s) {
  HashNames(s, [](const std::string &n) { return std::hash<std::string_view>{}(n); });
}

// --- formatted print ------------------------------------------------------------------

void SetPositional(uint32_t on) { KOptSet(KOPT_POSITIONAL_PRINTF, &on, 4); }

template <typename Print>
void PrintLines(benchmark::State &state, Print print) {
  char buffer[256];
  int i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(print(buffer, sizeof buffer, ++i));
    benchmark::ClobberMemory();
  }
}

void BM_KStrPrintf(benchmark::State &s) {
  SetPositional(0);
  PrintLines(s, [](char *b, uint32_t n, int i) { return KStrPrintf(b, n, "%s(%d): %08X %.3f", "KFile.cpp", i, 0xBEEFu + i, i * 0.5); });
}
void BM_KStrPrintfPositionalMode(benchmark::State &s) {
  SetPositional(1);
  PrintLines(s, [](char *b, uint32_t n, int i) { return KStrPrintf(b, n, "%s(%d): %08X %.3f", "KFile.cpp", i, 0xBEEFu + i, i * 0.5); });
  SetPositional(0);
}
void BM_snprintf(benchmark::State &s) {
  PrintLines(s, [](char *b, uint32_t n, int i) { return snprintf(b, n, "%s(%d): %08X %.3f", "KFile.cpp", i, 0xBEEFu + i, i * 0.5); });
}
// A translated format reaches the program as data, not as a literal; so
// does this one (which also keeps the compiler's ISO checks off n$).
const char *g_reorderedFormat = "%3$08X %1$s(%2$d) %4$.3f";

void BM_KStrPrintfReordered(benchmark::State &s) {
  SetPositional(1);
  PrintLines(s, [](char *b, uint32_t n, int i) { return KStrPrintf(b, n, g_reorderedFormat, "KFile.cpp", i, 0xBEEFu + i, i * 0.5); });
  SetPositional(0);
}
void BM_snprintfReordered(benchmark::State &s) {
  PrintLines(s, [](char *b, uint32_t n, int i) { return snprintf(b, n, g_reorderedFormat, "KFile.cpp", i, 0xBEEFu + i, i * 0.5); });
}

// --- UTF-8 to UTF-16 ----------------------------------------------------------------------

const std::string &Utf8Text() {
  static const std::string text = [] {
    std::string t;
    const char *pieces[] = {"Report for player ", "M\xC3\xBCller ", "\xE2\x82\xAC" "12,50 ", "\xE6\x97\xA5\xE6\x9C\xAC ",
                            "\xF0\x9F\x98\x80 ", "C:\\Games\\Data\\Maps\\Town.map\r\n"};
    while (t.size() < 64 * 1024) t += pieces[t.size() % 6];
    return t;
  }();
  return text;
}

void BM_KStrUtf8ToUtf16(benchmark::State &state) {
  const std::string &text = Utf8Text();
  std::vector<uint16_t> out(text.size() + 1);
  for (auto _ : state) {
    uint32_t written = 0;
    KStrUtf8ToUtf16(out.data(), static_cast<uint32_t>(out.size()), text.c_str(), KSTR_UNBOUNDED, &written, nullptr);
    benchmark::DoNotOptimize(written);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_iconv(benchmark::State &state) {
  const std::string &text = Utf8Text();
  std::vector<uint16_t> out(text.size() + 1);
  iconv_t cd = iconv_open("UTF-16LE", "UTF-8");
  for (auto _ : state) {
    char *in = const_cast<char *>(text.c_str());
    size_t inLeft = text.size() + 1;  // the NUL too, as the library converts it
    char *o = reinterpret_cast<char *>(out.data());
    size_t outLeft = out.size() * 2;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    iconv(cd, &in, &inLeft, &o, &outLeft);
    benchmark::DoNotOptimize(outLeft);
  }
  iconv_close(cd);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

BENCHMARK(BM_KStrHashName);
BENCHMARK(BM_KStrHash);
BENCHMARK(BM_KStrHashExact);
BENCHMARK(BM_StdHash);
BENCHMARK(BM_KStrPrintf);
BENCHMARK(BM_KStrPrintfPositionalMode);
BENCHMARK(BM_snprintf);
BENCHMARK(BM_KStrPrintfReordered);
BENCHMARK(BM_snprintfReordered);
BENCHMARK(BM_KStrUtf8ToUtf16);
BENCHMARK(BM_iconv);

// Keeps each benchmark's time per iteration (the median of the repetitions)
// so the ratios can be printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> nsPerIteration;
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &run : runs) {
      const std::string &name = run.run_name.function_name;
      if (run.run_type == Run::RT_Aggregate ? run.aggregate_name == "median" : !nsPerIteration.count(name))
        nsPerIteration[name] = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char **argv) {
  KMemInitialize();
  // Five repetitions and their median, unless the command line says otherwise:
  // the machine this runs on is usually shared.
  std::vector<char *> args(argv, argv + argc);
  std::string repetitions = "--benchmark_repetitions=5", aggregates = "--benchmark_report_aggregates_only=true";
  if (argc == 1) args.insert(args.end(), {repetitions.data(), aggregates.data()});
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const struct {
    const char *what, *kiln, *peer;
  } pairs[] = {
      {"KStrHashName / std::hash<string_view>", "BM_KStrHashName", "BM_StdHash"},
      {"KStrHash (folding) / std::hash<string_view>", "BM_KStrHash", "BM_StdHash"},
      {"KStrHash (exact) / std::hash<string_view>", "BM_KStrHashExact", "BM_StdHash"},
      {"KStrPrintf / snprintf", "BM_KStrPrintf", "BM_snprintf"},
      {"KStrPrintf positional mode / snprintf", "BM_KStrPrintfPositionalMode", "BM_snprintf"},
      {"KStrPrintf positional, reordered / snprintf with n$", "BM_KStrPrintfReordered", "BM_snprintfReordered"},
      {"KStrUtf8ToUtf16 / iconv UTF-8 -> UTF-16LE", "BM_KStrUtf8ToUtf16", "BM_iconv"},
  };
  printf("\n| work (median) | Kiln ns | peer ns | Kiln / peer |\n|---|---:|---:|---:|\n");
  std::string summary;
  for (const auto &pair : pairs) {
    auto k = reporter.nsPerIteration.find(pair.kiln), p = reporter.nsPerIteration.find(pair.peer);
    if (k == reporter.nsPerIteration.end() || p == reporter.nsPerIteration.end()) continue;
    printf("| %s | %.0f | %.0f | %.2f |\n", pair.what, k->second, p->second, k->second / p->second);
    char part[160];
    snprintf(part, sizeof part, "%s%s %.2f", summary.empty() ? "" : "; ", pair.what, k->second / p->second);
    summary += part;
  }
  // The last line: every ratio at once, for whoever reads only that.
  printf("\nratio (Kiln time / peer time, below 1 Kiln is faster): %s\n", summary.c_str());
  benchmark::Shutdown();
  return 0;
}
