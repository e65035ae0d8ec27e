// KSha1.h - the SHA-1 message digest (FIPS 180-1), used by the signatures.
#pragma once

#include <cstdint>

struct KSHA1_CONTEXT {
  uint32_t count[2];  // bits fed, low word first
  uint32_t state[5];
  uint8_t buffer[64];
};

void SHA1Init(KSHA1_CONTEXT *context);
void SHA1Update(KSHA1_CONTEXT *context, const void *data, uint32_t size);
// Writes the 20-byte digest (the state words big-endian) and clears the context.
void SHA1Final(KSHA1_CONTEXT *context, uint8_t digest[20]);
