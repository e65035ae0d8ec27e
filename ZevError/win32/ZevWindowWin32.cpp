// ZevWindowWin32.cpp - the report window on the Win32 user interface, through
// its ANSI calls: the window class, the main window with its seven controls,
// the layout rule, the window procedure, the About box and the message loop
// whose idle step drives the sender.
//
// Texts, the icon, the accelerators and the About box come from the
// program's resources (ZevError.rc). The sender and the report assembly are
// the portable ones; this file only gives them the controls they change.
#include <windows.h>

#include "ZevError.h"
#include "ZevMessageLoop.h"
#include "ZevWindow.h"

namespace {

// The window state, set once when the window is created.
struct ZevWindowState {
  HINSTANCE stringInstance;  // for LoadString
  HINSTANCE dialogInstance;  // for the About box; the same value
  HWND main;
  HWND reportBox;
  HWND descriptionBox;
  HWND sendButton;
  HWND cancelButton;
  HWND statusLine;
  HACCEL accelerators;
  bool quit;
  WPARAM quitCode;
};

ZevWindowState g_window;
// Created on the first WM_CTLCOLORSTATIC of the status line, kept for the
// life of the process.
HBRUSH g_statusBrush;

constexpr int kZevResourceTextSize = 1204;
constexpr COLORREF kZevWhite = 0x00FFFFFF;
constexpr COLORREF kZevBlue = 0x00FF0000;  // red 0, green 0, blue 255

}  // namespace

static INT_PTR CALLBACK AboutProc(HWND dialog, UINT message, WPARAM wParam, LPARAM) {
  switch (message) {
  case WM_INITDIALOG: return TRUE;
  case WM_COMMAND:
    if (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL) {
      EndDialog(dialog, LOWORD(wParam));
      return TRUE;
    }
    break;
  default: break;
  }
  return FALSE;
}

// The layout rule: the five kept controls follow the client rectangle,
// moved without repainting each. The parent's background is erased over
// them (it does not clip its children), and a control moved without
// repainting keeps only what was marked for painting where it stood: the
// Send button showed half its face after the first show, the buttons none
// after a resize. So the window and its controls are painted once, whole,
// after every layout.
static void LayOutControls(HWND window) {
  RECT client;
  GetClientRect(window, &client);
  const int l = client.left, t = client.top;
  const int w = client.right - client.left, h = client.bottom - client.top;
  MoveWindow(g_window.reportBox, l + 5, t + 103, w - 10, h - 153, FALSE);
  MoveWindow(g_window.descriptionBox, l + 5, t + 48, w - 10, 50, FALSE);
  MoveWindow(g_window.sendButton, w / 2 - 50, h - 25, 100, 20, FALSE);
  MoveWindow(g_window.cancelButton, w - 105, h - 25, 100, 20, FALSE);
  MoveWindow(g_window.statusLine, l + 5, h - 45, w - 7, 15, FALSE);
  RedrawWindow(window, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN);
}

static LRESULT OnCommand(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (LOWORD(wParam)) {
  case IDC_SEND: ZevSendCommand(); return 0;
  case IDC_CANCEL:
  case IDM_EXIT: DestroyWindow(window); return 0;
  case IDM_ABOUT:
    DialogBoxParamA(g_window.dialogInstance, MAKEINTRESOURCEA(IDD_ABOUT), window, AboutProc, 0);
    return 0;
  default: return DefWindowProcA(window, message, wParam, lParam);
  }
}

// White on pure blue for the status line; every other static is drawn the
// default way.
static LRESULT OnColourStatic(HWND window, WPARAM wParam, LPARAM lParam) {
  if (reinterpret_cast<HWND>(lParam) != g_window.statusLine || !g_window.statusLine)
    return DefWindowProcA(window, WM_CTLCOLORSTATIC, wParam, lParam);
  HDC dc = reinterpret_cast<HDC>(wParam);
  SetTextColor(dc, kZevWhite);
  SetBkColor(dc, kZevBlue);
  if (!g_statusBrush) g_statusBrush = CreateSolidBrush(kZevBlue);
  return reinterpret_cast<LRESULT>(g_statusBrush);
}

// WM_DESTROY: a send still connecting or under way is cut with a reset, so
// the server never stores the part it got as a whole report. The controls
// are gone with the window: what the sender might still say goes nowhere.
static void OnDestroy() {
  AbortSend();
  g_window.reportBox = g_window.descriptionBox = nullptr;
  g_window.sendButton = g_window.cancelButton = g_window.statusLine = nullptr;
  g_window.main = nullptr;
  PostQuitMessage(0);
}

static LRESULT CALLBACK MainWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
  case WM_CREATE: return 0;
  case WM_DESTROY: OnDestroy(); return 0;
  case WM_SIZE: LayOutControls(window); return 0;
  case WM_PAINT: {
    PAINTSTRUCT paint;
    BeginPaint(window, &paint);
    RECT client;
    GetClientRect(window, &client);
    EndPaint(window, &paint);
    return 0;
  }
  case WM_COMMAND: return OnCommand(window, message, wParam, lParam);
  case WM_CTLCOLORSTATIC: return OnColourStatic(window, wParam, lParam);
  default: return DefWindowProcA(window, message, wParam, lParam);
  }
}

int ZevWndRegisterClass(void *instance) {
  HINSTANCE module = static_cast<HINSTANCE>(instance);
  WNDCLASSEXA windowClass{};
  windowClass.cbSize = sizeof windowClass;
  windowClass.style = CS_HREDRAW | CS_VREDRAW;
  windowClass.lpfnWndProc = MainWindowProc;
  windowClass.hInstance = module;
  windowClass.hIcon = LoadIconA(module, MAKEINTRESOURCEA(IDI_APP));
  windowClass.hCursor = LoadCursorA(nullptr, reinterpret_cast<LPCSTR>(IDC_ARROW));
  windowClass.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(COLOR_SCROLLBAR + 1));
  windowClass.lpszClassName = ZevWindowClass;
  windowClass.hIconSm = LoadIconA(module, MAKEINTRESOURCEA(IDI_APP));
  return RegisterClassExA(&windowClass) != 0;
}

static void SetGuiFont(HWND control) {
  SendMessageA(control, WM_SETFONT, reinterpret_cast<WPARAM>(GetStockObject(DEFAULT_GUI_FONT)), FALSE);
}

static HWND NewControl(const char *className, const char *text, DWORD exStyle, DWORD style, int x, int y,
                       int width, int height, int id, bool guiFont) {
  HWND control = CreateWindowExA(exStyle, className, text, WS_CHILD | WS_VISIBLE | style, x, y, width, height,
                                 g_window.main, reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)),
                                 g_window.stringInstance, nullptr);
  if (guiFont) SetGuiFont(control);
  return control;
}

static const char *LoadText(uint32_t id, char *buffer) {
  buffer[0] = '\0';
  LoadStringA(g_window.stringInstance, id, buffer, kZevResourceTextSize);
  return buffer;
}

// The seven controls in their order, placed for the client rectangle the
// window has at creation.
static void CreateControls() {
  RECT client;
  GetClientRect(g_window.main, &client);
  const int l = client.left, t = client.top;
  const int w = client.right - client.left, h = client.bottom - client.top;
  char text[kZevResourceTextSize];

  NewControl("STATIC", LoadText(IDS_INTRO, text), 0, SS_LEFT, l + 5, t, w - 10, 30, 0, true);
  g_window.reportBox = NewControl("EDIT", "edit", WS_EX_CLIENTEDGE,
                                  WS_BORDER | WS_VSCROLL | ES_READONLY | ES_MULTILINE, l, t + 20, w, h - 40, 0,
                                  true);
  SendMessageA(g_window.reportBox, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(ReportText ? ReportText : ""));
  NewControl("STATIC", LoadText(IDS_DESCRIBE, text), 0, SS_LEFT, l + 5, t + 30, w - 10, 18, 0, false);
  g_window.descriptionBox = NewControl("EDIT", "", WS_EX_CLIENTEDGE, WS_BORDER | WS_VSCROLL | ES_MULTILINE, l,
                                       t + 48, w - 10, 50, IDC_DESCRIPTION, true);
  g_window.sendButton =
      NewControl("BUTTON", LoadText(IDS_SEND, text), 0, BS_PUSHBUTTON, w - 50, h - 25, 100, 20, IDC_SEND, true);
  g_window.cancelButton =
      NewControl("BUTTON", LoadText(IDS_CANCEL, text), 0, BS_PUSHBUTTON, 0, 0, 100, 20, IDC_CANCEL, true);
  g_window.statusLine = NewControl("STATIC", nullptr, 0, SS_CENTER, 0, h - 45, w, 20, 0, true);
}

int ZevWndCreateMain(void *instance, int showCommand) {
  HINSTANCE module = static_cast<HINSTANCE>(instance);
  g_window = ZevWindowState{};
  g_window.stringInstance = module;
  g_window.dialogInstance = module;
  g_window.main = CreateWindowExA(WS_EX_CONTROLPARENT, ZevWindowClass, ZevWindowTitle,
                                  WS_CAPTION | WS_SYSMENU | WS_THICKFRAME, CW_USEDEFAULT, 0, 640, 400, nullptr,
                                  nullptr, module, nullptr);
  if (!g_window.main) return 0;
  CreateControls();
  SetSendState(SEND_IDLE);
  ShowWindow(g_window.main, showCommand);
  UpdateWindow(g_window.main);
  return 1;
}

// The message loop (ZevMessageLoop.h) over the thread's queue: a message is
// waiting when a peek without removing finds one; each is handed to the
// accelerator table first and only otherwise translated and dispatched.
// The table translates for the main window whichever control the key went
// to: for the control itself (the description box, once the user has typed
// there) the command would go to the control and Alt+"?" would do nothing.
static bool QueuePending(void *) {
  MSG message;
  return PeekMessageA(&message, nullptr, 0, 0, PM_NOREMOVE) != 0;
}

// A GetMessage that fails (-1) counts as a message: the record is zeroed
// first, so what is handed on is an empty message, never stale bytes.
static void QueueDispatchOne(void *) {
  MSG message{};
  if (GetMessageA(&message, nullptr, 0, 0) == 0) {
    g_window.quit = true;
    g_window.quitCode = message.wParam;
    return;
  }
  HWND commandWindow = g_window.main ? g_window.main : message.hwnd;
  if (!TranslateAcceleratorA(commandWindow, g_window.accelerators, &message)) {
    TranslateMessage(&message);
    DispatchMessageA(&message);
  }
}

static bool QueueQuitPosted(void *) { return g_window.quit; }

int ZevWndRunMessageLoop(uint32_t acceleratorTableId) {
  g_window.accelerators = LoadAcceleratorsA(g_window.stringInstance, MAKEINTRESOURCEA(acceleratorTableId));
  g_window.quit = false;
  g_window.quitCode = 0;
  const ZEV_EVENT_QUEUE queue = {QueuePending, QueueDispatchOne, QueueQuitPosted, nullptr};
  ZevRunMessageLoop(queue);
  return static_cast<int>(g_window.quitCode);
}

// --- what the sender and the report assembly change ---------------------------

int ZevWndGetDescription(char *buffer, int maxCount) {
  if (!buffer || maxCount <= 0) return 0;
  buffer[0] = '\0';
  if (!g_window.descriptionBox) return 0;
  return GetWindowTextA(g_window.descriptionBox, buffer, maxCount);
}

void ZevWndEnableSend(bool enable) {
  if (g_window.sendButton) EnableWindow(g_window.sendButton, enable ? TRUE : FALSE);
}

void ZevWndSetCancelText(const char *text) {
  if (g_window.cancelButton) SendMessageA(g_window.cancelButton, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text));
}

void ZevWndSetStatusText(const char *text) {
  if (g_window.statusLine) SendMessageA(g_window.statusLine, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text));
}
