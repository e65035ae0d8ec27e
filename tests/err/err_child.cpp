// err_child - a program that crashes or reports errors on request, for the
// crash-handler and log tests. The tests copy it into a folder of their own,
// so that its "Errors" folder is theirs.
//
//   err_child crash KIND [quiet]   install the crash handler and crash; KIND
//                                  is write-null, read-bad, divide, illegal,
//                                  in-library, overflow-main or
//                                  overflow-thread. "quiet"
//                                  sets option 13: no box, the display returns
//                                  and the process dies of its signal;
//                                  "elsewhere" installs the handler from
//                                  another thread.
//   err_child handler-dies         crash, and let the error handler fault too
//   err_child error TEXT           a recoverable error with TEXT as the extra
//                                  text; prints the log's path
//   err_child check-debughelp      KErrCheckDebugHelp(1); prints its result
#include "KErr.h"
#include "KMem.h"
#include "KilnStartup.h"
#include "KOpt.h"
#include "KThread.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {

__attribute__((noinline)) void CrashWriteNull() {
  volatile int *target = nullptr;
  *target = 42;
}

volatile uintptr_t g_badAddress = 0x10;
__attribute__((noinline)) void CrashReadBad() {
  volatile int *target = reinterpret_cast<volatile int *>(g_badAddress);
  printf("%d\n", *target);
}

volatile unsigned g_zero = 0;
// The division is the processor's own, so that no sanitizer reports it first.
__attribute__((noinline)) void CrashDivide() {
  unsigned quotient = 7, divisor = g_zero;
  __asm__ volatile("xorl %%edx, %%edx\n\tdivl %1" : "+a"(quotient) : "r"(divisor) : "edx");
  printf("%u\n", quotient);
}

__attribute__((noinline)) void CrashIllegal() { __builtin_trap(); }

// The fault happens inside the C library, whose code keeps no frame pointer.
__attribute__((noinline)) void CrashInLibrary() {
  printf("%zu\n", strlen(reinterpret_cast<const char *>(g_badAddress)));
}

volatile int g_deeper = 1;
__attribute__((noinline)) int CrashRecurse(int depth) {
  volatile char pad[512];
  pad[0] = static_cast<char>(depth);
  if (!g_deeper) return pad[0];
  return CrashRecurse(depth + 1) + pad[0];
}

uint32_t OverflowThread(void *) { return static_cast<uint32_t>(CrashRecurse(0)); }

uint32_t InstallOnThisThread(void *) {
  KErrInstallCrashHandler();
  return 0;
}

int FaultingHandler(uint32_t, const char *, const char *, int32_t, const char *) {
  CrashWriteNull();
  return 1;
}

}  // extern "C"

static void Crash(const char *kind) {
  if (!strcmp(kind, "write-null")) CrashWriteNull();
  else if (!strcmp(kind, "read-bad")) CrashReadBad();
  else if (!strcmp(kind, "divide")) CrashDivide();
  else if (!strcmp(kind, "illegal")) CrashIllegal();
  else if (!strcmp(kind, "in-library")) CrashInLibrary();
  else if (!strcmp(kind, "overflow-main")) CrashRecurse(0);
  else if (!strcmp(kind, "overflow-thread")) {
    void *thread = KThreadCreate(OverflowThread, nullptr, nullptr, 0, "overflow");
    KHandle holder(thread);
    holder.Wait(KINFINITE);
  }
}

int main(int argc, char **argv) {
  if (argc < 2) return 2;
  // As a game starts the library: the heap is up already; this reads the
  // error module's settings.
  KilnInitialize();
  KErrSetLogTitle("err_child crash test");
  if (!strcmp(argv[1], "crash") && argc >= 3) {
    if (argc >= 4 && !strcmp(argv[3], "quiet")) {
      uint32_t on = 1;
      KOptSet(KOPT_DROP_REPEATED_ERRORS, &on, 4);
    }
    if (argc >= 5 && !strcmp(argv[4], "elsewhere")) {
      KHandle installer(KThreadCreate(InstallOnThisThread, nullptr, nullptr, 0, "installer"));
      installer.Wait(KINFINITE);
    } else {
      KErrInstallCrashHandler();
    }
    Crash(argv[2]);
    return 3;
  }
  if (!strcmp(argv[1], "handler-dies")) {
    KErrAddHandler(FaultingHandler);
    KErrInstallCrashHandler();
    CrashWriteNull();
    return 3;
  }
  if (!strcmp(argv[1], "error") && argc >= 3) {
    int kept = KErrDisplay(KERR_FILE_CORRUPT, "child.cpp", 12, argv[2], 1, 5);
    char path[260];
    if (KErrGetLastLogPath(path, sizeof path)) printf("%s\n", path);
    return kept ? 0 : 4;
  }
  if (!strcmp(argv[1], "check-debughelp")) {
    printf("%d\n", KErrCheckDebugHelp(1));
    return 0;
  }
  return 2;
}
