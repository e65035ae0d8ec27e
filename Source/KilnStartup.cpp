// KilnStartup.cpp - the library's start and stop sequences for programs that
// embed it.
//
// On Linux the static entry point runs as a constructor of the highest
// priority, so the heap is ready before any ordinary static initialiser
// allocates. It is linked in with the rest of the library whenever a program
// refers to one of the routines below.
#include "KilnStartup.h"

#include "KCmd.h"
#include "KComp.h"
#include "KErr.h"
#include "KErrInternal.h"
#include "KEvt.h"
#include "KFile.h"
#include "KLog.h"
#include "KLock.h"
#include "KMem.h"
#include "KOpt.h"
#include "KReg.h"
#include "KRgn.h"
#include "KStr.h"
#include "KWnd.h"
#include "KPlatBase.h"
#include "KPlatCrash.h"

#include <cstddef>
#include <cstdlib>

static bool g_staticEntryDone;

void KilnStaticEntryPoint() {
  if (g_staticEntryDone) return;
  g_staticEntryDone = true;
  KLogInitialize();
  KMemInitialize();
  // The main thread's alternate signal stack: a stack overflow on it can be
  // reported whichever thread installs the crash handler.
  KPlatCrashThreadEnter();
}

__attribute__((constructor(101))) static void KilnStaticEntryConstructor() { KilnStaticEntryPoint(); }

void KilnInitialize() {
  KStrFillDigitTable();
  uint32_t one = 1;
  KOptSet(KOPT_REPORT_LEAKS_TO_DEBUGGER, &one, sizeof one);
  KErrSetSettingReader(KRegLoadValue);
  KErrReadStartupSettings();
  KLockResolveTryEnter();
}

// The final exit step runs once, after the C run-time's own exit processing:
// every atexit function and static destructor has run by then, whenever it
// was registered. An atexit function would run before those registered
// earlier and its process end would skip them, so the step is a destructor
// of the lowest priority number, which the run-time calls last; KilnShutdown
// arms it.
static bool g_finalStepArmed;

__attribute__((destructor(101))) static void KilnFinalExitStep() {
  static bool done;
  if (!g_finalStepArmed || done) return;
  done = true;
  KErrSetLogTitleCallback(nullptr);
  KMemDestroy();
  KErrShutdown();
  KLogShutdown();
  KPlatExitProcess(KErrGetExitCode());
}

// The program's records are the platform's records under the public name.
static_assert(sizeof(KILN_STRING_RESOURCE) == sizeof(KPLAT_STRING_RESOURCE) &&
                  offsetof(KILN_STRING_RESOURCE, id) == offsetof(KPLAT_STRING_RESOURCE, id) &&
                  offsetof(KILN_STRING_RESOURCE, text) == offsetof(KPLAT_STRING_RESOURCE, text),
              "KILN_STRING_RESOURCE must match the platform's string record");

void KilnRegisterStringTable(const KILN_STRING_RESOURCE *table, size_t count) {
  KPlatRegisterStringTable(reinterpret_cast<const KPLAT_STRING_RESOURCE *>(table), count);
}

void KilnShutdown() {
  KRgnDestroy();
  KWndDestroyAll();
  KEvtDestroyAll();
  KCmdDestroy();
  KFileShutdown();
  KCompDestroy();
  g_finalStepArmed = true;
}
