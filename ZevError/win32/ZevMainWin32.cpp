// ZevMainWin32.cpp - the process entry on Windows: the C run-time's start-up
// hands WinMain the command-line tail (the text after the program's name and
// the blanks behind it) and the show command of the start-up information.
#include <windows.h>

#include "ZevError.h"

int WINAPI WinMain(HINSTANCE instance, HINSTANCE previousInstance, LPSTR commandLine, int showCommand) {
  return ZevWinMain(instance, previousInstance, commandLine, showCommand);
}
