// Parses arbitrary command lines against a fixed set of declarations. Every
// input must finish, and the declarations and values it leaves behind must
// all go back to the heap. The first byte picks the parse's options; the
// rest is the command line. A few response files, one naming itself, are
// written to the working folder so that "@" tokens reach real files.
#include "KCmd.h"
#include "KMem.h"

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

enum { ID_A = 1, ID_B, ID_LOG, ID_L, ID_N, ID_S, ID_NAME, ID_FIRST, ID_SECOND, ID_THIRD };

uint32_t g_flags;
uint16_t g_short;
char g_text[8];

// Refuses values holding a Q, so that refusals are exercised too.
int Vet(const KCMD_PARAM *, const char *text) {
  for (const char *p = text; *p; ++p)
    if (*p == 'Q')
      return 0;
  return 1;
}
int Extra(const char *token) { return token[0] != 'X'; }
void Error(const KCMD_ERROR *error) {
  if (!error->text)
    std::abort();
}

void Declare() {
  KCmdRegisterArgument(KCMD_KIND_FLAG, ID_A, "a", &g_flags, 4, 0x1, 0x3, nullptr);
  KCmdRegisterArgument(KCMD_KIND_FLAG | KCMD_FLAG_DEFAULT_ON, ID_B, "b", &g_flags, 4, 0x2, 0x2, Vet);
  KCmdRegisterArgument(KCMD_KIND_FLAG, ID_LOG, "log", nullptr, 0, 1, 0xFFFFFFFFu, nullptr);
  KCmdRegisterArgument(KCMD_KIND_FLAG, ID_L, "l", nullptr, 0, 1, 0xFFFFFFFFu, nullptr);
  KCmdRegisterArgument(KCMD_KIND_FLAG, ID_L, "lo", nullptr, 0, 1, 0xFFFFFFFFu, nullptr);
  KCmdRegisterArgument(KCMD_KIND_NUMBER, ID_N, "n", &g_short, sizeof g_short, 0, 0, nullptr);
  KCmdRegisterArgument(KCMD_KIND_STRING, ID_N, "n", nullptr, 0, 0, 0, Vet);
  KCmdRegisterArgument(KCMD_KIND_NUMBER | KCMD_FLAG_SIGNED | KCMD_FLAG_CASE_SENSITIVE, ID_S, "S", nullptr, 0, 0, 0,
                       nullptr);
  KCmdRegisterArgument(KCMD_KIND_STRING, ID_NAME, "name", g_text, sizeof g_text, 0, 0, nullptr);
  KCmdRegisterArgument(KCMD_KIND_STRING, ID_NAME, "nm", nullptr, 0, 0, 0, nullptr);
  KCmdRegisterArgument(KCMD_KIND_STRING | KCMD_CLASS_REQUIRED, ID_FIRST, "", nullptr, 0, 0, 0, Vet);
  KCmdRegisterArgument(KCMD_KIND_NUMBER | KCMD_CLASS_OPTIONAL, ID_SECOND, "", nullptr, 0, 0, 0, nullptr);
  KCmdRegisterArgument(KCMD_KIND_STRING | KCMD_CLASS_OPTIONAL, ID_NAME, "", nullptr, 0, 0, 0, nullptr);
}

uint64_t LiveBytes() {
  uint64_t requested = 0;
  KMemGetStatistics(&requested, nullptr, nullptr);
  return requested;
}

void WriteFile(const char *name, const std::string &text) { std::ofstream(name, std::ios::binary) << text; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  KMemInitialize();
  WriteFile("kcmd-r1.rsp", "-n5 -name \"a b\" @kcmd-r2.rsp third");
  WriteFile("kcmd-r2.rsp", "\x1A-ab-\x1A-S=-7\r\n");
  WriteFile("kcmd-self.rsp", "x @kcmd-self.rsp");
  WriteFile("kcmd-ping.rsp", "@kcmd-pong.rsp");
  WriteFile("kcmd-pong.rsp", "-log @kcmd-ping.rsp");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0)
    return 0;
  const uint8_t mode = data[0];
  std::string line(reinterpret_cast<const char *>(data + 1), size - 1);
  const uint64_t before = LiveBytes();
  Declare();
  KCmdProcess(line.c_str(), mode & 1, (mode & 2) ? Extra : nullptr, (mode & 4) ? Error : nullptr);
  char buffer[300];
  for (uint32_t id = ID_A; id <= ID_THIRD; ++id) {
    KCmdGetNum(id);
    KCmdIsGiven(id);
    KCmdGetString(id, buffer, (mode >> 3) + 1);
    char *copy = nullptr;
    if (KCmdGetStringDup(id, &copy))
      KMemFree(copy, __FILE__, __LINE__, 0);
  }
  KCmdDestroy();
  if (LiveBytes() != before)
    std::abort();  // a declaration or value was not given back
  return 0;
}
