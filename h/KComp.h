// KComp.h - the multi-method compressor: a block carries in its first byte the
// set of methods applied to it, so a reader needs only the block and the size
// the data had before compression.
#pragma once

#include <cstdint>

// Method bits of the mask byte. Bits 0x04 and 0x08 belong to no method.
#define KCOMP_HUFFMAN       0x01u  // adaptive Huffman coder
#define KCOMP_ZLIB          0x02u  // zlib stream
#define KCOMP_BZIP2         0x10u  // bzip2 block
#define KCOMP_SPARSE        0x20u  // zero-run coder
#define KCOMP_ADPCM_MONO    0x40u  // lossy ADPCM, one channel of 16-bit samples
#define KCOMP_ADPCM_STEREO  0x80u  // lossy ADPCM, two interleaved channels

// Compresses `sourceSize` bytes with the methods of `mask`. `*destinationSize`
// is the capacity on entry (at least `sourceSize`) and the block's length on
// return; data that no chain shrinks by two bytes is stored as it is.
// `type` selects the Huffman table (ADPCM methods replace it), `level` the zlib
// level and the ADPCM bits per sample. Source and destination may overlap.
int KCompCompress(void *destination, uint32_t *destinationSize, const void *source,
                  uint32_t sourceSize, uint32_t mask, int type, int level);

// Expands a block. `*destinationSize` is the uncompressed size (the capacity)
// on entry and the bytes produced on return. Returns 0 with last error 87 for
// bad arguments, 0 with the last error untouched for a damaged block.
int KCompDecompress(void *destination, uint32_t *destinationSize, const void *source,
                    uint32_t sourceSize);
int KCompDecompressEx(void *destination, uint32_t *destinationSize, const void *source,
                      uint32_t sourceSize, uintptr_t context);

// Frees the shared work buffer; a step of the library's stop sequence.
int KCompDestroy();
