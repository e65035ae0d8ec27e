// The library options: sizes, validation, boolean folding and the last error.
#include "KErr.h"
#include "KOpt.h"

#include <gtest/gtest.h>

// Checks how options are stored and read back through buffers whose size the caller states, and
// then what the interlocked helpers return. KOptGet takes the size as the buffer's capacity and
// replaces it with the number of bytes copied. A refused call leaves 87 as the last error, a
// successful one 0. Options are shared by the whole process, so a value set in one test remains
// for the next.
TEST(Options, GetChecksSizeAndReportsBytesCopied) {
  uint32_t value = 0x1234;
  ASSERT_TRUE(KOptSet(KOPT_FREE, &value, 4));
  uint16_t small = 0;
  uint32_t size = 2;
  EXPECT_EQ(KOptGet(KOPT_FREE, &small, &size), 0);
  EXPECT_EQ(KErrGetLastError(), 87u);
  uint64_t wide = 0;
  size = 8;
  ASSERT_EQ(KOptGet(KOPT_FREE, &wide, &size), 1);
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(wide, 0x1234u);
  EXPECT_EQ(KErrGetLastError(), 0u);
  EXPECT_EQ(KOptGet(KOPT_FREE, nullptr, &size), 0);
  EXPECT_EQ(KOptGet(KOPT_FREE, &wide, nullptr), 0);
}

// The buffer unit must have exactly one bit set: 0x3000 has two and 0 has none, so both are
// refused. KOPT_UTF8 folds 5 to 1, while KOPT_NO_ERROR_FILES keeps 7 as given. The last rows are
// refused for a wrong size, an option that cannot be set, and unknown numbers.
TEST(Options, SetValidatesEachOption) {
  struct Case {
    uint32_t id;
    uint32_t value;
    uint32_t size;
    int ok;
    uint32_t stored;
  } cases[] = {
      {KOPT_AUDIO_BUFFER_UNIT, 0x3000, 4, 0, 0},
      {KOPT_AUDIO_BUFFER_UNIT, 0, 4, 0, 0},
      {KOPT_AUDIO_BUFFER_UNIT, 0x1000, 4, 1, 0x1000},
      {KOPT_AUDIO_BUFFER_UNIT, 0x80000000u, 4, 1, 0x80000000u},
      {KOPT_UTF8, 5, 4, 1, 1},
      {KOPT_UTF8, 0, 4, 1, 0},
      {KOPT_NO_ERROR_FILES, 7, 4, 1, 7},
      {KOPT_FREE, 1, 8, 0, 0},
      {KOPT_READ_THREAD, 1, 4, 0, 0},
      {0, 1, 4, 0, 0},
      {14, 1, 4, 0, 0},
  };
  for (const Case &c : cases) {
    // Eight bytes wide, so the row that passes a size of 8 still describes real memory.
    uint64_t buffer = c.value;
    SCOPED_TRACE(testing::Message() << "option " << c.id << " value " << c.value);
    EXPECT_EQ(KOptSet(c.id, &buffer, c.size), c.ok);
    EXPECT_EQ(KErrGetLastError(), c.ok ? 0u : 87u);
    if (c.ok) {
      EXPECT_EQ(KOptValue(c.id), c.stored);
    }
  }
  uint32_t zero = 0;
  KOptSet(KOPT_AUDIO_BUFFER_UNIT, &zero, 4);  // refused: stays 0x80000000
  EXPECT_EQ(KOptValue(KOPT_AUDIO_BUFFER_UNIT), 0x80000000u);
}

TEST(Options, CountersTakeEightBytes) {
  uint32_t counters[2] = {7, 9};
  EXPECT_EQ(KOptSet(KOPT_COUNTERS, counters, 4), 0);
  ASSERT_EQ(KOptSet(KOPT_COUNTERS, counters, 8), 1);
  uint32_t out[2] = {0, 0};
  uint32_t size = 4;
  EXPECT_EQ(KOptGet(KOPT_COUNTERS, out, &size), 0);
  size = 8;
  ASSERT_EQ(KOptGet(KOPT_COUNTERS, out, &size), 1);
  EXPECT_EQ(out[0], 7u);
  EXPECT_EQ(out[1], 9u);
  // Each counter has its own increment; other numbers change nothing.
  KOptIncrementCounter(1);
  KOptIncrementCounter(1);
  KOptIncrementCounter(0);
  KOptIncrementCounter(2);
  // The size is still 8 from the call before. One increment of counter 0 makes 7 into 8, and two
  // of counter 1 make 9 into 11.
  ASSERT_EQ(KOptGet(KOPT_COUNTERS, out, &size), 1);
  EXPECT_EQ(out[0], 8u);
  EXPECT_EQ(out[1], 11u);
}

static int FakeReadThread(uint32_t *id, uint32_t *handle) {
  *id = 42;
  *handle = 7;
  return 1;
}

// The option has no stored value: it is asked from the provider and fails without one. The id
// comes first in the buffer, then the handle.
TEST(Options, ReadThreadNeedsItsProvider) {
  uint32_t out[2] = {0, 0};
  uint32_t size = 8;
  KOptSetReadThreadProvider(nullptr);
  EXPECT_EQ(KOptGet(KOPT_READ_THREAD, out, &size), 0);
  KOptSetReadThreadProvider(FakeReadThread);
  ASSERT_EQ(KOptGet(KOPT_READ_THREAD, out, &size), 1);
  EXPECT_EQ(out[0], 42u);
  EXPECT_EQ(out[1], 7u);
  KOptSetReadThreadProvider(nullptr);
}

// Increment and decrement return the new value, the other operations the old one. Adding 10 to 5
// returns 5 and leaves 15, and subtracting 3 then returns 15 and leaves 12.
TEST(Interlocked, ResultsFollowTheWindowsConvention) {
  volatile int32_t v = 5;
  EXPECT_EQ(KInterlockedIncrement(&v), 6);
  EXPECT_EQ(KInterlockedDecrement(&v), 5);
  EXPECT_EQ(KInterlockedAdd(&v, 10), 5);
  EXPECT_EQ(KInterlockedSubtract(&v, 3), 15);
  EXPECT_EQ(KInterlockedExchange(&v, 100), 12);
  // The new value comes before the expected one. 99 does not match 100, so nothing is stored.
  EXPECT_EQ(KInterlockedCompareExchange(&v, 1, 99), 100);
  EXPECT_EQ(v, 100);
  EXPECT_EQ(KInterlockedCompareExchange(&v, 1, 100), 100);
  EXPECT_EQ(v, 1);
  volatile int64_t w = 0xFFFFFFFFll;
  EXPECT_EQ(KInterlockedIncrement64(&w), 0x100000000ll);
  EXPECT_EQ(KInterlockedAdd64(&w, 5), 0x100000000ll);
  EXPECT_EQ(KInterlockedSubtract64(&w, 6), 0x100000005ll);
  EXPECT_EQ(KInterlockedDecrement64(&w), 0xFFFFFFFEll);
  EXPECT_EQ(KInterlockedExchange64(&w, -1), 0xFFFFFFFEll);
  // The two halves act as one 64-bit number: adding 1 carries into the high half, and subtracting
  // 2 borrows it back.
  KINTERLOCKED_PAIR pair = {0xFFFFFFFFu, 0};
  KInterlockedPairAdd(&pair, 1);
  EXPECT_EQ(pair.low, 0u);
  EXPECT_EQ(pair.high, 1u);
  KInterlockedPairSubtract(&pair, 2);
  EXPECT_EQ(pair.low, 0xFFFFFFFEu);
  EXPECT_EQ(pair.high, 0u);
}
