#include "crypto/zelk_ct.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(ConstantTimeEqual, ComparesLengthAndEveryByte) {
  const char sig[] = "0123456789abcdef";
  char other[sizeof sig];
  std::memcpy(other, sig, sizeof sig);
  EXPECT_EQ(zelk_ct_equal(sig, 16, other, 16), 1);
  for (size_t i = 0; i < 16; ++i) {  // a difference anywhere, the last byte included
    other[i] ^= 0x01;
    EXPECT_EQ(zelk_ct_equal(sig, 16, other, 16), 0) << i;
    other[i] ^= 0x01;
  }
  // A prefix is not the whole signature, in either order.
  EXPECT_EQ(zelk_ct_equal(sig, 8, other, 16), 0);
  EXPECT_EQ(zelk_ct_equal(sig, 16, other, 8), 0);
  // Trailing zero bytes do not make a shorter text equal.
  const unsigned char zeros[4] = {0, 0, 0, 0};
  EXPECT_EQ(zelk_ct_equal(zeros, 2, zeros, 4), 0);
  EXPECT_EQ(zelk_ct_equal(nullptr, 0, nullptr, 0), 1);
  EXPECT_EQ(zelk_ct_equal(nullptr, 0, sig, 0), 1);
  EXPECT_EQ(zelk_ct_equal(nullptr, 1, sig, 1), 0);
}

}  // namespace
