// The compact packet frame, for links where every byte is airtime: the same
// readings as the plain frame (wire/frame.h) in less than half its bytes. The
// first byte tells the two apart: no plain frame begins with 0xC0 to 0xEF.
//
//   byte 0     11kk sxnn   kk kind: 00 full, 01 unchanged, 10 differential
//                          s  sealed: a 4-byte MAC stands before the check
//                          x  a byte of rarer flags follows
//                          nn the source id's bytes less one
//   flags      1           when x: 0000 0lta (no other bit set, not 0):
//                          a  absolute time (unchanged and differential only)
//                          t  a template id byte follows (else the id is 24)
//                          l  the link names the source: no source id here
//                          (nn is then 0)
//   source     nn + 1      the source id (aid), big-endian, unless l
//   tid        1           the template id, when t
//   time       full: none (the body's text holds it); a: 6 bytes, the
//              48-bit count big-endian; else a varint of n bytes: the low
//              7n - 2 bits of time / unit (units 1 ms, 10 ms, 1 s, 1 min) << 2
//              | the unit's number, which the reader takes as the time nearest
//              to the source's last packet (of this template) that has them
//   body       full: the compact fact text; unchanged: nothing;
//              differential: the change mask and the changes
//              (fusion/compact_values.h)
//   MAC        4           when s: the first four bytes of HMAC-SHA-256 over
//                          the bytes before it, then the link's source id,
//                          then the reading's text
//   check      3           the low 24 bits of CRC-32C over the bytes before
//                          it, then the link's source id, then (unless
//                          full) the reading's text
//
// The link's source id is the four bytes, big-endian, of the id the reader
// was given for a frame with l, and nothing for any other: the sender covers
// the id it left out, so a frame read for another source than it was made
// for fails its check (and its MAC) as a damaged one does.
//
// The reading's text is what the receiver rebuilds: the template filled with
// the time text (8 base64url characters of the 6 time bytes) and the values.
// So the check fails for a corrupted packet and for a packet read against
// another base than the one it was made from alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "wire/result.h"

namespace tv {

enum class CompactKind : uint8_t { kFull = 0, kUnchanged = 1, kDiff = 2 };

inline constexpr uint8_t kCompactMark = 0xC0;
inline constexpr uint8_t kCompactSealed = 0x08;
inline constexpr uint8_t kCompactFlagsByte = 0x04;
inline constexpr uint8_t kCompactSourceBytes = 0x03;  // the source id's bytes less one
// The flags byte's bits.
inline constexpr uint8_t kCompactAbsoluteTime = 0x01;
inline constexpr uint8_t kCompactTidByte = 0x02;
inline constexpr uint8_t kCompactLinkSource = 0x04;
// The template id a frame without its id byte names: a source's first.
inline constexpr uint32_t kCompactImpliedTid = 24;
inline constexpr size_t kCompactMacBytes = 4;
inline constexpr size_t kCompactCheckBytes = 3;
inline constexpr size_t kCompactTimeBytes = 6;
inline constexpr uint64_t kCompactMaxTime = (uint64_t{1} << 48) - 1;
// The shortest frame: its first byte and the check.
inline constexpr size_t kCompactMinBytes = 1 + kCompactCheckBytes;
// The bytes a source id takes: 1 to 4.
constexpr size_t compact_source_bytes(uint32_t aid) {
  return aid < (1u << 8) ? 1 : aid < (1u << 16) ? 2 : aid < (1u << 24) ? 3 : 4;
}

constexpr bool is_compact_frame(uint8_t first) {
  return (first & 0xC0) == kCompactMark && (first & 0x30) != 0x30;
}

// LEB128: seven bits a byte, least significant first, the top bit set on
// every byte but the last.
inline constexpr size_t kMaxVarintBytes = 10;
size_t varint_size(uint64_t v);
void put_varint(std::string& out, uint64_t v);
// Reads a varint at p (not past end) and moves p past it. False, p
// unspecified, for one that runs past end or does not fit 64 bits.
bool read_varint(const uint8_t*& p, const uint8_t* end, uint64_t& v);

// Numbers as their least significant bits: a varint of n bytes (up to 9)
// holds 7n - 2 bits beside two bits of its own, and its reader takes the
// number nearest to a reference of its own that ends in them (a window of
// 2^(7n-2) around it). A reader whose reference lags the writer's a little
// still reads the number right, which a delta could not do.
inline constexpr size_t kMaxLsbBytes = 9;
constexpr unsigned lsb_bits(size_t bytes) { return static_cast<unsigned>(7 * bytes - 2); }
// The fewest bytes (up to max_bytes) whose bits read back as n at ref; 0 when
// none do.
size_t lsb_bytes(__int128 n, __int128 ref, size_t max_bytes = kMaxLsbBytes);
// The number nearest to ref whose low bits are low.
__int128 lsb_decode(uint64_t low, unsigned bits, __int128 ref);
// Appends v as a varint of exactly bytes bytes (v below 2^(7 bytes)).
void put_varint_bytes(std::string& out, uint64_t v, size_t bytes);
// read_varint, with the number of bytes read.
bool read_varint(const uint8_t*& p, const uint8_t* end, uint64_t& v, size_t& bytes);

// A time field against the reference ref, which every reader whose own
// reference lies between anchor and time (or just past it) reads as time
// too: the largest unit that divides both distances, in the fewest bytes
// that reach both; none when the absolute time takes no more.
struct CompactTimeField {
  uint64_t value = 0;
  size_t bytes = 0;
};
std::optional<CompactTimeField> compact_time_field(uint64_t time, uint64_t ref, uint64_t anchor);
// The time a field says against the reader's reference; none when it leaves
// 48 bits.
std::optional<uint64_t> compact_field_time(const CompactTimeField& field, uint64_t ref);

struct CompactHeader {
  CompactKind kind = CompactKind::kFull;
  bool sealed = false;
  bool link_source = false;  // the source id is left to the link
  uint32_t aid = 0;
  uint32_t tid = kCompactImpliedTid;
  bool absolute_time = false;
  uint64_t time = 0;            // the 48-bit count, when absolute_time
  CompactTimeField time_field;  // otherwise (not for full)
};

// Appends the header (first byte to time). Fails, leaving out as it was, for
// a tid past 255, a time past 48 bits, or a full frame with a time.
Status append_compact_header(std::string& out, const CompactHeader& h);

// A compact frame's parts, as views into its bytes.
struct CompactFrame {
  CompactHeader h;
  uint8_t cmd = 0;
  std::string_view body;
  std::string_view before_mac;    // every byte before the MAC (before the check unsealed)
  std::string_view before_check;  // every byte before the check
  uint32_t mac = 0;
  uint32_t check = 0;
};

// Reads a compact frame; link_aid is the source of a frame that leaves it to
// the link (such a frame fails without one). Fails for a first byte that is
// not a compact one, a field that runs past the trailer, a full frame that
// says it has a time. The check is not looked at.
Result<CompactFrame> parse_compact_frame(std::string_view packet,
                                         std::optional<uint32_t> link_aid = std::nullopt);

// The source id a frame with l covers without carrying it: its four bytes,
// big-endian, in buf; the empty view for a frame that carries its id.
std::string_view compact_link_bytes(const CompactHeader& h, char (&buf)[4]);

// The check's CRC-32C running over the bytes before it and the link's
// source id: continue it over the reading's text with crc32c_extend, then
// compact_check_of.
uint32_t compact_check_seed(std::string_view before_check, const CompactHeader& h);
constexpr uint32_t compact_check_of(uint32_t crc) { return crc & 0xFFFFFFu; }
void put_compact_check(std::string& out, uint32_t check);
void put_compact_mac(std::string& out, uint32_t mac);

// Whether a full frame's check holds (its text is its body).
bool compact_full_check_ok(const CompactFrame& f);

}  // namespace tv
