// The big-number module allocates through the memory manager: start it before
// any test runs.
#include "KMem.h"

namespace {
const bool kHeapStarted = (KMemInitialize(), true);
}
