/*
 * Turns signed 64-bit integers into base62 text by computing the length first and then filling
 * digits from the right, so base62_write needs exactly the length base62_length gives for the same
 * value.
 */
#include "wire/base62.h"

#include <iterator>

namespace tv {

namespace {

// The magnitude as unsigned, so -2^63 works.
uint64_t magnitude(int64_t v) {
  return v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
}

// 62^1 to 62^10; 2^64 is below 62^11, so no magnitude has more than 11 digits.
constexpr uint64_t kPowers[] = {
    62ull,
    3844ull,
    238328ull,
    14776336ull,
    916132832ull,
    56800235584ull,
    3521614606208ull,
    218340105584896ull,
    13537086546263552ull,
    839299365868340224ull,
};

}  // namespace

size_t base62_length(int64_t v) {
  const uint64_t m = magnitude(v);
  // Starting at 1 gives 0 its one digit; 61 stays at 1, and 62 reaches the first power and gets 2.
  size_t digits = 1;
  while (digits <= std::size(kPowers) && m >= kPowers[digits - 1]) ++digits;
  return digits + (v < 0 ? 1 : 0);
}

void base62_write(int64_t v, char* out, size_t length) {
  uint64_t m = magnitude(v);
  char* p = out + length;
  // The body runs once even for 0; -63 writes 1, then 1, then the sign: "-11".
  do {
    *--p = kBase62Alphabet[m % 62];
    m /= 62;
  } while (m != 0);
  if (v < 0) *--p = '-';
}

size_t base62_encode(int64_t v, char* buf) {
  const size_t n = base62_length(v);
  base62_write(v, buf, n);
  return n;
}

void append_base62(std::string& out, int64_t v) {
  char buf[kBase62MaxChars];
  out.append(buf, base62_encode(v, buf));
}

}  // namespace tv
