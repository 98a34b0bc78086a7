// tv_b62_decode_i64 on arbitrary bytes, given two ways: NUL-terminated, and
// as a block of exactly the read bound (256 bytes) with no NUL at its end,
// which must be refused without a read past it. Every accepted value must
// survive an encode/decode round trip.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "fuzz_check.h"
#include "tesseravolta_veziza.h"

namespace {

// Longest text, NUL included, that the decoder reads.
constexpr size_t kReadBound = 256;

bool is_digit62(uint8_t c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

void check_round_trip(int64_t v) {
  char text[13];
  FUZZ_CHECK(tv_b62_encode_i64(v, text, sizeof text) == 1);
  int32_t ok = 0;
  FUZZ_CHECK(tv_b62_decode_i64(text, &ok) == v);
  FUZZ_CHECK(ok == 1);
}

// Decodes text and checks the flag against the grammar: optional "-", one or
// more base62 digits, NUL within the bound.
void decode_and_check(const char* text) {
  int32_t ok = 7;
  const int64_t v = tv_b62_decode_i64(text, &ok);
  FUZZ_CHECK(tv_b62_decode_i64(text, nullptr) == v);

  const auto* p = reinterpret_cast<const uint8_t*>(text);
  const size_t start = p[0] == '-' ? 1 : 0;
  size_t i = start;
  while (i < kReadBound && is_digit62(p[i])) ++i;
  const bool valid = i > start && i < kReadBound && p[i] == '\0';
  FUZZ_CHECK(ok == (valid ? 1 : 0));
  if (!valid) {
    FUZZ_CHECK(v == 0);
    return;
  }
  check_round_trip(v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::unique_ptr<char[]> terminated(new char[size + 1]);
  std::memcpy(terminated.get(), data, size);
  terminated[size] = '\0';
  decode_and_check(terminated.get());

  // The input first, then digits up to the bound, so most blocks run all
  // the way to the last byte.
  std::unique_ptr<char[]> block(new char[kReadBound]);
  const size_t n = std::min(size, kReadBound);
  std::memcpy(block.get(), data, n);
  std::memset(block.get() + n, 'z', kReadBound - n);
  if (block[kReadBound - 1] == '\0') block[kReadBound - 1] = 'z';
  decode_and_check(block.get());
  return 0;
}
