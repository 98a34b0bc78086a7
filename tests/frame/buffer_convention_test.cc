// Every buffer-result export under the caller buffer convention: null or
// empty input gives 0, a missing or short buffer gives -n and stays
// untouched, an exact buffer is filled and nothing after it is written.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/hex.h"
#include "tesseravolta_veziza.h"
#include "wire/bytes.h"

namespace {

using BufferExport = std::function<int32_t(const void*, size_t, void*, size_t)>;

struct Row {
  const char* name;
  BufferExport fn;
  std::string input;  // a valid input whose result has the same length on every call
};

std::string lp(std::string_view b) {
  std::string out;
  tv::append_u32be(out, static_cast<uint32_t>(b.size()));
  out.append(b);
  return out;
}

uint64_t seeded_state() {
  static const uint64_t handle = [] {
    const uint64_t h = tv_fusion_state_create_v1();
    std::string seed = tv_test::from_hex("00 00 00 01 00 00 00 01 00 00 00 18");
    seed += lp("h.{TS}|x>\x01|") + tv_test::from_hex("00 00 00 01") + lp("1");
    if (tv_fusion_state_seed_v1(h, seed.data(), seed.size()) != 1) return uint64_t{0};
    return h;
  }();
  return handle;
}

std::vector<Row> rows() {
  const uint64_t state = seeded_state();
  return {
      {"tv_auto_decompose_input", tv_auto_decompose_input, "a.b|x>y:1|"},
      // Forced full records of unchanged values: 10 bytes on every call.
      {"tv_fusion_state_apply_v1",
       [state](const void* in, size_t n, void* out, size_t cap) {
         return tv_fusion_state_apply_v1(state, in, n, out, cap);
       },
       tv_test::from_hex("00 00 00 01 01") + lp("h.{TS}|x>\x01|") + tv_test::from_hex("00 00 00 01") +
           lp("1")},
      {"tv_fusion_state_receive_apply_v1",
       [state](const void* in, size_t n, void* out, size_t cap) {
         return tv_fusion_state_receive_apply_v1(state, in, n, out, cap);
       },
       tv_test::from_hex("00 00 00 01 7F 00 00 00 18") + lp("T") + lp("")},
  };
}

TEST(BufferConvention, EveryBufferExport) {
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.name);
    std::string big(256, '\x7e');
    EXPECT_EQ(row.fn(nullptr, row.input.size(), big.data(), big.size()), 0);
    EXPECT_EQ(row.fn(row.input.data(), 0, big.data(), big.size()), 0);
    EXPECT_EQ(big, std::string(256, '\x7e'));

    const int32_t n = row.fn(row.input.data(), row.input.size(), big.data(), big.size());
    ASSERT_GT(n, 0);
    const std::string result = big.substr(0, static_cast<size_t>(n));
    EXPECT_EQ(big.substr(static_cast<size_t>(n)), std::string(256 - static_cast<size_t>(n), '\x7e'));

    EXPECT_EQ(row.fn(row.input.data(), row.input.size(), nullptr, 0), -n);
    EXPECT_EQ(row.fn(row.input.data(), row.input.size(), nullptr, 1000), -n);
    std::string short_buf(static_cast<size_t>(n) - 1, '\x55');
    EXPECT_EQ(row.fn(row.input.data(), row.input.size(), short_buf.data(), short_buf.size()), -n);
    EXPECT_EQ(short_buf, std::string(static_cast<size_t>(n) - 1, '\x55'));

    std::string exact(static_cast<size_t>(n), '\0');
    EXPECT_EQ(row.fn(row.input.data(), row.input.size(), exact.data(), exact.size()), n);
    EXPECT_EQ(exact, result);
  }
}

}  // namespace
