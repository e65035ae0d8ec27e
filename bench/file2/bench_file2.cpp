// bench_file2 - what the file map costs and saves. A tree of 50,000 files
// (500 folders of 100) is made at run time; then every name is resolved:
// through the map from cold (the first resolution walks the tree), through
// the built map, and by the layer's direct probes, against the plain
// alternative of one stat() of the disk path per open. Each figure is the
// best of five passes with the folders in the system's cache; the ratio is
// Kiln's time over stat's (below 1: Kiln is faster).
//
//   bench_file2 [FOLDER]   (default: a new folder under /tmp, removed after)
#include "KFile2.h"
#include "KFile2Internal.h"
#include "KMem.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr int kFolders = 500;
constexpr int kFilesPerFolder = 100;
constexpr int kPasses = 5;

double BestSeconds(const std::function<void()> &setup, const std::function<size_t()> &work, size_t *found) {
  double best = 1e30;
  for (int pass = 0; pass < kPasses; ++pass) {
    setup();
    auto start = std::chrono::steady_clock::now();
    *found = work();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (seconds < best) best = seconds;
  }
  return best;
}

}  // namespace

int main(int argc, char **argv) {
  KMemInitialize();
  const fs::path root = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "kiln_bench_file2";
  fs::remove_all(root);
  std::vector<std::string> names, paths;
  for (int d = 0; d < kFolders; ++d) {
    const std::string folder = "Folder" + std::to_string(d);
    fs::create_directories(root / folder);
    for (int f = 0; f < kFilesPerFolder; ++f) {
      const std::string file = "File" + std::to_string(f) + ".dat";
      std::ofstream(root / folder / file) << 'x';
      names.push_back(folder + "\\" + file);
      paths.push_back((root / folder / file).string());
    }
  }
  KFile2SetBaseDirectory((root.string() + "/").c_str());
  const auto resolveAll = [&] {
    size_t found = 0;
    char path[KFILE2_PATH_SIZE];
    uint32_t type = 0;
    for (const std::string &name : names) found += KFile2ResolveName(name.c_str(), path, sizeof path, 0, &type, nullptr);
    return found;
  };
  const auto statAll = [&] {
    size_t found = 0;
    struct stat status;
    for (const std::string &path : paths) found += stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
    return found;
  };
  size_t foundCold = 0, foundWarm = 0, foundDirect = 0, foundStat = 0;
  const double stat = BestSeconds([] {}, statAll, &foundStat);
  const double cold = BestSeconds([] { KFile2UseFileMap(1); KFile2InvalidateFileMap(); }, resolveAll, &foundCold);
  const double warm = BestSeconds([] { KFile2UseFileMap(1); }, resolveAll, &foundWarm);
  const double direct = BestSeconds([] { KFile2UseFileMap(0); }, resolveAll, &foundDirect);
  KFile2Shutdown();
  fs::remove_all(root);

  const double n = static_cast<double>(names.size());
  printf("%zu files in %d folders; best of %d passes\n\n", names.size(), kFolders, kPasses);
  printf("| resolving every name once | total ms | ns per name | found | ratio to stat |\n");
  printf("|---|---:|---:|---:|---:|\n");
  auto row = [&](const char *what, double seconds, size_t found) {
    printf("| %s | %.1f | %.0f | %zu | %.2f |\n", what, seconds * 1e3, seconds * 1e9 / n, found, seconds / stat);
  };
  row("stat() of the disk path per open (peer)", stat, foundStat);
  row("file map, first resolution (walk + look-ups)", cold, foundCold);
  row("file map, built", warm, foundWarm);
  row("direct mode (disk probes)", direct, foundDirect);
  return foundCold == names.size() && foundWarm == names.size() && foundDirect == names.size() ? 0 : 1;
}
