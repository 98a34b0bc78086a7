// Template ids never run out: one device whose message changes with every
// reading (a counter, a time) goes on getting packets, and the receiving side
// reads every one of them back, while the source never holds more templates
// than a frame can name.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/contexts.h"
#include "common/json_calls.h"
#include "common/round_trip.h"
#include "common/temp_dir.h"
#include "tesseravolta_veziza.h"

namespace {

using tv_test::BatchItem;
using tv_test::GenReading;
using tv_test::GenSensor;
using tv_test::TempDir;

using tv_test::fresh_ctx;

// Sends the items as one pipeline batch and returns one entry per packet in the reply. The output
// buffer is sized up front from the request's length, so the call is made once, with no retry.
std::vector<std::string> send_batch(uint64_t ctx, const std::string& root,
                                    const std::vector<BatchItem>& items) {
  const std::string request =
      tv_test::batch_request(tv_test::gen_compressor().handle, ctx, root, items);
  std::string out(TV_PIPELINE_BATCH_OUT_BOUND(request.size(), tv_test::kGenLongest), '\0');
  const int32_t n = tv_pipeline_batch_v1(request.data(), request.size(), out.data(), out.size());
  EXPECT_GT(n, 0);
  // EXPECT_GT lets the test go on after a failure, so a zero or negative n must become 0 here;
  // cast to size_t, a negative one would ask for a huge string.
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return tv_test::parse_batch_result(out).entries;
}

// The registry root is empty, so the receiver can learn templates only from the packets its
// context has already read. Packets must therefore be passed in the order they were sent.
std::string decompress(uint64_t ctx, std::string_view packet) {
  const std::string request = tv_test::decompress_request(ctx, packet, "");
  return tv_test::fusion_decompress_json(request, packet.size() * 4 + 1024);
}

size_t templates_in_file(const std::string& text) {
  size_t count = 0;
  for (size_t at = text.find("\"sig\""); at != std::string::npos; at = text.find("\"sig\"", at + 1))
    ++count;
  return count;
}

TEST(TemplateIds, OneDeviceTenThousandMessages) {
  static const struct {
    const char* name;
    uint32_t distinct;  // messages in turn; 0: every message new
    bool root;          // the sender keeps a registry file (slow: one save a reading)
  } kCases[] = {
      {"every message new", 0, true},
      {"300 messages in turn, values changing", 300, false},
  };
  constexpr uint32_t kReadings = 10000;
  constexpr uint32_t kAid = 77;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // New contexts for each case keep the first case's templates out of the second; both then last
    // through all 20 batches of 500.
    const uint64_t sender = fresh_ctx();
    const uint64_t receiver = fresh_ctx();
    size_t lost = 0, wrong = 0;
    for (uint32_t start = 0; start < kReadings; start += 500) {
      std::vector<GenReading> readings;
      std::vector<BatchItem> items;
      for (uint32_t i = start; i < start + 500; ++i) {
        GenReading r;
        r.device_id = "meter";
        r.device_state = "ok";
        r.timestamp = 1700000000.0 + i;
        // The temperature steps through seven values, so a message that returns after 300 readings
        // brings another one: reading 0 has 20, reading 300 has 26 (300 % 7 = 6).
        r.sensors = {GenSensor{"t", "ok", 20.0 + (i % 7), "celsius"},
                     GenSensor{"p", "ok", 1013.25, "pascal"}};
        r.msg = "count " + std::to_string(c.distinct == 0 ? i : i % c.distinct);
        items.push_back({kAid, 0, r.record()});
        readings.push_back(std::move(r));
      }
      const std::vector<std::string> packets = send_batch(sender, c.root ? dir.path() : "", items);
      ASSERT_EQ(packets.size(), readings.size());
      for (size_t k = 0; k < packets.size(); ++k) {
        // An empty entry means the reading got no packet. It is counted and skipped, as there is
        // no header to check.
        if (packets[k].empty()) {
          ++lost;
          continue;
        }
        tv::PacketHeader h;
        const std::string compact = tv_test::compact_text(items[k].record);
        ASSERT_EQ(tv_test::packet_mismatch(packets[k], kAid, false, compact, h), "");
        // The expected reply depends on h, so packet_mismatch has to run first.
        if (decompress(receiver, packets[k]) != tv_test::expected_reply(h, compact)) ++wrong;
      }
    }
    EXPECT_EQ(lost, 0u);
    EXPECT_EQ(wrong, 0u);
    if (c.root) {
      // The path is tied to kAid: change one and the other must follow.
      const size_t held = templates_in_file(tv_test::read_file(dir.path() + "/00/00/77.json"));
      EXPECT_GT(held, 200u);
      EXPECT_LE(held, 256u);
    }
  }
}

}  // namespace
