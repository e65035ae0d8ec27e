// The message loop's pass: however much the toolkit's queue holds, idle
// work that queues more of itself included, a pass ends after a bounded
// batch and polls the sender, so a connection under way moves on.
#include "FakeWindow.h"
#include "Loopback.h"

#include "ZevError.h"
#include "ZevMessageLoop.h"

#include "KMem.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

struct FakeQueue {
  int dispatched = 0;
  int slowMs = 0;       // what handling one event costs
  int quitAfter = -1;   // the window is destroyed by this event
};

bool Pending(void *) { return true; }  // never empties
void DispatchOne(void *context) {
  FakeQueue &queue = *static_cast<FakeQueue *>(context);
  ++queue.dispatched;
  if (queue.slowMs) std::this_thread::sleep_for(std::chrono::milliseconds(queue.slowMs));
}
bool QuitPosted(void *context) {
  const FakeQueue &queue = *static_cast<FakeQueue *>(context);
  return queue.quitAfter >= 0 && queue.dispatched >= queue.quitAfter;
}

TEST(MessageLoopTest, APassEndsAfterABoundedBatchAndPollsTheSender) {
  KMemInitialize();
  ResetFakeWindow();
  ZevRegisterResources();
  char report[] = "report";
  ReportText = report;
  ReportLength = 6;
  // A listener that never accepts: the kernel completes the connection and
  // takes the bytes all the same, so only the sender's polls move it on.
  uint16_t port = 0;
  TestSocket listener = OpenLoopbackListener(&port);

  struct Case {
    const char *name;
    int slowMs;
    int mostPerPass;
  } cases[] = {
      {"endless idle work", 0, static_cast<int>(ZEV_EVENTS_PER_PASS)},
      {"slow events", 8, 4},  // 20 ms' worth, and the one that crossed the mark
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    SendState = SEND_IDLE;
    StartSendTo("127.0.0.1", port);
    ASSERT_EQ(SendState, SEND_CONNECTING);
    FakeQueue queue;
    queue.slowMs = c.slowMs;
    const ZEV_EVENT_QUEUE events = {Pending, DispatchOne, QuitPosted, &queue};
    for (int pass = 1; pass <= 40 && SendState != SEND_CLOSED; ++pass) {
      int before = queue.dispatched;
      auto started = std::chrono::steady_clock::now();
      EXPECT_FALSE(ZevRunLoopPass(events));
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
      EXPECT_LE(queue.dispatched - before, c.mostPerPass);
      EXPECT_GE(ms.count(), 25);  // the sleep
      EXPECT_LT(ms.count(), 1000);
    }
    EXPECT_EQ(SendState, SEND_CLOSED) << "the sender was not polled to the end";
    EXPECT_EQ(g_fakeWindow.statusText, "Send successful");
  }
  CloseTestSocket(listener);

  // The quit ends the loop, after one more poll and sleep.
  FakeQueue quitting;
  quitting.quitAfter = 3;
  const ZEV_EVENT_QUEUE events = {Pending, DispatchOne, QuitPosted, &quitting};
  EXPECT_EQ(ZevRunMessageLoop(events), 0);
  EXPECT_EQ(quitting.dispatched, 3);
  ReportText = nullptr;
  ReportLength = 0;
}

}  // namespace
