// cmd_echo - parses its own command line and prints what it found: the
// line as the platform gives it, the switches' values and every positional
// argument, one per line.
#include "KCmd.h"
#include "KMem.h"
#include "KPlatCmdLine.h"

#include <cstdio>

namespace {
enum { ID_NAME = 1, ID_VERBOSE, ID_COUNT, ID_FIRST };

int PrintExtra(const char *token) {
  std::printf("extra=[%s]\n", token);
  return 1;
}

void PrintError(const KCMD_ERROR *error) { std::printf("error=%s", error->text); }
}  // namespace

int main() {
  KMemInitialize();
  KCmdRegisterArgument(KCMD_KIND_STRING, ID_NAME, "name", nullptr, 0, 0, 0, nullptr);
  KCmdRegisterArgument(KCMD_KIND_FLAG, ID_VERBOSE, "v", nullptr, 0, 1, 0xFFFFFFFFu, nullptr);
  KCmdRegisterArgument(KCMD_KIND_NUMBER, ID_COUNT, "count", nullptr, 0, 0, 0, nullptr);
  KCmdRegisterArgument(KCMD_KIND_STRING | KCMD_CLASS_OPTIONAL, ID_FIRST, "", nullptr, 0, 0, 0, nullptr);
  std::printf("line=[%s]\n", KPlatGetCommandLine());
  int result = KCmdProcessCommandLine(PrintExtra, PrintError);
  char text[256];
  KCmdGetString(ID_NAME, text, sizeof text);
  std::printf("name=[%s]\n", text);
  KCmdGetString(ID_FIRST, text, sizeof text);
  std::printf("first=[%s]\n", text);
  std::printf("verbose=%d count=%lu result=%d\n", KCmdGetBool(ID_VERBOSE),
              static_cast<unsigned long>(KCmdGetNum(ID_COUNT)), result);
  KCmdDestroy();
  return 0;
}
