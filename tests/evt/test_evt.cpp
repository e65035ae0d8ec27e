// The event dispatcher: order, breaks, changes made by handlers while a
// dispatch runs (nested ones too), the handler-set stack and many threads.
#include "KErr.h"
#include "KEvt.h"
#include "KMem.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

const bool kHeapStarted = (KMemInitialize(), true);

const uint32_t kType = KEVT_TYPE('T', 'E', 'S', 'T');
std::vector<int> g_calls;

// Handler<N> records that it ran; g_act[N], when set, runs after that.
void (*g_act[8])(void *data);

template <int N>
int Handler(void *data) {
  g_calls.push_back(N);
  if (g_act[N]) g_act[N](data);
  return 0;
}

class Events : public testing::Test {
 protected:
  void SetUp() override {
    g_calls.clear();
    for (auto &a : g_act) a = nullptr;
  }
  void TearDown() override { KEvtDestroyAll(); }

  // Dispatches code 1 of source (kType, 7) and returns who ran.
  static std::vector<int> Run(void *data = nullptr) {
    g_calls.clear();
    KEvtDispatch(kType, 7, 1, data);
    return g_calls;
  }
  static void Add(KEVT_HANDLER h, uint32_t code = 1) { ASSERT_TRUE(KEvtRegisterHandler(kType, 7, code, 0, h)); }
};

using Calls = std::vector<int>;

}  // namespace

TEST_F(Events, HandlersRunNewestFirstAndABreakStopsTheRest) {
  EXPECT_EQ(KEvtDispatch(kType, 7, 1, nullptr), 0);  // no such source
  Add(Handler<1>);
  Add(Handler<2>);
  Add(Handler<3>, 2);  // another code of the same source
  EXPECT_EQ(Run(), (Calls{2, 1}));
  EXPECT_EQ(KEvtDispatch(kType, 7, 9, nullptr), 0);  // a code without handlers
  EXPECT_EQ(KEvtDispatch(kType, 8, 1, nullptr), 0);  // another id

  int event = 0;
  g_act[2] = [](void *data) { KEvtBreak(data); };
  EXPECT_EQ(Run(&event), (Calls{2}));
  // The break was this dispatch's: the next one runs whole.
  g_act[2] = nullptr;
  EXPECT_EQ(Run(&event), (Calls{2, 1}));
}

TEST_F(Events, ABreakWithoutARunningDispatchWaitsForItsDataPointer) {
  Add(Handler<1>);
  int mine = 0, other = 0;
  ASSERT_EQ(KEvtBreak(&mine), 1);
  EXPECT_EQ(Run(&other), (Calls{1}));
  g_calls.clear();
  EXPECT_EQ(KEvtDispatch(kType, 7, 1, &mine), 0);
  EXPECT_TRUE(g_calls.empty());
  EXPECT_EQ(Run(&mine), (Calls{1}));
}

TEST_F(Events, HandlersChangedDuringADispatch) {
  // The newest removes the next one: it is not called; the oldest still is.
  Add(Handler<1>);
  Add(Handler<2>);
  Add(Handler<3>);
  g_act[3] = [](void *) { KEvtUnregisterHandler(kType, 7, 1, Handler<2>); };
  EXPECT_EQ(Run(), (Calls{3, 1}));

  // A handler registered during the dispatch waits for the next one.
  g_act[3] = [](void *) {
    g_act[3] = nullptr;
    KEvtRegisterHandler(kType, 7, 1, 0, Handler<4>);
  };
  EXPECT_EQ(Run(), (Calls{3, 1}));
  EXPECT_EQ(Run(), (Calls{4, 3, 1}));

  // A handler that removes its whole source ends the dispatch.
  g_act[4] = [](void *) { KEvtUnregisterSource(kType, 7); };
  EXPECT_EQ(Run(), (Calls{4}));
  EXPECT_EQ(KEvtUnregisterSource(kType, 7), 0);
}

TEST_F(Events, ANestedDispatchThatRemovesAHandlerKeepsItFromTheOuterOne) {
  Add(Handler<1>);
  Add(Handler<2>);
  Add(Handler<5>, 2);
  g_act[2] = [](void *) { KEvtDispatch(kType, 7, 2, nullptr); };
  g_act[5] = [](void *) { KEvtUnregisterHandler(kType, 7, 1, Handler<1>); };
  EXPECT_EQ(Run(), (Calls{2, 5}));
}

TEST_F(Events, PopRestoresExactlyTheHandlersOfThePush) {
  EXPECT_EQ(KEvtPushHandlers(kType, 7), 0);
  EXPECT_EQ(KEvtPopHandlers(kType, 7), 0);
  // Enough nodes that the set's buckets have grown, and chains share buckets.
  for (uint32_t code = 1; code <= 40; code += 4) ASSERT_TRUE(KEvtRegisterHandler(kType, 7, code, 0, Handler<6>));
  Add(Handler<1>);
  Add(Handler<2>);
  ASSERT_EQ(KEvtPushHandlers(kType, 7), 1);
  Add(Handler<3>);
  EXPECT_EQ(KEvtUnregisterHandler(kType, 7, 1, Handler<2>), 1);
  EXPECT_EQ(KEvtUnregisterHandler(kType, 7, 1, Handler<2>), 0);
  EXPECT_EQ(Run(), (Calls{3, 1, 6}));
  ASSERT_EQ(KEvtPopHandlers(kType, 7), 1);
  EXPECT_EQ(Run(), (Calls{2, 1, 6}));
  // Removing with no handler named takes every handler of the code.
  EXPECT_EQ(KEvtUnregisterHandler(kType, 7, 1, nullptr), 1);
  EXPECT_EQ(KEvtDispatch(kType, 7, 1, nullptr), 0);
  EXPECT_EQ(KEvtDispatch(kType, 7, 5, nullptr), 1);
  // The last pop takes the source with it.
  ASSERT_EQ(KEvtPopHandlers(kType, 7), 1);
  EXPECT_EQ(KEvtDispatch(kType, 7, 5, nullptr), 0);
  EXPECT_EQ(KEvtPushHandlers(kType, 7), 0);
}

TEST_F(Events, ManySourcesAndHandlersKeepTheirOrder) {
  for (uint32_t id = 0; id < 300; ++id) {
    ASSERT_TRUE(KEvtRegisterHandler(kType, id, id % 7, 0, Handler<1>));
    ASSERT_TRUE(KEvtRegisterHandler(kType, id, id % 7, 0, Handler<2>));
    ASSERT_TRUE(KEvtRegisterHandler(kType ^ 1, id ^ 1, id % 7, 0, Handler<3>));  // same bucket key
  }
  for (uint32_t id = 0; id < 300; ++id) {
    g_calls.clear();
    ASSERT_EQ(KEvtDispatch(kType, id, id % 7, nullptr), 1);
    ASSERT_EQ(g_calls, (Calls{2, 1})) << id;
  }
}

TEST_F(Events, BadArgumentsAndTheLibraryStop) {
  KErrSetLastError(0);
  EXPECT_EQ(KEvtRegisterHandler(kType, 7, 1, 0, nullptr), 0);
  EXPECT_EQ(KErrGetLastError(), 87u);
  KErrSetLastError(0);
  EXPECT_EQ(KEvtRegisterHandler(kType, 7, 1, 1, Handler<1>), 0);
  EXPECT_EQ(KErrGetLastError(), 87u);

  Add(Handler<1>);
  int pending = 0;
  KEvtBreak(&pending);
  uint64_t before = KMemGetStatistics(nullptr, nullptr, nullptr);
  EXPECT_EQ(KEvtDestroyAll(), 1);
  EXPECT_LT(KMemGetStatistics(nullptr, nullptr, nullptr), before);
  EXPECT_EQ(KEvtDispatch(kType, 7, 1, nullptr), 0);
  // The break went with it.
  Add(Handler<1>);
  EXPECT_EQ(Run(&pending), (Calls{1}));
}

namespace {

std::atomic<int> g_threadCalls;
int CountCall(void *) {
  g_threadCalls.fetch_add(1, std::memory_order_relaxed);
  return 0;
}

}  // namespace

TEST_F(Events, ThreadsRegisterRemoveAndDispatchAtOnce) {
  g_threadCalls = 0;
  ASSERT_TRUE(KEvtRegisterHandler(kType, 1000, 1, 0, CountCall));
  const int rounds = 2000;
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < rounds; ++i) {
        KEvtRegisterHandler(kType, t, 1, 0, CountCall);
        KEvtDispatch(kType, 1000, 1, nullptr);  // the shared source
        KEvtPushHandlers(kType, t);
        KEvtDispatch(kType, t, 1, nullptr);
        KEvtPopHandlers(kType, t);
        KEvtUnregisterHandler(kType, t, 1, CountCall);
      }
    });
  }
  for (auto &t : threads) t.join();
  EXPECT_EQ(g_threadCalls.load(), 4 * rounds * 2);
  for (uint32_t t = 0; t < 4; ++t) EXPECT_EQ(KEvtDispatch(kType, t, 1, nullptr), 0);
}
