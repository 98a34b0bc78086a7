// Base62 numbers: the digits 0-9 a-z A-Z, most significant first, "-" for a negative value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tv {

inline constexpr char kBase62Alphabet[] =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
inline constexpr size_t kBase62MaxChars = 12;  // "-" and 11 digits

// The value of one base62 digit, or -1 for any other character.
constexpr int base62_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 36;
  return -1;
}

// The number of characters of the base62 text of v.
size_t base62_length(int64_t v);
// Writes the base62 text of v, base62_length(v) characters, to out.
void base62_write(int64_t v, char* out, size_t length);

// Writes the base62 text of v (no NUL) to buf, which must hold
// kBase62MaxChars bytes; returns the number of characters.
size_t base62_encode(int64_t v, char* buf);
void append_base62(std::string& out, int64_t v);

}  // namespace tv
