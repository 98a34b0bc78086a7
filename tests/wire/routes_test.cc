// The routes in front of a packet's source: the check hash, the frame writer
// that puts them there, and the parse that finds them again.
#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/hex.h"
#include "wire/frame.h"
#include "wire/routes.h"

namespace tv_test {
namespace {

TEST(Routes, CheckHash) {
  static const struct {
    std::string text;
    uint32_t hash;
  } kCases[] = {
      {"", 0x1C9D44},   // FNV-1a 0x811C9DC5 folded
      {"a", 0x0C29C8},  // 0xE40C292C
      {"dev7.U.AYvP5WgA|t1>ok.Cel:yC|p1>ok.Pa:GvVq|&u4pruyd|@aGk", 0x325593},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(tv::fact_check_hash(c.text), c.hash) << c.text;
    tv::FactHash pieces;
    for (const char ch : c.text) pieces.append(std::string_view(&ch, 1));
    EXPECT_EQ(pieces.value(), c.hash);
  }
  EXPECT_EQ(tv::check_route(0x325593), 0xC4325593u);
}

// The worked frame of the packet frame, with routes in front of its source.
TEST(Routes, FrameWithRoutesInFront) {
  std::string out;
  const std::vector<uint32_t> none;
  ASSERT_TRUE(tv::append_frame(out, 63, none, 42, 24, "AYvP5WgA", "abc").ok());
  // In order: command 63, route count 1, source 42 in four bytes, tid 24, six timestamp bytes, the
  // body "abc" and three closing bytes, 19 in all.
  EXPECT_EQ(out, from_hex("3F 01 00 00 00 2A 18 01 8B CF E5 68 00 61 62 63 5F 26 EB"));

  std::string checked;
  const std::vector<uint32_t> front = {tv::check_route(0x325593)};
  ASSERT_TRUE(tv::append_frame(checked, 63, front, 42, 24, "AYvP5WgA", "abc").ok());
  ASSERT_EQ(checked.size(), 23u);
  // The count includes the source, so one route in front makes it 2 and moves the source four
  // bytes back.
  EXPECT_EQ(checked.substr(0, 10), from_hex("3F 02 C4 32 55 93 00 00 00 2A"));
  // The ten bytes from the tid through the body are the same in both frames. The closing three are
  // not compared here; crc16_ok below covers the checksum.
  EXPECT_EQ(checked.substr(10, 10), out.substr(6, 10));
  const auto h = tv::parse_header(reinterpret_cast<const uint8_t*>(checked.data()), checked.size());
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h->source_aid, 42u);
  EXPECT_EQ(h->tid, 24u);
  EXPECT_EQ(h->crc16_ok, 1u);
  EXPECT_EQ(h->timestamp_raw, 1700000000000u);

  std::string bad;
  // The tid takes one byte, so 256 does not fit.
  EXPECT_FALSE(tv::append_frame(bad, 63, front, 42, 256, "AYvP5WgA", "abc").ok());
  // With the source these make 256 routes, one more than the count byte can hold.
  const std::vector<uint32_t> too_many(255, 0);
  EXPECT_FALSE(tv::append_frame(bad, 63, too_many, 42, 24, "AYvP5WgA", "abc").ok());
  // A refused frame must leave the output as it was, with no partial header in it.
  EXPECT_TRUE(bad.empty());
}

// A frame made without its checksums and summed later is the frame made at
// once, byte for byte: the worked frame, routes in front, no body, a long one.
TEST(Routes, FrameSummedLater) {
  const char ts[tv::kFrameTimestampBytes] = {'\x01', '\x8B', '\xCF', '\xE5', '\x68', '\x00'};
  const std::span<const char, tv::kFrameTimestampBytes> time(ts, sizeof ts);
  const std::vector<uint32_t> none, front = {tv::check_route(0x325593)};
  const std::string long_body(3000, 'x');
  static const struct {
    const std::vector<uint32_t>* front;
    std::string_view body;
  } kCases[] = {{&none, "abc"}, {&front, "abc"}, {&none, ""}, {&front, long_body}};
  for (const auto& c : kCases) {
    std::string at_once = "prefix", later = "prefix";
    ASSERT_TRUE(tv::append_frame_ts_bytes(at_once, 63, *c.front, 42, 24, time, c.body).ok());
    ASSERT_TRUE(tv::append_unsummed_frame(later, 63, *c.front, 42, 24, time, c.body).ok());
    ASSERT_EQ(later.size(), at_once.size());
    tv::sum_frame(reinterpret_cast<uint8_t*>(later.data() + 6), later.size() - 6);
    EXPECT_EQ(later, at_once) << c.front->size() << " routes in front, body " << c.body.size();
  }
  std::string worked;
  ASSERT_TRUE(tv::append_unsummed_frame(worked, 63, none, 42, 24, time, "abc").ok());
  tv::sum_frame(reinterpret_cast<uint8_t*>(worked.data()), worked.size());
  EXPECT_EQ(worked, from_hex("3F 01 00 00 00 2A 18 01 8B CF E5 68 00 61 62 63 5F 26 EB"));
}

TEST(Routes, Parse) {
  static const struct {
    const char* name;
    std::string head;  // cmd, R and the routes; the rest does not matter
    bool has_mac;
    bool has_check;
    uint32_t check;
  } kCases[] = {
      {"source only", from_hex("3F 01 00000011"), false, false, 0},
      {"no route", from_hex("3F 00"), false, false, 0},
      {"check", from_hex("3F 02 C4ABCDEF 00000011"), false, true, 0xABCDEF},
      {"other marker ignored", from_hex("3F 02 C5ABCDEF 00000011"), false, false, 0},
      {"check and unknown route in front", from_hex("AA 03 12345678 C4000001 00000011"), false,
       true, 1},
      {"secure: route 0 is the code, not a check", from_hex("40 02 C4ABCDEF 00000011"), true, false,
       0},
      {"secure with code and check", from_hex("80 03 DEADBEEF C4000002 00000011"), true, true, 2},
      {"secure, one route: no code", from_hex("AB 01 00000011"), false, false, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const tv::PacketRoutes r = tv::parse_routes(reinterpret_cast<const uint8_t*>(c.head.data()));
    EXPECT_EQ(r.has_mac, c.has_mac);
    EXPECT_EQ(r.has_check, c.has_check);
    EXPECT_EQ(r.check_hash, c.check);
  }
}

}  // namespace
}  // namespace tv_test
