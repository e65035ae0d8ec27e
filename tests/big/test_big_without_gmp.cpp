// The big-number cross-checks that need GMP (arithmetic, primes and the
// generator, the number forms, the reference walks) where it cannot be had:
// GMP has no mingw package, so a Windows build names them as skipped.
#include <gtest/gtest.h>

TEST(BigArithmetic, CheckedAgainstGmp) {
  GTEST_SKIP() << "arithmetic, primes and the generator are checked against GMP, which has no mingw package";
}

TEST(BigForms, CheckedAgainstGmp) {
  GTEST_SKIP() << "the binary, decimal and serial forms are checked against GMP, which has no mingw package";
}

TEST(BigReference, CheckedAgainstGmp) {
  GTEST_SKIP() << "the reference walks of the generator, prime making and signing use GMP, which has no mingw package";
}
