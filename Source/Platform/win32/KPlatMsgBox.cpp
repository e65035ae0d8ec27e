// KPlatMsgBox.cpp - Windows backend of MessageBox: the program's hook, then
// the answer KILN_MSGBOX_ANSWER names (so that tests and unattended runs
// never wait on a box), then MessageBoxA itself; should the system refuse
// the box, the default button answers, with the text on standard error.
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
  // A failed box answers 0 (Wine without a display: -1).
  int answer = MessageBoxA(static_cast<HWND>(owner), text, caption, type);
  // An owner the system does not know as a window still gets its box.
  if (answer <= 0 && owner) answer = MessageBoxA(nullptr, text, caption, type);
  if (answer <= 0) return AnswerUnshown(text, caption, type, 0);
  return answer;
}
