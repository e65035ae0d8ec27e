// HardwareBlock.h - checks a hardware block line by line against readings
// of the machine taken independently of the platform layer. Free memory and
// the memory load change from one moment to the next, so those two are only
// checked to be in range.
#pragma once

#include <string>

void ExpectHardwareBlock(const std::string &block);
