// Builds configuration blobs and fact records field by field.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "wire/bytes.h"

namespace tv::testing {

// Appends fields in call order and returns itself so that calls chain. The bytes hold no field
// names or types and the order is not checked, so callers must follow the layout the reader
// expects.
class RecordWriter {
 public:
  RecordWriter& u8(uint8_t v) {
    append_u8(bytes_, v);
    return *this;
  }
  RecordWriter& u32(uint32_t v) {
    append_u32be(bytes_, v);
    return *this;
  }
  RecordWriter& f64(double v) {
    uint64_t bits;
    // Copies the bit pattern, so -0.0, infinities and NaNs are written exactly rather than
    // converted.
    std::memcpy(&bits, &v, sizeof bits);
    append_u64be(bytes_, bits);
    return *this;
  }
  // A length-prefixed text.
  RecordWriter& text(std::string_view s) {
    // Counts bytes, not characters: a two-byte UTF-8 letter has length 2.
    u32(static_cast<uint32_t>(s.size()));
    bytes_.append(s);
    return *this;
  }
  // Stands where a text's length would be, with no bytes after it. An empty text writes length 0
  // instead, so the two stay distinct.
  RecordWriter& absent() { return u32(0xFFFFFFFF); }
  RecordWriter& sensor(std::string_view id, std::string_view state, double value,
                       std::string_view unit) {
    return text(id).text(state).f64(value).text(unit);
  }
  // The reference is valid only as long as the writer; copy the bytes to keep them longer.
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

// A blob with precision, flag and the tables given as key/value pairs.
inline std::string make_blob(
    uint32_t precision, uint8_t ms_flag,
    std::initializer_list<std::pair<std::string_view, std::string_view>> units,
    std::initializer_list<std::pair<std::string_view, std::string_view>> states) {
  // Layout: u32 precision, u8 flag, then each table as a u32 count and its key/value texts, units
  // before states. Pairs keep the order given, and repeated keys are not merged.
  RecordWriter w;
  w.u32(precision).u8(ms_flag).u32(static_cast<uint32_t>(units.size()));
  for (const auto& [k, v] : units) w.text(k).text(v);
  w.u32(static_cast<uint32_t>(states.size()));
  for (const auto& [k, v] : states) w.text(k).text(v);
  return w.bytes();
}

// Worked examples, byte for byte.
inline constexpr char kMinimalBlobBytes[] = "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00";
// The length is explicit because the bytes contain NULs, which would end a view built from the
// pointer alone: 4 + 1 + 4 + 4 = 13.
inline const std::string_view kMinimalBlob(kMinimalBlobBytes, 13);

// Lengths and texts are separate literals because a hex escape takes in every hex digit after it:
// "\x03Cel" would read C and e as part of the escape.
inline constexpr char kExampleBlobBytes[] =
    "\x00\x00\x00\x02"
    "\x01"
    "\x00\x00\x00\x01"
    "\x00\x00\x00\x07"
    "Celsius"
    "\x00\x00\x00\x03"
    "Cel"
    "\x00\x00\x00\x01"
    "\x00\x00\x00\x06"
    "ONLINE"
    "\x00\x00\x00\x01"
    "U";
inline const std::string_view kExampleBlob(kExampleBlobBytes, 46);

inline constexpr char kMinimalRecordBytes[] =
    "\x00\x00\x00\x00"
    "\x00\x00\x00\x00"
    "\x00\x00\x00\x00\x00\x00\x00\x00"
    "\x00\x00\x00\x00"
    "\xFF\xFF\xFF\xFF"
    "\xFF\xFF\xFF\xFF"
    "\xFF\xFF\xFF\xFF";
// Two empty texts, an f64, a zero sensor count and three absent markers: 4 + 4 + 8 + 4 + 12 = 32.
inline const std::string_view kMinimalRecord(kMinimalRecordBytes, 32);

inline constexpr char kExampleRecordBytes[] =
    "\x00\x00\x00\x04"
    "dev7"
    "\x00\x00\x00\x06"
    "ONLINE"
    "\x41\xD9\x54\xFC\x40\x00\x00\x00"
    "\x00\x00\x00\x01"
    "\x00\x00\x00\x02"
    "t1"
    "\x00\x00\x00\x02"
    "ok"
    "\x40\x35\x74\xBC\x6A\x7E\xF9\xDB"
    "\x00\x00\x00\x07"
    "celsius"
    "\xFF\xFF\xFF\xFF"
    "\xFF\xFF\xFF\xFF"
    "\xFF\xFF\xFF\xFF";
// 73 leaves out the literal's terminating NUL; adjust it whenever a field above changes size.
inline const std::string_view kExampleRecord(kExampleRecordBytes, 73);

}  // namespace tv::testing
