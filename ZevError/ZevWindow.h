// ZevWindow.h - the window as the portable code of the application sees it.
// A toolkit backend (ZevError/gtk/) implements these calls; the sender and
// the report assembly never touch a toolkit themselves.
#pragma once

#include <cstdint>

// Registers the main window's class (the result is ignored by the caller).
int ZevWndRegisterClass(void *instance);
// Creates the main window and its controls, puts the sender into state 0 and
// shows the window; 0 when the main window cannot be created.
int ZevWndCreateMain(void *instance, int showCommand);
// Runs the message loop until the window is gone; returns the quit code.
int ZevWndRunMessageLoop(uint32_t acceleratorTableId);

// GetWindowText of the description box: Windows-1252 ('?' for what it
// lacks), line breaks as CR LF, at most maxCount - 1 bytes and a NUL.
// Returns the bytes copied.
int ZevWndGetDescription(char *buffer, int maxCount);
void ZevWndEnableSend(bool enable);
void ZevWndSetCancelText(const char *text);
void ZevWndSetStatusText(const char *text);
