// Signature verification on arbitrary keys and data. Input: a byte choosing
// the modulus size (21 to 128 bytes; below 64 the key is refused), one
// choosing the exponent length (1 to 8), one choosing the piece size for
// streaming, then the modulus, the exponent and the data. Fed whole and in pieces, the verdict must agree.
#include "KMem.h"
#include "KSignature.h"

#include <cstdlib>

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  KMemInitialize();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 3) return 0;
  uint32_t n = 21 + data[0] % 108;
  uint32_t exponentLength = 1 + data[1] % 8;
  uint32_t piece = 1 + data[2];
  data += 3;
  size -= 3;
  if (size < n + exponentLength) return 0;
  const uint8_t *modulus = data, *exponent = data + n;
  const uint8_t *message = exponent + exponentLength;
  uint32_t length = static_cast<uint32_t>(size - n - exponentLength);

  int whole = KSignatureVerify(message, length, modulus, n, exponent, exponentLength);
  HKSIGNATURE v = nullptr;
  KSignatureBegin(&v, n, exponentLength);
  for (uint32_t at = 0; at < length; at += piece) KSignatureUpdate(v, message + at, length - at < piece ? length - at : piece);
  int streamed = KSignatureEnd(v, modulus, exponent);
  if (whole != streamed) abort();
  return 0;
}
