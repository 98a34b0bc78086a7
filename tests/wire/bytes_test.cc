// The short-text compare sees a difference at every position of every length
// it takes, including the middle bytes its overlapping loads share.
#include <gtest/gtest.h>

#include <string>

#include "wire/bytes.h"

namespace {

TEST(SameShortBytes, EveryLengthAndPosition) {
  const std::string a = "0123456789abcdef";
  for (size_t n = 0; n <= a.size(); ++n) {
    const std::string same = a.substr(0, n);
    EXPECT_TRUE(tv::same_short_bytes(a.data(), same.data(), n)) << n;
    for (size_t i = 0; i < n; ++i) {
      std::string other = same;
      other[i] ^= 0x20;
      EXPECT_FALSE(tv::same_short_bytes(a.data(), other.data(), n)) << n << " at " << i;
    }
  }
}

}  // namespace
