#include "wire/frame_mac.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "common/hex.h"
#include "wire/frame.h"

namespace tv {
namespace {

using tv_test::from_hex;

// The 19-byte frame of cmd 63, aid 42, tid 24, time text "AYvP5WgA", body "abc".
const std::string kPlain = from_hex("3F 01 00 00 00 2A 18 01 8B CF E5 68 00 61 62 63 5F 26 EB");
// The same frame sealed under the key 00 01 02 .. 1F: cmd 64, two routes, the
// code D525DE87 in route 0, the source still last.
const std::string kSealed =
    from_hex("40 02 D5 25 DE 87 00 00 00 2A 18 01 8B CF E5 68 00 61 62 63 5F CA 41");

// The key first, first + 1, .. first + 31, prepared.
PacketMacKey test_key(uint8_t first = 0) {
  std::array<uint8_t, 32> k{};
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(first + i);
  PacketMacKey prepared;
  EXPECT_TRUE(prepared.set(k).ok());
  return prepared;
}

PacketHeader header_of(std::string_view f) {
  Result<PacketHeader> h = parse_header(reinterpret_cast<const uint8_t*>(f.data()), f.size());
  EXPECT_TRUE(h.ok());
  return h.ok() ? *h : PacketHeader{};
}

TEST(FrameMac, SealsAKnownFrameAfterWhatIsInFrontOfIt) {
  auto key = test_key();
  std::string out = "prefix" + kPlain;
  ASSERT_TRUE(seal_frame(out, 6, key).ok());
  EXPECT_EQ(out, "prefix" + kSealed);

  const PacketHeader h = header_of(kSealed);
  EXPECT_EQ(h.crc16_ok, 1u);
  EXPECT_EQ(h.base_cmd, 63u);
  EXPECT_EQ(h.source_aid, 42u);
  EXPECT_TRUE(frame_is_sealed(h));
  EXPECT_TRUE(frame_mac_matches(key, kSealed, h));
  PacketMacKey other = test_key(1);
  EXPECT_FALSE(frame_mac_matches(other, kSealed, h));
  EXPECT_FALSE(frame_is_sealed(header_of(kPlain)));
  EXPECT_FALSE(frame_mac_matches(key, kPlain, header_of(kPlain)));
}

// Every byte but the trailer is covered: flipping any bit of the code, the
// header, the routes, the timestamp or the body makes the code fail.
TEST(FrameMac, EveryCoveredBitCounts) {
  auto key = test_key();
  for (size_t i = 0; i + 2 < kSealed.size(); ++i) {
    for (int bit = 0; bit < 8; ++bit) {
      std::string f = kSealed;
      f[i] = static_cast<char>(f[i] ^ (1 << bit));
      Result<PacketHeader> h = parse_header(reinterpret_cast<const uint8_t*>(f.data()), f.size());
      if (!h.ok()) continue;  // a route count the bytes cannot hold
      EXPECT_FALSE(frame_mac_matches(key, f, *h)) << "byte " << i << " bit " << bit;
    }
  }
}

TEST(FrameMac, InsertRouteKeepsTheSourceLast) {
  std::string out = kPlain;
  ASSERT_TRUE(insert_route(out, 0, 0xC4010203).ok());
  EXPECT_EQ(out, from_hex("3F 02 C4 01 02 03 00 00 00 2A 18 01 8B CF E5 68 00 61 62 63 5F") +
                     out.substr(21));
  const PacketHeader h = header_of(out);
  EXPECT_EQ(h.crc16_ok, 1u);
  EXPECT_EQ(h.route_count, 2u);
  EXPECT_EQ(h.source_aid, 42u);
}

TEST(FrameMac, RefusesWhatItCannotSeal) {
  auto key = test_key();
  std::string full_routes(frame_size(255, 0), '\0');
  full_routes[0] = 63;
  full_routes[1] = static_cast<char>(255);
  std::string not_data = kPlain;
  not_data[0] = 5;
  const std::string cut = kPlain.substr(0, 11);
  std::string no_source(frame_size(0, 0), '\0');
  no_source[0] = 63;
  for (const std::string& f : {full_routes, not_data, cut, no_source}) {
    std::string out = f;
    EXPECT_FALSE(seal_frame(out, 0, key).ok());
    EXPECT_EQ(out, f);
  }
  std::string out = full_routes;
  EXPECT_FALSE(insert_route(out, 0, 1).ok());
  EXPECT_EQ(out, full_routes);
  out = kPlain.substr(0, 15);  // shorter than its one route needs
  EXPECT_FALSE(insert_route(out, 0, 1).ok());
  EXPECT_FALSE(insert_route(out, 16, 1).ok());
}

}  // namespace
}  // namespace tv
