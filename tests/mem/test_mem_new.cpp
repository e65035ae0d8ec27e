// test_mem_new.cpp - the global allocation and release operators: every form
// goes through the heap with the tags "new" and "delete", hands out memory at
// the alignment C++ promises, and works for static initialisers. A program of
// its own, since the operators replace those of the whole process.
#include "KMem.h"

#include <gtest/gtest.h>
#include "KilnTestRegex.h"

#include <cstdint>
#include <new>
#include <string>
#include <vector>

namespace {

uint64_t Requested() { return KMemGetStatistics(nullptr, nullptr, nullptr); }

// Blocks from the operators sit 8 bytes into a heap block that asked for 8 more.
size_t HeapSizeBehind(const void *pointer) {
  return KMemGetSize(const_cast<char *>(static_cast<const char *>(pointer)) - 8, __FILE__, __LINE__);
}

// Built before main, while static initialisers run.
std::vector<std::string> *g_early = new std::vector<std::string>{"made", "before", "main"};

TEST(GlobalOperators, StaticInitialisersAllocateFromTheHeap) {
  ASSERT_EQ(g_early->size(), 3u);
  EXPECT_EQ(HeapSizeBehind(g_early), sizeof(std::vector<std::string>) + 8);
}

TEST(GlobalOperators, DefaultFormsAreAlignedAndTagged) {
  for (size_t size : {size_t(0), size_t(1), size_t(8), size_t(9), size_t(24), size_t(100), size_t(5000)}) {
    uint64_t before = Requested();
    char *object = new char[size];
    EXPECT_EQ(reinterpret_cast<uintptr_t>(object) % __STDCPP_DEFAULT_NEW_ALIGNMENT__, 0u) << size;
    EXPECT_EQ(HeapSizeBehind(object), size + 8);
    EXPECT_EQ(Requested() - before, size + 8);
    delete[] object;
    EXPECT_EQ(Requested(), before);

    void *plain = ::operator new(size, std::nothrow);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(plain) % 16, 0u);
    ::operator delete(plain, std::nothrow);
    EXPECT_EQ(Requested(), before);
  }
  auto *number = new long double(1.5L);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(number) % alignof(long double), 0u);
  delete number;
  delete static_cast<int *>(nullptr);
  ::operator delete(nullptr);
  ::operator delete[](nullptr, std::align_val_t(256));
}

struct alignas(64) Line {
  char bytes[64];
};
struct alignas(4096) Page {
  char bytes[100];
};

TEST(GlobalOperators, AlignedFormsHonourTheirAlignment) {
  uint64_t before = Requested();
  std::vector<void *> pointers;
  for (int i = 0; i < 20; ++i) {
    Line *line = new Line;
    Page *page = new Page[3];
    EXPECT_EQ(reinterpret_cast<uintptr_t>(line) % 64, 0u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(page) % 4096, 0u);
    line->bytes[63] = 1;
    page[2].bytes[99] = 1;
    void *raw = ::operator new(10, std::align_val_t(32), std::nothrow);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(raw) % 32, 0u);
    ::operator delete(raw, std::align_val_t(32), std::nothrow);
    delete line;
    delete[] page;
  }
  EXPECT_EQ(Requested(), before);
}

TEST(GlobalOperatorsDeathTest, BadDeleteAndHugeNewAreFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Sizes read at run time: a 32-bit compiler refuses such constants outright.
  volatile size_t twoGiB = size_t(1) << 31, largest = ~size_t(0);
  EXPECT_EXIT(
      {
        int *number = new int(5);
        delete number;
        delete number;
      },
      testing::ExitedWithCode(1), "Memory Invalid Block(.|\n)*Function:\tdelete\n");
  EXPECT_EXIT(
      {
        void *huge = ::operator new(twoGiB);
        ::operator delete(huge);
      },
      testing::ExitedWithCode(1), "Not enough memory resources(.|\n)*Function:\tnew\n");
  EXPECT_EXIT(::operator delete(::operator new(largest)), testing::ExitedWithCode(1), "Function:\tnew\n");
}

}  // namespace
