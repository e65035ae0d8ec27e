// KWnd.cpp - window messages routed to event handlers.
//
// Each window that has or had handlers keeps a WNDREC, so that its five
// event sources can be unregistered when the window gets its last message
// (WM_NCDESTROY) or when the library stops. The main-window handle and the
// client-rectangle override are module state under the same lock.
#include "KWnd.h"

#include "KErr.h"
#include "KEvt.h"
#include "KMem.h"
#include "KPlatCritSect.h"
#include "KPlatWindow.h"
#include "stpl.h"

#include <typeinfo>

// Turns raw window messages into events keyed by source type, 32-bit window id and code, and
// leaves handler storage and calling to the KEvt functions. Windows made here use
// LibraryWindowProc, which passes each message to KWndDispatch and falls back to the platform
// default when no handler marks it handled. Id 0 stands for the main window, whichever handle that
// is at the moment, so its handlers can be registered before the window exists. Registering or
// unregistering a handler creates the window's record, and ForgetWindow later uses it to drop the
// sources. Handlers run without the module lock held.
struct WNDREC {
  TSLink<WNDREC> link;
  uintptr_t window;
};

namespace {

// The five sources of a window, in the order they are pushed, popped and
// unregistered.
const uint32_t kPushOrder[5] = {KWND_COMMAND, KWND_SYSCOMMAND, KWND_KEYDOWN, KWND_KEYUP, KWND_MESSAGE};
// Doubles as the list of valid types for IsType, so a type absent here is refused at registration.
const uint32_t kDestroyOrder[5] = {KWND_MESSAGE, KWND_COMMAND, KWND_SYSCOMMAND, KWND_KEYDOWN, KWND_KEYUP};

struct KWndModule {
  KPLAT_CRITICAL_SECTION lock;
  TSExplicitList<WNDREC, &WNDREC::link> records;
  uintptr_t mainWindow;
  KWNDRECT clientOverride;

  KWndModule() : lock{}, mainWindow(0), clientOverride{} { KPlatInitializeCriticalSection(&lock); }
  ~KWndModule() { KPlatDeleteCriticalSection(&lock); }
};

// The lock is initialized by this object's constructor, so nothing may take a Guard before this
// file's static initialization has run.
KWndModule g_wnd;

// Holds the module lock for a scope, early returns included. Copying is deleted because a second
// destructor would leave the lock once too often.
class Guard {
 public:
  Guard() { KPlatEnterCriticalSection(&g_wnd.lock); }
  ~Guard() { KPlatLeaveCriticalSection(&g_wnd.lock); }
  Guard(const Guard &) = delete;
  Guard &operator=(const Guard &) = delete;
};

// Returns 0 so that a refusing function can set the error and return in one statement.
int InvalidParameter() {
  KErrSetLastError(KERR_WIN_INVALID_PARAMETER);
  return 0;
}

bool IsType(uint32_t type) {
  for (uint32_t t : kDestroyOrder)
    if (t == type) return true;
  return false;
}

// Event source ids are 32 bits; window handles are made to fit them.
bool FitsId(uintptr_t window) { return window <= 0xFFFFFFFFu; }

// The caller must hold the lock, and must keep it for as long as it uses the returned record.
WNDREC *FindRecord(uintptr_t window) {
  for (WNDREC *r : g_wnd.records)
    if (r->window == window) return r;
  return nullptr;
}

// Search and insertion share one lock hold, so two threads cannot add two records for the same
// window.
void EnsureRecord(uintptr_t window) {
  Guard guard;
  if (FindRecord(window)) return;
  // No constructor runs on this block; the zero fill is what puts the link in its unlinked state
  // before LinkToTail.
  auto *r = static_cast<WNDREC *>(KMemAlloc(sizeof(WNDREC), typeid(WNDREC).name(), KERR_LINE_OBJECT, KMEM_ZERO));
  r->window = window;
  g_wnd.records.LinkToTail(r);
}

// Unregisters the record's sources, unlinks and frees it; for the main
// window also forgets the main-window setting. Called under the lock.
void ForgetWindow(uintptr_t window) {
  if (WNDREC *r = FindRecord(window)) {
    // The cast loses nothing: records are made only for handles that passed FitsId.
    for (uint32_t type : kDestroyOrder) KEvtUnregisterSource(type, static_cast<uint32_t>(window));
    g_wnd.records.Unlink(r);
    KMemFree(r, typeid(WNDREC).name(), KERR_LINE_OBJECT, 0);
  }
  // Runs even without a record, since a main window may have no handlers of its own. The test for
  // 0 keeps "no main window" from matching window 0 and wiping the client override.
  if (window && window == g_wnd.mainWindow) {
    g_wnd.mainWindow = 0;
    g_wnd.clientOverride = KWNDRECT{};
  }
}

// The events of one message for source id `id`.
void DispatchFor(uint32_t id, KWNDMSG *record) {
  KEvtDispatch(KWND_MESSAGE, id, record->message, record);
  uint32_t first = static_cast<uint32_t>(record->wParam);
  switch (record->message) {
  case KWND_WM_KEYDOWN: KEvtDispatch(KWND_KEYDOWN, id, first, record); break;
  case KWND_WM_KEYUP: KEvtDispatch(KWND_KEYUP, id, first, record); break;
  // The low 16 bits hold the command id and the next 16 the notification code: wParam 0x00010064
  // is dispatched as code 100, with notifyCode 1 set by KWndDispatch.
  case KWND_WM_COMMAND: KEvtDispatch(KWND_COMMAND, id, first & 0xFFFF, record); break;
  case KWND_WM_SYSCOMMAND: KEvtDispatch(KWND_SYSCOMMAND, id, first, record); break;
  default: break;
  }
}

intptr_t LibraryWindowProc(uintptr_t window, uint32_t message, uintptr_t wParam, intptr_t lParam) {
  int32_t handled = 0;
  intptr_t result = 0;
  KWndDispatch(window, message, wParam, lParam, &handled, &result);
  return handled ? result : KPlatDefWindowProc(window, message, wParam, lParam);
}

}  // namespace

// Window 0 is accepted and registers for the main window's events, which KWndDispatch sends to id
// 0.
int KWndRegisterHandler(uint32_t type, uintptr_t window, uint32_t code, KWND_HANDLER handler) {
  if (!IsType(type) || !FitsId(window) || !handler) return InvalidParameter();
  EnsureRecord(window);
  return KEvtRegisterHandler(type, static_cast<uint32_t>(window), code, 0, handler);
}

// Unlike registration, a null handler is not refused here but passed on to KEvtUnregisterHandler.
int KWndUnregisterHandler(uint32_t type, uintptr_t window, uint32_t code, KWND_HANDLER handler) {
  if (!IsType(type) || !FitsId(window)) return InvalidParameter();
  EnsureRecord(window);
  return KEvtUnregisterHandler(type, static_cast<uint32_t>(window), code, handler);
}

int KWndRegisterMessageHandler(uintptr_t w, uint32_t c, KWND_HANDLER h) { return KWndRegisterHandler(KWND_MESSAGE, w, c, h); }
int KWndRegisterCommandHandler(uintptr_t w, uint32_t c, KWND_HANDLER h) { return KWndRegisterHandler(KWND_COMMAND, w, c, h); }
int KWndRegisterSysCommandHandler(uintptr_t w, uint32_t c, KWND_HANDLER h) { return KWndRegisterHandler(KWND_SYSCOMMAND, w, c, h); }
int KWndRegisterKeyDownHandler(uintptr_t w, uint32_t c, KWND_HANDLER h) { return KWndRegisterHandler(KWND_KEYDOWN, w, c, h); }
int KWndRegisterKeyUpHandler(uintptr_t w, uint32_t c, KWND_HANDLER h) { return KWndRegisterHandler(KWND_KEYUP, w, c, h); }
int KWndUnregisterMessageHandler(uintptr_t w, uint32_t c, KWND_HANDLER h) { return KWndUnregisterHandler(KWND_MESSAGE, w, c, h); }
int KWndUnregisterCommandHandler(uintptr_t w, uint32_t c, KWND_HANDLER h) { return KWndUnregisterHandler(KWND_COMMAND, w, c, h); }
int KWndUnregisterSysCommandHandler(uintptr_t w, uint32_t c, KWND_HANDLER h) { return KWndUnregisterHandler(KWND_SYSCOMMAND, w, c, h); }
int KWndUnregisterKeyDownHandler(uintptr_t w, uint32_t c, KWND_HANDLER h) { return KWndUnregisterHandler(KWND_KEYDOWN, w, c, h); }
int KWndUnregisterKeyUpHandler(uintptr_t w, uint32_t c, KWND_HANDLER h) { return KWndUnregisterHandler(KWND_KEYUP, w, c, h); }

int KWndPushHandlers(uintptr_t window) {
  if (!FitsId(window)) return InvalidParameter();
  for (uint32_t type : kPushOrder) KEvtPushHandlers(type, static_cast<uint32_t>(window));
  return 1;
}

int KWndPopHandlers(uintptr_t window) {
  if (!FitsId(window)) return InvalidParameter();
  for (uint32_t type : kPushOrder) KEvtPopHandlers(type, static_cast<uint32_t>(window));
  return 1;
}

int KWndBreak(KWNDMSG *message) { return KEvtBreak(message); }

int KWndDispatch(uintptr_t window, uint32_t message, uintptr_t wParam, intptr_t lParam, int32_t *handled,
                 intptr_t *result) {
  if (handled) *handled = 0;
  if (result) *result = 0;
  KWNDMSG record{window, message, wParam, lParam, 0, 0, 0, 0};
  if (message == KWND_WM_COMMAND) record.notifyCode = static_cast<uint32_t>(wParam >> 16) & 0xFFFF;
  // A handle beyond 32 bits can have no handlers of its own.
  if (FitsId(window)) DispatchFor(static_cast<uint32_t>(window), &record);
  // The main window's message goes out a second time under id 0, with the same record, so these
  // handlers see and can change what the first round left in handled and result. The test for 0
  // stops a message for window 0 from being dispatched twice.
  if (window && window == KWndGetMainWindow()) DispatchFor(0, &record);
  // Cleanup comes after both rounds so that handlers still receive WM_NCDESTROY; forgetting the
  // window first would unregister them.
  if (message == KWND_WM_NCDESTROY) {
    Guard guard;
    ForgetWindow(window);
  }
  if (handled) *handled = record.handled;
  if (result) *result = record.result;
  return 1;
}

KWND_WNDPROC KWndGetWindowProc(uint32_t reserved) {
  if (reserved != 0) return InvalidParameter(), nullptr;
  return LibraryWindowProc;
}

// Any handle is taken, even one beyond 32 bits, whose messages then reach handlers only through id
// 0. Passing 0 clears the setting.
int KWndSetMainWindow(uintptr_t window) {
  Guard guard;
  g_wnd.mainWindow = window;
  return 1;
}

uintptr_t KWndGetMainWindow() {
  Guard guard;
  return g_wnd.mainWindow;
}

// A rectangle of four zeros removes the override, because KWndGetClientRect treats that value as
// none set.
int KWndSetClientRect(const KWNDRECT *rect) {
  if (!rect) return InvalidParameter();
  Guard guard;
  g_wnd.clientOverride = *rect;
  return 1;
}

int KWndGetClientRect(KWNDRECT *rect) {
  if (!rect) return InvalidParameter();
  uintptr_t main;
  {
    Guard guard;
    const KWNDRECT &o = g_wnd.clientOverride;
    // One nonzero edge is enough: {0, 0, 800, 600} counts as an override.
    if (o.left || o.top || o.right || o.bottom) {
      *rect = o;
      return 1;
    }
    // The handle is copied out so that the platform call below runs after the lock is released.
    main = g_wnd.mainWindow;
  }
  KPLAT_RECT client;
  if (!KPlatGetClientRect(main, &client)) return 0;
  *rect = KWNDRECT{client.left, client.top, client.right, client.bottom};
  return 1;
}

uintptr_t KWndRunMessageLoop(KWND_IDLEPROC idle, uint32_t) {
  KPLAT_MSG msg;
  for (;;) {
    // Idle counting restarts after each message. If idle returns 1, 1, 0 on an empty queue, it is
    // called with 0, 1 and 2, and then KPlatGetMessage waits. The peek leaves a message in the
    // queue for that call to fetch; with a null idle the loop goes straight to the wait.
    uint32_t counter = 0;
    while (!KPlatPeekMessage(&msg, 0, 0, 0, KPLAT_PM_NOREMOVE) && idle && idle(counter)) ++counter;
    if (KPlatGetMessage(&msg, 0, 0, 0) == 0) return msg.wParam;
    KPlatTranslateMessage(&msg);
    KPlatDispatchMessage(&msg);
  }
}

// Ends because each pass unlinks the head: a window has just one record, so ForgetWindow finds
// that same one. The handle is passed by value and outlives the freed record.
int KWndDestroyAll() {
  Guard guard;
  while (WNDREC *r = g_wnd.records.Head()) ForgetWindow(r->window);
  return 1;
}

// The new window has no record until a handler is registered or unregistered for it.
uintptr_t KWndCreateWindow(const char *title, int32_t width, int32_t height) {
  return KPlatCreateWindow(LibraryWindowProc, title, width, height);
}

int KWndDestroyWindow(uintptr_t window) { return KPlatDestroyWindow(window); }
int KWndShowWindow(uintptr_t window, int show) {
  return KPlatShowWindow(window, show ? KPLAT_SW_SHOW : KPLAT_SW_HIDE);
}
int KWndIsWindowVisible(uintptr_t window) { return KPlatIsWindowVisible(window); }
int KWndPostMessage(uintptr_t window, uint32_t message, uintptr_t wParam, intptr_t lParam) {
  return KPlatPostMessage(window, message, wParam, lParam);
}
intptr_t KWndSendMessage(uintptr_t window, uint32_t message, uintptr_t wParam, intptr_t lParam) {
  return KPlatSendMessage(window, message, wParam, lParam);
}
void KWndPostQuitMessage(int32_t exitCode) { KPlatPostQuitMessage(exitCode); }
