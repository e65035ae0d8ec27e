// KStrPrintfInternal.h - the positional formatter over arguments whose types
// are known, for the library's own tests and fuzz targets: a format that
// asks for an argument beyond the list or of another type is refused.
#pragma once

#include <cstdint>

enum KSTR_ARG_TYPE : uint8_t {
  KSTR_ARG_NONE,  // no conversion names this index: fetched as 4 bytes
  KSTR_ARG_INT32,
  KSTR_ARG_INT64,
  KSTR_ARG_DOUBLE,
  KSTR_ARG_LONG_DOUBLE,
  KSTR_ARG_POINTER,
};

struct KSTR_TYPED_ARG {
  KSTR_ARG_TYPE type;
  union {
    int32_t i32;
    long long i64;
    double d;
    long double ld;
    const void *p;
  };
};

// Formats like KStrPrintfPositional with args[0..count) as the arguments.
// Refused (last error 87, an empty buffer, 0) when the format is refused
// there or names an argument that is not in the list or has another type.
uint32_t KStrPrintfPositionalTyped(char *buffer, uint32_t size, const char *format, const KSTR_TYPED_ARG *args,
                                   uint32_t count);
