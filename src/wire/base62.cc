#include "wire/base62.h"

namespace tv {

size_t base62_encode(int64_t v, char* buf) {
  // The magnitude as unsigned, so -2^63 works.
  uint64_t m = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  char digits[11];
  size_t n = 0;
  do {
    digits[n++] = kBase62Alphabet[m % 62];
    m /= 62;
  } while (m != 0);
  size_t out = 0;
  if (v < 0) buf[out++] = '-';
  while (n) buf[out++] = digits[--n];
  return out;
}

void append_base62(std::string& out, int64_t v) {
  char buf[kBase62MaxChars];
  out.append(buf, base62_encode(v, buf));
}

}  // namespace tv
