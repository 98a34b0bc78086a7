/*
 * Encodes and decodes the compact packet frame and the variable-length numbers inside it. A sender
 * turns its clock into a short field with compact_time_field, writes the header, then appends the
 * body, the MAC when sealed, and the check last, since each trailer covers the bytes before it. A
 * reader splits the packet with parse_compact_frame, resolves the time with compact_field_time
 * against its own reference, and then compares the check. Nothing here keeps state between
 * packets: the references and the link's source id come from the caller.
 */
#include "wire/compact_frame.h"

#include <algorithm>

#include "wire/bytes.h"
#include "wire/crc32c.h"

namespace tv {
namespace {

// The index is the unit number carried in a time field's low two bits, so reordering entries
// changes the wire format. Each entry divides the next, so a search from the top finds the largest
// unit that fits.
constexpr uint64_t kTimeUnits[4] = {1, 10, 1000, 60000};

}  // namespace

size_t varint_size(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// For example, 300 becomes AC 02: the low seven bits (2C) with the top bit set, then 300 >> 7 = 2.
void put_varint(std::string& out, uint64_t v) {
  char buf[kMaxVarintBytes];
  size_t n = 0;
  while (v >= 0x80) {
    buf[n++] = static_cast<char>(static_cast<uint8_t>(v) | 0x80);
    v >>= 7;
  }
  buf[n++] = static_cast<char>(v);
  out.append(buf, n);
}

// Writes v only on success, though p may already have moved on failure. Padded encodings such as
// 85 00 for 5 are accepted, which put_varint_bytes relies on.
bool read_varint(const uint8_t*& p, const uint8_t* end, uint64_t& v) {
  uint64_t r = 0;
  for (unsigned shift = 0; shift < 64; shift += 7) {
    if (p == end) return false;
    const uint8_t b = *p++;
    // The tenth byte holds the 64th bit alone.
    if (shift == 63 && b > 1) return false;
    r |= uint64_t{b & 0x7Fu} << shift;
    if ((b & 0x80) == 0) {
      v = r;
      return true;
    }
  }
  return false;
}

bool read_varint(const uint8_t*& p, const uint8_t* end, uint64_t& v, size_t& bytes) {
  const uint8_t* start = p;
  if (!read_varint(p, end, v)) return false;
  bytes = static_cast<size_t>(p - start);
  return true;
}

// Pads with continuation bytes when v needs fewer, because the byte count itself tells the reader
// how many low bits were sent. For example, 5 in two bytes is 85 00.
void put_varint_bytes(std::string& out, uint64_t v, size_t bytes) {
  for (size_t i = 0; i + 1 < bytes; ++i) {
    out.push_back(static_cast<char>(static_cast<uint8_t>(v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// One byte leaves 5 bits, so it reaches distances -16 to 15; a distance of 16 needs two bytes,
// whose 12 bits reach -2048 to 2047. The 128-bit difference cannot wrap for 64-bit inputs.
size_t lsb_bytes(__int128 n, __int128 ref, size_t max_bytes) {
  const __int128 d = n - ref;
  for (size_t bytes = 1; bytes <= max_bytes; ++bytes) {
    const __int128 half = static_cast<__int128>(1) << (lsb_bits(bytes) - 1);
    if (d >= -half && d < half) return bytes;
  }
  return 0;
}

__int128 lsb_decode(uint64_t low, unsigned bits, __int128 ref) {
  // The distance from ref modulo the window (a power of two up to 2^61),
  // then taken into [-window / 2, window / 2).
  const uint64_t mask = (uint64_t{1} << bits) - 1;
  // With 5 bits and ref 30, low 2 gives up = 4 and the result 34. With ref 34, low 30 gives up =
  // 28, which is past 15 and becomes -4, so the result is 30.
  const uint64_t up = (low - static_cast<uint64_t>(ref)) & mask;
  const int64_t d = up > (mask >> 1) ? static_cast<int64_t>(up) - static_cast<int64_t>(mask) - 1
                                     : static_cast<int64_t>(up);
  return ref + d;
}

std::optional<CompactTimeField> compact_time_field(uint64_t time, uint64_t ref, uint64_t anchor) {
  if (time > kCompactMaxTime || ref > kCompactMaxTime || anchor > kCompactMaxTime) {
    return std::nullopt;
  }
  // Both values are at most 48 bits, as checked above, so the signed differences cannot overflow.
  const int64_t delta = static_cast<int64_t>(time) - static_cast<int64_t>(ref);
  const int64_t since = static_cast<int64_t>(time) - static_cast<int64_t>(anchor);
  uint64_t u = 3;
  // Stops at unit 0 at the latest, since 1 divides everything.
  while (u > 0 && (delta % static_cast<int64_t>(kTimeUnits[u]) != 0 ||
                   since % static_cast<int64_t>(kTimeUnits[u]) != 0)) {
    --u;
  }
  const uint64_t unit = kTimeUnits[u];
  // The times leave the same remainder by the unit, so their quotients are
  // the numbers apart that the distances are. A reader a packet ahead is
  // covered by the margin of one unit past the anchor's distance.
  const size_t to_ref = lsb_bytes(time / unit, ref / unit, kCompactTimeBytes - 1);
  const size_t to_anchor = lsb_bytes(time / unit + 1, anchor / unit, kCompactTimeBytes - 1);
  const size_t back = lsb_bytes(time / unit - 1, anchor / unit, kCompactTimeBytes - 1);
  if (to_ref == 0 || to_anchor == 0 || back == 0) return std::nullopt;
  // The widest of the three is used so that one field serves all those references. For time 5000,
  // ref 4000 and anchor 2000 the unit is 1000 (u = 2), one byte is enough, low is 5 and the value
  // is 5 << 2 | 2 = 22.
  const size_t bytes = std::max({to_ref, to_anchor, back});
  const uint64_t low = (time / unit) & ((uint64_t{1} << lsb_bits(bytes)) - 1);
  return CompactTimeField{low << 2 | u, bytes};
}

std::optional<uint64_t> compact_field_time(const CompactTimeField& field, uint64_t ref) {
  // Zero bytes would make lsb_bits wrap around, so the width is checked before it is used.
  if (field.bytes == 0 || field.bytes >= kCompactTimeBytes || ref > kCompactMaxTime) {
    return std::nullopt;
  }
  const uint64_t unit = kTimeUnits[field.value & 3];
  const __int128 n = lsb_decode(field.value >> 2, lsb_bits(field.bytes), ref / unit);
  // The quotient drops the remainder, which writer and reader references share with the time, so
  // it is added back from ref: n = 6 in units of 1000 with ref 4250 gives 6250.
  const __int128 time = n * unit + ref % unit;
  if (time < 0 || time > kCompactMaxTime) return std::nullopt;
  return static_cast<uint64_t>(time);
}

Status append_compact_header(std::string& out, const CompactHeader& h) {
  // Every failing check comes before the first push_back, which is what leaves out untouched on
  // error.
  if (h.tid > 255) return Error::kUnsupported;
  const bool full = h.kind == CompactKind::kFull;
  if (full && h.absolute_time) return Error::kInvalid;
  if (h.absolute_time && h.time > kCompactMaxTime) return Error::kInvalid;
  const bool tid_byte = h.tid != kCompactImpliedTid;
  uint8_t flags = 0;
  if (h.absolute_time) flags |= kCompactAbsoluteTime;
  if (tid_byte) flags |= kCompactTidByte;
  if (h.link_source) flags |= kCompactLinkSource;
  const size_t source_bytes = h.link_source ? 0 : compact_source_bytes(h.aid);
  // A sealed differential frame with aid 0x1234 and the implied tid starts with C0 | 20 | 08 | 01
  // = E9.
  uint8_t first = kCompactMark | static_cast<uint8_t>(static_cast<uint8_t>(h.kind) << 4);
  if (h.sealed) first |= kCompactSealed;
  if (flags != 0) first |= kCompactFlagsByte;
  if (source_bytes != 0) first |= static_cast<uint8_t>(source_bytes - 1);
  out.push_back(static_cast<char>(first));
  if (flags != 0) out.push_back(static_cast<char>(flags));
  for (size_t i = source_bytes; i-- > 0;) out.push_back(static_cast<char>(h.aid >> (8 * i)));
  if (tid_byte) out.push_back(static_cast<char>(h.tid));
  if (full) return Status::Ok();
  if (h.absolute_time) {
    for (int shift = 40; shift >= 0; shift -= 8) out.push_back(static_cast<char>(h.time >> shift));
  } else {
    put_varint_bytes(out, h.time_field.value, h.time_field.bytes);
  }
  return Status::Ok();
}

Result<CompactFrame> parse_compact_frame(std::string_view packet,
                                         std::optional<uint32_t> link_aid) {
  if (packet.size() < kCompactMinBytes) return Error::kInvalid;
  const auto* p = reinterpret_cast<const uint8_t*>(packet.data());
  const uint8_t first = p[0];
  if (!is_compact_frame(first)) return Error::kUnsupported;
  CompactFrame f;
  f.cmd = first;
  CompactHeader& h = f.h;
  h.kind = static_cast<CompactKind>((first >> 4) & 3);
  h.sealed = (first & kCompactSealed) != 0;
  // The trailer's length depends only on the sealed bit, so it is cut off first and every header
  // field is then bounded by end. Without the size check below, end could land before the first
  // byte.
  const size_t trailer = kCompactCheckBytes + (h.sealed ? kCompactMacBytes : 0);
  if (packet.size() < 1 + trailer) return Error::kInvalid;
  const uint8_t* const end = p + packet.size() - trailer;
  const uint8_t* q = p + 1;
  uint8_t flags = 0;
  if ((first & kCompactFlagsByte) != 0) {
    if (q == end) return Error::kInvalid;
    flags = *q++;
    // One way to write each header: no unknown bit, no empty flags byte.
    if (flags == 0 ||
        (flags & ~(kCompactAbsoluteTime | kCompactTidByte | kCompactLinkSource)) != 0) {
      return Error::kInvalid;
    }
  }
  h.absolute_time = (flags & kCompactAbsoluteTime) != 0;
  h.link_source = (flags & kCompactLinkSource) != 0;
  if (h.link_source) {
    if ((first & kCompactSourceBytes) != 0) return Error::kInvalid;
    // A different error from a malformed packet: the frame cannot be attributed until the caller
    // supplies a source.
    if (!link_aid) return Error::kNotFound;
    h.aid = *link_aid;
  } else {
    const size_t source_bytes = (first & kCompactSourceBytes) + 1u;
    if (static_cast<size_t>(end - q) < source_bytes) return Error::kInvalid;
    uint32_t aid = 0;
    for (size_t i = 0; i < source_bytes; ++i) aid = aid << 8 | *q++;
    h.aid = aid;
  }
  if ((flags & kCompactTidByte) != 0) {
    if (q == end) return Error::kInvalid;
    h.tid = *q++;
  }
  if (h.kind == CompactKind::kFull) {
    if (h.absolute_time) return Error::kInvalid;
  } else if (h.absolute_time) {
    if (end - q < static_cast<ptrdiff_t>(kCompactTimeBytes)) return Error::kInvalid;
    uint64_t t = 0;
    for (size_t i = 0; i < kCompactTimeBytes; ++i) t = t << 8 | *q++;
    h.time = t;
  } else if (!read_varint(q, end, h.time_field.value, h.time_field.bytes) ||
             h.time_field.bytes >= kCompactTimeBytes) {
    return Error::kInvalid;
  }
  const size_t body_at = static_cast<size_t>(q - p);
  const size_t body_end = static_cast<size_t>(end - p);
  // The body is whatever the header left before the trailer. These views point into packet, whose
  // bytes must outlive the returned frame.
  f.body = packet.substr(body_at, body_end - body_at);
  f.before_mac = packet.substr(0, body_end);
  f.before_check = packet.substr(0, packet.size() - kCompactCheckBytes);
  if (h.sealed) f.mac = load_u32be(end);
  const uint8_t* c = p + packet.size() - kCompactCheckBytes;
  f.check = uint32_t{c[0]} << 16 | uint32_t{c[1]} << 8 | c[2];
  return f;
}

// The result points into buf, so buf must live as long as the view is used.
std::string_view compact_link_bytes(const CompactHeader& h, char (&buf)[4]) {
  if (!h.link_source) return {};
  store_u32be(reinterpret_cast<uint8_t*>(buf), h.aid);
  return {buf, sizeof buf};
}

uint32_t compact_check_seed(std::string_view before_check, const CompactHeader& h) {
  char buf[4];
  const std::string_view link = compact_link_bytes(h, buf);
  return crc32c_extend(crc32c(before_check.data(), before_check.size()), link.data(), link.size());
}

void put_compact_check(std::string& out, uint32_t check) {
  // Only the low 24 bits are written, high byte first, matching how parse_compact_frame rebuilds
  // them.
  const char b[kCompactCheckBytes] = {static_cast<char>(check >> 16), static_cast<char>(check >> 8),
                                      static_cast<char>(check)};
  out.append(b, sizeof b);
}

void put_compact_mac(std::string& out, uint32_t mac) {
  char b[kCompactMacBytes];
  store_u32be(reinterpret_cast<uint8_t*>(b), mac);
  out.append(b, sizeof b);
}

bool compact_full_check_ok(const CompactFrame& f) {
  // The body already lies within before_check, so the seed is final without extending it over any
  // text. A sealed frame's MAC is covered as bytes but not verified here.
  return f.h.kind == CompactKind::kFull &&
         compact_check_of(compact_check_seed(f.before_check, f.h)) == f.check;
}

}  // namespace tv
