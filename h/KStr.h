// KStr.h - the library's string functions: bounded copy, append, search,
// compare and formatted print on NUL-terminated 8-bit strings, number
// parsing, a quote-aware tokenizer, string hashes, the process-wide string
// table, and UTF-8 / UTF-16 / single-byte code-page conversion.
//
// Sizes are buffer sizes in bytes that include the NUL. KSTR_UNBOUNDED as a
// size means "no bound" (copy, append and formatted print take a faster path).
// A null string where one is required stores last error 87 and the function
// returns 0, null or nothing; success never touches the last error.
#pragma once

#include <cstdarg>
#include <cstdint>

#define KSTR_UNBOUNDED 0x7FFFFFFFu
// Bound of the positional formatter's unbounded entry points.
#define KSTR_POSITIONAL_UNBOUNDED_SIZE 0x100000u

// --- length, copy, append, duplicate ------------------------------------------
uint32_t KStrLen(const char *string);
uint32_t KStrLenW(const uint16_t *string);
// Copies at most size - 1 bytes and writes the NUL; returns the bytes copied.
// Size 0 writes nothing and returns 0.
uint32_t KStrCopy(char *destination, const char *source, uint32_t size);
// Appends until the destination holds size - 1 bytes; returns its new length.
uint32_t KStrAppend(char *destination, const char *source, uint32_t size);
// A new memory-manager block, tagged with the caller's file and line.
char *KStrDup(const char *string, const char *file, int32_t line);
#define KSTR_DUP(string) KStrDup((string), __FILE__, __LINE__)

// --- search (the NUL itself is never found) -----------------------------------
const char *KStrChr(const char *string, int character);
char *KStrChr(char *string, int character);
const char *KStrChrR(const char *string, int character);
char *KStrChrR(char *string, int character);
const char *KStrStr(const char *string, const char *substring);
char *KStrStr(char *string, const char *substring);
const char *KStrStrI(const char *string, const char *substring);
char *KStrStrI(char *string, const char *substring);

// --- compare ------------------------------------------------------------------
// strncmp / strnicmp of at most count bytes. A null string stores 87 and the
// result orders the two addresses (negative, 0 or positive).
int32_t KStrCmp(const char *a, const char *b, uint32_t count);
int32_t KStrCmpI(const char *a, const char *b, uint32_t count);
// Case-insensitive order whose tie between strings that differ only in case
// puts the lower-case form first ("a" before "A"). No null check.
int32_t KStrCmpSort(const char *a, const char *b, uint32_t count);

// --- case change (in place, ASCII letters) -------------------------------------
char *KStrUpper(char *string);
char *KStrLower(char *string);

// --- number parsing -------------------------------------------------------------
int32_t KStrToInt(const char *string);
uint32_t KStrToUInt(const char *string);
int64_t KStrToInt64(const char *string);
double KStrToDouble(const char *string);
float KStrToFloat(const char *string);
// Fills the parsers' table of fraction digits. The parsers do it on first
// use; the library's start-up calls it so that no parse pays for it.
void KStrFillDigitTable();

// --- formatted print --------------------------------------------------------------
// Returns the bytes written without the NUL, cut to size - 1. With library
// option 10 set the positional formatter is used ("%2$s %1$s"). 64-bit
// integers are "%lld" (the positional formatter also reads "%I64d"). A
// literal format with "n$" draws -Wpedantic's ISO warning here: reordered
// formats come as data (translations), or go to the entries below.
uint32_t KStrPrintf(char *buffer, uint32_t size, const char *format, ...) __attribute__((format(printf, 3, 4)));
uint32_t KStrVPrintf(char *buffer, uint32_t size, const char *format, va_list args)
    __attribute__((format(printf, 3, 0)));
// The positional formatter itself, whatever option 10 says. The unbounded
// forms write at most KSTR_POSITIONAL_UNBOUNDED_SIZE bytes with the NUL.
// It prints every conversion as plain mode does ('l', 'z', 'j', 't' are
// 64-bit here; '*' takes an int argument, or "*m$" the m-th; %n writes
// nothing). A format with more than 256 conversions, naming an argument
// beyond the 256th, or giving one argument two types ("%1$s %1$d") is
// refused: last error 87, an empty buffer and 0.
uint32_t KStrPrintfPositional(char *buffer, uint32_t size, const char *format, ...);
uint32_t KStrVPrintfPositional(char *buffer, uint32_t size, const char *format, va_list args);
uint32_t KStrSPrintfPositional(char *buffer, const char *format, ...);
uint32_t KStrVSPrintfPositional(char *buffer, const char *format, va_list args);
#define KSTR_POSITIONAL_MAX_ARGS 256
#define KSTR_POSITIONAL_MAX_CONVERSIONS 256

// Decimal digits in groups of three joined by ","; a negative value gets its
// "-". When the text does not fit (size is limited to 32) the buffer is
// filled with size - 1 "*". Returns the buffer.
char *KStrFormatThousands(char *buffer, uint32_t size, int64_t value);

// Takes the next token from *cursor into buffer (at most size - 1 characters,
// the rest dropped) and advances *cursor. A double quote in the separator set
// turns on quoting; *quoted (optional) tells whether the token was quoted.
// 1 on success; 0 with last error 87 for a null cursor, string or separator
// set, or a null buffer with a non-zero size.
int32_t KStrTokenize(const char **cursor, char *buffer, uint32_t size, const char *separators, int32_t *quoted);

// --- hashes -------------------------------------------------------------------------
#define KSTR_HASH_EXACT 0x1u  // hash the bytes as they are; else fold a-z and '/'
// Never 0. A null string stores 87 and gives 0. Seed 0 picks the default seed.
uint32_t KStrHash(const char *string, uint32_t flags, uint32_t seed);
uint64_t KStrHash64(const char *string, uint32_t flags, uint64_t seed);
// lookup2 over the first 1023 bytes folded to upper case with '/' as '\'.
uint32_t KStrHashName(const char *name);

// --- the string table -----------------------------------------------------------------
// A process-wide cache of key -> value strings (each cut to 254 characters).
// KStrTableLookup(key) takes the table's lock and returns the value or null;
// the caller then either calls KStrTableLookup(nullptr), which returns the
// value found and releases the lock, or after a miss KStrTableAdd, which
// stores the pair, releases the lock and returns `value`.
const char *KStrTableLookup(const char *key);
const char *KStrTableAdd(const char *key, const char *value);
void KStrTableClear();

// --- UTF-8 and UTF-16 -------------------------------------------------------------------
// A length of KSTR_UNBOUNDED means "up to and including the NUL".
enum : int32_t {
  KSTR_CONV_DONE = 0,           // the NUL has been converted
  KSTR_CONV_FULL = 1,           // the destination filled up (UTF-16 -> UTF-8: no room for the NUL)
  KSTR_CONV_NO_TERMINATOR = -1, // the source ended without a NUL
  // UTF-8 -> UTF-16 also gives ~n (below -1) when a sequence with n trailing
  // bytes runs past the source; UTF-16 -> UTF-8 gives 2, 3 or 4 when a
  // sequence of that many bytes did not fit.
};
int32_t KStrUtf8ToUtf16(uint16_t *destination, uint32_t capacity, const char *source, uint32_t sourceLength,
                        uint32_t *unitsWritten, uint32_t *bytesConsumed);
int32_t KStrUtf16ToUtf8(char *destination, uint32_t size, const uint16_t *source, uint32_t sourceLength,
                        uint32_t *bytesWritten, uint32_t *unitsConsumed);
// Units (bytes) the conversion needs, NUL included; negative statuses as above.
int32_t KStrUtf8ToUtf16Length(const char *source, uint32_t length, uint32_t *bytesConsumed);
int32_t KStrUtf16ToUtf8Length(const uint16_t *source, uint32_t length, uint32_t *unitsConsumed);

// --- single UTF-8 characters ---------------------------------------------------------------
#define KSTR_UTF8_END     (-1)                          // null or empty string, NUL inside a sequence
#define KSTR_UTF8_INVALID ((int32_t)0x80000000)         // stray or missing continuation byte
int32_t KStrUtf8Decode(const char *string, uint32_t *bytesUsed);
// Writes up to 6 bytes and a NUL (destination of 7 bytes); returns the bytes
// before the NUL. A negative code point writes only the NUL.
uint32_t KStrUtf8Encode(int32_t codePoint, char *destination);
// Position of the lead byte before / after `position`.
uint32_t KStrUtf8Prev(const char *string, uint32_t position);
uint32_t KStrUtf8Next(const char *string, uint32_t position);

// --- single-byte code pages (Windows-1252, older Mac OS Roman, IBM 437) ------------------------
// Convert up to count characters, stopping after a NUL (which is written and
// counted). Units a code page lacks become '?'. Return the count written.
uint32_t KStrUtf16ToCp1252(char *destination, const uint16_t *source, uint32_t count);
uint32_t KStrUtf16ToMacRoman(char *destination, const uint16_t *source, uint32_t count);
uint32_t KStrUtf16ToCp437(char *destination, const uint16_t *source, uint32_t count);
uint32_t KStrCp1252ToUtf16(uint16_t *destination, const char *source, uint32_t count);
uint32_t KStrMacRomanToUtf16(uint16_t *destination, const char *source, uint32_t count);
uint32_t KStrCp437ToUtf16(uint16_t *destination, const char *source, uint32_t count);
