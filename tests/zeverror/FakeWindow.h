// FakeWindow.h - a window that records what the application asks of it, so
// the report assembly and the sender run without a toolkit.
#pragma once

#include <string>
#include <vector>

struct FakeWindow {
  std::string description;          // what the user "typed"
  int lastDescriptionMax = -1;      // maxCount of the last read
  bool sendEnabled = true;
  std::string cancelText = "Cancel";
  std::string statusText;
  std::vector<std::string> statusHistory;
  int createCalls = 0;
  int createResult = 0;             // 0: window creation fails
};

extern FakeWindow g_fakeWindow;
void ResetFakeWindow();
