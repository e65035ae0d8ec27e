// KFileThread.cpp - the read thread: reads that the caller does not do
// itself are cut into requests, queued, and served one at a time by one
// background thread, which picks a request someone waits on first and
// otherwise the one nearest ahead in the archive's file (an elevator),
// optionally throttled to a byte rate.
#include "KFile.h"

#include "KErr.h"
#include "KFileInternal.h"
#include "KLock.h"
#include "KMem.h"
#include "KOpt.h"
#include "KPlatBase.h"
#include "KPlatSync.h"
#include "KThread.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <vector>

struct REQUEST {
  REQUEST *previous;
  REQUEST *next;
  void *done;  // event handle of the platform layer, may be null
  FILEREC *file;
  uint32_t position;
  uint32_t sortPosition;
  uint32_t deadline;
  bool waitedOn;
  uint8_t *destination;
  uint8_t *bufferStart;
  uint32_t length;
  bool autoFree;
  uint32_t delivered;
  KFileCompletion *completion;
  ARCHIVEREC *archive;  // the file's, for the elevator (no reference: the file holds one)
  uint32_t sectorSize;
  const void *soundBuffer;  // audio streams: the sound buffer the piece refills
  void *audio;              // audio streams: the piece's own record (KFileAudio.cpp)
};

namespace {

constexpr uint32_t kNoDeadline = 0x7FFFFFFF;
constexpr int32_t kUrgentSlack = 1000;
constexpr uint32_t kIdleWait = 250;
constexpr uint32_t kAudioFeedWait = 5;

KStaticLock g_requestLock;
REQUEST *g_first;
REQUEST *g_last;
REQUEST *g_current;
// Events of cancelled requests, signalled by the thread at its next turn.
void *g_cancelled[64];
uint32_t g_cancelledCount;

KStaticLock g_threadLock;  // starting and stopping
std::optional<KEvent> g_wake;
void *g_thread;
uint32_t g_threadId;
std::atomic<bool> g_stop{false};
// Set while the thread's loop may still touch the module's state; the
// thread's handle can become signalled well after that.
std::atomic<bool> g_running{false};

KStaticLock g_settingsLock;
uint32_t g_requestSize = 0x20000;
bool g_seekOrdering = true;
uint32_t g_throttle;
std::atomic<KFILE_SERVE_HOOK> g_serveHook{nullptr};

void Unlink(REQUEST *request) {
  (request->previous ? request->previous->next : g_first) = request->next;
  (request->next ? request->next->previous : g_last) = request->previous;
  request->previous = request->next = nullptr;
}

void FreeRequest(REQUEST *request) {
  if (request->audio) DisposeAudioRequest(request->audio);
  KFileReleaseFile(request->file);
  KMEM_FREE(request);
}

uint32_t Serve(REQUEST *request) {
  if (request->audio) return ServeAudioRequest(request->audio);
  return KFileServePiece(request->file, request->position, request->destination, request->length,
                         request->completion, request->bufferStart);
}

uint32_t ThreadMain(void *) {
  KThreadSetPriority(KTHREAD_PRIORITY_ABOVE_NORMAL);
  uint32_t lastTake = KPlatGetTickCount() - 0x10000000;
  ARCHIVEREC *lastArchive = nullptr;
  uint32_t lastPosition = 0;
  bool haveLast = false;
  while (!g_stop) {
    g_settingsLock.Enter();
    const uint32_t size = g_requestSize, throttle = g_throttle;
    const bool ordering = g_seekOrdering;
    g_settingsLock.Leave();
    const uint32_t interval = throttle ? static_cast<uint32_t>(uint64_t{size} * 1000 / throttle) : 0;
    const uint32_t now = KPlatGetTickCount();

    // Audio streams queue the reads that refill their rings (outside the
    // request lock: the feeder takes the stream lock before it).
    FeedAudioStreams();
    g_requestLock.Enter();
    for (uint32_t i = 0; i < g_cancelledCount; ++i) KPlatSetEvent(g_cancelled[i]);
    g_cancelledCount = 0;
    // One pass finds the best positioned and the most urgent request.
    std::vector<KFileChoiceItem> items;
    std::vector<REQUEST *> requests;
    for (REQUEST *at = g_first; at; at = at->next) {
      items.push_back({at->bufferStart, at->archive, at->sortPosition, at->sectorSize,
                       static_cast<int32_t>(at->deadline - now), at->waitedOn});
      requests.push_back(at);
    }
    int32_t urgent = -1, slack = 0;
    const int32_t best = KFileChooseRequest(items.data(), static_cast<uint32_t>(items.size()), haveLast, lastArchive,
                                            lastPosition, ordering, &urgent, &slack);
    REQUEST *taken = nullptr;
    if (urgent >= 0 && slack <= kUrgentSlack) {
      taken = requests[urgent];
    } else if (best >= 0 && now - lastTake >= interval) {
      taken = requests[best];
    }
    if (!taken) {
      g_requestLock.Leave();
      const uint32_t since = now - lastTake;
      uint32_t wait = best >= 0 && since < interval ? interval - since : kIdleWait;
      // Playing streams are fed often enough that no ring runs dry.
      if (AudioStreamsActive()) wait = std::min(wait, kAudioFeedWait);
      g_wake->Wait(wait);
      continue;
    }
    Unlink(taken);
    g_current = taken;
    g_requestLock.Leave();

    lastArchive = taken->archive;
    lastPosition = taken->sortPosition;
    haveLast = true;
    lastTake = now;
    if (KFILE_SERVE_HOOK hook = g_serveHook.load()) hook(taken->sortPosition, taken->length);
    taken->delivered = Serve(taken);

    g_requestLock.Enter();
    void *done = taken->done;
    if (taken->autoFree) FreeRequest(taken);
    g_current = nullptr;
    g_requestLock.Leave();
    if (done) KPlatSetEvent(done);
  }
  g_running = false;
  return 0;
}

}  // namespace

int32_t KFileChooseRequest(const KFileChoiceItem *items, uint32_t count, bool haveLast, const ARCHIVEREC *lastArchive,
                           uint32_t lastPosition, bool seekOrdering, int32_t *urgent, int32_t *slack) {
  uint32_t bestDistance = 0xFFFFFFFF;
  int32_t minimumSlack = 0x7FFFFFFF;
  int32_t best = -1;
  *urgent = -1;
  *slack = minimumSlack;
  for (uint32_t i = 0; i < count; ++i) {
    const KFileChoiceItem &item = items[i];
    // Only the first queued piece of a buffer may go, so one read's pieces
    // are served in order.
    if (item.bufferStart && i > 0 && items[i - 1].bufferStart == item.bufferStart) continue;
    uint32_t distance = 0;
    if (seekOrdering) {
      if (!haveLast || item.archive == lastArchive) {
        const uint32_t back = lastPosition > item.sectorSize ? lastPosition - item.sectorSize : 0;
        distance = item.sortPosition >= back ? item.sortPosition - back : item.sortPosition + 0x8000000u;
      } else {
        distance = 0xFFFFFFFE;
      }
    }
    if (distance <= bestDistance) {
      bestDistance = distance;
      best = static_cast<int32_t>(i);
    }
    int32_t itemSlack = item.slack;
    if (item.waitedOn && itemSlack >= kUrgentSlack) itemSlack = kUrgentSlack;
    if (itemSlack < minimumSlack) {
      minimumSlack = itemSlack;
      *urgent = static_cast<int32_t>(i);
      *slack = itemSlack;
    }
  }
  return best;
}

REQUEST *QueueReadRequest(FILEREC *file, uint32_t position, uint8_t *destination, uint8_t *bufferStart, uint32_t length,
                          uint32_t delay, bool waitedOn, void *done, bool autoFree, bool wake,
                          KFileCompletion *completion, const void *soundBuffer, void *audio) {
  if (!destination && !soundBuffer) {
    KErrSetLastError(KERR_WIN_INVALID_PARAMETER);
    return nullptr;
  }
  auto *request = static_cast<REQUEST *>(KMemAlloc(sizeof(REQUEST), "REQUEST", KERR_LINE_OBJECT, KMEM_ZERO));
  request->done = done;
  request->file = file;
  request->position = position;
  KFilePieceOrder(file, position, &request->archive, &request->sortPosition, &request->sectorSize);
  request->deadline = delay == kNoDeadline ? KPlatGetTickCount() + kNoDeadline : KPlatGetTickCount() + delay;
  request->waitedOn = waitedOn;
  request->destination = destination;
  request->bufferStart = bufferStart;
  request->length = length;
  request->autoFree = autoFree;
  request->completion = completion;
  request->soundBuffer = soundBuffer;
  request->audio = audio;
  KFileAddFileReference(file);
  g_requestLock.Enter();
  request->previous = g_last;
  (g_last ? g_last->next : g_first) = request;
  g_last = request;
  g_requestLock.Leave();
  if (wake && g_wake) g_wake->Set();
  return request;
}

int CancelSoundBufferRequests(const void *soundBuffer) {
  bool any = false;
  g_requestLock.Enter();
  for (REQUEST *at = g_first, *next = nullptr; at; at = next) {
    next = at->next;
    if (!at->audio || at->soundBuffer != soundBuffer) continue;
    Unlink(at);
    FreeRequest(at);
    any = true;
  }
  g_requestLock.Leave();
  return any;
}

void WakeReadThread() {
  g_threadLock.Enter();
  if (g_wake) g_wake->Set();
  g_threadLock.Leave();
}

bool ReadThreadBusy() {
  g_threadLock.Enter();
  const bool running = g_thread != nullptr;
  g_threadLock.Leave();
  g_requestLock.Enter();
  const bool busy = running && (g_current || g_first);
  g_requestLock.Leave();
  return busy;
}

uint32_t KFileRequestDelivered(const REQUEST *request) { return request->delivered; }

void KFileDisposeRequest(REQUEST *request) {
  g_requestLock.Enter();
  FreeRequest(request);
  g_requestLock.Leave();
}

uint32_t KFileRequestSize() {
  g_settingsLock.Enter();
  const uint32_t size = g_requestSize;
  g_settingsLock.Leave();
  return size;
}

void StartReadThread() {
  // Creating the thread can come back here (the thread module's first
  // creation lists the read thread through library option 8); the lock is
  // recursive, so the flag keeps that from making a second thread.
  static bool starting = false;
  g_threadLock.Enter();
  if (!g_thread && !starting) {
    starting = true;
    g_wake.emplace(0, 0);
    g_stop = false;
    g_running = true;
    g_thread = KThreadCreate(ThreadMain, nullptr, &g_threadId, 0, "KFile reader");
    if (!g_thread) g_running = false;
    starting = false;
  }
  g_threadLock.Leave();
}

void StopReadThread() {
  g_threadLock.Enter();
  if (g_thread) {
    g_stop = true;
    g_wake->Set();
    KHandle thread(g_thread);
    // At most a second for the loop to end; its handle is closed either way.
    for (uint32_t waited = 0; g_running && waited < 1000; ++waited) KPlatSleep(1);
    thread.Wait(0);
    g_thread = nullptr;
    g_threadId = 0;
    // A loop that did not end keeps its wake event, rather than waiting on
    // one that is gone.
    if (!g_running) g_wake.reset();
  }
  g_threadLock.Leave();
  // Whatever is still queued goes with the module.
  g_requestLock.Enter();
  while (REQUEST *request = g_first) {
    Unlink(request);
    if (request->done) KPlatSetEvent(request->done);
    if (request->autoFree) FreeRequest(request);
  }
  for (uint32_t i = 0; i < g_cancelledCount; ++i) KPlatSetEvent(g_cancelled[i]);
  g_cancelledCount = 0;
  g_requestLock.Leave();
}

int KFileCancelRead(void *buffer) {
  if (!buffer) {
    KErrSetLastError(KERR_WIN_INVALID_PARAMETER);
    return 0;
  }
  bool any = false;
  g_requestLock.Enter();
  for (REQUEST *at = g_first, *next = nullptr; at; at = next) {
    next = at->next;
    // A waiting caller disposes of its own last piece: that one stays.
    if (at->bufferStart != buffer || !at->autoFree) continue;
    if (at->done && g_cancelledCount < sizeof g_cancelled / sizeof g_cancelled[0]) {
      g_cancelled[g_cancelledCount++] = at->done;
    } else if (at->done) {
      KPlatSetEvent(at->done);
    }
    Unlink(at);
    FreeRequest(at);
    any = true;
  }
  g_requestLock.Leave();
  if (any && g_wake) g_wake->Set();
  return any;
}

int KFilePrioritizeRead(void *buffer, int32_t urgency) {
  if (!buffer) {
    KErrSetLastError(KERR_WIN_INVALID_PARAMETER);
    return 0;
  }
  g_requestLock.Enter();
  for (REQUEST *at = g_first; at; at = at->next) {
    if (at->bufferStart == buffer) at->waitedOn = urgency > 0;
  }
  g_requestLock.Leave();
  if (urgency >= 1 && g_wake) g_wake->Set();
  return 1;
}

int KFileSetRequestSize(uint32_t size) {
  if (size == 0 || (size & (size - 1))) {
    KErrSetLastError(KERR_WIN_INVALID_PARAMETER);
    return 0;
  }
  g_settingsLock.Enter();
  g_requestSize = size;
  g_settingsLock.Leave();
  return 1;
}

int KFileSetSeekOrdering(int on) {
  g_settingsLock.Enter();
  g_seekOrdering = on != 0;
  g_settingsLock.Leave();
  return 1;
}

int KFileSetThrottle(uint32_t bytesPerSecond) {
  g_settingsLock.Enter();
  g_throttle = bytesPerSecond;
  g_settingsLock.Leave();
  return 1;
}

void KFileSetServeHook(KFILE_SERVE_HOOK hook) { g_serveHook = hook; }

// Library option 8: reading it starts the thread and gives its id and
// handle (the platform's handles fit 32 bits).
static int ProvideReadThread(uint32_t *threadId, uint32_t *threadHandle) {
  StartReadThread();
  g_threadLock.Enter();
  const uintptr_t handle = reinterpret_cast<uintptr_t>(g_thread);
  const uint32_t id = g_threadId;
  g_threadLock.Leave();
  if (!handle || handle > 0xFFFFFFFFu) return 0;
  *threadId = id;
  *threadHandle = static_cast<uint32_t>(handle);
  return 1;
}

static const bool kReadThreadProvided = (KOptSetReadThreadProvider(ProvideReadThread), true);
