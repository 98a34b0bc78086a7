// Compact changes written to reach back, asked for on each sending face (the
// second batch form's flag, the struct readings' flags, the fusion run's
// member): every face gives the bytes the sender's own option gives, and a
// receiver that lost packets reads each value right at its next change with
// it, where without it the packet stays stale (never wrong). Without compact
// frames the option is refused on every face.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "common/hex.h"
#include "common/record_writer.h"
#include "compress/decompose.h"
#include "handles/context_table.h"
#include "ops/send_reading.h"
#include "tesseravolta_veziza.h"
#include "wire/mutex.h"

namespace {

using tv_test::to_hex;

constexpr uint32_t kAid = 7;
constexpr size_t kSensors = 3;
constexpr size_t kReadings = 600;

uint64_t fresh_ctx() {
  static std::atomic<uint64_t> next{0x8EAC000000000000u};
  return ++next;
}

// One device's readings a minute apart, its values (counts of 10^-4)
// wandering in steps of every size: their decimal zeros changing, across
// zero, past the 24 bits a sender tracks of a value's range.
struct Stream {
  std::vector<std::array<int64_t, kSensors>> counts;
  std::vector<double> times;

  Stream() {
    const int64_t kSteps[] = {0, 0, 0, 10, -10, 100, -100, 1, -37, 50, 5000, -20000000};
    std::mt19937 rng(5);
    std::array<int64_t, kSensors> v = {214600, -300, 0};
    for (size_t i = 0; i < kReadings; ++i) {
      if (i > 0) {
        for (int64_t& x : v) x += kSteps[rng() % std::size(kSteps)];
      }
      counts.push_back(v);
      times.push_back(1718236800000.0 + 60000.0 * static_cast<double>(i));
    }
  }

  double value(size_t i, size_t j) const { return static_cast<double>(counts[i][j]) / 1e4; }

  std::string record(size_t i) const {
    tv::testing::RecordWriter w;
    w.text("th-7").text("online").f64(times[i]).u32(kSensors);
    for (size_t j = 0; j < kSensors; ++j) {
      w.sensor("t" + std::to_string(j + 1), "ok", value(i, j), "celsius");
    }
    w.absent().absent().absent();
    return w.bytes();
  }
};

const Stream& stream() {
  static const Stream s;
  return s;
}

class Compressor {
 public:
  Compressor() {
    const tv_config_v1 config = {4, 1, nullptr, 0, nullptr, 0};
    handle_ = tv_compressor_from_config_v1(&config);
  }
  ~Compressor() { tv_compressor_free_v1(handle()); }
  uint64_t handle() const { return static_cast<uint64_t>(handle_); }

  std::string text(const std::string& record) const {
    std::string out(1024, '\0');
    const int32_t n =
        tv_compress_fact_v1(handle(), record.data(), record.size(), out.data(), out.size());
    EXPECT_GT(n, 0);
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
  }

 private:
  int64_t handle_ = 0;
};

const Compressor& compressor() {
  static const Compressor c;
  return c;
}

using Frames = std::vector<std::string>;

// The sender's own option, on the compact texts the compressor writes.
Frames send_with_options(bool reach_back) {
  tv::ContextTable contexts;
  const std::shared_ptr<tv::FusionState> state = contexts.get_or_create(1);
  tv::SendOptions options;
  options.compact = true;
  options.compact_reach_back = reach_back;
  tv::SendScratch scratch;
  tv::DecomposedFact fact;
  Frames frames;
  tv::MutexLock lock(state->mu);
  for (size_t i = 0; i < kReadings; ++i) {
    const std::string line = std::to_string(kAid) + ";" + compressor().text(stream().record(i));
    EXPECT_TRUE(tv::decompose_fact(line, fact).ok()) << line;
    std::string packet;
    EXPECT_TRUE(
        tv::send_reading(*state, kAid, false, line, fact, "", scratch, packet, options).ok());
    frames.push_back(packet);
  }
  return frames;
}

// The fusion run, its members after "compact"; "" for a refused request.
Frames send_by_run(const std::string& members) {
  const uint64_t ctx = fresh_ctx();
  Frames frames;
  for (size_t i = 0; i < kReadings; ++i) {
    const std::string req = "{\"ctx_id\":" + std::to_string(ctx) + ",\"raw_input\":\"" +
                            std::to_string(kAid) + ";" + compressor().text(stream().record(i)) +
                            "\"" + members + "}";
    std::string out(TV_FUSION_RUN_OUT_BOUND(req.size()), '\0');
    const int32_t n = tv_fusion_run_json_v1(req.data(), req.size(), out.data(), out.size());
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    if (out == R"({"error":"invalid_json"})") return {};
    frames.push_back(out);
  }
  return frames;
}

// The second batch form, all readings in one call; none for a refused one.
Frames send_by_batch(uint32_t flags) {
  const uint64_t ctx = fresh_ctx();
  const uint64_t handle = compressor().handle();
  tv::testing::RecordWriter w;
  w.u32(static_cast<uint32_t>(handle >> 32)).u32(static_cast<uint32_t>(handle));
  w.u32(static_cast<uint32_t>(ctx >> 32)).u32(static_cast<uint32_t>(ctx));
  w.u32(flags).u32(0).u32(static_cast<uint32_t>(kReadings)).text("");
  for (size_t i = 0; i < kReadings; ++i) w.u32(kAid).u8(0).text(stream().record(i));
  const std::string& req = w.bytes();
  std::string out(TV_PIPELINE_BATCH_V2_OUT_BOUND(req.size(), 0), '\0');
  const int32_t len = tv_pipeline_batch_v2(req.data(), req.size(), out.data(), out.size());
  Frames frames;
  if (len <= 0) return frames;
  for (size_t p = 4; p + 5 <= static_cast<size_t>(len);) {
    EXPECT_EQ(out[p], TV_BATCH_PACKET);
    const uint32_t flen = static_cast<uint32_t>(static_cast<uint8_t>(out[p + 1])) << 24 |
                          static_cast<uint32_t>(static_cast<uint8_t>(out[p + 2])) << 16 |
                          static_cast<uint32_t>(static_cast<uint8_t>(out[p + 3])) << 8 |
                          static_cast<uint32_t>(static_cast<uint8_t>(out[p + 4]));
    frames.push_back(out.substr(p + 5, flen));
    p += 5 + flen;
  }
  return frames;
}

// The struct readings; none for a refused call.
Frames send_by_readings(uint32_t flags) {
  std::vector<std::array<tv_sensor_v1, kSensors>> sensors(kReadings);
  std::vector<std::string> ids = {"t1", "t2", "t3"};
  std::vector<tv_reading_v1> rs(kReadings);
  for (size_t i = 0; i < kReadings; ++i) {
    for (size_t j = 0; j < kSensors; ++j) {
      sensors[i][j] = {ids[j].c_str(), "ok", "celsius", stream().value(i, j)};
    }
    rs[i] = tv_reading_v1{};
    rs[i].source = kAid;
    rs[i].device = "th-7";
    rs[i].state = "online";
    rs[i].time = stream().times[i];
    rs[i].sensors = sensors[i].data();
    rs[i].sensor_count = kSensors;
  }
  const tv_send_options_v1 so = {compressor().handle(), fresh_ctx(), flags, 0, nullptr};
  std::vector<tv_packet_v1> packets(kReadings);
  std::string out(1 << 20, '\0');
  const int64_t n =
      tv_send_readings_v1(&so, rs.data(), rs.size(), packets.data(), out.data(), out.size());
  Frames frames;
  if (n < 0) return frames;
  EXPECT_EQ(n, static_cast<int64_t>(kReadings));
  for (size_t i = 0; i < static_cast<size_t>(n); ++i) {
    EXPECT_EQ(packets[i].status, TV_OK);
    frames.emplace_back(reinterpret_cast<const char*>(packets[i].data), packets[i].len);
  }
  return frames;
}

struct Face {
  const char* name;
  std::function<Frames(bool compact, bool reach_back)> send;
};

const Face kFaces[] = {
    {"batch flag",
     [](bool compact, bool reach_back) {
       return send_by_batch((compact ? TV_BATCH_FLAG_COMPACT : 0u) |
                            (reach_back ? TV_BATCH_FLAG_REACH_BACK : 0u));
     }},
    {"readings flag",
     [](bool compact, bool reach_back) {
       return send_by_readings((compact ? TV_BATCH_FLAG_COMPACT : 0u) |
                               (reach_back ? TV_BATCH_FLAG_REACH_BACK : 0u));
     }},
    {"run field",
     [](bool compact, bool reach_back) {
       return send_by_run(std::string(compact ? R"(,"compact":true)" : "") +
                          (reach_back ? R"(,"reach_back":true)" : ""));
     }},
};

TEST(ReachBack, EveryFaceSendsTheSendersOwnBytes) {
  const Frames plain_compact = send_with_options(false);
  const Frames reaching = send_with_options(true);
  ASSERT_EQ(reaching.size(), kReadings);
  size_t differ = 0;
  size_t bytes = 0, reaching_bytes = 0;
  for (size_t i = 0; i < kReadings; ++i) {
    differ += plain_compact[i] != reaching[i];
    bytes += plain_compact[i].size();
    reaching_bytes += reaching[i].size();
  }
  // The option changes the packets, and costs bytes.
  EXPECT_GT(differ, kReadings / 4);
  EXPECT_GT(reaching_bytes, bytes);
  for (const Face& face : kFaces) {
    SCOPED_TRACE(face.name);
    for (const bool reach_back : {false, true}) {
      const Frames got = face.send(true, reach_back);
      const Frames& want = reach_back ? reaching : plain_compact;
      ASSERT_EQ(got.size(), want.size()) << reach_back;
      for (size_t i = 0; i < want.size(); ++i) {
        ASSERT_EQ(to_hex(got[i]), to_hex(want[i]))
            << "reading " << i << " reach_back " << reach_back;
      }
    }
  }
}

TEST(ReachBack, WithoutCompactFramesEveryFaceRefusesIt) {
  for (const Face& face : kFaces) {
    EXPECT_TRUE(face.send(false, true).empty()) << face.name;
    EXPECT_EQ(face.send(false, false).size(), kReadings) << face.name;
  }
}

// Every other differential packet lost, at random. With the option a packet
// reads right exactly when each value the receiver holds stale changes in
// it, as a plain frame's would; without it some of those stay stale. Never
// a wrong reading either way.
TEST(ReachBack, ALossyStreamReadsRightAtEachValuesNextChange) {
  for (const bool reach_back : {false, true}) {
    SCOPED_TRACE(reach_back);
    const Frames frames =
        send_by_batch(TV_BATCH_FLAG_COMPACT | (reach_back ? TV_BATCH_FLAG_REACH_BACK : 0u));
    ASSERT_EQ(frames.size(), kReadings);
    const tv_receive_options_v1 ro = {fresh_ctx(), 4, nullptr};
    std::mt19937 rng(9);
    std::array<int64_t, kSensors> rx{};
    size_t right = 0, stale_yet_readable = 0, stale = 0;
    alignas(8) char arena[1024];
    for (size_t i = 0; i < kReadings; ++i) {
      if (i > 0 && rng() % 2 == 0) continue;  // lost
      bool readable = true;                   // as a plain frame would be
      for (size_t j = 0; i > 0 && j < kSensors; ++j) {
        const int64_t before = stream().counts[i - 1][j];
        readable &= rx[j] == before || stream().counts[i][j] != before;
      }
      const tv_packet_v1 p = {reinterpret_cast<const unsigned char*>(frames[i].data()),
                              frames[i].size(), 0};
      tv_received_v1 got{};
      ASSERT_EQ(tv_receive_packets_v1(&ro, &p, 1, &got, arena, sizeof arena), 1);
      if (got.status == TV_OK) {
        ASSERT_EQ(got.reading.sensor_count, kSensors) << i;
        EXPECT_EQ(got.reading.time, stream().times[i]) << i;
        for (size_t j = 0; j < kSensors; ++j) {
          ASSERT_EQ(std::llround(got.reading.sensors[j].value * 1e4), stream().counts[i][j])
              << "a wrong reading at " << i;
        }
        rx = stream().counts[i];
        ++right;
        ASSERT_TRUE(readable) << i;
      } else {
        // Read against a stale base, even a change that does not apply
        // (a number in steps the stale value has not) is stale.
        ASSERT_EQ(got.status, TV_E_STALE_BASE) << i << " " << tv_status_name_v1(got.status);
        ++stale;
        stale_yet_readable += readable;
      }
    }
    EXPECT_GT(stale, kReadings / 8);
    if (reach_back) {
      EXPECT_GT(right, kReadings / 8);
      EXPECT_EQ(stale_yet_readable, 0u);
    } else {
      // Once a value drifted out of its window the source stays stale.
      EXPECT_GT(stale_yet_readable, kReadings / 8);
    }
  }
}

}  // namespace
