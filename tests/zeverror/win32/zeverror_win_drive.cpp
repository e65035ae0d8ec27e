// zeverror_win_drive - drives ZevError's Win32 window from another process,
// as a person at the keyboard would reach it: finds the window, reads its
// controls where they are on the screen, resizes it, sends it keys and
// clicks, and reads back texts and states.
//
// It reads commands, one a line, from its input and answers each with lines
// of facts and a last line "ok" or "fail <reason>", so the test that starts
// it (a script on the build machine) decides what the facts must be.
//
//   wait-window SECONDS          the main window exists and shows a status
//   window                       class, title, styles and outer size
//   controls                     every child: kind, id, text, client rectangle
//   resize WIDTH HEIGHT          sets the client area's size
//   key CHAR alt|plain           the character typed, with Alt held or not
//   click-at CONTROL             a mouse click in the middle of a control
//   about                        the About box (when one is open)
//   close-about ok|escape|close  closes it and waits until it is gone
//   set-description TEXT         replaces the description box's text
//   click send|cancel            clicks a button
//   status                       status text, Cancel's text, Send enabled
//   wait-status TEXT SECONDS     until the status line reads TEXT
//   origin                       the client area's origin on the screen
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

HWND g_main;

std::string TextOf(HWND window) {
  char text[4096];
  text[0] = '\0';
  // WM_GETTEXT reaches a window of another process; GetWindowText would
  // not ask a control there.
  SendMessageTimeoutA(window, WM_GETTEXT, sizeof text, reinterpret_cast<LPARAM>(text), SMTO_ABORTIFHUNG, 5000,
                      nullptr);
  return text;
}

// Control texts on one line: CR and LF written as \r and \n.
std::string Escaped(const std::string &text) {
  std::string out;
  for (char c : text) {
    if (c == '\r') out += "\\r";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

std::string ClassOf(HWND window) {
  char name[256];
  name[0] = '\0';
  GetClassNameA(window, name, sizeof name);
  return name;
}

std::vector<HWND> Children(HWND parent) {
  std::vector<HWND> children;
  for (HWND child = GetWindow(parent, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT))
    children.push_back(child);
  return children;
}

// Children are listed in creation order, which is what tells the two labels
// and the status line apart.
enum { kIntro, kReport, kDescribe, kDescription, kSend, kCancel, kStatus, kControls };
const char *const kNames[kControls] = {"intro", "report", "describe", "description", "send", "cancel", "status"};

HWND Control(int which) {
  std::vector<HWND> children = Children(g_main);
  return which < static_cast<int>(children.size()) ? children[which] : nullptr;
}

RECT ClientRectOf(HWND control) {
  RECT box;
  GetWindowRect(control, &box);
  MapWindowPoints(HWND_DESKTOP, g_main, reinterpret_cast<POINT *>(&box), 2);
  return box;
}

HWND AboutBox() {
  for (HWND found = FindWindowExA(nullptr, nullptr, "#32770", nullptr); found;
       found = FindWindowExA(nullptr, found, "#32770", nullptr))
    if (GetWindow(found, GW_OWNER) == g_main && IsWindowVisible(found)) return found;
  return nullptr;
}

template <typename Probe>
bool WaitFor(Probe probe, double seconds) {
  DWORD deadline = GetTickCount() + static_cast<DWORD>(seconds * 1000);
  while (!probe()) {
    if (static_cast<LONG>(GetTickCount() - deadline) > 0) return false;
    Sleep(20);
  }
  return true;
}

bool Fail(const char *reason) {
  printf("fail %s\n", reason);
  return false;
}

bool WaitWindow(double seconds) {
  bool found = WaitFor(
      [] {
        g_main = FindWindowA("ZEVERROR", nullptr);
        HWND status = g_main ? Control(kStatus) : nullptr;
        return status && !TextOf(status).empty();
      },
      seconds);
  if (!found) return Fail("no ZevError window");
  printf("window found\n");
  return true;
}

bool Window() {
  RECT outer;
  GetWindowRect(g_main, &outer);
  printf("class %s\n", ClassOf(g_main).c_str());
  printf("title %s\n", TextOf(g_main).c_str());
  printf("style 0x%08lx\n", static_cast<unsigned long>(GetWindowLongA(g_main, GWL_STYLE)));
  printf("exstyle 0x%08lx\n", static_cast<unsigned long>(GetWindowLongA(g_main, GWL_EXSTYLE)));
  printf("size %ld %ld\n", outer.right - outer.left, outer.bottom - outer.top);
  printf("enabled %d\n", IsWindowEnabled(g_main) ? 1 : 0);
  return true;
}

bool Controls() {
  std::vector<HWND> children = Children(g_main);
  if (children.size() != kControls) return Fail("the window does not hold seven controls");
  for (int i = 0; i < kControls; ++i) {
    RECT box = ClientRectOf(children[i]);
    printf("control %s %s %ld %ld %ld %ld %ld 0x%08lx %d %s\n", kNames[i], ClassOf(children[i]).c_str(),
           static_cast<long>(GetDlgCtrlID(children[i])), box.left, box.top, box.right - box.left,
           box.bottom - box.top, static_cast<unsigned long>(GetWindowLongA(children[i], GWL_STYLE)),
           IsWindowEnabled(children[i]) ? 1 : 0, Escaped(TextOf(children[i])).c_str());
  }
  return true;
}

bool Resize(int width, int height) {
  RECT outer = {0, 0, width, height};
  AdjustWindowRectEx(&outer, static_cast<DWORD>(GetWindowLongA(g_main, GWL_STYLE)), FALSE,
                     static_cast<DWORD>(GetWindowLongA(g_main, GWL_EXSTYLE)));
  SetWindowPos(g_main, nullptr, 0, 0, outer.right - outer.left, outer.bottom - outer.top,
               SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  RECT client{};
  bool sized = WaitFor(
      [&] {
        GetClientRect(g_main, &client);
        return client.right == width && client.bottom == height;
      },
      10);
  printf("client %ld %ld\n", client.right, client.bottom);
  return sized ? true : Fail("the client area did not take the size");
}

// Input goes in as the keyboard and the mouse would give it (SendInput), to
// whichever window has the focus: the accelerator table looks at the real
// state of the Alt key, which no posted message sets.
void SendKey(WORD key, bool up) {
  INPUT input{};
  input.type = INPUT_KEYBOARD;
  input.ki.wVk = key;
  input.ki.wScan = static_cast<WORD>(MapVirtualKeyA(key, MAPVK_VK_TO_VSC));
  input.ki.dwFlags = up ? KEYEVENTF_KEYUP : 0;
  SendInput(1, &input, sizeof input);
  Sleep(30);
}

bool Key(char character, bool alt) {
  SHORT scan = VkKeyScanA(character);
  if (scan == -1) return Fail("the keyboard has no such key");
  bool shift = (scan & 0x100) != 0;
  WORD key = static_cast<WORD>(scan & 0xFF);
  if (alt) SendKey(VK_MENU, false);
  if (shift) SendKey(VK_SHIFT, false);
  SendKey(key, false);
  SendKey(key, true);
  if (shift) SendKey(VK_SHIFT, true);
  if (alt) SendKey(VK_MENU, true);
  Sleep(200);
  return true;
}

bool ClickAt(HWND control) {
  RECT box;
  GetWindowRect(control, &box);
  POINT centre = {(box.left + box.right) / 2, (box.top + box.bottom) / 2};
  SetForegroundWindow(g_main);
  INPUT input[3] = {};
  for (INPUT &one : input) one.type = INPUT_MOUSE;
  input[0].mi.dx = centre.x * 65535 / (GetSystemMetrics(SM_CXSCREEN) - 1);
  input[0].mi.dy = centre.y * 65535 / (GetSystemMetrics(SM_CYSCREEN) - 1);
  input[0].mi.dwFlags = MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE;
  input[1].mi.dwFlags = MOUSEEVENTF_LEFTDOWN;
  input[2].mi.dwFlags = MOUSEEVENTF_LEFTUP;
  SendInput(3, input, sizeof input[0]);
  Sleep(200);
  return true;
}

bool About() {
  HWND about = nullptr;
  if (!WaitFor([&] { return (about = AboutBox()) != nullptr; }, 10)) return Fail("no About box");
  printf("caption %s\n", TextOf(about).c_str());
  printf("main-enabled %d\n", IsWindowEnabled(g_main) ? 1 : 0);
  for (HWND child : Children(about))
    printf("item %s %ld %s\n", ClassOf(child).c_str(), static_cast<long>(GetDlgCtrlID(child)),
           Escaped(TextOf(child)).c_str());
  return true;
}

bool CloseAbout(const std::string &how) {
  HWND about = AboutBox();
  if (!about) return Fail("no About box");
  if (how == "ok") PostMessageA(GetDlgItem(about, IDOK), BM_CLICK, 0, 0);
  else if (how == "escape") PostMessageA(about, WM_KEYDOWN, VK_ESCAPE, 1);
  else PostMessageA(about, WM_SYSCOMMAND, SC_CLOSE, 0);
  if (!WaitFor([] { return AboutBox() == nullptr; }, 10)) return Fail("the About box stays open");
  if (!WaitFor([] { return IsWindowEnabled(g_main) != FALSE; }, 10)) return Fail("the window stays disabled");
  printf("about closed\n");
  return true;
}

bool Status() {
  printf("status %s\n", TextOf(Control(kStatus)).c_str());
  printf("cancel %s\n", TextOf(Control(kCancel)).c_str());
  printf("send-enabled %d\n", IsWindowEnabled(Control(kSend)) ? 1 : 0);
  return true;
}

bool Origin() {
  POINT origin = {0, 0};
  ClientToScreen(g_main, &origin);
  printf("origin %ld %ld\n", origin.x, origin.y);
  return true;
}

bool Run(const std::string &line) {
  char command[64] = "";
  int used = 0;
  sscanf(line.c_str(), "%63s %n", command, &used);
  std::string rest = line.substr(static_cast<size_t>(used));
  std::string verb = command;
  if (verb == "wait-window") return WaitWindow(atof(rest.c_str()));
  if (!g_main || !IsWindow(g_main)) return Fail("no window");
  if (verb == "window") return Window();
  if (verb == "controls") return Controls();
  if (verb == "resize") {
    int width = 0, height = 0;
    sscanf(rest.c_str(), "%d %d", &width, &height);
    return Resize(width, height);
  }
  if (verb == "key" && rest.size() >= 1) return Key(rest[0], rest.find(" alt") != std::string::npos);
  if (verb == "click-at") {
    for (int i = 0; i < kControls; ++i)
      if (rest == kNames[i]) return ClickAt(Control(i));
    return Fail("no such control");
  }
  if (verb == "about") return About();
  if (verb == "close-about") return CloseAbout(rest);
  if (verb == "set-description") {
    SendMessageA(Control(kDescription), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(rest.c_str()));
    return true;
  }
  if (verb == "click") {
    PostMessageA(Control(rest == "send" ? kSend : kCancel), BM_CLICK, 0, 0);
    return true;
  }
  if (verb == "status") return Status();
  if (verb == "wait-status") {
    size_t space = rest.rfind(' ');
    std::string wanted = rest.substr(0, space);
    double seconds = atof(rest.c_str() + space + 1);
    if (!WaitFor([&] { return IsWindow(g_main) && TextOf(Control(kStatus)) == wanted; }, seconds))
      return Fail(("the status line reads " + TextOf(Control(kStatus))).c_str());
    return true;
  }
  if (verb == "origin") return Origin();
  return Fail("unknown command");
}

}  // namespace

int main() {
  setvbuf(stdout, nullptr, _IONBF, 0);
  char line[4096];
  while (fgets(line, sizeof line, stdin)) {
    std::string text = line;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (text == "quit") break;
    if (Run(text)) printf("ok\n");
  }
  return 0;
}
