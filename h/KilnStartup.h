// KilnStartup.h - starting and stopping the library in a program that embeds it.
#pragma once

#include "KResource.h"

#include <cstddef>

// Runs ahead of every ordinary static initialiser (on Linux as a constructor of
// the highest priority): starts the debug logs' locks and the memory manager.
// Calling it again does nothing.
void KilnStaticEntryPoint();
// Fills the number parser's digit table, sets option 1 and prepares the locks.
void KilnInitialize();
// Stops the modules in order and registers the final exit step, which stops
// the memory manager and the error module and ends the process with the
// library's recorded exit code.
void KilnShutdown();

// Registers the program's string resources (KResource.h). The table must
// outlive its use; registering replaces the previous table, null clears it.
void KilnRegisterStringTable(const KILN_STRING_RESOURCE *table, size_t count);
