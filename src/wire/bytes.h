// Big-endian readers and writers for the library's binary records. Every read
// checks what remains in 64-bit arithmetic, so no declared length can wrap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace tv {

// Word-at-a-time text scans: 0x01 and 0x80 in each of a word's eight bytes.
// kEachByte01 * c repeats the byte c; a byte's top bit flags its result.
inline constexpr uint64_t kEachByte01 = 0x0101010101010101ULL;
inline constexpr uint64_t kEachByte80 = 0x8080808080808080ULL;

// memcpy for the short pieces texts are built from: up to 16 bytes are
// copied with a few overlapping loads and stores instead of a library call.
void copy_long_bytes(char* d, const char* s, size_t n);
inline void copy_bytes(char* d, const char* s, size_t n) {
  if (n > 16) {
    copy_long_bytes(d, s, n);
  } else if (n >= 8) {
    uint64_t a, b;
    std::memcpy(&a, s, 8);
    std::memcpy(&b, s + n - 8, 8);
    std::memcpy(d, &a, 8);
    std::memcpy(d + n - 8, &b, 8);
  } else if (n >= 4) {
    uint32_t a, b;
    std::memcpy(&a, s, 4);
    std::memcpy(&b, s + n - 4, 4);
    std::memcpy(d, &a, 4);
    std::memcpy(d + n - 4, &b, 4);
  } else if (n != 0) {
    d[0] = s[0];
    d[n / 2] = s[n / 2];
    d[n - 1] = s[n - 1];
  }
}

namespace bytes_detail {
// Whether the first and the last sizeof(W) bytes at a and b agree (n at
// least sizeof(W); the two loads overlap when n is below twice that).
template <class W>
bool same_ends(const char* a, const char* b, size_t n) {
  W a0, a1, b0, b1;
  std::memcpy(&a0, a, sizeof(W));
  std::memcpy(&a1, a + n - sizeof(W), sizeof(W));
  std::memcpy(&b0, b, sizeof(W));
  std::memcpy(&b1, b + n - sizeof(W), sizeof(W));
  return ((a0 ^ b0) | (a1 ^ b1)) == 0;
}
}  // namespace bytes_detail

// Whether the n bytes at a and b are the same, for n up to 16, with the
// overlapping loads copy_bytes uses instead of a library call.
inline bool same_short_bytes(const char* a, const char* b, size_t n) {
  if (n >= 8) return bytes_detail::same_ends<uint64_t>(a, b, n);
  if (n >= 4) return bytes_detail::same_ends<uint32_t>(a, b, n);
  return n == 0 || (a[0] == b[0] && a[n / 2] == b[n / 2] && a[n - 1] == b[n - 1]);
}

// Whether a and b hold the same bytes. Texts compared here are mostly a few
// bytes long: up to 16 go through same_short_bytes instead of a call.
inline bool same_bytes(std::string_view a, std::string_view b) {
  const size_t n = a.size();
  if (n != b.size()) return false;
  return n > 16 ? std::memcmp(a.data(), b.data(), n) == 0 : same_short_bytes(a.data(), b.data(), n);
}

inline uint32_t load_u32be(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

inline uint64_t load_u64be(const uint8_t* p) {
  return (uint64_t{load_u32be(p)} << 32) | load_u32be(p + 4);
}

// A big-endian IEEE 754 binary64.
inline double load_f64be(const uint8_t* p) {
  const uint64_t bits = load_u64be(p);
  double v;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

inline void store_u32be(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

inline void store_u64be(uint8_t* p, uint64_t v) {
  store_u32be(p, static_cast<uint32_t>(v >> 32));
  store_u32be(p + 4, static_cast<uint32_t>(v));
}

inline void append_u8(std::string& out, uint8_t v) { out.push_back(static_cast<char>(v)); }

inline void append_u32be(std::string& out, uint32_t v) {
  uint8_t b[4];
  store_u32be(b, v);
  out.append(reinterpret_cast<const char*>(b), 4);
}

inline void append_u64be(std::string& out, uint64_t v) {
  append_u32be(out, static_cast<uint32_t>(v >> 32));
  append_u32be(out, static_cast<uint32_t>(v));
}

// Sequential reader over caller bytes. Reads fail (return false) without
// moving when fewer bytes remain than the field needs.
class ByteReader {
 public:
  ByteReader(const void* data, size_t size) : p_(static_cast<const uint8_t*>(data)), size_(size) {}
  explicit ByteReader(std::string_view s) : ByteReader(s.data(), s.size()) {}

  size_t pos() const { return pos_; }
  size_t remaining() const { return size_ - pos_; }
  bool at_end() const { return pos_ == size_; }
  bool has(uint64_t n) const { return n <= remaining(); }

  bool u8(uint8_t& v) {
    if (!has(1)) return false;
    v = p_[pos_++];
    return true;
  }
  bool u32(uint32_t& v) {
    if (!has(4)) return false;
    v = load_u32be(p_ + pos_);
    pos_ += 4;
    return true;
  }
  // The u32 that u32 would read next, without moving on.
  bool peek_u32(uint32_t& v) const {
    if (!has(4)) return false;
    v = load_u32be(p_ + pos_);
    return true;
  }
  bool u64(uint64_t& v) {
    if (!has(8)) return false;
    v = load_u64be(p_ + pos_);
    pos_ += 8;
    return true;
  }
  bool f64(double& v) {
    if (!has(8)) return false;
    v = load_f64be(p_ + pos_);
    pos_ += 8;
    return true;
  }
  // A view of the next n bytes; the view points into the caller's buffer.
  bool bytes(uint64_t n, std::string_view& v) {
    if (!has(n)) return false;
    v = std::string_view(reinterpret_cast<const char*>(p_ + pos_), static_cast<size_t>(n));
    pos_ += static_cast<size_t>(n);
    return true;
  }
  // A u32 length followed by that many bytes.
  bool lp_bytes(std::string_view& v) {
    uint32_t n;
    size_t start = pos_;
    if (!u32(n)) return false;
    if (!bytes(n, v)) {
      pos_ = start;
      return false;
    }
    return true;
  }

 private:
  const uint8_t* p_;
  size_t size_;
  size_t pos_ = 0;
};

}  // namespace tv
