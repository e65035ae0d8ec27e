// KPlatMsgBox.cpp - Windows backend of MessageBox: the program's hook, then
// the answer KILN_MSGBOX_ANSWER names (so that tests and unattended runs
// never wait on a box), then MessageBoxA itself. Where nobody can see a box
// (Wine without a display) or the system refuses it, the default button
// answers, with the text on standard error.
#include "KPlatMsgBox.h"

#include "KPlatMsgBoxAnswers.h"
#include "KPlatRawBuffer.h"

#include <windows.h>

#include <cstdlib>
#include <mutex>

namespace {

std::mutex g_hookMutex;
KPLAT_MSGBOX_HOOK g_hook;
void *g_hookContext;

void WriteToStandardError(const kplat::RawText &text) {
  HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
  if (error == nullptr || error == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(error, text.c_str(), static_cast<DWORD>(text.size()), &written, nullptr);
}

int AnswerUnshown(const char *text, const char *caption, uint32_t type, int answer) {
  if (!answer) answer = kplat::DefaultAnswer(type);
  kplat::RawText shown("\n=== ");
  shown += caption;
  shown += " ===\n";
  shown += text;
  shown += "\n(answered ";
  shown += kplat::AnswerName(answer);
  shown += ")\n";
  WriteToStandardError(shown);
  return answer;
}

// Wine without an X or Wayland display puts windows on its null driver,
// where a box is never seen and so never answered. Windows itself always
// has a desktop to show it on.
bool NobodyCanSeeABox() {
  HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  if (!ntdll || !GetProcAddress(ntdll, "wine_get_version")) return false;
  char value[2];
  return GetEnvironmentVariableA("DISPLAY", value, sizeof value) <= 1 &&
         GetEnvironmentVariableA("WAYLAND_DISPLAY", value, sizeof value) <= 1;
}

}  // namespace

void KPlatSetMessageBoxHook(KPLAT_MSGBOX_HOOK hook, void *context) {
  std::lock_guard<std::mutex> guard(g_hookMutex);
  g_hook = hook;
  g_hookContext = context;
}

int KPlatMessageBox(void *owner, const char *text, const char *caption, uint32_t type) {
  if (!text) text = "";
  if (!caption) caption = "Error";
  KPLAT_MSGBOX_HOOK hook;
  void *context;
  {
    std::lock_guard<std::mutex> guard(g_hookMutex);
    hook = g_hook;
    context = g_hookContext;
  }
  if (hook) {
    int answer = hook(context, owner, text, caption, type);
    if (answer) return answer;
  }
  if (const char *configured = getenv("KILN_MSGBOX_ANSWER"))
    return AnswerUnshown(text, caption, type, kplat::MatchAnswer(configured, type));
  if (NobodyCanSeeABox()) return AnswerUnshown(text, caption, type, 0);
  // A box the system cannot show answers 0 (or -1).
  int answer = MessageBoxA(static_cast<HWND>(owner), text, caption, type);
  // An owner the system does not know as a window still gets its box.
  if (answer <= 0 && owner) answer = MessageBoxA(nullptr, text, caption, type);
  if (answer <= 0) return AnswerUnshown(text, caption, type, 0);
  return answer;
}
