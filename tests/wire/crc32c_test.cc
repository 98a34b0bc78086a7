// CRC-32C: the published check values, and the instruction-driven and
// table-driven forms agreeing on every length and alignment, whole or
// extended piece by piece.
#include "wire/crc32c.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

// Each byte is cut to 8 bits, so a step of 0xFF counts down: from 31 it gives 31, 30, .. 0.
std::string bytes_of(size_t n, uint8_t first, uint8_t step) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(first + step * i);
  return s;
}

TEST(Crc32c, CheckValues) {
  static const struct {
    std::string data;
    uint32_t crc;
  } kCases[] = {
      {"", 0x00000000},
      {"123456789", 0xE3069283},
      {std::string(32, '\0'), 0x8A9136AA},
      {std::string(32, '\xFF'), 0x62A8AB43},
      {bytes_of(32, 0, 1), 0x46DD794E},
      {bytes_of(32, 31, 0xFF), 0x113FDB5C},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(tv::crc32c(c.data.data(), c.data.size()), c.crc) << c.data.size();
    // Extending from 0 must equal the whole form, as 0 is the code of no bytes.
    EXPECT_EQ(tv::crc32c_extend_portable(0, c.data.data(), c.data.size()), c.crc) << c.data.size();
  }
}

TEST(Crc32c, FormsAgreeAndExtend) {
  std::vector<uint8_t> buf(300);
  uint32_t x = 12345;
  // Unsigned wrap-around is well defined, so the bytes are the same on every run.
  for (uint8_t& b : buf) b = static_cast<uint8_t>((x = x * 1103515245 + 12345) >> 16);
  for (size_t start = 0; start < 8; ++start) {
    // Lengths up to 8 are all tried, then the steps widen: 8, 10, 12, 14, 16, 19.
    for (size_t len = 0; start + len <= buf.size(); len += 1 + len / 8) {
      const uint8_t* p = buf.data() + start;
      const uint32_t whole = tv::crc32c(p, len);
      ASSERT_EQ(tv::crc32c_extend_portable(0, p, len), whole) << start << " " << len;
      // Cuts at 0 and len leave one of the two pieces empty, which must not change the result.
      for (size_t cut : {size_t{0}, len / 3, len}) {
        ASSERT_EQ(tv::crc32c_extend(tv::crc32c(p, cut), p + cut, len - cut), whole) << cut;
      }
    }
  }
}

}  // namespace
