// KStrPrintf.cpp - bounded formatted printing, and the positional formatter
// that lets a translated format take its arguments in another order
// ("%2$s %1$s").
//
// The positional formatter reads the format twice. The first pass finds the
// conversions and the type each argument index has; the arguments are then
// fetched in index order; the second pass prints every conversion, rewritten
// without its "n$", through the C run-time with the argument it names.
// Each rewritten conversion is checked to hold exactly one conversion that
// takes exactly the argument passed, so no format can make the run-time
// read an argument that is not there or write through %n.
#include "KStr.h"

#include "KErr.h"
#include "KOpt.h"

#include <cstdio>
#include <cstring>

namespace {

void SetInvalidParameter() { KErrSetLastError(KERR_WIN_INVALID_PARAMETER); }

// --- first pass -----------------------------------------------------------------------

enum KSTR_ARG_TYPE : uint8_t {
  KSTR_ARG_NONE,    // no conversion names this index: fetched as 4 bytes
  KSTR_ARG_INT32,
  KSTR_ARG_INT64,
  KSTR_ARG_DOUBLE,
  KSTR_ARG_POINTER,
};

struct KSTR_CONVERSION {
  uint32_t start;     // offset of the '%' in the format
  uint32_t length;    // up to and including the conversion character
  int32_t argIndex;   // -1 for a conversion that takes no argument
  KSTR_ARG_TYPE type;
};

struct KSTR_ARGUMENT {
  KSTR_ARG_TYPE type;
  union {
    int32_t i32;
    long long i64;
    double d;
    const void *p;
  };
};

struct KSTR_POSITIONAL_WORK {
  KSTR_ARGUMENT args[KSTR_POSITIONAL_MAX_ARGS];
  KSTR_CONVERSION conversions[KSTR_POSITIONAL_MAX_CONVERSIONS];
  uint32_t argCount;
  uint32_t conversionCount;
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads the conversion whose '%' is at format[start]; returns its record.
KSTR_CONVERSION ReadConversion(const char *format, uint32_t start, int32_t *runningIndex, bool *badIndex) {
  KSTR_CONVERSION conversion{start, 0, -1, KSTR_ARG_NONE};
  uint32_t number = 0;
  int32_t explicitIndex = -1;
  bool is64 = false;
  uint32_t i = start + 1;
  for (;;) {
    char c = format[i];
    if (c == '\0') break;
    if (IsDigit(c)) {
      // Saturate: an index this large is refused below anyway.
      number = number > 100000u ? number : number * 10u + static_cast<uint32_t>(c - '0');
      ++i;
      continue;
    }
    ++i;
    if (c == '$') {
      explicitIndex = number == 0 ? 0 : static_cast<int32_t>(number - 1);
      if (number > KSTR_POSITIONAL_MAX_ARGS) *badIndex = true;
    } else if (c == 'I' && format[i] == '6' && format[i + 1] == '4') {
      is64 = true;
      i += 2;
    } else if (c == 'l' && format[i] == 'l') {
      is64 = true;
      ++i;
    } else if (strchr("cCdDiuUxX", c)) {
      conversion.type = is64 ? KSTR_ARG_INT64 : KSTR_ARG_INT32;
      break;
    } else if (strchr("efgEFG", c)) {
      conversion.type = KSTR_ARG_DOUBLE;
      break;
    } else if (strchr("sSpP", c)) {
      conversion.type = KSTR_ARG_POINTER;
      break;
    } else if (c == '%') {
      break;
    }
    number = 0;
  }
  conversion.length = i - start;
  if (conversion.type != KSTR_ARG_NONE) {
    int32_t index = explicitIndex >= 0 ? explicitIndex : *runningIndex;
    if (index >= static_cast<int32_t>(KSTR_POSITIONAL_MAX_ARGS)) *badIndex = true;
    conversion.argIndex = index;
    *runningIndex = index + 1;
  }
  return conversion;
}

// Records every conversion and the type of every argument index. False when
// the format needs more conversions or arguments than the work area holds.
bool ScanFormat(const char *format, KSTR_POSITIONAL_WORK *work) {
  work->argCount = 0;
  work->conversionCount = 0;
  int32_t runningIndex = 0;
  bool badIndex = false;
  for (uint32_t i = 0; format[i];) {
    if (format[i] != '%') {
      ++i;
      continue;
    }
    if (work->conversionCount == KSTR_POSITIONAL_MAX_CONVERSIONS) return false;
    KSTR_CONVERSION conversion = ReadConversion(format, i, &runningIndex, &badIndex);
    if (badIndex) return false;
    if (conversion.argIndex >= 0) {
      auto index = static_cast<uint32_t>(conversion.argIndex);
      while (work->argCount <= index) work->args[work->argCount++].type = KSTR_ARG_NONE;
      // The last conversion naming an index sets its type, except that a
      // pointer stays a pointer when a 32-bit integer conversion also names
      // it: where both are 4 bytes this changes nothing, and where pointers
      // are wider "%1$s %1$d" still hands the string conversion the whole
      // address instead of half of one.
      KSTR_ARG_TYPE &type = work->args[index].type;
      if (type != KSTR_ARG_POINTER || conversion.type != KSTR_ARG_INT32) type = conversion.type;
    }
    work->conversions[work->conversionCount++] = conversion;
    i += conversion.length;
  }
  return true;
}

void FetchArguments(KSTR_POSITIONAL_WORK *work, va_list args) {
  for (uint32_t i = 0; i < work->argCount; ++i) {
    KSTR_ARGUMENT &arg = work->args[i];
    arg.i64 = 0;  // a conversion that reads a wider member than was fetched sees zeros
    switch (arg.type) {
      case KSTR_ARG_INT64: arg.i64 = va_arg(args, long long); break;
      case KSTR_ARG_DOUBLE: arg.d = va_arg(args, double); break;
      case KSTR_ARG_POINTER: arg.p = va_arg(args, const void *); break;
      default: arg.i32 = va_arg(args, int32_t); break;
    }
  }
}

// --- second pass ------------------------------------------------------------------------

constexpr uint32_t KSTR_REWRITE_SIZE = 64;

// Rewrites a conversion for the C run-time: drops "n$" and '*', keeps flags,
// width and precision, writes the length modifier the argument's type needs
// ("ll" for 64-bit integers, none for doubles; 'h' kept on 32-bit integers
// and 'l' only for wide characters, since integers without "ll" are 32-bit
// here whatever size long has; both kept on strings). False when the text is not a single
// well-formed conversion; it is then printed as it stands.
bool RewriteConversion(const char *text, uint32_t length, KSTR_ARG_TYPE type, char *out) {
  uint32_t o = 0;
  auto put = [&](char c) {
    if (o + 1 >= KSTR_REWRITE_SIZE) return false;
    out[o++] = c;
    return true;
  };
  put('%');
  char terminator = text[length - 1];
  const bool keepsShort = type == KSTR_ARG_POINTER || type == KSTR_ARG_INT32;
  const bool keepsLong = type == KSTR_ARG_POINTER || (type == KSTR_ARG_INT32 && terminator == 'c');
  for (uint32_t i = 1; i + 1 < length; ++i) {
    char c = text[i];
    if (IsDigit(c)) {
      uint32_t j = i;
      while (j + 1 < length && IsDigit(text[j])) ++j;
      if (text[j] == '$') {
        i = j;  // the argument number: not for the run-time
        continue;
      }
      if (!put(c)) return false;
    } else if (c == '*') {
      continue;
    } else if (strchr("-+ #0.", c)) {
      if (!put(c)) return false;
    } else if (c == 'I' && i + 3 < length && text[i + 1] == '6' && text[i + 2] == '4') {
      i += 2;
    } else if (c == 'l' || c == 'h') {
      if ((c == 'h' ? keepsShort : keepsLong) && !put(c)) return false;
    } else {
      return false;
    }
  }
  if (type == KSTR_ARG_INT64 && (!put('l') || !put('l'))) return false;
  if (terminator == '%' && type == KSTR_ARG_NONE) {
    o = 0;  // "%%" and anything between: one percent sign
    put('%');
    put('%');
  } else if (type == KSTR_ARG_NONE) {
    return false;  // the format ended inside the conversion
  } else if (!put(terminator)) {
    return false;
  }
  out[o] = '\0';
  return true;
}

// Copies up to room - 1 bytes of text and the NUL; returns the text's
// length (as snprintf would).
int PrintText(char *out, size_t room, const char *text) {
  size_t length = strlen(text);
  size_t n = length < room ? length : room - 1;
  memcpy(out, text, n);
  out[n] = '\0';
  return static_cast<int>(length);
}

// The plain conversions, "%s", "%d" and "%u", are printed here: they are
// most of what callers format, and the run-time's own parsing of the
// conversion would cost more than the printing.
bool PrintPlain(char *out, size_t room, const char *rewritten, const KSTR_ARGUMENT &arg, int *written) {
  if (rewritten[0] != '%' || rewritten[1] == '\0' || rewritten[2] != '\0') return false;
  char digits[16];
  char *p = digits + sizeof digits;
  uint32_t value;
  switch (rewritten[1]) {
    case 's':
      *written = PrintText(out, room, arg.p ? static_cast<const char *>(arg.p) : "(null)");
      return true;
    case 'd':
    case 'i': value = arg.i32 < 0 ? 0u - static_cast<uint32_t>(arg.i32) : static_cast<uint32_t>(arg.i32); break;
    case 'u': value = static_cast<uint32_t>(arg.i32); break;
    default: return false;
  }
  *--p = '\0';
  do {
    *--p = static_cast<char>('0' + value % 10u);
    value /= 10u;
  } while (value);
  if (rewritten[1] != 'u' && arg.i32 < 0) *--p = '-';
  *written = PrintText(out, room, p);
  return true;
}

int PrintOne(char *out, size_t room, const char *rewritten, const KSTR_ARGUMENT &arg, KSTR_ARG_TYPE type) {
  int written;
  if ((type == KSTR_ARG_POINTER || type == KSTR_ARG_INT32) && PrintPlain(out, room, rewritten, arg, &written))
    return written;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  switch (type) {
    case KSTR_ARG_INT32: return snprintf(out, room, rewritten, arg.i32);
    case KSTR_ARG_INT64: return snprintf(out, room, rewritten, arg.i64);
    case KSTR_ARG_DOUBLE: return snprintf(out, room, rewritten, arg.d);
    case KSTR_ARG_POINTER: return snprintf(out, room, rewritten, arg.p);
    default: return snprintf(out, room, rewritten, 0);
  }
#pragma GCC diagnostic pop
}

uint32_t FormatPositional(char *buffer, uint32_t size, const char *format, va_list args) {
  if (!buffer || !format) {
    SetInvalidParameter();
    return 0;
  }
  if (size == 0) return 0;
  KSTR_POSITIONAL_WORK work;
  if (!ScanFormat(format, &work)) {
    buffer[0] = '\0';
    SetInvalidParameter();
    return 0;
  }
  FetchArguments(&work, args);

  const uint32_t limit = size - 1;
  uint32_t o = 0, f = 0;
  auto copyLiteral = [&](uint32_t from, uint32_t to) {
    uint32_t n = to - from;
    if (n > limit - o) n = limit - o;
    memcpy(buffer + o, format + from, n);
    o += n;
  };
  for (uint32_t c = 0; c < work.conversionCount && o < limit; ++c) {
    const KSTR_CONVERSION &conversion = work.conversions[c];
    copyLiteral(f, conversion.start);
    f = conversion.start + conversion.length;
    if (o >= limit) break;
    char rewritten[KSTR_REWRITE_SIZE];
    if (!RewriteConversion(format + conversion.start, conversion.length, conversion.type, rewritten)) {
      copyLiteral(conversion.start, f);
      continue;
    }
    const KSTR_ARGUMENT &arg = work.args[conversion.argIndex >= 0 ? conversion.argIndex : 0];
    int written = PrintOne(buffer + o, size - o, rewritten, arg, conversion.type);
    if (written > 0) o += static_cast<uint32_t>(written) < limit - o ? static_cast<uint32_t>(written) : limit - o;
  }
  if (o < limit) copyLiteral(f, f + static_cast<uint32_t>(strlen(format + f)));
  buffer[o] = '\0';
  return o;
}

}  // namespace

// --- the positional formatter's entries ------------------------------------------------------

uint32_t KStrVPrintfPositional(char *buffer, uint32_t size, const char *format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  uint32_t written = FormatPositional(buffer, size, format, copy);
  va_end(copy);
  return written;
}

uint32_t KStrPrintfPositional(char *buffer, uint32_t size, const char *format, ...) {
  va_list args;
  va_start(args, format);
  uint32_t written = FormatPositional(buffer, size, format, args);
  va_end(args);
  return written;
}

uint32_t KStrVSPrintfPositional(char *buffer, const char *format, va_list args) {
  return KStrVPrintfPositional(buffer, KSTR_POSITIONAL_UNBOUNDED_SIZE, format, args);
}

uint32_t KStrSPrintfPositional(char *buffer, const char *format, ...) {
  va_list args;
  va_start(args, format);
  uint32_t written = FormatPositional(buffer, KSTR_POSITIONAL_UNBOUNDED_SIZE, format, args);
  va_end(args);
  return written;
}

// --- KStrPrintf -----------------------------------------------------------------------------------

uint32_t KStrVPrintf(char *buffer, uint32_t size, const char *format, va_list args) {
  if (!buffer || !format) {
    SetInvalidParameter();
    return 0;
  }
  if (size == 0) return 0;
  const bool positional = KOptValue(KOPT_POSITIONAL_PRINTF) != 0;
  va_list copy;
  va_copy(copy, args);
  int result;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  if (size == KSTR_UNBOUNDED) {
    result = positional ? static_cast<int>(FormatPositional(buffer, KSTR_POSITIONAL_UNBOUNDED_SIZE, format, copy))
                        : vsprintf(buffer, format, copy);
    va_end(copy);
    if (result >= 0) return static_cast<uint32_t>(result);
    buffer[0] = '\0';
    return 0;
  }
  result = positional ? static_cast<int>(FormatPositional(buffer, size, format, copy))
                      : vsnprintf(buffer, size, format, copy);
#pragma GCC diagnostic pop
  va_end(copy);
  // A negative result is the run-time's failure (an unconvertible wide
  // string), not a cut: what it left in the buffer is not output.
  if (result < 0) {
    buffer[0] = '\0';
    return 0;
  }
  if (static_cast<uint32_t>(result) < size) return static_cast<uint32_t>(result);
  buffer[size - 1] = '\0';
  return size - 1;
}

uint32_t KStrPrintf(char *buffer, uint32_t size, const char *format, ...) {
  va_list args;
  va_start(args, format);
  uint32_t written = KStrVPrintf(buffer, size, format, args);
  va_end(args);
  return written;
}
