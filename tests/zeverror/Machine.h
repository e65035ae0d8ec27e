// Machine.h - what the application's tests ask of the machine, read through
// other doors than the platform layer that the application uses.
#pragma once

#include <map>
#include <string>

// Checks the hardware block's values (by label, without the colon) against
// the machine's own readings.
void ExpectMachineValues(std::map<std::string, std::string> &values);
// A path in the folder that opens but names no regular file (a named pipe,
// a device).
std::string NonFilePath(const std::string &folder);
// Holds the process to one processor, and gives it back its processors.
bool HoldToOneProcessor();
bool ReleaseProcessors();
// Whether a blank at the end of a path is part of the name (Windows drops
// trailing blanks and dots from a file name).
bool PathsKeepTrailingBlanks();
