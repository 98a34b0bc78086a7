#include "wire/base64.h"

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tv {
namespace {

constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// One table per place in a group of four characters: a character's six bits
// already shifted to their place in the group's 24 bits, and kBad for a
// character outside the alphabet, so a group decodes with one OR per
// character and one test.
constexpr uint32_t kBad = uint32_t{1} << 31;

struct DecodeTable {
  std::array<std::array<uint32_t, 256>, 4> at{};
};

constexpr DecodeTable make_decode_table(const char* alphabet) {
  DecodeTable t{};
  for (auto& place : t.at) {
    for (auto& v : place) v = kBad;
  }
  for (uint32_t i = 0; i < 64; ++i) {
    const auto c = static_cast<uint8_t>(alphabet[i]);
    for (size_t place = 0; place < 4; ++place) t.at[place][c] = i << (18 - 6 * place);
  }
  return t;
}

constexpr DecodeTable kUrlDecode = make_decode_table(kUrlAlphabet);
constexpr DecodeTable kStdDecode = make_decode_table(kStdAlphabet);

// Encodes without padding into o, which holds (4n + 2) / 3 characters.
void encode_unpadded(std::string_view bytes, const char* alphabet, char* o) {
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  const size_t n = bytes.size();
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    const uint32_t w = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8) | p[i + 2];
    *o++ = alphabet[w >> 18];
    *o++ = alphabet[(w >> 12) & 63];
    *o++ = alphabet[(w >> 6) & 63];
    *o++ = alphabet[w & 63];
  }
  if (n - i == 1) {
    *o++ = alphabet[p[i] >> 2];
    *o++ = alphabet[(p[i] & 3) << 4];
  } else if (n - i == 2) {
    *o++ = alphabet[p[i] >> 2];
    *o++ = alphabet[((p[i] & 3) << 4) | (p[i + 1] >> 4)];
    *o++ = alphabet[(p[i + 1] & 15) << 2];
  }
}

void append_unpadded(std::string& out, std::string_view bytes, const char* alphabet) {
  const size_t start = out.size();
  out.resize(start + (4 * bytes.size() + 2) / 3);
  encode_unpadded(bytes, alphabet, out.data() + start);
}

size_t unpadded_decoded_size(size_t n) { return n / 4 * 3 + (n % 4 ? n % 4 - 1 : 0); }

// Decodes an unpadded text whose length is not 4k + 1 into o, which holds
// unpadded_decoded_size bytes; every character must be in the table and the
// unused low bits of the last one must be zero.
bool decode_unpadded_to(std::string_view text, const DecodeTable& table, char* o) {
  const size_t n = text.size();
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  const auto& t = table.at;
  const auto group = [&t, p](size_t i) {
    return t[0][p[i]] | t[1][p[i + 1]] | t[2][p[i + 2]] | t[3][p[i + 3]];
  };
  size_t i = 0;
  // Two groups at a time, their 6 bytes written with one 8-byte store while
  // at least 3 more characters follow (they give the 2 bytes it overruns).
  for (; n - i >= 11; i += 8) {
    const uint32_t hi = group(i), lo = group(i + 4);
    if ((hi | lo) & kBad) return false;
    uint64_t w = ((uint64_t{hi} << 24) | lo) << 16;
    if constexpr (std::endian::native == std::endian::little) w = __builtin_bswap64(w);
    std::memcpy(o, &w, 8);
    o += 6;
  }
  for (; i + 4 <= n; i += 4) {
    const uint32_t w = group(i);
    if (w & kBad) return false;
    *o++ = static_cast<char>(w >> 16);
    *o++ = static_cast<char>(w >> 8);
    *o++ = static_cast<char>(w);
  }
  const size_t rest = n - i;
  if (rest < 2) return true;  // 4k + 1 is refused by the callers
  // Two characters give one byte and leave 16 low bits that must be zero;
  // three give two bytes and leave 8.
  uint32_t w = t[0][p[i]] | t[1][p[i + 1]];
  if (rest == 3) w |= t[2][p[i + 2]];
  if (w & (kBad | (rest == 2 ? 0xFFFFu : 0xFFu))) return false;
  *o++ = static_cast<char>(w >> 16);
  if (rest == 3) *o = static_cast<char>(w >> 8);
  return true;
}

Status decode_unpadded(std::string_view text, const DecodeTable& table, std::string& out) {
  if (text.size() % 4 == 1) return Error::kInvalid;
  out.resize(unpadded_decoded_size(text.size()));
  if (!decode_unpadded_to(text, table, out.data())) return Error::kInvalid;
  return Status::Ok();
}

Result<std::string> decode_unpadded(std::string_view text, const DecodeTable& table) {
  std::string out;
  TV_RETURN_IF_ERROR(decode_unpadded(text, table, out));
  return out;
}

}  // namespace

void append_b64url(std::string& out, std::string_view bytes) {
  append_unpadded(out, bytes, kUrlAlphabet);
}

void b64url_encode_to(std::string_view bytes, char* out) {
  encode_unpadded(bytes, kUrlAlphabet, out);
}

std::string b64url_encode(std::string_view bytes) {
  std::string out;
  append_b64url(out, bytes);
  return out;
}

Result<std::string> b64url_decode(std::string_view text) {
  return decode_unpadded(text, kUrlDecode);
}

bool b64url_decode_to(std::string_view text, char* out, size_t out_len) {
  return text.size() % 4 != 1 && unpadded_decoded_size(text.size()) == out_len &&
         decode_unpadded_to(text, kUrlDecode, out);
}

std::string b64_encode(std::string_view bytes) {
  std::string out;
  append_unpadded(out, bytes, kStdAlphabet);
  while (out.size() % 4) out.push_back('=');
  return out;
}

Status b64_decode(std::string_view text, std::string& out) {
  if (text.size() % 4 != 0) return Error::kInvalid;
  // Canonical padding: "xx==" or "xxx=" in the last group only.
  size_t pad = 0;
  if (!text.empty() && text.back() == '=') pad = (text[text.size() - 2] == '=') ? 2 : 1;
  return decode_unpadded(text.substr(0, text.size() - pad), kStdDecode, out);
}

Result<std::string> b64_decode(std::string_view text) {
  std::string out;
  TV_RETURN_IF_ERROR(b64_decode(text, out));
  return out;
}

}  // namespace tv
