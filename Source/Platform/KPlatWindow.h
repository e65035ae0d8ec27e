// KPlatWindow.h - windows and their messages as the platform's user
// interface has them: window handles, a window procedure per window, one
// message queue per thread, post, peek, get, translate, dispatch and the
// default procedure.
//
// A window belongs to the thread that created it; messages posted to it go
// to that thread's queue, and sending calls its procedure directly (from
// the owning thread). The layer draws nothing: a window is a record with a
// title, a visibility and a client rectangle.
#pragma once

#include <cstdint>

typedef uintptr_t KPLAT_HWND;
typedef intptr_t KPLAT_LRESULT;
typedef KPLAT_LRESULT (*KPLAT_WNDPROC)(KPLAT_HWND window, uint32_t message, uintptr_t wParam, intptr_t lParam);

struct KPLAT_MSG {
  KPLAT_HWND hwnd;
  uint32_t message;
  uintptr_t wParam;
  intptr_t lParam;
  uint32_t time;
};

struct KPLAT_RECT {
  int32_t left, top, right, bottom;
};

enum : uint32_t {
  KPLAT_WM_NULL = 0x0000,
  KPLAT_WM_CREATE = 0x0001,
  KPLAT_WM_DESTROY = 0x0002,
  KPLAT_WM_SIZE = 0x0005,
  KPLAT_WM_CLOSE = 0x0010,
  KPLAT_WM_QUIT = 0x0012,
  KPLAT_WM_SHOWWINDOW = 0x0018,
  KPLAT_WM_NCDESTROY = 0x0082,
  KPLAT_WM_KEYDOWN = 0x0100,
  KPLAT_WM_KEYUP = 0x0101,
  KPLAT_WM_CHAR = 0x0102,
  KPLAT_WM_COMMAND = 0x0111,
  KPLAT_WM_SYSCOMMAND = 0x0112,
  KPLAT_WM_USER = 0x0400,
  KPLAT_SC_CLOSE = 0xF060,
  KPLAT_PM_NOREMOVE = 0,
  KPLAT_PM_REMOVE = 1,
  KPLAT_SW_HIDE = 0,
  KPLAT_SW_SHOW = 5,
  KPLAT_ERROR_INVALID_WINDOW_HANDLE = 1400,
  KPLAT_ERROR_WINDOW_OF_OTHER_THREAD = 1408,
};

// Creates a window owned by the calling thread, sends it WM_CREATE and
// returns its handle (never above 32 bits); 0 with the last error 87 for a
// null procedure. The client rectangle is (0, 0, width, height).
KPLAT_HWND KPlatCreateWindow(KPLAT_WNDPROC proc, const char *title, int32_t width, int32_t height);
// Sends WM_DESTROY and then WM_NCDESTROY, the last message the window gets,
// and forgets it. 0 with last error 1400 for an unknown handle, 1408 from
// another thread than the owner.
int KPlatDestroyWindow(KPLAT_HWND window);
int KPlatIsWindow(KPLAT_HWND window);
// Shows (any command but SW_HIDE) or hides; sends WM_SHOWWINDOW on a change.
// Returns whether the window was visible before.
int KPlatShowWindow(KPLAT_HWND window, int command);
int KPlatIsWindowVisible(KPLAT_HWND window);
// Resizes the client area and sends WM_SIZE (width in the low, height in the
// high 16 bits of lParam).
int KPlatSetClientSize(KPLAT_HWND window, int32_t width, int32_t height);
int KPlatGetClientRect(KPLAT_HWND window, KPLAT_RECT *rect);
// Replaces the window procedure and returns the previous one (null on error).
KPLAT_WNDPROC KPlatSetWindowProc(KPLAT_HWND window, KPLAT_WNDPROC proc);

// Calls the window's procedure at once; 0 for an unknown window.
KPLAT_LRESULT KPlatSendMessage(KPLAT_HWND window, uint32_t message, uintptr_t wParam, intptr_t lParam);
// Queues the message for the window's thread (window 0: the calling thread).
int KPlatPostMessage(KPLAT_HWND window, uint32_t message, uintptr_t wParam, intptr_t lParam);
int KPlatPostThreadMessage(uint32_t threadId, uint32_t message, uintptr_t wParam, intptr_t lParam);
// Asks the calling thread's loop to end: WM_QUIT with the exit code comes
// once every posted message has been taken.
void KPlatPostQuitMessage(int32_t exitCode);
// Looks at the calling thread's queue for a message of the window (0: any)
// in [first, last] (both 0: any); PM_REMOVE takes it out. 1 if one was there.
int KPlatPeekMessage(KPLAT_MSG *msg, KPLAT_HWND window, uint32_t first, uint32_t last, uint32_t remove);
// Waits for and takes the next message: 0 for WM_QUIT, -1 for a bad
// argument, else 1.
int KPlatGetMessage(KPLAT_MSG *msg, KPLAT_HWND window, uint32_t first, uint32_t last);
// A key-down of a letter, digit, space or enter posts WM_CHAR with its
// character; 1 when it did.
int KPlatTranslateMessage(const KPLAT_MSG *msg);
// Hands a message to its window's procedure and returns the result.
KPLAT_LRESULT KPlatDispatchMessage(const KPLAT_MSG *msg);
// The platform's own answer: WM_CLOSE destroys the window, a system command
// SC_CLOSE sends WM_CLOSE; everything else gives 0.
KPLAT_LRESULT KPlatDefWindowProc(KPLAT_HWND window, uint32_t message, uintptr_t wParam, intptr_t lParam);
