// KMd5.h - the MD5 message digest (RFC 1321), used for the archives'
// per-file checksums.
#pragma once

#include <cstdint>

struct KMD5_CONTEXT {
  uint32_t state[4];
  uint32_t count[2];  // bits fed, low word first
  uint8_t buffer[64];
};

void MD5Init(KMD5_CONTEXT *context);
void MD5Update(KMD5_CONTEXT *context, const void *data, uint32_t size);
// Writes the 16-byte digest and clears the context.
void MD5Final(KMD5_CONTEXT *context, uint8_t digest[16]);
