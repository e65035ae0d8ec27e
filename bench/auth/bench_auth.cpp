// Strong verification of a 100 MB archive against the check a user would
// otherwise run, `openssl dgst -sha1 -verify`, over the same bytes. The
// archive (one stored file of random bytes) is made at run time in TMPDIR,
// signed with kiln-kar and a kiln-key pair; openssl signs a copy of the
// unsigned archive with a 2048-bit key of its own. Both read from the page
// cache (each file is read once before timing); each figure is the best of
// five. The last line prints Kiln's time over openssl's.
#include "KFileAuth.h"
#include "KFile.h"
#include "KMem.h"
#include "kar_archive.h"

#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;
const std::string kBin = KILN_BENCH_BINARY_DIR;

int Shell(const std::string &command) {
  int status = std::system(("(" + command + ") >/dev/null 2>&1").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

template <typename F> double BestOf(int runs, F work) {
  double best = 1e30;
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    work();
    best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return best;
}

}  // namespace

int main() {
  KMemInitialize();
  const char *tmp = getenv("TMPDIR");
  const std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/kiln-bench-auth-" + std::to_string(getpid());
  fs::create_directories(dir);
  const uint32_t megabytes = getenv("KILN_BENCH_AUTH_MB") ? atoi(getenv("KILN_BENCH_AUTH_MB")) : 100;
  const std::string archive = dir + "/big.kar", data = dir + "/data.bin";

  std::vector<uint8_t> contents(static_cast<size_t>(megabytes) << 20);
  std::mt19937_64 random(19);
  for (size_t i = 0; i + 8 <= contents.size(); i += 8) {
    uint64_t word = random();
    memcpy(&contents[i], &word, 8);
  }
  KarWriter writer;
  KarArchiveOptions options;
  options.attributes = 0;
  std::string error;
  if (!writer.AddFile("big.bin", std::move(contents), KarFileOptions{}, 0, &error) ||
      !writer.Write(archive, options, nullptr, &error)) {
    fprintf(stderr, "bench_auth: %s\n", error.c_str());
    return 1;
  }
  fs::copy_file(archive, data);
  const std::string quiet = "cd '" + dir + "' && ";
  if (Shell(quiet + "'" + kBin + "/tools/kiln-key/kiln-key' generate k.pub k.prv") ||
      Shell(quiet + "'" + kBin + "/tools/kiln-kar/kiln-kar' sign big.kar --strong k.prv") ||
      Shell(quiet + "openssl genrsa -out o.pem 2048 && openssl rsa -in o.pem -pubout -out o.pub.pem && "
                    "openssl dgst -sha1 -sign o.pem -out o.sig data.bin")) {
    fprintf(stderr, "bench_auth: making or signing the files failed\n");
    return 1;
  }
  std::ifstream pub(dir + "/k.pub", std::ios::binary);
  std::vector<uint8_t> key((std::istreambuf_iterator<char>(pub)), {});
  KFileSetArchivePublicKey(key.data() + 12, 256, key.data() + 12 + 256, 4);

  const std::string verify = quiet + "openssl dgst -sha1 -verify o.pub.pem -signature o.sig data.bin";
  if (Shell(verify) != 0) {
    fprintf(stderr, "bench_auth: openssl does not verify its own signature\n");
    return 1;
  }
  HKARCHIVE handle = nullptr;
  if (!KFileOpenArchive(archive.c_str(), 0, ARCHIVE_NO_DISK_FILES, &handle)) {
    fprintf(stderr, "bench_auth: the archive does not open\n");
    return 1;
  }
  uint32_t status = 0;
  bool verified = true;
  KFileAuthenticateArchive(handle, &status);  // warms the page cache
  const double kiln = BestOf(5, [&] { verified = KFileAuthenticateArchive(handle, &status) && verified; });
  const double peer = BestOf(5, [&] { verified = Shell(verify) == 0 && verified; });
  KFileCloseArchive(handle);
  fs::remove_all(dir);
  if (!verified || status != AUTH_SIGNED) {
    fprintf(stderr, "bench_auth: a verification failed (status %u)\n", status);
    return 1;
  }
  const double mb = megabytes * 1.048576;
  printf("%-44s %10s %10s\n", "strong verification", "ms", "MB/s");
  printf("%-44s %10.1f %10.0f\n", "KFileAuthenticateArchive (KSignature, SHA-1)", kiln, mb / kiln * 1000);
  printf("%-44s %10.1f %10.0f\n", "openssl dgst -sha1 -verify (a process)", peer, mb / peer * 1000);
  printf("ratio kiln/openssl at %u MiB: %.2f\n", megabytes, kiln / peer);
  return 0;
}
