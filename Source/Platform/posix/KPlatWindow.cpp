// KPlatWindow.cpp - the layer's own window table and per-thread message
// queues.
//
// A thread gets its queue the first time it creates a window or touches
// the queue, and loses it when it ends. One mutex guards the window table
// and the queue directory; each queue has its own mutex and condition
// variable, so a thread waiting in KPlatGetMessage wakes for a post from any
// thread. Window procedures are always called with no lock held, since they
// create, destroy, post and send in their turn.
#include "KPlatWindow.h"
#include "KPlatBase.h"

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace {

struct Queue {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<KPLAT_MSG> posted;
  bool quit = false;
  int32_t quitCode = 0;
};

struct Window {
  uint32_t owner;
  KPLAT_WNDPROC proc;
  std::string title;
  bool visible;
  int32_t width, height;
};

std::mutex g_mutex;
// Shared pointers, so a poster can copy one under g_mutex, release that lock and still deliver
// into a live queue even if the owning thread ends in between.
std::unordered_map<uint32_t, std::shared_ptr<Queue>> g_queues;
std::unordered_map<KPLAT_HWND, Window> g_windows;
// Handles start here and go up in steps of 2, so they stay even and 0 is never given out. Matches
// and KPlatPostMessage rely on that, since they read 0 as "no window".
KPLAT_HWND g_nextWindow = 0x10010;

// The calling thread's queue, registered for posts from other threads until
// the thread ends.
struct ThreadQueue {
  std::shared_ptr<Queue> queue;
  uint32_t thread = 0;
  ~ThreadQueue() {
    if (!queue) return;
    std::lock_guard<std::mutex> guard(g_mutex);
    // A poster that already copied the pointer keeps the queue alive; its message is then stored
    // but never read. Windows of the ended thread stay in g_windows, and later posts to them fail
    // on the missing queue.
    g_queues.erase(thread);
  }
};
thread_local ThreadQueue t_queue;

// Creates and registers the queue on first use. It may lock g_mutex, so call it before locking a
// queue's mutex; no function here holds both kinds of lock at once.
Queue &OwnQueue() {
  if (!t_queue.queue) {
    t_queue.queue = std::make_shared<Queue>();
    t_queue.thread = KPlatGetCurrentThreadId();
    std::lock_guard<std::mutex> guard(g_mutex);
    g_queues[t_queue.thread] = t_queue.queue;
  }
  return *t_queue.queue;
}

// Returns 0 so that a caller can fail in one statement; callers with another failure value add it
// with a comma, such as nullptr, or -1 in KPlatGetMessage.
int Fail(uint32_t code) {
  KPlatSetLastError(code);
  return 0;
}

// The window's procedure, for a call from its own thread; null with the
// last error set otherwise.
KPLAT_WNDPROC OwnedProc(KPLAT_HWND window) {
  std::lock_guard<std::mutex> guard(g_mutex);
  auto it = g_windows.find(window);
  if (it == g_windows.end()) return Fail(KPLAT_ERROR_INVALID_WINDOW_HANDLE), nullptr;
  if (it->second.owner != KPlatGetCurrentThreadId()) return Fail(KPLAT_ERROR_WINDOW_OF_OTHER_THREAD), nullptr;
  return it->second.proc;
}

// Must be called without g_mutex, on a pointer the caller holds. The time stamp is taken under the
// queue's lock, just as the message is appended.
int Post(const std::shared_ptr<Queue> &queue, KPLAT_HWND window, uint32_t message, uintptr_t wParam,
         intptr_t lParam) {
  {
    std::lock_guard<std::mutex> guard(queue->mutex);
    queue->posted.push_back(KPLAT_MSG{window, message, wParam, lParam, KPlatGetTickCount()});
  }
  queue->ready.notify_all();
  return 1;
}

// A window of 0 accepts messages for any window and for none; a range of 0 to 0 accepts every
// message. Otherwise both ends count: 5 to 7 accepts 5, 6 and 7.
bool Matches(const KPLAT_MSG &m, KPLAT_HWND window, uint32_t first, uint32_t last) {
  if (window && m.hwnd != window) return false;
  if (first == 0 && last == 0) return true;
  return m.message >= first && m.message <= last;
}

// Takes (or only looks at) the first matching message; the quit request
// counts once nothing else matches. Called with the queue's mutex held.
bool Take(Queue &q, KPLAT_MSG *msg, KPLAT_HWND window, uint32_t first, uint32_t last, bool remove) {
  for (auto it = q.posted.begin(); it != q.posted.end(); ++it) {
    if (!Matches(*it, window, first, last)) continue;
    *msg = *it;
    if (remove) q.posted.erase(it);
    return true;
  }
  // The caller's window filter is not applied to the quit request, but the message range is. With
  // a range that leaves out KPLAT_WM_QUIT the request stays pending for a later call.
  if (q.quit && Matches(KPLAT_MSG{0, KPLAT_WM_QUIT, 0, 0, 0}, 0, first, last)) {
    *msg = KPLAT_MSG{0, KPLAT_WM_QUIT, static_cast<uintptr_t>(q.quitCode), 0, KPlatGetTickCount()};
    if (remove) q.quit = false;
    return true;
  }
  return false;
}

}  // namespace

KPLAT_HWND KPlatCreateWindow(KPLAT_WNDPROC proc, const char *title, int32_t width, int32_t height) {
  if (!proc) return Fail(KPLAT_ERROR_INVALID_PARAMETER);
  // The queue has to be registered before the window is in the table, since a post from another
  // thread looks up the owner's queue.
  OwnQueue();
  KPLAT_HWND window;
  {
    std::lock_guard<std::mutex> guard(g_mutex);
    window = g_nextWindow;
    g_nextWindow += 2;
    if (g_nextWindow > 0xFFFFFFF0u) g_nextWindow = 0x10010;
    g_windows[window] = Window{KPlatGetCurrentThreadId(), proc, title ? title : "", false, width, height};
  }
  // The window is already in the table, hidden and with its size set, so the procedure can use the
  // handle here. Its result is ignored and cannot stop the creation.
  proc(window, KPLAT_WM_CREATE, 0, 0);
  return window;
}

int KPlatDestroyWindow(KPLAT_HWND window) {
  KPLAT_WNDPROC proc = OwnedProc(window);
  if (!proc) return 0;
  // The entry stays in the table during both messages, so the procedure can still query the
  // window. If it destroys the window itself in here, the second lookup returns null and
  // KPLAT_WM_NCDESTROY is not sent again.
  proc(window, KPLAT_WM_DESTROY, 0, 0);
  // The procedure may have replaced itself; the last message goes to the current one.
  if (KPLAT_WNDPROC current = OwnedProc(window)) current(window, KPLAT_WM_NCDESTROY, 0, 0);
  {
    std::lock_guard<std::mutex> guard(g_mutex);
    g_windows.erase(window);
  }
  Queue &q = OwnQueue();
  std::lock_guard<std::mutex> guard(q.mutex);
  // Drops what is still queued for the dead handle, so the message loop doesn't dispatch it.
  // Erasing from a deque invalidates its iterators, hence the restart from the one erase returns.
  for (auto it = q.posted.begin(); it != q.posted.end();) it = it->hwnd == window ? q.posted.erase(it) : it + 1;
  return 1;
}

int KPlatIsWindow(KPLAT_HWND window) {
  std::lock_guard<std::mutex> guard(g_mutex);
  return g_windows.count(window) ? 1 : 0;
}

// Returns the previous visibility, not success: 0 means hidden before or a failed call. The
// procedure hears of it only when the state changes.
int KPlatShowWindow(KPLAT_HWND window, int command) {
  KPLAT_WNDPROC proc = OwnedProc(window);
  if (!proc) return 0;
  bool show = command != KPLAT_SW_HIDE, was;
  {
    std::lock_guard<std::mutex> guard(g_mutex);
    // The entry still exists although the lock was dropped after OwnedProc: only the owning
    // thread, which is this one, gets as far as erasing it.
    Window &w = g_windows[window];
    was = w.visible;
    w.visible = show;
  }
  if (was != show) proc(window, KPLAT_WM_SHOWWINDOW, show ? 1 : 0, 0);
  return was ? 1 : 0;
}

int KPlatIsWindowVisible(KPLAT_HWND window) {
  std::lock_guard<std::mutex> guard(g_mutex);
  auto it = g_windows.find(window);
  return it != g_windows.end() && it->second.visible ? 1 : 0;
}

int KPlatSetClientSize(KPLAT_HWND window, int32_t width, int32_t height) {
  KPLAT_WNDPROC proc = OwnedProc(window);
  if (!proc) return 0;
  {
    std::lock_guard<std::mutex> guard(g_mutex);
    Window &w = g_windows[window];
    w.width = width;
    w.height = height;
  }
  // Height goes in the high 16 bits and width in the low 16, each cut to 16 bits: 640 by 480 gives
  // 0x01E00280. The table keeps the full values.
  uint32_t size = (static_cast<uint32_t>(height) & 0xFFFF) << 16 | (static_cast<uint32_t>(width) & 0xFFFF);
  proc(window, KPLAT_WM_SIZE, 0, static_cast<intptr_t>(size));
  return 1;
}

int KPlatGetClientRect(KPLAT_HWND window, KPLAT_RECT *rect) {
  if (!rect) return Fail(KPLAT_ERROR_INVALID_PARAMETER);
  std::lock_guard<std::mutex> guard(g_mutex);
  auto it = g_windows.find(window);
  if (it == g_windows.end()) return Fail(KPLAT_ERROR_INVALID_WINDOW_HANDLE);
  *rect = KPLAT_RECT{0, 0, it->second.width, it->second.height};
  return 1;
}

// Unlike the calls that go through OwnedProc, this works from any thread. The returned procedure
// lets the new one pass messages on to it.
KPLAT_WNDPROC KPlatSetWindowProc(KPLAT_HWND window, KPLAT_WNDPROC proc) {
  if (!proc) return Fail(KPLAT_ERROR_INVALID_PARAMETER), nullptr;
  std::lock_guard<std::mutex> guard(g_mutex);
  auto it = g_windows.find(window);
  if (it == g_windows.end()) return Fail(KPLAT_ERROR_INVALID_WINDOW_HANDLE), nullptr;
  KPLAT_WNDPROC old = it->second.proc;
  it->second.proc = proc;
  return old;
}

// Calls the procedure directly, ahead of anything queued. A window of another thread is refused
// with 0 and the last error set, though 0 can also be the procedure's own result.
KPLAT_LRESULT KPlatSendMessage(KPLAT_HWND window, uint32_t message, uintptr_t wParam, intptr_t lParam) {
  KPLAT_WNDPROC proc = OwnedProc(window);
  return proc ? proc(window, message, wParam, lParam) : 0;
}

int KPlatPostMessage(KPLAT_HWND window, uint32_t message, uintptr_t wParam, intptr_t lParam) {
  if (!window) {
    OwnQueue();
    return Post(t_queue.queue, 0, message, wParam, lParam);
  }
  std::shared_ptr<Queue> queue;
  {
    std::lock_guard<std::mutex> guard(g_mutex);
    auto it = g_windows.find(window);
    if (it == g_windows.end()) return Fail(KPLAT_ERROR_INVALID_WINDOW_HANDLE);
    auto q = g_queues.find(it->second.owner);
    if (q == g_queues.end()) return Fail(KPLAT_ERROR_INVALID_WINDOW_HANDLE);
    queue = q->second;
  }
  return Post(queue, window, message, wParam, lParam);
}

// The target thread must already have a queue, so this fails until it has created a window or
// touched its queue. The message carries window 0, so a receiver filtering by window doesn't see
// it.
int KPlatPostThreadMessage(uint32_t threadId, uint32_t message, uintptr_t wParam, intptr_t lParam) {
  std::shared_ptr<Queue> queue;
  {
    std::lock_guard<std::mutex> guard(g_mutex);
    auto q = g_queues.find(threadId);
    if (q == g_queues.end()) return Fail(KPLAT_ERROR_INVALID_PARAMETER);
    queue = q->second;
  }
  return Post(queue, 0, message, wParam, lParam);
}

// Sets a flag instead of queueing a message, so matching messages already posted come out first. A
// second call before the request is taken replaces the exit code.
void KPlatPostQuitMessage(int32_t exitCode) {
  Queue &q = OwnQueue();
  {
    std::lock_guard<std::mutex> guard(q.mutex);
    q.quit = true;
    q.quitCode = exitCode;
  }
  q.ready.notify_all();
}

int KPlatPeekMessage(KPLAT_MSG *msg, KPLAT_HWND window, uint32_t first, uint32_t last, uint32_t remove) {
  if (!msg) return Fail(KPLAT_ERROR_INVALID_PARAMETER);
  Queue &q = OwnQueue();
  std::lock_guard<std::mutex> guard(q.mutex);
  return Take(q, msg, window, first, last, (remove & KPLAT_PM_REMOVE) != 0) ? 1 : 0;
}

int KPlatGetMessage(KPLAT_MSG *msg, KPLAT_HWND window, uint32_t first, uint32_t last) {
  if (!msg) return Fail(KPLAT_ERROR_INVALID_PARAMETER), -1;
  Queue &q = OwnQueue();
  std::unique_lock<std::mutex> lock(q.mutex);
  // The predicate itself removes the message, under the lock. A post that doesn't match the filter
  // wakes the thread, stays queued and lets the wait go on.
  q.ready.wait(lock, [&] { return Take(q, msg, window, first, last, true); });
  return msg->message == KPLAT_WM_QUIT ? 0 : 1;
}

int KPlatTranslateMessage(const KPLAT_MSG *msg) {
  if (!msg || msg->message != KPLAT_WM_KEYDOWN) return 0;
  uintptr_t key = msg->wParam;
  uintptr_t character;
  // Letters come out in lower case, as no shift state is looked at: 'A' (65) becomes 'a' (97). The
  // character is posted, so it arrives behind the messages already queued.
  if (key >= 'A' && key <= 'Z') character = key + ('a' - 'A');
  else if ((key >= '0' && key <= '9') || key == ' ' || key == '\r') character = key;
  else return 0;
  return KPlatPostMessage(msg->hwnd, KPLAT_WM_CHAR, character, msg->lParam);
}

KPLAT_LRESULT KPlatDispatchMessage(const KPLAT_MSG *msg) {
  // Messages posted to a thread have no window and so no procedure; the message loop must handle
  // them before this call.
  if (!msg || !msg->hwnd) return 0;
  return KPlatSendMessage(msg->hwnd, msg->message, msg->wParam, msg->lParam);
}

// The system close command is compared without its low four bits and is sent on as KPLAT_WM_CLOSE,
// through the window's own procedure. That procedure can keep the window open by not passing the
// message on to here.
KPLAT_LRESULT KPlatDefWindowProc(KPLAT_HWND window, uint32_t message, uintptr_t wParam, intptr_t) {
  if (message == KPLAT_WM_CLOSE) KPlatDestroyWindow(window);
  else if (message == KPLAT_WM_SYSCOMMAND && (wParam & 0xFFF0) == KPLAT_SC_CLOSE) KPlatSendMessage(window, KPLAT_WM_CLOSE, 0, 0);
  return 0;
}
