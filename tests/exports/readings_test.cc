// Readings as structs: tv_send_readings_v1 and tv_receive_packets_v1 give
// the packets of the pipeline batch and the readings of the receive batch's
// JSON replies (what tvz prints), over the checked-in sample log, also when
// short buffers split the calls; and every refusal comes back as its status.
#include <gtest/gtest.h>
#include <simdjson.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/contexts.h"
#include "common/reading_gen.h"
#include "common/record_writer.h"
#include "common/sample_log.h"
#include "tesseravolta_veziza.h"

namespace tv_test {
namespace {

// A reading of the sample log with the structs that point into it.
struct Owned {
  // The strings live here; r and sensors hold only pointers into them, so g must stay unchanged
  // and in place once point() has run.
  GenReading g;
  uint32_t aid = 0;
  std::vector<tv_sensor_v1> sensors;
  tv_reading_v1 r{};

  // Rebuilds r from g. Run it only when the object is at its final address, as a move can shift
  // the characters of short strings. Clearing sensors first makes a second call give the same
  // result.
  void point() {
    sensors.clear();
    for (const GenSensor& s : g.sensors) {
      sensors.push_back({s.id.c_str(), s.state.c_str(), s.unit.c_str(), s.value});
    }
    r = tv_reading_v1{};
    r.source = aid;
    r.device = g.device_id.c_str();
    r.state = g.device_state.c_str();
    r.time = g.timestamp;
    // Taken after the loop, since a push_back that grows the vector would move the structs and
    // leave an earlier pointer dangling.
    r.sensors = sensors.data();
    r.sensor_count = sensors.size();
    // An absent optional field becomes a null pointer, which is not the same as an empty text.
    r.geohash = g.geohash ? g.geohash->c_str() : nullptr;
    r.url = g.url ? g.url->c_str() : nullptr;
    r.message = g.msg ? g.msg->c_str() : nullptr;
  }
};

// The sample log, a source id per device in order of first appearance.
std::vector<Owned> load_sample() {
  std::vector<Owned> out;
  for (SourcedReading& s : load_sample_readings(TV_SAMPLE_LOG)) {
    Owned o;
    o.g = std::move(s.reading);
    o.aid = s.aid;
    out.push_back(std::move(o));
  }
  // Done only once out has stopped growing: each growth moves the Owned objects, and pointers
  // taken before it could lead into freed memory. Returning the vector leaves its elements where
  // they are, so the pointers hold for the caller.
  for (Owned& o : out) o.point();
  return out;
}

std::string packet_bytes(const tv_packet_v1& p) {
  // Null data is what a refused reading has, and it becomes an empty string.
  return p.data == nullptr ? std::string()
                           : std::string(reinterpret_cast<const char*>(p.data), p.len);
}

// Every reading sent with tv_send_readings_v1, out_cap bytes of room a call,
// each call resuming where the last stopped.
std::vector<tv_packet_v1> send_all(const tv_send_options_v1& o, const std::vector<Owned>& readings,
                                   size_t out_cap, std::vector<std::string>& frames) {
  // The copies are shallow: their texts and sensors still belong to readings, which must outlive
  // the calls below.
  std::vector<tv_reading_v1> rs;
  for (const Owned& r : readings) rs.push_back(r.r);
  std::vector<tv_packet_v1> packets(rs.size());
  // One buffer serves all the calls, so the bytes of each call have to be copied into frames
  // before the next one overwrites them.
  std::string out(out_cap, '\0');
  size_t done = 0;
  while (done < rs.size()) {
    // The result is the number of readings dealt with, which may be fewer than were given when out
    // fills up. If the first call returns 20, the next starts at reading 20 and writes from
    // packets[20] on.
    const int64_t n = tv_send_readings_v1(&o, rs.data() + done, rs.size() - done,
                                          packets.data() + done, out.data(), out.size());
    EXPECT_FALSE(tv_is_error_v1(n)) << tv_status_name_v1(n);
    // Without this a result of zero would loop forever. The caller notices the early end because
    // frames is then shorter than the sample.
    if (n <= 0) break;
    for (size_t i = done; i < done + static_cast<size_t>(n); ++i)
      frames.push_back(packet_bytes(packets[i]));
    done += static_cast<size_t>(n);
  }
  // The packets' bytes now live in frames.
  for (size_t i = 0; i < frames.size(); ++i) {
    // Done in a second pass because frames may move its strings while it grows. Until here data
    // pointed into out, which is gone on return; from now on the caller must keep frames alive and
    // unchanged for as long as it uses the packets.
    packets[i].data = reinterpret_cast<const unsigned char*>(frames[i].data());
  }
  return packets;
}

// The same readings through the pipeline batch, as binary fact records.
std::vector<std::string> batch_send(uint64_t ctx, const std::vector<Owned>& readings,
                                    uint32_t flags) {
  // Made on the first call and then shared by all parameters of the test. The 4 and 1 match the
  // config of the struct path, and both have empty tables, so the two paths can be compared byte
  // for byte.
  static const uint64_t handle = [] {
    const std::string blob = tv::testing::make_blob(4, 1, {}, {});
    return tv_compressor_create_v1(blob.data(), blob.size());
  }();
  std::vector<std::string> frames;
  // At most 500 readings go in a request, so 6000 make 12 requests. All of them name the same ctx
  // and keep the log's order, so what a later packet builds on carries over from one request to
  // the next.
  for (size_t at = 0; at < readings.size(); at += 500) {
    std::vector<BatchItem> items;
    for (size_t i = at; i < readings.size() && i < at + 500; ++i) {
      items.push_back({readings[i].aid, 0, readings[i].g.record()});
    }
    const std::string req = batch_request_v2(handle, ctx, flags, 0, "", items);
    std::string out(TV_PIPELINE_BATCH_V2_OUT_BOUND(req.size(), 0), '\0');
    const int32_t len = tv_pipeline_batch_v2(req.data(), req.size(), out.data(), out.size());
    EXPECT_GT(len, 0);
    // EXPECT_GT does not stop the function, so a negative length is clamped to 0 here; cast to
    // size_t it would turn into a huge count.
    for (std::string& frame : parse_batch_v2_result(std::string_view(out).substr(
                                                        0, len > 0 ? static_cast<size_t>(len) : 0))
                                  .entries) {
      frames.push_back(std::move(frame));
    }
  }
  return frames;
}

// The JSON replies of the receive batch for frames, in one context; with
// link_aids, each frame with the source its link names.
std::vector<std::string> batch_receive(uint64_t ctx, const std::vector<std::string>& frames,
                                       const std::vector<uint32_t>* link_aids = nullptr) {
  std::vector<std::string> replies;
  for (size_t at = 0; at < frames.size(); at += 500) {
    const size_t n = std::min<size_t>(500, frames.size() - at);
    // Frames and link_aids are cut with the same offset and count, which keeps each source beside
    // its frame. The flag and the list go together: without link_aids both are left out.
    const std::string request = receive_batch_request(
        ctx, "", std::span(frames).subspan(at, n), 4,
        link_aids != nullptr ? TV_RECEIVE_FLAG_LINK_AID : 0u, std::nullopt,
        link_aids != nullptr ? std::span(*link_aids).subspan(at, n) : std::span<const uint32_t>());
    std::string out(1 << 22, '\0');
    const int32_t len =
        tv_fusion_receive_batch_v1(request.data(), request.size(), out.data(), out.size());
    EXPECT_GT(len, 0);
    for (std::string& reply :
         parse_batch_result(std::string_view(out).substr(0, len > 0 ? static_cast<size_t>(len) : 0))
             .entries) {
      replies.push_back(std::move(reply));
    }
  }
  return replies;
}

// Every received reading, arena_cap bytes of arena a call; copies of the
// readings are checked at once, before the arena is reused. With link_aids,
// each packet with the source its link names.
template <class Check>
void receive_all(const tv_receive_options_v1& o, const std::vector<tv_packet_v1>& packets,
                 size_t arena_cap, Check&& check,
                 const std::vector<uint32_t>* link_aids = nullptr) {
  // One slot per packet, but the readings in them point into the arena, so a slot's texts are good
  // only until the next call.
  std::vector<tv_received_v1> got(packets.size());
  std::string arena(arena_cap, '\0');
  size_t done = 0;
  while (done < packets.size()) {
    const int64_t n =
        link_aids == nullptr
            ? tv_receive_packets_v1(&o, packets.data() + done, packets.size() - done,
                                    got.data() + done, arena.data(), arena.size())
            : tv_receive_linked_packets_v1(&o, link_aids->data() + done, packets.data() + done,
                                           packets.size() - done, got.data() + done, arena.data(),
                                           arena.size());
    // A failed ASSERT returns from this helper only. The calling test is marked as failed and
    // still goes on with its next round.
    ASSERT_FALSE(tv_is_error_v1(n)) << tv_status_name_v1(n) << " at " << done;
    // Zero would leave done where it is and repeat the same call without end.
    ASSERT_GT(n, 0);
    // The check has to run here, before the next call reuses the arena. It gets the index in the
    // whole list, not the index within this call.
    for (size_t i = done; i < done + static_cast<size_t>(n); ++i) check(i, got[i]);
    if (done + static_cast<size_t>(n) < packets.size()) {
      // When a call stops early, its result is still a positive count; the reason stands in the
      // slot of the first packet not taken. That packet is the first one of the next call.
      EXPECT_EQ(got[done + static_cast<size_t>(n)].status, TV_E_ARENA_TOO_SMALL);
    }
    done += static_cast<size_t>(n);
  }
}

// A struct reading against its JSON reply, field by field.
std::string reply_mismatch(const tv_received_v1& got, std::string_view reply) {
  // The parser must outlive e and meta, as the elements and their string views point into its
  // buffers. A field missing from the reply makes its cast throw, which also fails the test.
  simdjson::dom::parser parser;
  const simdjson::dom::element e = parser.parse(std::string(reply));
  const simdjson::dom::element meta = e["__packet_meta__"];
  const tv_reading_v1& r = got.reading;
  if (static_cast<uint64_t>(meta["cmd"]) != got.cmd) return "cmd";
  if (static_cast<uint64_t>(meta["tid"]) != got.tid) return "tid";
  if (static_cast<uint64_t>(meta["source_aid"]) != r.source) return "source";
  if (std::string_view(e["id"]) != r.device) return "device";
  if (std::string_view(e["s"]) != r.state) return "state";
  // The reply holds the time as an integer. Times in milliseconds such as 1718236800000 are far
  // below 2^53, so the conversion to double is exact.
  if (static_cast<double>(static_cast<uint64_t>(e["t_raw"])) != r.time) return "time";
  for (size_t k = 0; k < r.sensor_count; ++k) {
    // The reply numbers its sensors from 1: sensors[0] is compared with s1_id, s1_s, s1_u and
    // s1_v.
    const std::string s = "s" + std::to_string(k + 1) + "_";
    const tv_sensor_v1& sensor = r.sensors[k];
    if (std::string_view(e[s + "id"]) != sensor.id) return s + "id";
    if (std::string_view(e[s + "s"]) != sensor.state) return s + "s";
    if (std::string_view(e[s + "u"]) != sensor.unit) return s + "u";
    // Compared without a tolerance: both values are read from the same packet bytes, so they
    // should be the same double.
    if (static_cast<double>(e[s + "v"]) != sensor.value) return s + "v";
  }
  // Catches a struct that holds too few sensors: with a sensor_count of 2, the reply must have no
  // s3_id.
  if (e["s" + std::to_string(r.sensor_count + 1) + "_id"].error() != simdjson::NO_SUCH_FIELD) {
    return "sensor count";
  }
  // The pointer must be null exactly when the reply lacks the key. An empty text in the reply
  // counts as present and needs a pointer to an empty string.
  for (auto [key, text] : {std::pair{"geohash", r.geohash}, {"url", r.url}, {"msg", r.message}}) {
    std::string_view v;
    const bool has = e[key].get(v) == simdjson::SUCCESS;
    if (has != (text != nullptr) || (has && v != text)) return key;
  }
  return {};
}

// The plain frame, the compact one, the compact one whose link names the
// source (each packet received with the source it was sent for), and the
// compact one whose changes reach back.
class SampleLog : public ::testing::TestWithParam<uint32_t> {};

// Sends the log by both paths and compares the bytes, then receives the struct packets and holds
// each reading against the JSON reply and against the reading that was sent.
TEST_P(SampleLog, GivesTheBatchPacketsAndTheRepliesReadings) {
  const uint32_t flags = GetParam();
  const std::vector<Owned> sample = load_sample();
  ASSERT_EQ(sample.size(), 6000u);
  std::vector<uint32_t> aids;
  for (const Owned& o : sample) aids.push_back(o.aid);
  const std::vector<uint32_t>* link_aids = (flags & TV_BATCH_FLAG_LINK_SOURCE) ? &aids : nullptr;
  // Sender and receiver each start in a context of their own with nothing in it. The later rounds
  // do the same, because a packet depends on what its context has already seen.
  const std::vector<std::string> batch_frames = batch_send(fresh_ctx(), sample, flags);
  const std::vector<std::string> replies = batch_receive(fresh_ctx(), batch_frames, link_aids);
  ASSERT_EQ(replies.size(), sample.size());

  const tv_config_v1 config = {4, 1, nullptr, 0, nullptr, 0};
  const int64_t compressor = tv_compressor_from_config_v1(&config);
  ASSERT_GT(compressor, 0) << tv_status_name_v1(compressor);
  // Room for everything at once, and room for a few packets a call.
  for (const size_t out_cap : {size_t{1} << 22, size_t{4096}}) {
    SCOPED_TRACE(out_cap);
    // A new context for each buffer size. In a used one, sources already known would go out as
    // differentials where the batch sent full packets, and the bytes would differ.
    const tv_send_options_v1 so = {static_cast<uint64_t>(compressor), fresh_ctx(), flags, 0,
                                   nullptr};
    std::vector<std::string> frames;
    const std::vector<tv_packet_v1> packets = send_all(so, sample, out_cap, frames);
    ASSERT_EQ(frames.size(), sample.size());
    size_t differing = 0;
    for (size_t i = 0; i < frames.size(); ++i) {
      // Differences are counted rather than reported one by one, so that one early slip does not
      // print thousands of failures.
      differing += frames[i] != batch_frames[i];
      EXPECT_EQ(packets[i].status, TV_OK);
    }
    EXPECT_EQ(differing, 0u);

    // The packets are received twice, first in one roomy arena and then in 700 bytes, which splits
    // the work over many calls.
    for (const size_t arena_cap : {size_t{1} << 22, size_t{700}}) {
      SCOPED_TRACE(arena_cap);
      const tv_receive_options_v1 ro = {fresh_ctx(), 4, nullptr};
      size_t mismatched = 0;
      receive_all(
          ro, packets, arena_cap,
          [&](size_t i, const tv_received_v1& got) {
            const std::string why =
                got.status == TV_OK ? reply_mismatch(got, replies[i]) : "status";
            // Every mismatch is counted but only the first three are printed.
            if (!why.empty() && ++mismatched <= 3) ADD_FAILURE() << "reading " << i << ": " << why;
            // And the reading is the one sent, values to four places.
            const tv_reading_v1& r = got.reading;
            const Owned& sent = sample[i];
            if (r.sensor_count != sent.sensors.size() || r.time != sent.g.timestamp ||
                std::strcmp(r.device, sent.r.device) != 0) {
              if (++mismatched <= 3)
                ADD_FAILURE() << "reading " << i << " differs from the one sent";
              // Leaves the check for this reading only. With a differing sensor count the loop
              // below could index past the end of sent.sensors.
              return;
            }
            for (size_t k = 0; k < r.sensor_count; ++k) {
              // Rounding to four places moves a value by at most half of 0.0001: 21.40004 comes
              // back as 21.4, which is 0.00004 off.
              EXPECT_NEAR(r.sensors[k].value, sent.sensors[k].value, 0.00005);
              EXPECT_STREQ(r.sensors[k].id, sent.sensors[k].id);
            }
          },
          link_aids);
      EXPECT_EQ(mismatched, 0u);
    }
  }
  EXPECT_EQ(tv_compressor_free_v1(static_cast<uint64_t>(compressor)), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Readings, SampleLog,
    ::testing::Values(0u, static_cast<uint32_t>(TV_BATCH_FLAG_COMPACT),
                      static_cast<uint32_t>(TV_BATCH_FLAG_COMPACT | TV_BATCH_FLAG_LINK_SOURCE),
                      static_cast<uint32_t>(TV_BATCH_FLAG_COMPACT | TV_BATCH_FLAG_REACH_BACK)));

// One reading with one sensor, as a test spells it.
struct One {
  tv_sensor_v1 sensor = {"t", "ok", "celsius", 21.4};
  tv_reading_v1 r{};
  One(uint32_t aid, double time) {
    r.source = aid;
    r.device = "th-0007";
    r.state = "online";
    r.time = time;
    r.sensors = &sensor;
    r.sensor_count = 1;
  }
  // The default copy would leave r.sensors on the other object's sensor, and a change to the
  // copy's own sensor would then never be sent. The pointer is set even if the source's was null.
  One(const One& o) : sensor(o.sensor), r(o.r) { r.sensors = &sensor; }
};

int64_t make_compressor(const tv_config_v1& config = {4, 1, nullptr, 0, nullptr, 0}) {
  // The result is passed on as it is: a handle above zero or a negated status. Tests that expect
  // success cast it to uint64_t, others compare it with the status.
  return tv_compressor_from_config_v1(&config);
}

// The packet of one reading, or its status as a text.
std::string send_one(uint64_t compressor, uint64_t ctx, const tv_reading_v1& r,
                     uint32_t flags = 0) {
  // Three outcomes share the returned string: "call: " and a name if the call itself failed, the
  // bare status name if the reading was refused, otherwise the packet's bytes.
  const tv_send_options_v1 so = {compressor, ctx, flags, 0, nullptr};
  tv_packet_v1 p{};
  unsigned char out[1024];
  const int64_t n = tv_send_readings_v1(&so, &r, 1, &p, out, sizeof out);
  if (n != 1) return std::string("call: ") + tv_status_name_v1(n);
  if (p.status != TV_OK) return tv_status_name_v1(p.status);
  return packet_bytes(p);
}

TEST(Readings, EachReadingHasItsStatus) {
  const auto compressor = static_cast<uint64_t>(make_compressor());
  One good(7, 1718236800000);
  One no_device = good;
  no_device.r.device = nullptr;
  One not_utf8 = good;
  // 0xC3 opens a two-byte UTF-8 sequence, whose second byte must lie between 0x80 and 0xBF; 0x28
  // does not.
  not_utf8.sensor.id = "\xC3\x28";
  One no_unit = good;
  no_unit.sensor.unit = nullptr;
  One no_sensors = good;
  // The copy still has a sensor_count of 1, which is what makes the null pointer wrong.
  no_sensors.r.sensors = nullptr;
  One nan = good;
  nan.sensor.value = std::nan("");
  One http = good;
  http.r.url = "http://example.com/";
  One separator = good;
  separator.sensor.id = "a>b";
  One too_late = good;
  // 48 bits reach up to 281474976710655, about 2.81e14, so 3e14 does not fit.
  too_late.r.time = 3e14;
  One no_unit_text = good;
  no_unit_text.sensor.unit = "Z";  // the text of no unit, read back as none

  // A case with flags 0 must give its status in both rounds below, a case with the strict flag
  // only in the strict round. The order matters, as packets[i] is matched with kCases[i].
  const struct {
    const char* name;
    const One* reading;
    uint32_t flags;
    int32_t status;
  } kCases[] = {
      {"good", &good, 0, TV_OK},
      {"null device", &no_device, 0, TV_E_BAD_READING},
      {"not UTF-8", &not_utf8, 0, TV_E_BAD_READING},
      {"null unit", &no_unit, 0, TV_E_BAD_READING},
      {"sensors null with a count", &no_sensors, 0, TV_E_BAD_READING},
      {"NaN, strict", &nan, TV_BATCH_FLAG_STRICT, TV_E_STRICT_NON_FINITE},
      {"http url, strict", &http, TV_BATCH_FLAG_STRICT, TV_E_STRICT_URL},
      {"separator, strict", &separator, TV_BATCH_FLAG_STRICT, TV_E_STRICT_SEPARATOR},
      {"time past 48 bits, strict", &too_late, TV_BATCH_FLAG_STRICT, TV_E_STRICT_TIMESTAMP},
      {"unit Z, strict", &no_unit_text, TV_BATCH_FLAG_STRICT, TV_E_STRICT_UNIT},
  };
  // All in one call: a refused reading does not stop the ones after it.
  std::vector<tv_reading_v1> rs;
  for (const auto& c : kCases) rs.push_back(c.reading->r);
  for (const uint32_t flags : {0u, static_cast<uint32_t>(TV_BATCH_FLAG_STRICT)}) {
    const tv_send_options_v1 so = {compressor, fresh_ctx(), flags, 0, nullptr};
    std::vector<tv_packet_v1> packets(rs.size());
    std::string out(1 << 16, '\0');
    // The count includes the refused readings: ten go in and ten come back, each with its own
    // status.
    ASSERT_EQ(
        tv_send_readings_v1(&so, rs.data(), rs.size(), packets.data(), out.data(), out.size()),
        static_cast<int64_t>(rs.size()));
    for (size_t i = 0; i < rs.size(); ++i) {
      const auto& c = kCases[i];
      if (c.flags != 0 && flags == 0) continue;  // not refused without strict mode
      EXPECT_EQ(packets[i].status, c.status)
          << c.name << ": " << tv_status_name_v1(packets[i].status);
      EXPECT_EQ(packets[i].data == nullptr, c.status != TV_OK) << c.name;
    }
  }
  tv_compressor_free_v1(compressor);

  // A state is refused against a table: "U" would come back as "online".
  const tv_text_pair_v1 states[] = {{"online", "U"}};
  const auto with_states = static_cast<uint64_t>(make_compressor({4, 1, nullptr, 0, states, 1}));
  One replaced = good;
  replaced.r.state = "U";
  EXPECT_EQ(send_one(with_states, fresh_ctx(), replaced.r, TV_BATCH_FLAG_STRICT), "strict_state");
  tv_compressor_free_v1(with_states);
}

// A fault of the whole call comes back as a negated status, while a fault of a single reading or
// packet stands as a positive status in its struct.
TEST(Readings, CallsThatDoNothing) {
  const auto compressor = static_cast<uint64_t>(make_compressor());
  One one(7, 1718236800000);
  tv_packet_v1 p{};
  unsigned char out[512];
  tv_send_options_v1 so = {compressor, fresh_ctx(), 0, 0, nullptr};
  EXPECT_EQ(tv_send_readings_v1(nullptr, &one.r, 1, &p, out, sizeof out), -TV_E_ARGUMENT);
  EXPECT_EQ(tv_send_readings_v1(&so, nullptr, 1, &p, out, sizeof out), -TV_E_ARGUMENT);
  EXPECT_EQ(tv_send_readings_v1(&so, &one.r, 1, nullptr, out, sizeof out), -TV_E_ARGUMENT);
  // With no readings the null packets pointer is accepted, and the result is 0 rather than an
  // error.
  EXPECT_EQ(tv_send_readings_v1(&so, &one.r, 0, nullptr, out, sizeof out), 0);
  // If not even the first packet fits, the call reports an error instead of a count of zero.
  EXPECT_EQ(tv_send_readings_v1(&so, &one.r, 1, &p, out, 40), -TV_E_OUT_TOO_SMALL);
  EXPECT_EQ(tv_send_readings_v1(&so, &one.r, 1, &p, nullptr, sizeof out), -TV_E_OUT_TOO_SMALL);
  so.flags = 32;
  EXPECT_EQ(tv_send_readings_v1(&so, &one.r, 1, &p, out, sizeof out), -TV_E_ARGUMENT);
  so.flags = 0;
  so.compressor = compressor + 1000000;
  EXPECT_EQ(tv_send_readings_v1(&so, &one.r, 1, &p, out, sizeof out), -TV_E_UNKNOWN_COMPRESSOR);
  // The refused calls changed nothing: the first reading sent is still full.
  so.compressor = compressor;
  ASSERT_EQ(tv_send_readings_v1(&so, &one.r, 1, &p, out, sizeof out), 1);
  EXPECT_EQ(p.data[0], TV_CMD_FULL);

  const tv_text_pair_v1 null_key[] = {{nullptr, "x"}};
  EXPECT_EQ(make_compressor({4, 1, null_key, 1, nullptr, 0}), -TV_E_BAD_CONFIG);
  // A null table with a count of 1 is refused; the same null with a count of 0 is the normal empty
  // table.
  EXPECT_EQ(make_compressor({4, 1, nullptr, 1, nullptr, 0}), -TV_E_BAD_CONFIG);
  const tv_text_pair_v1 not_utf8[] = {{"online", "\xC3\x28"}};
  EXPECT_EQ(make_compressor({4, 1, nullptr, 0, not_utf8, 1}), -TV_E_BAD_CONFIG);
  EXPECT_EQ(make_compressor({19, 1, nullptr, 0, nullptr, 0}), -TV_E_ARGUMENT);
  EXPECT_EQ(tv_compressor_from_config_v1(nullptr), -TV_E_ARGUMENT);

  tv_received_v1 got{};
  char arena[256];
  tv_receive_options_v1 ro = {fresh_ctx(), 4, nullptr};
  const tv_packet_v1 null_data = {nullptr, 5, 0};
  EXPECT_EQ(tv_receive_packets_v1(&ro, &null_data, 1, &got, arena, sizeof arena), -TV_E_ARGUMENT);
  // p is the packet sent successfully above, so in each of these calls only the one argument under
  // test is wrong.
  EXPECT_EQ(tv_receive_packets_v1(nullptr, &p, 1, &got, arena, sizeof arena), -TV_E_ARGUMENT);
  EXPECT_EQ(tv_receive_packets_v1(&ro, &p, 1, nullptr, arena, sizeof arena), -TV_E_ARGUMENT);
  ro.precision = 19;
  EXPECT_EQ(tv_receive_packets_v1(&ro, &p, 1, &got, arena, sizeof arena), -TV_E_ARGUMENT);
  tv_compressor_free_v1(compressor);
}

TEST(Readings, ConfigTablesAsTheBlobHasThem) {
  // The key is in capitals while the reading says "online". The "on" expected below shows that a
  // state finds its entry despite the case.
  const tv_text_pair_v1 states[] = {{"ONLINE", "on"}};
  const tv_text_pair_v1 units[] = {{"celsius", "Cel"}};
  const auto from_struct = static_cast<uint64_t>(make_compressor({4, 1, units, 1, states, 1}));
  const std::string blob = tv::testing::make_blob(4, 1, {{"celsius", "Cel"}}, {{"ONLINE", "on"}});
  const uint64_t from_blob = tv_compressor_create_v1(blob.data(), blob.size());
  const One one(7, 1718236800000);
  const std::string packet = send_one(from_struct, fresh_ctx(), one.r);
  // Both are the first packet of a fresh context, so equal tables must give equal bytes.
  EXPECT_EQ(packet, send_one(from_blob, fresh_ctx(), one.r));
  // The receiver reads what the tables made of the texts.
  const tv_packet_v1 p = {reinterpret_cast<const unsigned char*>(packet.data()), packet.size(), 0};
  const tv_receive_options_v1 ro = {fresh_ctx(), 4, nullptr};
  tv_received_v1 got{};
  char arena[256];
  ASSERT_EQ(tv_receive_packets_v1(&ro, &p, 1, &got, arena, sizeof arena), 1);
  EXPECT_STREQ(got.reading.state, "on");
  EXPECT_STREQ(got.reading.sensors[0].unit, "Cel");
  tv_compressor_free_v1(from_struct);
  tv_compressor_free_v1(from_blob);
}

TEST(Readings, RefusedPacketsHaveTheirStatus) {
  const auto compressor = static_cast<uint64_t>(make_compressor());
  const uint64_t sender = fresh_ctx();
  const One one(7, 1718236800000);
  // The order of the two sends matters: the first packet of a source in a context is full, and the
  // next one builds on it as a differential.
  const std::string full = send_one(compressor, sender, one.r);
  One later = one;
  later.sensor.value = 22.5;
  // Gives 1718236860000, the time checked at the end of the test.
  later.r.time += 60000;
  const std::string diff = send_one(compressor, sender, later.r);
  ASSERT_EQ(static_cast<uint8_t>(diff[0]), TV_CMD_DIFFERENTIAL);
  std::string crc = full;
  // Flips a single bit in the middle, so the length stays right and the checksum no longer
  // matches.
  crc[crc.size() / 2] ^= 0x20;
  std::string unknown = full;
  unknown[0] = 0x05;
  // With the CRC-16 made good again, so that the command is what is read.
  const uint16_t c = tv_crc16_ccitt_pub(unknown.data(), unknown.size() - 2, 0x1021, 0xFFFF);
  // The CRC-16 fills the last two bytes, high byte first, and covers everything before them.
  unknown[unknown.size() - 2] = static_cast<char>(c >> 8);
  unknown[unknown.size() - 1] = static_cast<char>(c & 0xFF);

  // All the cases go through one context in this order. The same differential stands in it twice:
  // refused while its source has no template, accepted once the full packet between them has given
  // it one.
  const struct {
    const char* name;
    std::string packet;
    int32_t status;
  } kCases[] = {
      {"empty", "", TV_E_PACKET_TOO_SHORT},
      {"three bytes", full.substr(0, 3), TV_E_PACKET_TOO_SHORT},
      {"routes past the end", full.substr(0, 12), TV_E_INCOMPLETE_HEADER},
      {"crc", crc, TV_E_CRC16_MISMATCH},
      {"unknown command", unknown, TV_E_UNKNOWN_COMMAND},
      {"differential before its template", diff, TV_E_RECEIVE_FAILED},
      {"full", full, TV_OK},
      {"differential", diff, TV_OK},
  };
  std::vector<tv_packet_v1> packets;
  // Must be a reference: the packets point into the strings of kCases, and a copy would be gone
  // after each turn of the loop.
  for (const auto& k : kCases) {
    packets.push_back(
        {reinterpret_cast<const unsigned char*>(k.packet.data()), k.packet.size(), 0});
  }
  std::vector<tv_received_v1> got(packets.size());
  std::string arena(4096, '\0');
  const tv_receive_options_v1 ro = {fresh_ctx(), 4, nullptr};
  ASSERT_EQ(tv_receive_packets_v1(&ro, packets.data(), packets.size(), got.data(), arena.data(),
                                  arena.size()),
            static_cast<int64_t>(packets.size()));
  for (size_t i = 0; i < packets.size(); ++i) {
    EXPECT_EQ(got[i].status, kCases[i].status)
        << kCases[i].name << ": " << tv_status_name_v1(got[i].status);
    if (got[i].status != TV_OK) {
      EXPECT_EQ(got[i].reading.device, nullptr) << kCases[i].name;
    }
  }
  EXPECT_EQ(got.back().cmd, TV_CMD_DIFFERENTIAL);
  // A full packet whose text holds no reading header still reads.
  std::string headless = {'\x3F', '\x01', 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0};
  headless += "7;x";
  headless += static_cast<char>(tv_crc8("7;x", 3, 0x07, 0));
  const uint16_t hc = tv_crc16_ccitt_pub(headless.data(), headless.size(), 0x1021, 0xFFFF);
  headless += static_cast<char>(hc >> 8);
  headless += static_cast<char>(hc & 0xFF);
  const tv_packet_v1 hp = {reinterpret_cast<const unsigned char*>(headless.data()), headless.size(),
                           0};
  tv_received_v1 h{};
  ASSERT_EQ(tv_receive_packets_v1(&ro, &hp, 1, &h, arena.data(), arena.size()), 1);
  EXPECT_EQ(h.status, TV_OK);
  EXPECT_EQ(h.reading.device, nullptr);
  // NaN marks a time that was not there, and since NaN equals nothing, it can only be tested with
  // isnan.
  EXPECT_TRUE(std::isnan(h.reading.time));
  EXPECT_EQ(got.back().reading.sensors[0].value, 22.5);
  EXPECT_EQ(got.back().reading.time, 1718236860000.0);
  tv_compressor_free_v1(compressor);
}

TEST(Readings, ArenaTooSmallChangesNothingAndSaysWhatItNeeds) {
  const auto compressor = static_cast<uint64_t>(make_compressor());
  const uint64_t sender = fresh_ctx();
  const uint64_t receiver = fresh_ctx();
  uint8_t key[32];
  for (size_t i = 0; i < sizeof key; ++i) key[i] = static_cast<uint8_t>(i);
  // Both contexts need the same key for source 7. Having one is enough to make the sender seal its
  // packets, as the TV_CMD_FULL_SECURE below shows.
  ASSERT_EQ(tv_source_key_set_v1(sender, 7, key, sizeof key), 1);
  ASSERT_EQ(tv_source_key_set_v1(receiver, 7, key, sizeof key), 1);
  One one(7, 1718236800000);
  one.r.message = "door opened";
  const std::string sealed = send_one(compressor, sender, one.r);
  ASSERT_EQ(static_cast<uint8_t>(sealed[0]), TV_CMD_FULL_SECURE);
  const tv_packet_v1 p = {reinterpret_cast<const unsigned char*>(sealed.data()), sealed.size(), 0};

  const tv_receive_options_v1 ro = {receiver, 4, nullptr};
  tv_received_v1 got{};
  alignas(8) char arena[512];
  char* const odd = arena + 3;  // the sensors are aligned within whatever the caller gives
  // The call fails, yet it fills in got, so the caller can learn the size needed from arena_bytes.
  ASSERT_EQ(tv_receive_packets_v1(&ro, &p, 1, &got, odd, 10), -TV_E_ARENA_TOO_SMALL);
  EXPECT_EQ(got.status, TV_E_ARENA_TOO_SMALL);
  // Copied out because the next call writes got again. The size includes the padding that aligns
  // the sensors from this very start: where they need 8 bytes, a start 3 past a boundary skips 5.
  // Another start may need a different size.
  const size_t needs = got.arena_bytes;
  ASSERT_GT(needs, 10u);
  // One byte less must still fail, which shows that the size given is exact and not merely enough.
  ASSERT_EQ(tv_receive_packets_v1(&ro, &p, 1, &got, odd, needs - 1), -TV_E_ARENA_TOO_SMALL);
  // Not spent by the refusals: the same packet is no replay yet.
  ASSERT_EQ(tv_receive_packets_v1(&ro, &p, 1, &got, odd, needs), 1);
  EXPECT_EQ(got.status, TV_OK);
  EXPECT_EQ(got.arena_bytes, needs);
  EXPECT_STREQ(got.reading.message, "door opened");
  EXPECT_STREQ(got.reading.sensors[0].unit, "celsius");
  EXPECT_EQ(reinterpret_cast<uintptr_t>(got.reading.sensors) % alignof(tv_sensor_v1), 0u);
  EXPECT_EQ(got.reading.geohash, nullptr);
  // The layout the header promises: the sensors, then the texts in order,
  // up to where the reading's bytes end.
  const char* const sensors_end = reinterpret_cast<const char*>(got.reading.sensors + 1);
  // Compares addresses, not texts: the device's text begins right behind the only sensor.
  EXPECT_EQ(got.reading.device, sensors_end);
  // The message is the last text, and its closing null is the last byte of the size given.
  EXPECT_EQ(got.reading.message + std::strlen(got.reading.message) + 1, odd + needs);
  // Now it is.
  ASSERT_EQ(tv_receive_packets_v1(&ro, &p, 1, &got, arena, sizeof arena), 1);
  // The replay is a status of the packet, not of the call, which still returns 1.
  EXPECT_EQ(got.status, TV_E_REPLAY);
  tv_source_key_remove_v1(sender, 7);
  tv_source_key_remove_v1(receiver, 7);
  tv_compressor_free_v1(compressor);
}

TEST(Readings, StatusNames) {
  // A status has the same name with either sign, so a call's result and a packet's status can both
  // be passed as they are. INT64_MIN is here because its negation does not fit in an int64_t.
  const struct {
    int64_t status;
    const char* name;
  } kCases[] = {
      {TV_OK, "ok"},
      {5, "strict_separator"},
      {-TV_E_BAD_READING, "bad_reading"},
      {TV_E_BAD_READING, "bad_reading"},
      {-TV_E_LIMIT, "limit"},
      {TV_E_STRICT_UNIT, "strict_unit"},
      {TV_E_STRICT_STATE, "strict_state"},
      {TV_E_CRC16_MISMATCH, "crc16_mismatch"},
      {-TV_E_ARENA_TOO_SMALL, "arena_too_small"},
      {TV_E_SOURCE_LET_GO, "source_let_go"},
      {-TV_E_UNKNOWN_COMPRESSOR, "unknown_compressor"},
      {-2, "unknown_status"},
      {-1000, "unknown_status"},
      {INT64_MIN, "unknown_status"},
  };
  for (const auto& c : kCases) {
    EXPECT_STREQ(tv_status_name_v1(c.status), c.name) << c.status;
    // Only the sign counts: TV_E_BAD_READING on its own gives 0, its negation gives 1, and so does
    // a negative number that has no name.
    EXPECT_EQ(tv_is_error_v1(c.status), c.status < 0 ? 1 : 0);
  }
}

}  // namespace
}  // namespace tv_test
