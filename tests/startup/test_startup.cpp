// The library's start and stop sequences: the static entry point runs before
// ordinary static initialisers, KilnInitialize sets its options, and the
// final exit step ends the process with the recorded exit code.
#include "KErr.h"
#include "KMem.h"
#include "KOpt.h"
#include "KWnd.h"
#include "KilnStartup.h"

#include <gtest/gtest.h>
#include "KilnTestRegex.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// An ordinary static initialiser that allocates: before the heap is started
// this would end the process with the out-of-memory report.
struct AllocatesAtStart {
  void *block;
  AllocatesAtStart() : block(KMemAlloc(100, __FILE__, __LINE__, KMEM_ZERO)) {}
} g_allocatesAtStart;

// A static object constructed before the program calls KilnShutdown: its
// destructor belongs to the C run-time's exit processing, which the final
// exit step lets finish before it stops the library.
bool g_reportDestructor;
struct ReportsItsDestructor {
  ~ReportsItsDestructor() {
    if (g_reportDestructor) fprintf(stderr, "static destructor ran\n");
  }
} g_reportsItsDestructor;

}  // namespace

TEST(Startup, HeapIsReadyBeforeStaticInitialisers) {
  ASSERT_NE(g_allocatesAtStart.block, nullptr);
  EXPECT_EQ(KMemGetSize(g_allocatesAtStart.block, __FILE__, __LINE__), 100u);
  // The global operators go through the same heap.
  std::string *text = new std::string(200, 'x');
  EXPECT_EQ(text->size(), 200u);
  delete text;
}

TEST(Startup, InitializeReportsLeaksToTheDebugger) {
  uint32_t zero = 0;
  KOptSet(KOPT_REPORT_LEAKS_TO_DEBUGGER, &zero, 4);
  KilnInitialize();
  EXPECT_EQ(KOptValue(KOPT_REPORT_LEAKS_TO_DEBUGGER), 1u);
  // A second call of the entry point leaves the running heap alone: blocks
  // from before it keep their sizes and contents and can be freed.
  auto *block = static_cast<char *>(KMemAlloc(24, __FILE__, __LINE__, 0));
  memcpy(block, "kept across the call", 21);
  KilnStaticEntryPoint();
  EXPECT_EQ(KMemGetSize(block, __FILE__, __LINE__), 24u);
  EXPECT_STREQ(block, "kept across the call");
  EXPECT_EQ(KMemGetSize(g_allocatesAtStart.block, __FILE__, __LINE__), 100u);
  KMemFree(block, __FILE__, __LINE__, 0);
}

TEST(Startup, ProgramStringsOverrideTheLibraryTexts) {
  static const KILN_STRING_RESOURCE strings[] = {{0x5100 + 9, "Press OK to leave."}};
  KilnRegisterStringTable(strings, 1);
  EXPECT_STREQ(KErrText(9), "Press OK to leave.");
  KilnRegisterStringTable(nullptr, 0);
  EXPECT_STREQ(KErrText(9), "Press OK to terminate the application.");
}

TEST(StartupDeathTest, ShutdownEndsWithTheRecordedExitCode) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        KilnShutdown();
        KErrSetExitCode(5);
        std::exit(0);
      },
      testing::ExitedWithCode(5), "");
  EXPECT_EXIT(
      {
        KilnShutdown();
        std::exit(3);
      },
      testing::ExitedWithCode(0), "");
}

TEST(StartupDeathTest, FinalStepRunsAfterTheStaticDestructors) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        g_reportDestructor = true;
        KilnShutdown();
        KErrSetExitCode(4);
        std::exit(0);
      },
      testing::ExitedWithCode(4), "static destructor ran");
}

namespace {
int g_handlerCalls;
int CountingHandler(void *) { return ++g_handlerCalls; }
}  // namespace

TEST(StartupDeathTest, ShutdownForgetsWindowAndEventHandlers) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        KWndRegisterMessageHandler(0x5000, KWND_WM_USER, CountingHandler);
        KEvtRegisterHandler(KEVT_TYPE('T', 'E', 'S', 'T'), 1, 1, 0, CountingHandler);
        KilnShutdown();
        KWndDispatch(0x5000, KWND_WM_USER, 0, 0, nullptr, nullptr);
        KEvtDispatch(KEVT_TYPE('T', 'E', 'S', 'T'), 1, 1, nullptr);
        fprintf(stderr, "handler calls after the stop: %d\n", g_handlerCalls);
        std::exit(0);
      },
      testing::ExitedWithCode(0), "handler calls after the stop: 0");
}
