// The process-wide counters follow the traffic: packets made and read back
// by kind, and receiving errors by error.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "common/json_calls.h"
#include "tesseravolta_veziza.h"
#include "wire/base64.h"

namespace {

uint64_t counter(const char* group, const char* name) {
  std::string text(4096, '\0');
  const int32_t n = tv_counters_json_v1(text.data(), text.size());
  EXPECT_GT(n, 0);
  text.resize(n > 0 ? static_cast<size_t>(n) : 0);
  const size_t g = text.find("\"" + std::string(group) + "\":{");
  const size_t at = text.find("\"" + std::string(name) + "\":", g);
  EXPECT_NE(g, std::string::npos);
  EXPECT_NE(at, std::string::npos);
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

TEST(CountersFollowTraffic, SentReceivedAndErrors) {
  const std::string full = run(R"({"ctx_id":993001,"raw_input":"5;d.s.AYvP5WgA|x>y:1|"})");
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
