// KPlatRandom.h - the system's cryptographic random generator, for key making.
#pragma once

#include <cstddef>

// Fills the buffer with random bytes from the system's generator. Returns 1,
// or 0 with the thread's last error set when the generator fails.
int KPlatRandomBytes(void *buffer, size_t size);
