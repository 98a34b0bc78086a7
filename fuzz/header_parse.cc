// tv_parse_header_min on arbitrary bytes: it answers 1 exactly when the
// length covers the declared routes, writes only the nine words, and each
// word agrees with the frame bytes it comes from.
#include <cstddef>
#include <cstdint>

#include "fuzz_check.h"
#include "tesseravolta_veziza.h"

namespace {

constexpr uint64_t kUntouched = 0x5A5A5A5A5A5A5A5Aull;

uint64_t load_be(const uint8_t* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = v << 8 | p[i];
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint64_t out[10];
  for (uint64_t& w : out) w = kUntouched;
  // Eight words are never enough, whatever the packet.
  FUZZ_CHECK(tv_parse_header_min(data, size, out, 8) == 0);
  for (uint64_t w : out) FUZZ_CHECK(w == kUntouched);

  const int32_t r = tv_parse_header_min(data, size, out, 10);
  FUZZ_CHECK(out[9] == kUntouched);
  const bool long_enough = size >= 5 && size >= 4 * static_cast<size_t>(data[1]) + 12;
  if (!long_enough) {
    FUZZ_CHECK(r == 0);
    for (uint64_t w : out) FUZZ_CHECK(w == kUntouched);
    return 0;
  }
  FUZZ_CHECK(r == 1);

  const uint8_t cmd = data[0];
  const size_t routes = data[1];
  const size_t tid_at = 4 * routes + 2;
  FUZZ_CHECK(out[0] == cmd);
  FUZZ_CHECK(out[1] == tv_cmd_normalize_data(cmd));
  FUZZ_CHECK(out[2] == (tv_cmd_is_data(cmd) && out[1] != cmd ? 1u : 0u));
  FUZZ_CHECK(out[3] == routes);
  FUZZ_CHECK(out[4] == tid_at);
  FUZZ_CHECK(out[5] == (routes == 0 ? 0 : load_be(data + tid_at - 4, 4)));
  FUZZ_CHECK(out[6] == data[tid_at]);
  FUZZ_CHECK(out[7] == load_be(data + tid_at + 1, 6));
  const uint16_t crc = tv_crc16_ccitt_pub(data, size - 2, 0x1021, 0xFFFF);
  FUZZ_CHECK(out[8] == (crc == load_be(data + size - 2, 2) ? 1u : 0u));
  return 0;
}
