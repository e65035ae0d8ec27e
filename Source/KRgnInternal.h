// KRgnInternal.h - the region module's hooks for its own tests.
#pragma once

#include <cstdint>

// Sets the next handle number and whether the numbers have wrapped, so that
// tests reach the wrap-around without creating billions of regions.
void KRgnSetNextHandle(uint32_t next, int wrapped);
