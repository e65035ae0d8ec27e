// DebugCapture.h - collects everything sent to the debugger output while it
// lives.
#pragma once

#include "KPlatBase.h"

#include <string>

struct DebugCapture {
  std::string text;
  DebugCapture() { KPlatSetDebugOutputSink(&DebugCapture::Sink, this); }
  ~DebugCapture() { KPlatSetDebugOutputSink(nullptr, nullptr); }
  DebugCapture(const DebugCapture &) = delete;
  DebugCapture &operator=(const DebugCapture &) = delete;
  static void Sink(void *self, const char *line) { static_cast<DebugCapture *>(self)->text += line; }
};
