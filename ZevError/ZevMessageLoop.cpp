// ZevMessageLoop.cpp - the bounded pass of the message loop.
#include "ZevMessageLoop.h"

#include "ZevError.h"

#include "KPlatBase.h"

bool ZevRunLoopPass(const ZEV_EVENT_QUEUE &queue) {
  uint32_t passStart = KPlatGetTickCount();
  // Read before the first dispatch too, so a quit posted earlier leaves the waiting events
  // unhandled.
  bool quit = queue.quitPosted(queue.context);
  for (uint32_t handled = 0; !quit && handled < ZEV_EVENTS_PER_PASS && queue.pending(queue.context); ++handled) {
    queue.dispatchOne(queue.context);
    quit = queue.quitPosted(queue.context);
    // Tested only after a dispatch, so one slow event can overrun the limit: a 50 ms handler ends
    // the batch there.
    if (KPlatGetTickCount() - passStart >= ZEV_EVENT_MS_PER_PASS) break;
  }
  PollSender();
  KPlatSleep(ZEV_PASS_SLEEP_MS);
  return quit;
}

int ZevRunMessageLoop(const ZEV_EVENT_QUEUE &queue) {
  while (!ZevRunLoopPass(queue)) {
  }
  return 0;
}
