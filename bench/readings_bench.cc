// The reading calls against the calls they wrap, over the checked-in sample
// log (6000 readings of 300 devices), per reading: tv_send_readings_v1
// beside tv_pipeline_batch_v2 over the same readings as binary fact records,
// and tv_receive_packets_v1 beside tv_fusion_receive_batch_v1 over their
// packets. Each iteration runs the whole log in fresh contexts.
#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/reading_gen.h"
#include "common/record_writer.h"
#include "tesseravolta_veziza.h"

namespace {

// Holds one log in several forms. The vectors readings, aids, sensors and structs share an index,
// so entry i of each describes the same reading. The structs own nothing: their pointers lead into
// the strings of readings and the arrays of sensors, so neither may be changed, grown or freed
// while structs is in use.
struct Sample {
  std::vector<tv_test::GenReading> readings;
  std::vector<uint32_t> aids;
  std::vector<std::vector<tv_sensor_v1>> sensors;
  std::vector<tv_reading_v1> structs;
  std::string batch_items;  // the pipeline batch's items, after its header
  std::vector<std::string> packets;
};

// Built on the first call and kept until the process ends, so the benchmarks share one parse and
// the pointers inside structs stay usable.
const Sample& sample() {
  static const Sample s = [] {
    Sample out;
    std::map<std::string, uint32_t, std::less<>> aids;
    simdjson::dom::parser parser;
    simdjson::padded_string log = simdjson::padded_string::load(TV_SAMPLE_LOG);
    for (const simdjson::dom::element e : parser.parse_many(log)) {
      tv_test::GenReading r;
      // The parser reuses its buffers for the next document, so text that outlives this pass of
      // the loop has to be copied into strings.
      r.device_id = std::string_view(e["device"]);
      r.device_state = std::string_view(e["state"]);
      r.timestamp = static_cast<double>(e["ts"]);
      for (const simdjson::dom::element x : e["sensors"].get_array()) {
        r.sensors.push_back(
            {std::string(std::string_view(x["id"])), std::string(std::string_view(x["state"])),
             static_cast<double>(x["value"]), std::string(std::string_view(x["unit"]))});
      }
      std::string_view g;
      // A log line without a geohash gives an error code here rather than a value, and the field
      // then stays unset.
      if (e["geohash"].get(g) == simdjson::SUCCESS) r.geohash = std::string(g);
      // Devices are numbered from 1 in order of first appearance, and a device seen again keeps
      // its number: devices A, B, A give 1, 2, 1. This has to come before the move below, which
      // takes r's strings away.
      out.aids.push_back(aids.try_emplace(r.device_id, aids.size() + 1).first->second);
      out.readings.push_back(std::move(r));
    }
    tv::testing::RecordWriter items;
    // Pointers to text are taken only now that readings is complete. Growing the vector relocates
    // its strings, and a short string may keep its characters inside the object, so earlier
    // pointers could dangle.
    for (size_t i = 0; i < out.readings.size(); ++i) {
      const tv_test::GenReading& r = out.readings[i];
      std::vector<tv_sensor_v1> ss;
      for (const tv_test::GenSensor& x : r.sensors) {
        ss.push_back({x.id.c_str(), x.state.c_str(), x.unit.c_str(), x.value});
      }
      out.sensors.push_back(std::move(ss));
      items.u32(out.aids[i]).u8(0).text(r.record());
    }
    for (size_t i = 0; i < out.readings.size(); ++i) {
      const tv_test::GenReading& r = out.readings[i];
      tv_reading_v1 one{};
      one.source = out.aids[i];
      one.device = r.device_id.c_str();
      one.state = r.device_state.c_str();
      one.time = r.timestamp;
      // Moving the inner vector into sensors kept its heap array, so this address stays good, also
      // when the whole Sample is moved out.
      one.sensors = out.sensors[i].data();
      one.sensor_count = out.sensors[i].size();
      // A null pointer stands for a reading without a geohash.
      one.geohash = r.geohash ? r.geohash->c_str() : nullptr;
      out.structs.push_back(one);
    }
    out.batch_items = items.bytes();
    return out;
  }();
  return s;
}

// One handle, made on first use, serves the sending benchmarks and packets(), so they all run with
// the same configuration.
uint64_t compressor() {
  static const uint64_t handle = [] {
    const tv_config_v1 config = {4, 1, nullptr, 0, nullptr, 0};
    return static_cast<uint64_t>(tv_compressor_from_config_v1(&config));
  }();
  return handle;
}

// Counts up before returning, so no id repeats and no iteration finds templates learned by an
// earlier one. The counter is not synchronised, so calls must come from one thread.
uint64_t fresh_ctx() {
  static uint64_t next = 0xBE5D000000000000u;
  return ++next;
}

// The context id sits in the header, which is why the header is made anew for each context while
// the items are reused.
std::string batch_request(uint64_t ctx) {
  const Sample& s = sample();
  return tv_test::batch_request_v2(compressor(), ctx, 0, 0, "", {},
                                   static_cast<uint32_t>(s.readings.size())) +
         s.batch_items;
}

void BM_SendReadingsStructs(benchmark::State& st) {
  const Sample& s = sample();
  std::vector<tv_packet_v1> packets(s.structs.size());
  std::string out(std::size_t{8} << 20, '\0');
  for (auto _ : st) {
    const tv_send_options_v1 o = {compressor(), fresh_ctx(), 0, 0, nullptr};
    const int64_t n = tv_send_readings_v1(&o, s.structs.data(), s.structs.size(), packets.data(),
                                          out.data(), out.size());
    // The call must report as many packets as there were readings; a smaller count is treated as a
    // failure too.
    if (n != static_cast<int64_t>(s.structs.size())) st.SkipWithError("send failed");
  }
  // Counts readings rather than calls: 10 iterations over 6000 readings give 60000 items.
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations() * s.structs.size()));
}
BENCHMARK(BM_SendReadingsStructs)->Unit(benchmark::kMillisecond);

void BM_SendPipelineBatchRecords(benchmark::State& st) {
  const Sample& s = sample();
  std::string out(std::size_t{8} << 20, '\0');
  for (auto _ : st) {
    // Joining the header and the items is inside the timed loop, so the result includes copying
    // the whole batch.
    const std::string request = batch_request(fresh_ctx());
    if (tv_pipeline_batch_v2(request.data(), request.size(), out.data(), out.size()) <= 0) {
      st.SkipWithError("batch failed");
    }
  }
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations() * s.structs.size()));
}
BENCHMARK(BM_SendPipelineBatchRecords)->Unit(benchmark::kMillisecond);

// The sample's packets, sent once.
const std::vector<std::string>& packets() {
  static const std::vector<std::string> p = [] {
    const Sample& s = sample();
    std::vector<tv_packet_v1> sent(s.structs.size());
    std::string out(std::size_t{8} << 20, '\0');
    const tv_send_options_v1 o = {compressor(), fresh_ctx(), 0, 0, nullptr};
    tv_send_readings_v1(&o, s.structs.data(), s.structs.size(), sent.data(), out.data(),
                        out.size());
    std::vector<std::string> frames;
    for (const tv_packet_v1& f : sent) {
      // The bytes are copied because the buffers they were written to are local and end with this
      // lambda. Sending order is kept, since a differential packet builds on what earlier ones
      // taught the receiver.
      frames.emplace_back(reinterpret_cast<const char*>(f.data), f.len);
    }
    return frames;
  }();
  return p;
}

void BM_ReceivePacketsStructs(benchmark::State& st) {
  const std::vector<std::string>& frames = packets();
  std::vector<tv_packet_v1> in;
  for (const std::string& f : frames) {
    // Only the address and length are stored; the bytes stay in the static vector behind
    // packets().
    in.push_back({reinterpret_cast<const unsigned char*>(f.data()), f.size(), 0});
  }
  std::vector<tv_received_v1> got(in.size());
  std::string arena(std::size_t{8} << 20, '\0');
  for (auto _ : st) {
    const tv_receive_options_v1 o = {fresh_ctx(), 4, nullptr};
    const int64_t n =
        tv_receive_packets_v1(&o, in.data(), in.size(), got.data(), arena.data(), arena.size());
    if (n != static_cast<int64_t>(in.size())) st.SkipWithError("receive failed");
  }
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations() * in.size()));
}
BENCHMARK(BM_ReceivePacketsStructs)->Unit(benchmark::kMillisecond);

void BM_ReceiveBatchJson(benchmark::State& st) {
  const std::vector<std::string>& frames = packets();
  // The items do not depend on the context, so they are encoded once, before timing starts.
  std::string items;
  for (const std::string& f : frames) {
    tv::testing::RecordWriter w;
    w.text(f);
    items += w.bytes();
  }
  std::string out(std::size_t{16} << 20, '\0');
  for (auto _ : st) {
    const uint64_t ctx = fresh_ctx();
    // Only the header differs between iterations, but joining it to the items is timed along with
    // the call.
    const std::string request =
        tv_test::receive_batch_request(ctx, "", {}, 4, 0, static_cast<uint32_t>(frames.size())) +
        items;
    if (tv_fusion_receive_batch_v1(request.data(), request.size(), out.data(), out.size()) <= 0) {
      st.SkipWithError("receive batch failed");
    }
  }
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations() * frames.size()));
}
BENCHMARK(BM_ReceiveBatchJson)->Unit(benchmark::kMillisecond);

}  // namespace
