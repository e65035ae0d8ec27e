// HardwareBlock.h - checks a hardware block line by line against the
// platform's own figures. Free memory and the memory load change from one
// moment to the next, so those two are only checked to be numbers.
#pragma once

#include <string>

void ExpectHardwareBlock(const std::string &block);
