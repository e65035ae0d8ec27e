// Archive authentication over damaged archives: the input is a key blob
// (its length in the first two bytes) registered as the executable's weak
// key, and an archive file, strong signature block and "(signature)" file
// included, written to a scratch file and authenticated. The seed is an
// archive signed both ways with its key blob in front.
#include "KFileAuth.h"
#include "KFile.h"
#include "KMem.h"
#include "KOpt.h"
#include "KResource.h"

#include <unistd.h>

#include <cstdio>
#include <string>

namespace {
std::string g_path;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  KMemInitialize();
  uint32_t one = 1;
  KOptSet(KOPT_QUIET_CORRUPTION, &one, sizeof one);
  KFileSetIoErrorPolicy(0, nullptr);
  g_path = "/tmp/kiln-fuzz-auth-" + std::to_string(getpid()) + ".kar";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  const size_t blobSize = std::min<size_t>(data[0] | data[1] << 8, size - 2);
  const uint8_t *blob = data + 2, *file = blob + blobSize;
  const size_t fileSize = size - 2 - blobSize;
  FILE *out = fopen(g_path.c_str(), "wb");
  if (!out) return 0;
  fwrite(file, 1, fileSize, out);
  fclose(out);
  const KILN_BINARY_RESOURCE key = {KFILE_WEAK_KEY_TYPE, KFILE_WEAK_KEY_NAME, blob, static_cast<uint32_t>(blobSize)};
  KilnRegisterBinaryTable(&key, 1);
  HKARCHIVE archive = nullptr;
  if (KFileOpenArchive(g_path.c_str(), 0, ARCHIVE_NO_DISK_FILES, &archive)) {
    uint32_t status = 99;
    const int result = KFileAuthenticateArchive(archive, &status);
    if (status != AUTH_UNVERIFIABLE && status != AUTH_NO_SIGNATURE && status != AUTH_BAD_SIGNATURE &&
        status != AUTH_UNKNOWN_KEY && status != AUTH_SIGNED)
      __builtin_trap();
    if ((result != 0) != (status == AUTH_SIGNED)) __builtin_trap();
    KFileCloseArchive(archive);
  } else if (archive) {
    KFileCloseArchive(archive);
  }
  KilnRegisterBinaryTable(nullptr, 0);
  unlink(g_path.c_str());
  return 0;
}
