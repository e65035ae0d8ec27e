// KBig.h - arbitrary-precision arithmetic on non-negative integers: what
// public-key signatures and key making need, plus bit operations, decimal text
// and a length-prefixed serial form.
//
// Every number is a handle that carries its own stack of scratch numbers, so
// the multi-step algorithms (division, modular exponentiation, prime tests)
// reuse memory from call to call. The destination comes first and may be the
// same handle as any source. A handle belongs to one thread at a time.
//
// Results the arithmetic leaves undefined are defined here so that no input
// reads or writes out of bounds:
//   - b - c with b below c is 0 (KBigSub, KBigDec of 0);
//   - division by 0 gives quotient 0 and remainder 0, and every operation
//     modulo 0 gives 0 (KBigMod, KBigMulMod, KBigPowMod, KBigInvMod) but
//     for x^0, which is 1 for every modulus, 1 and 0 included (KBigPow too);
//   - the bit length of 0 is 0;
//   - KBigInvMod of numbers that are not coprime is 0.
#pragma once

#include <cstdint>

typedef struct KBIGHANDLE *KBig;

// A caller's growable byte or character array: elements in use, capacity and
// growth step, storage from the memory manager. Start zeroed; free with
// KBigFreeBytes / KBigFreeChars.
struct KBIGBYTES {
  uint32_t capacity;
  uint32_t count;
  uint8_t *data;
  uint32_t step;
};
struct KBIGCHARS {
  uint32_t capacity;
  uint32_t count;  // text length; a NUL follows the text
  char *data;
  uint32_t step;
};
void KBigFreeBytes(KBIGBYTES *array);
void KBigFreeChars(KBIGCHARS *array);

// --- handles ------------------------------------------------------------------
void KBigNew(KBig *handle);
void KBigDel(KBig handle);
void KBigCopy(KBig a, KBig b);

// --- setting and conversion -----------------------------------------------------
void KBigSetZero(KBig a);
void KBigSetOne(KBig a);
void KBigSetUnsigned(KBig a, uint32_t value);
void KBigSetPowerOfTwo(KBig a, uint32_t n);
// Little-endian: byte 0 is the least significant.
void KBigFromBinary(KBig a, const void *bytes, uint32_t size);
// a = a * 10 + (c - '0') for every character up to the NUL. Characters are not
// validated; one below '0' subtracts (floored at 0).
void KBigFromDecimal(KBig a, const char *text);
// The minimal little-endian form (0 gives no bytes), its low `size` bytes.
void KBigToBinary(KBig a, void *buffer, uint32_t size, uint32_t *bytesWritten);
// The minimal form in the handle's output array, valid until the next "get"
// on this handle or KBigDel.
void KBigGetBinary(KBig a, const uint8_t **bytes, uint32_t *size);
void KBigToBinaryArray(KBig a, KBIGBYTES *array, int append);
// Decimal text copied with KStrCopy: at most size - 1 characters, always
// terminated when size is not 0. Returns the characters copied.
uint32_t KBigToDecimal(KBig a, char *buffer, uint32_t size);
void KBigGetDecimal(KBig a, const char **text);
void KBigToDecimalArray(KBig a, KBIGCHARS *array, int append);
void KBigToUnsigned(KBig a, uint32_t *value);

// The serial form: the byte length as base-255 digits, most significant
// first, ended by 0xFF, then that many bytes of the minimal little-endian
// form. The reader cuts the length to the bytes available and returns the
// bytes it consumed, or 0 (and a = 0) when no 0xFF ends the length.
void KBigToSerial(KBig a, KBIGBYTES *array, int append);
uint32_t KBigFromSerial(KBig a, const void *bytes, uint32_t size);

// --- arithmetic -----------------------------------------------------------------
void KBigAdd(KBig a, KBig b, KBig c);
void KBigSub(KBig a, KBig b, KBig c);
void KBigInc(KBig a, KBig b);
void KBigDec(KBig a, KBig b);
void KBigMul(KBig a, KBig b, KBig c);
void KBigSquare(KBig a, KBig b);
void KBigDiv(KBig q, KBig a, KBig b);
void KBigMod(KBig r, KBig a, KBig b);
void KBigMulMod(KBig a, KBig b, KBig c, KBig m);
void KBigPow(KBig a, KBig b, uint32_t n);
void KBigPowMod(KBig a, KBig b, KBig e, KBig m);
void KBigGcd(KBig a, KBig b, KBig c);
void KBigInvMod(KBig a, KBig b, KBig m);

// --- bits -------------------------------------------------------------------------
// Limb-wise over the longer operand; missing limbs count as 0.
void KBigAnd(KBig a, KBig b, KBig c);
void KBigOr(KBig a, KBig b, KBig c);
void KBigXor(KBig a, KBig b, KBig c);
// Limb-wise complement over the limbs b holds.
void KBigNot(KBig a, KBig b);
void KBigShl(KBig a, KBig b, uint32_t n);
void KBigShr(KBig a, KBig b, uint32_t n);
void KBigBitLength(KBig a, uint32_t *bits);

// --- tests ------------------------------------------------------------------------
int KBigCompare(KBig a, KBig b);
int KBigIsZero(KBig a);
int KBigIsOne(KBig a);
int KBigIsEven(KBig a);
int KBigIsOdd(KBig a);
// Trial division by the odd primes to 1021, Miller-Rabin with the bases 3 to
// 17, then Fermat with base 2. 2 counts as not prime.
int KBigIsProbablePrime(KBig a);

// --- random numbers and primes ----------------------------------------------------
// a = a pseudo-random number below bound; state is a caller's number that
// carries the generator from call to call (seeded when it has fewer than two
// limbs).
void KBigRandom(KBig a, KBig bound, KBig state);
// a = `bytes` bytes from the system's random generator. 1 on success, else 0
// with the last error set.
int KBigFromSystemRandom(KBig a, uint32_t bytes);
// a = a probable prime of `bits` bits (its two top bits set) derived from
// source, with gcd(a - 1, e) = 1 unless e is 1. Returns 1, or 0 (a = 0) when no
// such prime can exist: fewer than 2 bits, an even e, or a range searched in
// full without success.
int KBigMakePrime(KBig a, uint32_t bits, KBig source, KBig e);
