// KStrPrintf.cpp - bounded formatted printing, and the positional formatter
// that lets a translated format take its arguments in another order
// ("%2$s %1$s").
//
// The positional formatter reads the format twice. The first pass parses
// every conversion (argument number, flags, width, precision, length
// modifier, conversion character) and records the type each argument index
// has; the arguments are then fetched in index order; the second pass prints
// every conversion, rewritten without its "n$" and with '*' replaced by the
// number it took, through the C run-time with the argument it names.
// Formats arrive as data (translations), so the formatter never lets a
// format decide how many arguments the run-time reads: each rewritten
// conversion takes exactly the one argument passed, %n writes nothing, and
// a format that gives one argument two types is refused.
#include "KStr.h"
#include "KStrPrintfInternal.h"

#include "KErr.h"
#include "KOpt.h"

#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstring>

namespace {

void SetInvalidParameter() { KErrSetLastError(KERR_WIN_INVALID_PARAMETER); }

// --- first pass -----------------------------------------------------------------------

// An argument index a conversion takes: the value, a '*' width or a '*'
// precision.
struct KSTR_ARG_USE {
  int32_t index;  // -1: not used
  KSTR_ARG_TYPE type;
};

enum KSTR_STAR : uint8_t { KSTR_STAR_NONE, KSTR_STAR_ARG };

struct KSTR_CONVERSION {
  uint32_t start;   // offset of the '%' in the format
  uint32_t length;  // up to and including the conversion character
  bool wellFormed;  // false: printed as it stands, takes no argument
  char flags[8];    // each of "-+ #0'" at most once, NUL-terminated
  int32_t width;    // -1: none
  int32_t precision;  // -1: none
  KSTR_ARG_USE widthArg, precisionArg, valueArg;
  char modifier[3];  // what the run-time needs: "", "h", "hh", "l", "ll", "L"
  char conversion;   // the run-time's conversion character; '%' for "%%"
};

struct KSTR_POSITIONAL_WORK {
  KSTR_TYPED_ARG args[KSTR_POSITIONAL_MAX_ARGS];
  KSTR_CONVERSION conversions[KSTR_POSITIONAL_MAX_CONVERSIONS];
  uint32_t argCount;
  uint32_t conversionCount;
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads decimal digits at format[*i]; false when the number passes INT_MAX.
bool ReadNumber(const char *format, uint32_t *i, int32_t *value) {
  int64_t number = 0;
  while (IsDigit(format[*i])) {
    number = number * 10 + (format[*i] - '0');
    if (number > INT_MAX) return false;
    ++*i;
  }
  *value = static_cast<int32_t>(number);
  return true;
}

// Reads "n$" at format[*i] if it is there; *index becomes n - 1 (0 for
// "0$"). False when the digits are not followed by '$' (nothing consumed).
bool ReadArgumentNumber(const char *format, uint32_t *i, int32_t *index) {
  uint32_t j = *i;
  int32_t number;
  if (!IsDigit(format[j]) || !ReadNumber(format, &j, &number) || format[j] != '$') return false;
  *index = number == 0 ? 0 : number - 1;
  *i = j + 1;
  return true;
}

// A width or precision: digits, '*' (the argument at the running index) or
// "*m$". False when it is malformed.
bool ReadSize(const char *format, uint32_t *i, int32_t *value, KSTR_ARG_USE *use) {
  if (format[*i] == '*') {
    ++*i;
    int32_t index;
    use->index = ReadArgumentNumber(format, i, &index) ? index : INT32_MAX;  // INT32_MAX: the running index
    use->type = KSTR_ARG_INT32;
    *value = 0;
    return true;
  }
  return ReadNumber(format, i, value);
}

// The length modifier at format[*i]: how wide an integer argument is, and
// whether a floating conversion takes a long double. An integer takes the
// width of the type its modifier names on this build: 'l' a long (64-bit on
// Linux x86-64, 32-bit on Windows), 'z' and 'I' a size_t, 't' a ptrdiff_t,
// "ll", 'q', 'j' and "I64" 64 bits; 'h', "hh" and "I32" are printed from a
// 32-bit argument.
struct KSTR_LENGTH {
  bool wide;        // any of the long modifiers: long double, wide character or string
  bool single;      // a single 'l' (wide character or string)
  char shortness;   // number of 'h'
  uint8_t bytes;    // the integer argument's size; 0 for an int
};

KSTR_LENGTH ReadLength(const char *format, uint32_t *i) {
  KSTR_LENGTH length{false, false, 0, 0};
  for (;;) {
    char c = format[*i];
    if (c == 'h' && length.shortness < 2) {
      ++length.shortness;
    } else if (c == 'l') {
      if (length.single) length.single = false;
      else length.single = !length.wide;
      length.bytes = length.single ? sizeof(long) : 8;
      length.wide = true;
    } else if (c == 'q' || c == 'j' || c == 'L') {
      length.bytes = 8;
      length.wide = true;
    } else if (c == 'z' || c == 'Z') {
      length.bytes = sizeof(size_t);
      length.wide = true;
    } else if (c == 't') {
      length.bytes = sizeof(std::ptrdiff_t);
      length.wide = true;
    } else if (c == 'I') {
      if (format[*i + 1] == '6' && format[*i + 2] == '4') {
        *i += 2;
        length.bytes = 8;
        length.wide = true;
      } else if (format[*i + 1] == '3' && format[*i + 2] == '2') {
        *i += 2;
      } else {
        length.bytes = sizeof(size_t);
        length.wide = true;
      }
    } else {
      return length;
    }
    ++*i;
  }
}

// Sets the conversion's run-time character, modifier and argument type;
// false for a character that is no conversion.
bool ClassifyConversion(char c, const KSTR_LENGTH &length, KSTR_CONVERSION *conversion) {
  KSTR_ARG_TYPE &type = conversion->valueArg.type;
  char *modifier = conversion->modifier;
  conversion->conversion = c;
  modifier[0] = '\0';
  switch (c) {
    case 'D': conversion->conversion = 'd'; [[fallthrough]];
    case 'U': if (c == 'U') conversion->conversion = 'u'; [[fallthrough]];
    case 'd': case 'i': case 'o': case 'u': case 'x': case 'X':
      if (length.bytes == 8) {
        type = KSTR_ARG_INT64;
        strcpy(modifier, "ll");
      } else {
        type = KSTR_ARG_INT32;
        strcpy(modifier, length.shortness == 2 ? "hh" : length.shortness == 1 ? "h" : "");
      }
      return true;
    case 'c': case 'C':
      type = KSTR_ARG_INT32;
      if (length.wide && c == 'c') strcpy(modifier, "l");
      return true;
    case 'e': case 'E': case 'f': case 'F': case 'g': case 'G': case 'a': case 'A':
      // A single 'l' means nothing on a double; "L" and friends take a long double.
      type = length.wide && !length.single ? KSTR_ARG_LONG_DOUBLE : KSTR_ARG_DOUBLE;
      if (type == KSTR_ARG_LONG_DOUBLE) strcpy(modifier, "L");
      return true;
    case 's': case 'S':
      type = KSTR_ARG_POINTER;
      if (length.wide && c == 's') strcpy(modifier, "l");
      return true;
    case 'p': case 'P': case 'n':
      type = KSTR_ARG_POINTER;
      conversion->conversion = c == 'P' ? 'p' : c;
      return true;
    case '%':
      type = KSTR_ARG_NONE;
      return true;
    default: return false;
  }
}

// Gives an argument use its index (the running index unless it named one)
// and moves the running index behind it.
void PlaceArgument(KSTR_ARG_USE *use, int32_t *runningIndex) {
  if (use->index == INT32_MAX) use->index = *runningIndex;
  *runningIndex = use->index + 1;
}

// Parses the conversion whose '%' is at format[start].
KSTR_CONVERSION ReadConversion(const char *format, uint32_t start, int32_t *runningIndex) {
  KSTR_CONVERSION conversion{};
  conversion.start = start;
  conversion.width = conversion.precision = -1;
  conversion.widthArg = conversion.precisionArg = conversion.valueArg = {-1, KSTR_ARG_NONE};
  uint32_t i = start + 1;
  int32_t explicitIndex = INT32_MAX;
  ReadArgumentNumber(format, &i, &explicitIndex);
  uint32_t flagCount = 0;
  for (char c; (c = format[i]) != '\0' && strchr("-+ #0'", c); ++i) {
    if (!memchr(conversion.flags, c, flagCount)) conversion.flags[flagCount++] = c;
  }
  bool ok = true;
  if (IsDigit(format[i]) || format[i] == '*') ok = ReadSize(format, &i, &conversion.width, &conversion.widthArg);
  if (ok && format[i] == '.') {
    ++i;
    conversion.precision = 0;
    if (IsDigit(format[i]) || format[i] == '*')
      ok = ReadSize(format, &i, &conversion.precision, &conversion.precisionArg);
  }
  KSTR_LENGTH length = ReadLength(format, &i);
  if (ok && format[i] != '\0' && ClassifyConversion(format[i], length, &conversion)) {
    ++i;
    conversion.wellFormed = true;
  } else {
    // Printed as it stands up to the character that is no conversion.
    if (format[i] != '\0') ++i;
    conversion.widthArg = conversion.precisionArg = conversion.valueArg = {-1, KSTR_ARG_NONE};
  }
  conversion.length = i - start;
  if (conversion.wellFormed && conversion.conversion != '%') {
    if (conversion.widthArg.type != KSTR_ARG_NONE) PlaceArgument(&conversion.widthArg, runningIndex);
    if (conversion.precisionArg.type != KSTR_ARG_NONE) PlaceArgument(&conversion.precisionArg, runningIndex);
    conversion.valueArg.index = explicitIndex;
    PlaceArgument(&conversion.valueArg, runningIndex);
  } else {
    conversion.widthArg = conversion.precisionArg = conversion.valueArg = {-1, KSTR_ARG_NONE};
  }
  return conversion;
}

// Enters one argument use in the table; false when the index is beyond the
// work area or the index already has another type.
bool RecordArgument(const KSTR_ARG_USE &use, KSTR_POSITIONAL_WORK *work) {
  if (use.index < 0) return true;
  if (use.index >= static_cast<int32_t>(KSTR_POSITIONAL_MAX_ARGS)) return false;
  auto index = static_cast<uint32_t>(use.index);
  while (work->argCount <= index) work->args[work->argCount++].type = KSTR_ARG_NONE;
  KSTR_ARG_TYPE &type = work->args[index].type;
  if (type != KSTR_ARG_NONE && type != use.type) return false;
  type = use.type;
  return true;
}

// Records every conversion and the type of every argument index. False when
// the format needs more conversions or arguments than the work area holds,
// or names one argument with two types.
bool ScanFormat(const char *format, KSTR_POSITIONAL_WORK *work) {
  work->argCount = 0;
  work->conversionCount = 0;
  int32_t runningIndex = 0;
  for (uint32_t i = 0; format[i];) {
    if (format[i] != '%') {
      ++i;
      continue;
    }
    if (work->conversionCount == KSTR_POSITIONAL_MAX_CONVERSIONS) return false;
    KSTR_CONVERSION conversion = ReadConversion(format, i, &runningIndex);
    if (!RecordArgument(conversion.widthArg, work) || !RecordArgument(conversion.precisionArg, work) ||
        !RecordArgument(conversion.valueArg, work))
      return false;
    work->conversions[work->conversionCount++] = conversion;
    i += conversion.length;
  }
  return true;
}

void FetchArguments(KSTR_POSITIONAL_WORK *work, va_list args) {
  for (uint32_t i = 0; i < work->argCount; ++i) {
    KSTR_TYPED_ARG &arg = work->args[i];
    arg.ld = 0;  // a conversion that reads a wider member than was fetched sees zeros
    switch (arg.type) {
      case KSTR_ARG_INT64: arg.i64 = va_arg(args, long long); break;
      case KSTR_ARG_DOUBLE: arg.d = va_arg(args, double); break;
      case KSTR_ARG_LONG_DOUBLE: arg.ld = va_arg(args, long double); break;
      case KSTR_ARG_POINTER: arg.p = va_arg(args, const void *); break;
      default: arg.i32 = va_arg(args, int32_t); break;
    }
  }
}

// --- second pass ------------------------------------------------------------------------

constexpr uint32_t KSTR_REWRITE_SIZE = 64;

// Beyond these the visible output no longer changes, whatever the bound:
// a precision past the room left shows only digits that are exact zeros or
// cut away, and a width past room + precision + the longest number shows
// only padding. Clamping keeps the run-time from producing gigabytes that
// would be cut anyway.
int32_t ClampPrecision(int64_t precision, uint32_t room) {
  int64_t limit = static_cast<int64_t>(room) + 2048;
  return static_cast<int32_t>(precision < limit ? precision : limit);
}

int32_t ClampWidth(int64_t width, int32_t precision, uint32_t room) {
  int64_t limit = static_cast<int64_t>(room) + (precision > 0 ? precision : 0) + 2048;
  return static_cast<int32_t>(width < limit ? width : limit);
}

// The conversion as the run-time gets it: flags, width and precision as
// numbers, the modifier the argument's type needs, the conversion character.
void RewriteConversion(const KSTR_CONVERSION &conversion, const KSTR_POSITIONAL_WORK &work, uint32_t room,
                       char *out) {
  bool leftAlign = false;
  int64_t width = conversion.width;
  if (conversion.widthArg.index >= 0) {
    width = work.args[conversion.widthArg.index].i32;
    if (width < 0) {  // a negative '*' width is the '-' flag and its size
      leftAlign = true;
      width = -width;
    }
  }
  int64_t precision = conversion.precision;
  if (conversion.precisionArg.index >= 0) {
    precision = work.args[conversion.precisionArg.index].i32;
    if (precision < 0) precision = -1;  // a negative '*' precision is none
  }
  int32_t printedPrecision = precision >= 0 ? ClampPrecision(precision, room) : -1;
  // Built by hand: this runs for every conversion, and a formatted print of
  // its own would cost more than the conversion.
  char *o = out;
  auto putNumber = [&o](int32_t value) {
    char digits[12];
    int n = 0;
    do {
      digits[n++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value);
    while (n) *o++ = digits[--n];
  };
  *o++ = '%';
  if (leftAlign && !strchr(conversion.flags, '-')) *o++ = '-';
  for (const char *flag = conversion.flags; *flag; ++flag) *o++ = *flag;
  if (width >= 0 && conversion.width >= 0) putNumber(ClampWidth(width, printedPrecision, room));
  if (printedPrecision >= 0) {
    *o++ = '.';
    putNumber(printedPrecision);
  }
  for (const char *m = conversion.modifier; *m; ++m) *o++ = *m;
  *o++ = conversion.conversion;
  *o = '\0';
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
bool PrintPlain(char *out, size_t room, const char *rewritten, const KSTR_TYPED_ARG &arg, int *written) {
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

int PrintOne(char *out, size_t room, const char *rewritten, const KSTR_TYPED_ARG &arg, KSTR_ARG_TYPE type) {
  int written;
  if ((type == KSTR_ARG_POINTER || type == KSTR_ARG_INT32) && PrintPlain(out, room, rewritten, arg, &written))
    return written;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  switch (type) {
    case KSTR_ARG_INT32: return snprintf(out, room, rewritten, arg.i32);
    case KSTR_ARG_INT64: return snprintf(out, room, rewritten, arg.i64);
    case KSTR_ARG_DOUBLE: return snprintf(out, room, rewritten, arg.d);
    case KSTR_ARG_LONG_DOUBLE: return snprintf(out, room, rewritten, arg.ld);
    case KSTR_ARG_POINTER: return snprintf(out, room, rewritten, arg.p);
    default: return 0;
  }
#pragma GCC diagnostic pop
}

// The second pass over a scanned format whose arguments are in work->args.
uint32_t PrintScanned(char *buffer, uint32_t size, const char *format, const KSTR_POSITIONAL_WORK &work) {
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
    if (!conversion.wellFormed) {
      copyLiteral(conversion.start, f);
      continue;
    }
    if (conversion.conversion == 'n') continue;  // prints nothing, and never writes through the argument
    if (conversion.conversion == '%') {
      buffer[o++] = '%';
      continue;
    }
    char rewritten[KSTR_REWRITE_SIZE];
    RewriteConversion(conversion, work, size - o, rewritten);
    const KSTR_TYPED_ARG &arg = work.args[conversion.valueArg.index >= 0 ? conversion.valueArg.index : 0];
    int written = PrintOne(buffer + o, size - o, rewritten, arg, conversion.valueArg.type);
    if (written > 0) o += static_cast<uint32_t>(written) < limit - o ? static_cast<uint32_t>(written) : limit - o;
  }
  if (o < limit) copyLiteral(f, f + static_cast<uint32_t>(strlen(format + f)));
  buffer[o] = '\0';
  return o;
}

// Refuses a format: last error 87, an empty buffer, 0.
uint32_t Refuse(char *buffer) {
  buffer[0] = '\0';
  SetInvalidParameter();
  return 0;
}

uint32_t FormatPositional(char *buffer, uint32_t size, const char *format, va_list args) {
  if (!buffer || !format) {
    SetInvalidParameter();
    return 0;
  }
  if (size == 0) return 0;
  KSTR_POSITIONAL_WORK work;
  if (!ScanFormat(format, &work)) return Refuse(buffer);
  FetchArguments(&work, args);
  return PrintScanned(buffer, size, format, work);
}

}  // namespace

uint32_t KStrPrintfPositionalTyped(char *buffer, uint32_t size, const char *format, const KSTR_TYPED_ARG *args,
                                   uint32_t count) {
  if (!buffer || !format || (!args && count)) {
    SetInvalidParameter();
    return 0;
  }
  if (size == 0) return 0;
  KSTR_POSITIONAL_WORK work;
  if (!ScanFormat(format, &work) || work.argCount > count) return Refuse(buffer);
  for (uint32_t i = 0; i < work.argCount; ++i) {
    KSTR_ARG_TYPE wanted = work.args[i].type;
    if (wanted != KSTR_ARG_NONE && wanted != args[i].type) return Refuse(buffer);
    work.args[i] = args[i];
  }
  return PrintScanned(buffer, size, format, work);
}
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
