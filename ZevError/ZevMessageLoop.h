// ZevMessageLoop.h - the application's message loop over any toolkit's
// queue: each pass handles a bounded batch of the events waiting, polls the
// sender once and sleeps 25 ms.
//
// The batch is bounded by count and by time because a toolkit counts its
// idle work (layout, redraws, a view filling itself in) as waiting events,
// and work that queues more of itself would otherwise keep the loop from
// ever reaching the sender.
#pragma once

#include <cstdint>

enum : uint32_t {
  ZEV_EVENTS_PER_PASS = 64,
  ZEV_EVENT_MS_PER_PASS = 20,
  ZEV_PASS_SLEEP_MS = 25,
};

// The toolkit's queue as the loop sees it.
struct ZEV_EVENT_QUEUE {
  bool (*pending)(void *context);     // an event or idle work is waiting
  void (*dispatchOne)(void *context); // handles one of them
  bool (*quitPosted)(void *context);  // the window has been destroyed
  void *context;
};

// One pass: at most ZEV_EVENTS_PER_PASS events, stopping once
// ZEV_EVENT_MS_PER_PASS have gone by, then PollSender and the sleep.
// Returns true once the quit has been posted (the pass still polls and
// sleeps, as the loop does once more after the quit).
bool ZevRunLoopPass(const ZEV_EVENT_QUEUE &queue);
// Passes until the quit; returns the quit's exit code, 0.
int ZevRunMessageLoop(const ZEV_EVENT_QUEUE &queue);
