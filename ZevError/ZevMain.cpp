// ZevMain.cpp - the process entry: the run-time hands the application the
// command-line tail, which on Linux is the arguments after the program's
// name joined by single blanks, with nothing removed or added.
#include "ZevError.h"

#include <string>

int main(int argc, char **argv) {
  std::string tail;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) tail += ' ';
    tail += argv[i];
  }
  return ZevWinMain(nullptr, nullptr, tail.c_str(), ZEV_SW_SHOWDEFAULT);
}
