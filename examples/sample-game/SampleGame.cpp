// SampleGame.cpp - a small program that embeds Kiln the way a game does:
// it starts the library, names its logs, installs the crash handler and an
// error handler that hands the crash log to ZevError, and then crashes on
// purpose.
//
//   sample-game [write-null | read-bad | divide | illegal | overflow |
//                thread-overflow | fatal]           (default: write-null)
//
// The error display writes the crash log and the mini-dump before it asks
// the handlers, so the handler finds the log's path ready. It starts ZevError
// on that path and stops the questioning, so that no box is shown; the game
// then ends with the display's exit code while ZevError stays up for the
// player. SAMPLE_GAME_ZEVERROR names another ZevError to start.
#include "Kiln.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

const auto g_start = std::chrono::steady_clock::now();

// What the game knows about its state, for every log.
void DescribeGame(char *buffer, uint32_t size) {
  auto played = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - g_start);
  KStrPrintf(buffer, size, "Level:    3 (The Ember Caves)\nPlayers:  2\nPlaying:  %lld ms\n",
             static_cast<long long>(played.count()));
}

const char *ZevErrorPath() {
  const char *configured = getenv("SAMPLE_GAME_ZEVERROR");
  return configured && *configured ? configured : SAMPLE_GAME_ZEVERROR;
}

int HandOverToZevError(uint32_t code, const char *errorText, const char *, int32_t, const char *) {
  char log[260];
  if (!KErrGetLastLogPath(log, sizeof log)) {
    fprintf(stderr, "sample-game: error 0x%08X (%s) left no log\n", code, errorText);
    return 1;  // let the box ask the player
  }
  printf("sample-game: crash log: %s\n", log);
  // ZevError takes the report's path as its whole command line.
  char commandLine[600];
  KStrPrintf(commandLine, sizeof commandLine, "\"%s\" \"%s\"", ZevErrorPath(), log);
  if (KRunProgram(ZevErrorPath(), commandLine, nullptr, nullptr)) {
    printf("sample-game: started %s\n", ZevErrorPath());
  } else {
    printf("sample-game: could not start %s (error %u)\n", ZevErrorPath(), KErrGetLastError());
  }
  fflush(stdout);
  return 0;  // answered: no box
}

// --- the crashes --------------------------------------------------------------------

volatile int *g_nowhere = nullptr;
volatile uintptr_t g_badAddress = 0x20;
volatile unsigned g_zero = 0;
volatile int g_deeper = 1;

__attribute__((noinline)) void WriteThroughNull() { *g_nowhere = 1; }

__attribute__((noinline)) void ReadBadAddress() {
  printf("%d\n", *reinterpret_cast<volatile int *>(g_badAddress));
}

__attribute__((noinline)) void DivideByZero() {
  unsigned quotient = 1, divisor = g_zero;
  __asm__ volatile("xorl %%edx, %%edx\n\tdivl %1" : "+a"(quotient) : "r"(divisor) : "edx");
  printf("%u\n", quotient);
}

__attribute__((noinline)) void IllegalInstruction() { __builtin_trap(); }

__attribute__((noinline)) int Recurse(int depth) {
  volatile char frame[256];
  frame[0] = static_cast<char>(depth);
  if (!g_deeper) return frame[0];
  return Recurse(depth + 1) + frame[0];
}

uint32_t RecurseOnThread(void *) { return static_cast<uint32_t>(Recurse(0)); }

// Threads that a game would have running when it crashes.
uint32_t Idle(void *) {
  for (;;) std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

}  // namespace

int main(int argc, char **argv) {
  const char *kind = argc > 1 ? argv[1] : "write-null";
  KilnInitialize();
  KErrSetLogTitle("Sample Game 1.0 (Kiln crash sample)");
  KErrSetLogTitleCallback(DescribeGame);
  KErrInstallCrashHandler();
  KErrAddHandler(HandOverToZevError);
  KThreadCreate(Idle, nullptr, nullptr, 0, "renderer");
  KThreadCreate(Idle, nullptr, nullptr, 0, "audio");

  printf("sample-game: crashing (%s)\n", kind);
  fflush(stdout);
  if (!strcmp(kind, "write-null")) WriteThroughNull();
  else if (!strcmp(kind, "read-bad")) ReadBadAddress();
  else if (!strcmp(kind, "divide")) DivideByZero();
  else if (!strcmp(kind, "illegal")) IllegalInstruction();
  else if (!strcmp(kind, "overflow")) Recurse(0);
  else if (!strcmp(kind, "thread-overflow")) {
    KHandle thread(KThreadCreate(RecurseOnThread, nullptr, nullptr, 0, "loader"));
    thread.Wait(KINFINITE);
  } else if (!strcmp(kind, "fatal")) {
    KErrFatal(KERR_FILE_CORRUPT, "The level file \"caves.kar\" is damaged.");
  } else {
    fprintf(stderr, "usage: sample-game [write-null|read-bad|divide|illegal|overflow|thread-overflow|fatal]\n");
    return 2;
  }
  return 0;
}
