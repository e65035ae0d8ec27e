// FakeWindow.cpp - the recording window behind the application's tests.
#include "FakeWindow.h"

#include "ZevError.h"
#include "ZevWindow.h"

// Stands in for the real window functions: calls store their arguments in one global record, and
// results come from fields the test sets beforehand. Resetting also returns createResult to 0, so
// a test that needs a window must set it afterwards.
FakeWindow g_fakeWindow;

void ResetFakeWindow() { g_fakeWindow = FakeWindow{}; }

int ZevWndRegisterClass(void *) { return 1; }

int ZevWndCreateMain(void *, int) {
  ++g_fakeWindow.createCalls;
  // Only a successful creation makes the sender idle.
  if (g_fakeWindow.createResult) SetSendState(SEND_IDLE);
  return g_fakeWindow.createResult;
}

int ZevWndRunMessageLoop(uint32_t) { return 0; }

int ZevWndGetDescription(char *buffer, int maxCount) {
  g_fakeWindow.lastDescriptionMax = maxCount;
  return ZevCopyTypedText(buffer, maxCount, g_fakeWindow.description.c_str());
}

void ZevWndEnableSend(bool enable) { g_fakeWindow.sendEnabled = enable; }
void ZevWndSetCancelText(const char *text) { g_fakeWindow.cancelText = text; }
void ZevWndSetStatusText(const char *text) {
  g_fakeWindow.statusText = text;
  g_fakeWindow.statusHistory.push_back(text);
}
