// A fleet of devices shaped like the generated day (examples/data): four
// kinds of fixed installations with three to five sensors each, a device id
// of their own, mostly a geohash, values that drift by a quantum now and
// then. Readings are made from (aid, step) alone, so a test can send any
// source's n-th reading without keeping the fleet in memory, and check what
// comes back against the same reading.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "common/reading_gen.h"
#include "common/round_trip.h"
#include "tesseravolta_veziza.h"
#include "wire/bytes.h"
#include "wire/frame.h"

namespace tv_test {

struct DaySensor {
  const char* id;
  const char* unit;
  double base;
  double quantum;
};

struct DayKind {
  const char* prefix;
  std::vector<DaySensor> sensors;
};

inline const std::vector<DayKind>& day_kinds() {
  static const std::vector<DayKind> kinds = {
      {"th", {{"t", "celsius", 21.0, 0.1}, {"h", "%", 45.0, 1.0}, {"p", "hPa", 1013.0, 0.1}}},
      {"wx",
       {{"t", "celsius", 14.0, 0.1},
        {"h", "%", 70.0, 1.0},
        {"p", "hPa", 1009.0, 0.1},
        {"w", "m/s", 3.0, 0.1},
        {"r", "mm/h", 0.0, 0.1}}},
      {"pm",
       {{"v", "V", 230.0, 0.1},
        {"i", "A", 4.0, 0.01},
        {"f", "Hz", 50.0, 0.01},
        {"e", "kWh", 1200.0, 0.001}}},
      {"aq",
       {{"pm25", "\xC2\xB5g/m3", 9.0, 1.0},
        {"pm10", "\xC2\xB5g/m3", 16.0, 1.0},
        {"co2", "ppm", 520.0, 1.0},
        {"t", "celsius", 22.0, 0.1}}},
  };
  return kinds;
}

// A small mix of bits of x, for values that look random but repeat.
inline uint64_t day_mix(uint64_t x) {
  x ^= x >> 31;
  x *= 0x9E3779B97F4A7C15u;
  x ^= x >> 29;
  return x;
}

// Reading `step` of source aid (one a minute).
inline GenReading day_reading(uint32_t aid, uint32_t step) {
  const DayKind& kind = day_kinds()[aid % day_kinds().size()];
  GenReading r;
  char id[24];
  std::snprintf(id, sizeof id, "%s-%07u", kind.prefix, aid);
  r.device_id = id;
  r.device_state = "online";
  r.timestamp = 1718236800.0 + 60.0 * step + static_cast<double>(aid % 240) * 0.25;
  for (size_t i = 0; i < kind.sensors.size(); ++i) {
    const DaySensor& s = kind.sensors[i];
    // About one value in three moves by a quantum from one reading to the
    // next.
    const uint64_t h = day_mix((uint64_t{aid} << 8 | i) * 1000003 + step / 3 + i);
    const double q = static_cast<double>(static_cast<int64_t>(h % 21) - 10);
    r.sensors.push_back(GenSensor{
        s.id, "ok", std::round((s.base + q * s.quantum) / s.quantum) * s.quantum, s.unit});
  }
  if (aid % 5 != 0) r.geohash = "u" + std::to_string(aid % 4) + "x7kq" + std::to_string(aid % 10);
  return r;
}

// What one round of readings did on its way through both batches.
struct RoundOutcome {
  uint64_t sent = 0;
  uint64_t lost = 0;    // no packet, or no reply, or an error reply
  uint64_t let_go = 0;  // of those lost, replies that the source was let go
  uint64_t wrong = 0;   // a reply that is not the reading
  std::vector<uint32_t> let_go_aids;
  std::string first_fault;
};

struct RoundOptions {
  std::string_view send_root;  // registry roots ("" none)
  std::string_view recv_root;
  uint8_t force = 0;  // the batch items' force flag
  bool check = true;  // false: only count what came back and its errors
};

// Sends reading `step` of the sources [first, first + n) through the
// pipeline batch of send_ctx and the receive batch of recv_ctx, and checks
// every reply against its reading.
inline RoundOutcome day_round(uint64_t send_ctx, uint64_t recv_ctx, uint32_t first, uint32_t n,
                              uint32_t step, const RoundOptions& opts = {}) {
  RoundOutcome o;
  std::vector<BatchItem> items;
  items.reserve(n);
  for (uint32_t a = first; a < first + n; ++a) {
    items.push_back({a, opts.force, day_reading(a, step).record()});
  }
  const std::string request =
      batch_request(gen_compressor().handle, send_ctx, opts.send_root, items);
  std::string out(TV_PIPELINE_BATCH_OUT_BOUND(request.size(), kGenLongest), '\0');
  const int32_t sent = tv_pipeline_batch_v1(request.data(), request.size(), out.data(), out.size());
  o.sent = n;
  if (sent <= 0) {
    o.lost = n;
    o.first_fault = "pipeline batch returned " + std::to_string(sent);
    return o;
  }
  BatchResult packets =
      parse_batch_result(std::string_view(out).substr(0, static_cast<size_t>(sent)));
  const std::string rreq = receive_batch_request(recv_ctx, opts.recv_root, packets.entries);
  std::string replies(64 * rreq.size() + 4096, '\0');
  const int32_t got =
      tv_fusion_receive_batch_v1(rreq.data(), rreq.size(), replies.data(), replies.size());
  if (got <= 0) {
    o.lost = n;
    o.first_fault = "receive batch returned " + std::to_string(got);
    return o;
  }
  BatchResult back =
      parse_batch_result(std::string_view(replies).substr(0, static_cast<size_t>(got)));
  for (uint32_t i = 0; i < n; ++i) {
    const std::string_view packet =
        i < packets.entries.size() ? std::string_view(packets.entries[i]) : std::string_view();
    const std::string_view reply =
        i < back.entries.size() ? std::string_view(back.entries[i]) : std::string_view();
    const auto fault = [&](uint64_t& tally, const std::string& what) {
      ++tally;
      if (o.first_fault.empty()) {
        o.first_fault =
            "source " + std::to_string(first + i) + " step " + std::to_string(step) + ": " + what;
      }
    };
    if (packet.empty() || reply.empty() || reply.find("\"error\"") != std::string_view::npos) {
      if (reply.find("\"error\":\"source_let_go\"") != std::string_view::npos) {
        ++o.let_go;
        o.let_go_aids.push_back(first + i);
      }
      fault(o.lost, packet.empty() ? "no packet" : std::string(reply));
      continue;
    }
    if (!opts.check) continue;
    const std::string compact = compact_text(items[i].record);
    const auto h = tv::parse_header(reinterpret_cast<const uint8_t*>(packet.data()), packet.size());
    if (!h.ok() || reply != expected_reply(*h, compact)) fault(o.wrong, std::string(reply));
  }
  return o;
}

}  // namespace tv_test
