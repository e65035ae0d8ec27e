// KWnd.h - window messages handled by registering handlers instead of
// writing window procedures.
//
// The library's window procedure (KWndGetWindowProc) turns each message into
// events of the dispatcher (KEvt.h): source type 'KMSG' with the message
// number for every message, and for command, system-command, key-down and
// key-up messages also 'KMSH', 'KMSI', 'KMSJ', 'KMSK' with the command id or
// key. The source id is the window; handlers registered for window 0 see the
// main window's messages after its own handlers. A handler receives a
// KWNDMSG; to answer the message it sets `handled` and `result`.
#pragma once

#include "KEvt.h"

#include <cstdint>

#define KWND_MESSAGE     KEVT_TYPE('K', 'M', 'S', 'G')  // code: message number
#define KWND_COMMAND     KEVT_TYPE('K', 'M', 'S', 'H')  // code: low 16 bits of wParam of WM_COMMAND
#define KWND_SYSCOMMAND  KEVT_TYPE('K', 'M', 'S', 'I')  // code: wParam of WM_SYSCOMMAND
#define KWND_KEYDOWN     KEVT_TYPE('K', 'M', 'S', 'J')  // code: the virtual key of WM_KEYDOWN
#define KWND_KEYUP       KEVT_TYPE('K', 'M', 'S', 'K')  // code: the virtual key of WM_KEYUP

// Message numbers the layer knows by name.
#define KWND_WM_CREATE      0x0001u
#define KWND_WM_DESTROY     0x0002u
#define KWND_WM_SIZE        0x0005u
#define KWND_WM_CLOSE       0x0010u
#define KWND_WM_QUIT        0x0012u
#define KWND_WM_SHOWWINDOW  0x0018u
#define KWND_WM_NCDESTROY   0x0082u
#define KWND_WM_KEYDOWN     0x0100u
#define KWND_WM_KEYUP       0x0101u
#define KWND_WM_CHAR        0x0102u
#define KWND_WM_COMMAND     0x0111u
#define KWND_WM_SYSCOMMAND  0x0112u
#define KWND_WM_USER        0x0400u
#define KWND_SC_CLOSE       0xF060u

// The record every handler receives (through its void pointer).
struct KWNDMSG {
  uintptr_t window;
  uint32_t message;
  uintptr_t wParam;
  intptr_t lParam;
  uint32_t notifyCode;  // WM_COMMAND: the high 16 bits of wParam, else 0
  uint32_t reserved;
  int32_t handled;      // 0 on entry; non-zero: `result` is the answer
  intptr_t result;
};

struct KWNDRECT {
  int32_t left, top, right, bottom;
};

// Handlers are event handlers: `data` points at the KWNDMSG.
typedef KEVT_HANDLER KWND_HANDLER;
typedef intptr_t (*KWND_WNDPROC)(uintptr_t window, uint32_t message, uintptr_t wParam, intptr_t lParam);
// Called while the queue is empty with how often it was called since the
// last message; returning 0 makes the loop wait for the next message.
typedef int (*KWND_IDLEPROC)(uint32_t counter);

// Register or remove a handler of one of the five types for a window (0:
// the main window's messages). Window handles fit 32 bits; a larger one, or
// a null handler when registering, is error 87.
int KWndRegisterHandler(uint32_t type, uintptr_t window, uint32_t code, KWND_HANDLER handler);
int KWndUnregisterHandler(uint32_t type, uintptr_t window, uint32_t code, KWND_HANDLER handler);
// The same, one call per type.
int KWndRegisterMessageHandler(uintptr_t window, uint32_t message, KWND_HANDLER handler);
int KWndRegisterCommandHandler(uintptr_t window, uint32_t command, KWND_HANDLER handler);
int KWndRegisterSysCommandHandler(uintptr_t window, uint32_t command, KWND_HANDLER handler);
int KWndRegisterKeyDownHandler(uintptr_t window, uint32_t key, KWND_HANDLER handler);
int KWndRegisterKeyUpHandler(uintptr_t window, uint32_t key, KWND_HANDLER handler);
int KWndUnregisterMessageHandler(uintptr_t window, uint32_t message, KWND_HANDLER handler);
int KWndUnregisterCommandHandler(uintptr_t window, uint32_t command, KWND_HANDLER handler);
int KWndUnregisterSysCommandHandler(uintptr_t window, uint32_t command, KWND_HANDLER handler);
int KWndUnregisterKeyDownHandler(uintptr_t window, uint32_t key, KWND_HANDLER handler);
int KWndUnregisterKeyUpHandler(uintptr_t window, uint32_t key, KWND_HANDLER handler);
// Save and restore the handlers of all five types of a window. 1.
int KWndPushHandlers(uintptr_t window);
int KWndPopHandlers(uintptr_t window);
// Stops the dispatch of this message record. 1.
int KWndBreak(KWNDMSG *message);

// Runs the handlers for one message (see the header's opening) and returns
// 1; `handled` and `result` (either may be null) get the record's answer.
// WM_NCDESTROY also forgets the window's handlers, and for the main window
// the main-window setting and the client-rectangle override.
int KWndDispatch(uintptr_t window, uint32_t message, uintptr_t wParam, intptr_t lParam, int32_t *handled,
                 intptr_t *result);
// The library's window procedure; null with error 87 unless reserved is 0.
KWND_WNDPROC KWndGetWindowProc(uint32_t reserved);

int KWndSetMainWindow(uintptr_t window);
uintptr_t KWndGetMainWindow();
// An override for KWndGetClientRect (all zeros: none). A null pointer is 87.
int KWndSetClientRect(const KWNDRECT *rect);
// The override if set, else the main window's client rectangle.
int KWndGetClientRect(KWNDRECT *rect);

// Gets, translates and dispatches messages until WM_QUIT, calling `idle`
// while the queue is empty; returns the quit message's wParam.
uintptr_t KWndRunMessageLoop(KWND_IDLEPROC idle, uint32_t reserved);

// Forgets every window's handlers (the library's stop). 1.
int KWndDestroyAll();

// --- the platform's windows and queues, for programs that make their own ---------
// A window with the library's window procedure: messages go to the handlers.
uintptr_t KWndCreateWindow(const char *title, int32_t width, int32_t height);
int KWndDestroyWindow(uintptr_t window);
int KWndShowWindow(uintptr_t window, int show);
int KWndIsWindowVisible(uintptr_t window);
int KWndPostMessage(uintptr_t window, uint32_t message, uintptr_t wParam, intptr_t lParam);
intptr_t KWndSendMessage(uintptr_t window, uint32_t message, uintptr_t wParam, intptr_t lParam);
void KWndPostQuitMessage(int32_t exitCode);
