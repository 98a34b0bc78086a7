// The process-wide counters follow the traffic: packets made and read back
// by kind, and receiving errors by error.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include <vector>

#include "common/day_fleet.h"
#include "common/json_calls.h"
#include "tesseravolta_veziza.h"
#include "wire/base64.h"
#include "wire/bytes.h"

namespace {

// Takes the whole counters JSON and picks one number out of it by text search. The name is looked
// for only from the group's position on, because one name can stand in two groups: "unchanged" is
// read under both "received" and "sent" below.
uint64_t counter(const char* group, const char* name) {
  std::string text(4096, '\0');
  const int32_t n = tv_counters_json_v1(text.data(), text.size());
  EXPECT_GT(n, 0);
  text.resize(n > 0 ? static_cast<size_t>(n) : 0);
  const size_t g = text.find("\"" + std::string(group) + "\":{");
  const size_t at = text.find("\"" + std::string(name) + "\":", g);
  EXPECT_NE(g, std::string::npos);
  EXPECT_NE(at, std::string::npos);
  // The 3 skips the two quotes and the colon around the name, so stoull starts at the first digit
  // and stops at the first character that is not one.
  return std::stoull(text.substr(at + std::string(name).size() + 3));
}

std::string run(const std::string& request) {
  const std::string out = tv_test::fusion_run_json(request);
  EXPECT_FALSE(out.empty());
  return out;
}

void decompress(const std::string& packet) {
  const std::string request = R"({"ctx_id":993002,"packet_b64":")" + tv::b64_encode(packet) + "\"}";
  std::string out(4096, '\0');
  EXPECT_GT(tv_fusion_decompress_json_v1(request.data(), request.size(), out.data(), out.size()),
            0);
}

// The same refusals through the receive batch: each answered packet counted
// once, and neither the one where a call too small for its replies stopped
// nor any after it.
TEST(CountersFollowTraffic, ReceiveBatchCountsWhatItAnswers) {
  const std::string full = run(R"({"ctx_id":993003,"raw_input":"6;d.s.AYvP5WgA|x>y:1|"})");
  std::string corrupt = full;
  corrupt[corrupt.size() - 1] ^= 1;
  const std::vector<std::string> packets = {corrupt, "abc",
                                            std::string("\x3f\x05") + std::string(10, '\0'), full};
  const std::string request = tv_test::receive_batch_request(993004, "", packets);
  const char* names[] = {"crc16_mismatch", "packet_too_short", "incomplete_header"};

  uint64_t before[3];
  for (int i = 0; i < 3; ++i) before[i] = counter("errors", names[i]);
  const uint64_t received = counter("received", "full");
  std::string out(4096, '\0');
  ASSERT_GT(tv_fusion_receive_batch_v1(request.data(), request.size(), out.data(), out.size()), 0);
  const auto* bytes = reinterpret_cast<const uint8_t*>(out.data());
  EXPECT_EQ(tv::load_u32be(bytes), 4u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(counter("errors", names[i]), before[i] + 1) << names[i];
  EXPECT_EQ(counter("received", "full"), received + 1);

  // Room for the count and the first reply only: the call answers one, and
  // the packets after the one it stopped at are not counted.
  const size_t first = 8 + tv::load_u32be(bytes + 4);
  for (int i = 0; i < 3; ++i) before[i] = counter("errors", names[i]);
  ASSERT_EQ(tv_fusion_receive_batch_v1(request.data(), request.size(), out.data(), first + 4),
            static_cast<int32_t>(first));
  EXPECT_EQ(tv::load_u32be(bytes), 1u);
  EXPECT_EQ(counter("errors", names[0]), before[0] + 1);
  EXPECT_EQ(counter("errors", names[1]), before[1]);  // stopped at: counted when it comes again
  EXPECT_EQ(counter("errors", names[2]), before[2]);
}

// The counters belong to the process and other tests may have moved them, so each check compares a
// value before and after one call, never a fixed total.
TEST(CountersFollowTraffic, SentReceivedAndErrors) {
  const std::string full = run(R"({"ctx_id":993001,"raw_input":"5;d.s.AYvP5WgA|x>y:1|"})");
  // The same line sent again in the same context yields the unchanged packet, so these two runs
  // must stay in this order.
  const std::string same = run(R"({"ctx_id":993001,"raw_input":"5;d.s.AYvP5WgA|x>y:1|"})");
  std::string corrupt = same;
  corrupt[corrupt.size() - 1] ^= 1;

  const struct {
    const char* group;
    const char* name;
    std::string packet;  // decompressed once
  } kCases[] = {
      {"received", "full", full},
      {"received", "unchanged", same},
      {"errors", "crc16_mismatch", corrupt},
      {"errors", "packet_too_short", "abc"},
      {"errors", "incomplete_header", std::string("\x3f\x05") + std::string(10, '\0')},
  };
  // The rows share one receiving context, so the full packet goes in ahead of the unchanged one.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const uint64_t before = counter(c.group, c.name);
    decompress(c.packet);
    EXPECT_EQ(counter(c.group, c.name), before + 1);
  }

  const uint64_t sent = counter("sent", "unchanged");
  run(R"({"ctx_id":993001,"raw_input":"5;d.s.AYvP5WgA|x>y:1|"})");
  EXPECT_EQ(counter("sent", "unchanged"), sent + 1);

  const uint64_t invalid = counter("errors", "invalid_json");
  std::string out(256, '\0');
  EXPECT_GT(tv_fusion_decompress_json_v1("{", 1, out.data(), out.size()), 0);
  EXPECT_EQ(counter("errors", "invalid_json"), invalid + 1);
}

}  // namespace
