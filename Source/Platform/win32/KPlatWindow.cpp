// KPlatWindow.cpp - windows and messages on Windows: real windows of one
// window class of the layer, the thread's own message queue, and the
// system's post, peek, get, translate, dispatch and default procedure.
//
// The layer's window procedure has the C calling convention and the layer's
// types, so the class's procedure is a small one of the system's convention
// that finds the window's layer procedure in the window's user data and
// calls it. The procedure is stored when the window gets WM_NCCREATE, the
// first message that carries the creation parameters; messages before it
// (WM_GETMINMAXINFO) get the system's default answer.
//
// Windows have a caption and a system menu but no sizing frame: the system
// then keeps the client size the caller asks for, however small or large.
#include "KPlatWindow.h"

#include "KPlatBase.h"

#include <windows.h>

namespace {

const char kClassName[] = "KilnWindow";
constexpr DWORD kStyle = WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
constexpr DWORD kExStyle = 0;

HWND Window(KPLAT_HWND window) { return reinterpret_cast<HWND>(window); }
KPLAT_HWND Handle(HWND window) { return reinterpret_cast<KPLAT_HWND>(window); }

KPLAT_WNDPROC ProcOf(HWND window) {
  return reinterpret_cast<KPLAT_WNDPROC>(GetWindowLongPtrA(window, GWLP_USERDATA));
}

LRESULT CALLBACK ClassProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_NCCREATE) {
    const auto *create = reinterpret_cast<const CREATESTRUCTA *>(lParam);
    SetWindowLongPtrA(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    return DefWindowProcA(window, message, wParam, lParam);
  }
  KPLAT_WNDPROC proc = ProcOf(window);
  if (!proc) return DefWindowProcA(window, message, wParam, lParam);
  return proc(Handle(window), message, wParam, lParam);
}

// The class is registered once, by whichever thread first makes a window.
bool ClassRegistered() {
  static const bool registered = [] {
    WNDCLASSEXA wc{};
    wc.cbSize = sizeof wc;
    wc.style = CS_HREDRAW | CS_VREDRAW;
    wc.lpfnWndProc = ClassProc;
    wc.hInstance = GetModuleHandleA(nullptr);
    wc.hCursor = LoadCursorA(nullptr, reinterpret_cast<LPCSTR>(IDC_ARROW));
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    wc.lpszClassName = kClassName;
    return RegisterClassExA(&wc) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
  }();
  return registered;
}

// The outer size of a window whose client area is width x height.
SIZE OuterSize(HWND window, int32_t width, int32_t height) {
  RECT rect{0, 0, width, height};
  DWORD style = window ? static_cast<DWORD>(GetWindowLongPtrA(window, GWL_STYLE)) : kStyle;
  DWORD exStyle = window ? static_cast<DWORD>(GetWindowLongPtrA(window, GWL_EXSTYLE)) : kExStyle;
  AdjustWindowRectEx(&rect, style, FALSE, exStyle);
  return SIZE{rect.right - rect.left, rect.bottom - rect.top};
}

KPLAT_MSG FromSystem(const MSG &m) {
  return KPLAT_MSG{Handle(m.hwnd), m.message, m.wParam, m.lParam, static_cast<uint32_t>(m.time)};
}

MSG ToSystem(const KPLAT_MSG &m) {
  MSG out{};
  out.hwnd = Window(m.hwnd);
  out.message = m.message;
  out.wParam = m.wParam;
  out.lParam = m.lParam;
  out.time = m.time;
  return out;
}

}  // namespace

KPLAT_HWND KPlatCreateWindow(KPLAT_WNDPROC proc, const char *title, int32_t width, int32_t height) {
  if (!proc) {
    KPlatSetLastError(KPLAT_ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (!ClassRegistered()) return 0;
  SIZE outer = OuterSize(nullptr, width, height);
  HWND window = CreateWindowExA(kExStyle, kClassName, title ? title : "", kStyle, CW_USEDEFAULT, CW_USEDEFAULT,
                                outer.cx, outer.cy, nullptr, nullptr, GetModuleHandleA(nullptr),
                                reinterpret_cast<void *>(proc));
  return Handle(window);
}

// The system would answer a call from another thread with 5; the layer says
// what happened.
int KPlatDestroyWindow(KPLAT_HWND window) {
  if (!IsWindow(Window(window))) {
    KPlatSetLastError(KPLAT_ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  if (GetWindowThreadProcessId(Window(window), nullptr) != GetCurrentThreadId()) {
    KPlatSetLastError(KPLAT_ERROR_WINDOW_OF_OTHER_THREAD);
    return 0;
  }
  return DestroyWindow(Window(window)) ? 1 : 0;
}

int KPlatIsWindow(KPLAT_HWND window) { return window && IsWindow(Window(window)) ? 1 : 0; }

int KPlatShowWindow(KPLAT_HWND window, int command) { return ShowWindow(Window(window), command) ? 1 : 0; }

int KPlatIsWindowVisible(KPLAT_HWND window) { return IsWindowVisible(Window(window)) ? 1 : 0; }

int KPlatSetClientSize(KPLAT_HWND window, int32_t width, int32_t height) {
  if (!IsWindow(Window(window))) {
    KPlatSetLastError(KPLAT_ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  SIZE outer = OuterSize(Window(window), width, height);
  return SetWindowPos(Window(window), nullptr, 0, 0, outer.cx, outer.cy, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE)
             ? 1
             : 0;
}

int KPlatGetClientRect(KPLAT_HWND window, KPLAT_RECT *rect) {
  if (!rect) {
    KPlatSetLastError(KPLAT_ERROR_INVALID_PARAMETER);
    return 0;
  }
  RECT client;
  if (!GetClientRect(Window(window), &client)) return 0;
  *rect = KPLAT_RECT{client.left, client.top, client.right, client.bottom};
  return 1;
}

KPLAT_WNDPROC KPlatSetWindowProc(KPLAT_HWND window, KPLAT_WNDPROC proc) {
  if (!proc) {
    KPlatSetLastError(KPLAT_ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (!IsWindow(Window(window))) {
    KPlatSetLastError(KPLAT_ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
  }
  return reinterpret_cast<KPLAT_WNDPROC>(
      SetWindowLongPtrA(Window(window), GWLP_USERDATA, reinterpret_cast<LONG_PTR>(proc)));
}

KPLAT_LRESULT KPlatSendMessage(KPLAT_HWND window, uint32_t message, uintptr_t wParam, intptr_t lParam) {
  return SendMessageA(Window(window), message, wParam, lParam);
}

int KPlatPostMessage(KPLAT_HWND window, uint32_t message, uintptr_t wParam, intptr_t lParam) {
  return PostMessageA(Window(window), message, wParam, lParam) ? 1 : 0;
}

int KPlatPostThreadMessage(uint32_t threadId, uint32_t message, uintptr_t wParam, intptr_t lParam) {
  return PostThreadMessageA(threadId, message, wParam, lParam) ? 1 : 0;
}

void KPlatPostQuitMessage(int32_t exitCode) { PostQuitMessage(exitCode); }

int KPlatPeekMessage(KPLAT_MSG *msg, KPLAT_HWND window, uint32_t first, uint32_t last, uint32_t remove) {
  if (!msg) {
    KPlatSetLastError(KPLAT_ERROR_INVALID_PARAMETER);
    return 0;
  }
  MSG m;
  if (!PeekMessageA(&m, Window(window), first, last, remove)) return 0;
  *msg = FromSystem(m);
  return 1;
}

int KPlatGetMessage(KPLAT_MSG *msg, KPLAT_HWND window, uint32_t first, uint32_t last) {
  if (!msg) {
    KPlatSetLastError(KPLAT_ERROR_INVALID_PARAMETER);
    return -1;
  }
  MSG m;
  BOOL result = GetMessageA(&m, Window(window), first, last);
  if (result == -1) return -1;
  *msg = FromSystem(m);
  return result ? 1 : 0;
}

int KPlatTranslateMessage(const KPLAT_MSG *msg) {
  if (!msg) return 0;
  MSG m = ToSystem(*msg);
  return TranslateMessage(&m) ? 1 : 0;
}

KPLAT_LRESULT KPlatDispatchMessage(const KPLAT_MSG *msg) {
  if (!msg || !msg->hwnd) return 0;
  MSG m = ToSystem(*msg);
  return DispatchMessageA(&m);
}

KPLAT_LRESULT KPlatDefWindowProc(KPLAT_HWND window, uint32_t message, uintptr_t wParam, intptr_t lParam) {
  return DefWindowProcA(Window(window), message, wParam, lParam);
}
