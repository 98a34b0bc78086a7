#include "wire/compact_frame.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "common/hex.h"
#include "wire/command.h"
#include "wire/crc32c.h"

namespace {

using tv_test::from_hex;
using tv_test::to_hex;

TEST(CompactFrame, FirstBytesNoPlainFrameUses) {
  for (unsigned b = 0; b < 256; ++b) {
    const auto c = static_cast<uint8_t>(b);
    if (tv::cmd_is_data(c)) {
      EXPECT_FALSE(tv::is_compact_frame(c)) << b;
    }
    EXPECT_EQ(tv::is_compact_frame(c), b >= 0xC0 && b < 0xF0) << b;
  }
}

TEST(CompactFrame, Varints) {
  static const struct {
    uint64_t v;
    const char* hex;
  } kCases[] = {
      {0, "00"},
      {1, "01"},
      {127, "7F"},
      {128, "80 01"},
      {300, "AC 02"},
      {16383, "FF 7F"},
      {16384, "80 80 01"},
      {UINT32_MAX, "FF FF FF FF 0F"},
      {UINT64_MAX, "FF FF FF FF FF FF FF FF FF 01"},
  };
  for (const auto& c : kCases) {
    std::string out;
    tv::put_varint(out, c.v);
    EXPECT_EQ(to_hex(out), to_hex(from_hex(c.hex))) << c.v;
    EXPECT_EQ(tv::varint_size(c.v), out.size());
    const auto* p = reinterpret_cast<const uint8_t*>(out.data());
    uint64_t v = 0;
    ASSERT_TRUE(tv::read_varint(p, p + out.size(), v));
    EXPECT_EQ(v, c.v);
    EXPECT_EQ(p, reinterpret_cast<const uint8_t*>(out.data()) + out.size());
  }
  // Cut short, or past 64 bits.
  for (const char* hex :
       {"", "80", "FF FF", "FF FF FF FF FF FF FF FF FF 02", "FF FF FF FF FF FF FF FF FF 81 00"}) {
    const std::string b = from_hex(hex);
    const auto* p = reinterpret_cast<const uint8_t*>(b.data());
    uint64_t v = 0;
    EXPECT_FALSE(tv::read_varint(p, p + b.size(), v)) << hex;
  }
}

TEST(CompactFrame, TimeTakesTheLargestUnitThatDividesAndTheFewestBytes) {
  const uint64_t ref = 1700000000000;  // 20 s past a whole minute
  static const struct {
    int64_t delta;
    uint64_t unit;  // the field's low two bits
    size_t bytes;
  } kCases[] = {
      // A reader one unit ahead is in the window too: 14 minutes fit one
      // byte's window of 32, 15 do not.
      {60000, 3, 1},      {-60000, 3, 1},      {0, 3, 1},           {14 * 60000, 3, 1},
      {15 * 60000, 3, 2}, {-15 * 60000, 3, 1}, {-16 * 60000, 3, 2}, {5000, 2, 1},
      {250, 1, 2},        {1, 0, 1},           {1000000, 2, 2},     {3 * 1000 * 60000 + 7, 0, 5},
  };
  for (const auto& c : kCases) {
    const uint64_t time = static_cast<uint64_t>(static_cast<int64_t>(ref) + c.delta);
    const auto field = tv::compact_time_field(time, ref, ref);
    ASSERT_TRUE(field) << c.delta;
    EXPECT_EQ(field->value & 3, c.unit) << c.delta;
    EXPECT_EQ(field->bytes, c.bytes) << c.delta;
    EXPECT_EQ(tv::compact_field_time(*field, ref), time) << c.delta;
  }
  // Further than five bytes reach: the time goes whole.
  EXPECT_FALSE(tv::compact_time_field(ref, 1, 1));
  EXPECT_FALSE(tv::compact_time_field(uint64_t{1} << 48, ref, ref));
  EXPECT_FALSE(tv::compact_field_time({3, 0}, ref));
}

// A reader whose reference lags the writer's (it missed packets) still reads
// the time, as long as the time is within the window around its own.
TEST(CompactFrame, TimeReadsFromALaggingReference) {
  const uint64_t ref = 1700000000000;
  const uint64_t time = ref + 60000;
  const auto field = tv::compact_time_field(time, ref, ref);
  ASSERT_TRUE(field);
  ASSERT_EQ(field->bytes, 1u);  // 5 bits: a window of 32 minutes
  for (int lag = 0; lag < 15; ++lag) {
    EXPECT_EQ(tv::compact_field_time(*field, ref - 60000 * static_cast<uint64_t>(lag)), time)
        << lag;
  }
  EXPECT_NE(tv::compact_field_time(*field, ref - 60000 * 40), time);
  // With the anchor (the last packet every reader got) 100 minutes back, the
  // field reaches back that far: any reader since reads the time.
  const uint64_t anchor = ref - 100 * 60000;
  const auto wide = tv::compact_time_field(time, ref, anchor);
  ASSERT_TRUE(wide);
  EXPECT_EQ(wide->bytes, 2u);
  for (uint64_t at = anchor; at <= time + 60000; at += 60000) {
    EXPECT_EQ(tv::compact_field_time(*wide, at), time) << at;
  }
}

TEST(CompactFrame, HeadersRoundTrip) {
  using tv::CompactKind;
  static const struct {
    CompactKind kind;
    bool sealed, link, absolute;
    uint32_t aid, tid;
    uint64_t time, field;
    size_t field_bytes;
    const char* hex;  // header bytes
  } kCases[] = {
      {CompactKind::kFull, false, false, false, 42, 24, 0, 0, 0, "C0 2A"},
      // Sealed, a two-byte source, a template id byte in the flags.
      {CompactKind::kFull, true, false, false, 300, 25, 0, 0, 0, "CD 02 01 2C 19"},
      {CompactKind::kUnchanged, false, false, false, 42, 24, 0, 11, 1, "D0 2A 0B"},
      {CompactKind::kUnchanged, false, false, false, 0xDEADBEEF, 24, 0, 11, 1, "D3 DE AD BE EF 0B"},
      {CompactKind::kDiff, false, true, false, 42, 24, 0, 11, 1, "E4 04 0B"},
      // A field kept as long as its bits need, leading zeros and all.
      {CompactKind::kDiff, false, false, false, 42, 24, 0, 3, 2, "E0 2A 83 00"},
      {CompactKind::kDiff, false, false, true, 7, 200, 1700000000000, 0, 0,
       "E4 03 07 C8 01 8B CF E5 68 00"},
      {CompactKind::kUnchanged, true, true, true, 0, 24, 0xFFFFFFFFFFFF, 0, 0,
       "DC 05 FF FF FF FF FF FF"},
  };
  for (const auto& c : kCases) {
    tv::CompactHeader h;
    h.kind = c.kind;
    h.sealed = c.sealed;
    h.link_source = c.link;
    h.absolute_time = c.absolute;
    h.aid = c.aid;
    h.tid = c.tid;
    h.time = c.time;
    h.time_field = {c.field, c.field_bytes};
    std::string frame;
    ASSERT_TRUE(tv::append_compact_header(frame, h).ok()) << c.hex;
    EXPECT_EQ(to_hex(frame), to_hex(from_hex(c.hex)));
    const std::string body = c.kind == CompactKind::kUnchanged ? "" : "xyz";
    frame += body;
    if (c.sealed) frame += from_hex("01 02 03 04");
    frame += from_hex("0A 0B 0C");
    auto f = tv::parse_compact_frame(frame, c.link ? std::optional<uint32_t>(c.aid) : std::nullopt);
    ASSERT_TRUE(f.ok()) << c.hex;
    EXPECT_EQ(f->h.kind, c.kind);
    EXPECT_EQ(f->h.sealed, c.sealed);
    EXPECT_EQ(f->h.aid, c.aid);
    EXPECT_EQ(f->h.tid, c.tid);
    EXPECT_EQ(f->h.absolute_time, c.absolute);
    EXPECT_EQ(f->h.time, c.time);
    EXPECT_EQ(f->h.time_field.value, c.field);
    EXPECT_EQ(f->h.time_field.bytes, c.field_bytes);
    EXPECT_EQ(f->body, body);
    EXPECT_EQ(f->mac, c.sealed ? 0x01020304u : 0u);
    EXPECT_EQ(f->check, 0x0A0B0Cu);
    EXPECT_EQ(f->before_check, std::string_view(frame).substr(0, frame.size() - 3));
    EXPECT_EQ(f->before_mac.size(), frame.size() - 3 - (c.sealed ? 4 : 0));
  }
}

TEST(CompactFrame, HeaderRefusals) {
  tv::CompactHeader h;
  std::string out = "x";
  h.tid = 256;
  EXPECT_FALSE(tv::append_compact_header(out, h).ok());
  h.tid = 24;
  h.absolute_time = true;  // a full frame's time is in its text
  EXPECT_FALSE(tv::append_compact_header(out, h).ok());
  h.kind = tv::CompactKind::kDiff;
  h.time = uint64_t{1} << 48;
  EXPECT_FALSE(tv::append_compact_header(out, h).ok());
  EXPECT_EQ(out, "x");
}

TEST(CompactFrame, MalformedFramesFail) {
  for (const char* hex : {
           "",                                     // nothing
           "C0 2A 00",                             // shorter than a first byte and a check
           "3F 2A 00 00",                          // a plain command
           "F0 2A 00 00 00",                       // kind 3
           "C4 04 00 00 00",                       // the link's source, none given
           "C3 2A 00 00 00",                       // a four-byte source id runs into the check
           "C4 00 2A 00 00 00",                    // a flags byte with no flag
           "C4 08 2A 00 00 00",                    // a flag no frame has
           "C5 04 2A 00 00 00",                    // the link's source, and source bytes too
           "C4 02 2A 00 00 00",                    // the template byte missing
           "C4 01 2A 00 00 00 00 00 00 00 00 00",  // a full frame with a time
           "D4 01 2A 00 00 00 00 00 00 00",        // absolute time cut short
           "D0 2A 00 00 00",                       // no time field
           "D0 2A 80 80 80 80 80 00 00 00 00",     // a time field of six bytes
           "C8 2A 00 00 00",                       // sealed: no room for its MAC
       }) {
    EXPECT_FALSE(tv::parse_compact_frame(from_hex(hex)).ok()) << hex;
  }
}

TEST(CompactFrame, FullCheckCoversEveryByte) {
  std::string frame = from_hex("C0 2A") + "a.AYvP5WgA|";
  tv::put_compact_check(frame, tv::compact_check_of(tv::crc32c(frame.data(), frame.size())));
  auto f = tv::parse_compact_frame(frame);
  ASSERT_TRUE(f.ok());
  EXPECT_TRUE(tv::compact_full_check_ok(*f));
  for (size_t i = 0; i < frame.size(); ++i) {
    std::string bad = frame;
    bad[i] = static_cast<char>(bad[i] ^ 0x10);
    auto g = tv::parse_compact_frame(bad);
    EXPECT_FALSE(g.ok() && tv::compact_full_check_ok(*g)) << i;
  }
}

}  // namespace
