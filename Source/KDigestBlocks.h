// KDigestBlocks.h - the 64-byte block buffering that MD5 and SHA-1 share:
// count the bits fed, fill the pending block, run the compression function on
// every whole block.
#pragma once

#include <cstdint>
#include <cstring>

template <typename Context, typename Transform>
inline void KDigestFeed(Context *context, const void *data, uint32_t size, Transform transform) {
  if (!size) return;
  const uint8_t *in = static_cast<const uint8_t *>(data);
  uint32_t used = (context->count[0] >> 3) & 63;
  uint64_t bits = (static_cast<uint64_t>(context->count[1]) << 32 | context->count[0]) + (static_cast<uint64_t>(size) << 3);
  context->count[0] = static_cast<uint32_t>(bits);
  context->count[1] = static_cast<uint32_t>(bits >> 32);
  if (used) {
    uint32_t room = 64 - used;
    if (size < room) {
      memcpy(context->buffer + used, in, size);
      return;
    }
    memcpy(context->buffer + used, in, room);
    transform(context->state, context->buffer);
    in += room;
    size -= room;
  }
  for (; size >= 64; in += 64, size -= 64) transform(context->state, in);
  memcpy(context->buffer, in, size);
}

// The padding: 0x80, zeros up to 56 bytes into a block, then the 8-byte
// length that the caller has already encoded in its byte order.
template <typename Context, typename Update>
inline void KDigestPad(Context *context, const uint8_t length[8], Update update) {
  uint32_t used = (context->count[0] >> 3) & 63;
  static const uint8_t padding[64] = {0x80};
  update(context, padding, used < 56 ? 56 - used : 120 - used);
  update(context, length, 8);
}

// The SHA-1 compression functions, one block at a time. The digest picks the
// fastest the processor offers on first use; both are named here so that
// each can be checked on its own.
using KDigestTransform = void (*)(uint32_t state[5], const uint8_t block[64]);
void KSha1TransformPortable(uint32_t state[5], const uint8_t block[64]);
// The transform built on the processor's SHA instructions, or null when the
// processor (or the build's target) has none.
KDigestTransform KSha1TransformAccelerated();
