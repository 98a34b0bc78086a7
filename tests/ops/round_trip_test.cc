// Round trip of generated readings: the sending side (the pipeline batch, or
// tv_compress_fact_v1 and the fusion run) turns each fact record into a
// packet, the receiving side's fusion decompress turns the packet back into
// a JSON reading, and that reading is the record's: values rounded to four
// places, states and units as the compact text writes them. It must hold for
// full, unchanged and differential packets, with and without registry
// roots, and across restarts that reload the registry files.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/reading_gen.h"
#include "common/temp_dir.h"
#include "compress/compact_text.h"
#include "compress/compressor.h"
#include "ops/fact_reader.h"
#include "ops/pipeline_batch.h"
#include "tesseravolta_veziza.h"
#include "wire/base64.h"
#include "wire/frame.h"
#include "wire/json_writer.h"

namespace tv_test {
namespace {

uint64_t fresh_ctx() {
  static uint64_t next = 0x0A7D000000000000u;
  return ++next;
}

// The compressor of the generated readings (precision 4), as a handle for
// the exports and as an object for the expected states.
struct GenCompressor {
  uint64_t handle = 0;
  std::shared_ptr<const tv::Compressor> object;
};
const GenCompressor& gen_compressor() {
  static const GenCompressor c = [] {
    const std::string blob = gen_compressor_blob();
    GenCompressor made;
    made.handle = tv_compressor_create_v1(blob.data(), blob.size());
    made.object = tv::make_compressor(blob).value();
    return made;
  }();
  return c;
}
constexpr uint64_t kGenLongest = 3;  // "Cel"

std::string compact_text(const std::string& record) {
  std::string out(16 * record.size() + 64, '\0');
  const int32_t n = tv_compress_fact_v1(gen_compressor().handle, record.data(), record.size(),
                                        out.data(), out.size());
  EXPECT_GT(n, 0);
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

// One reading to send.
struct Send {
  uint32_t aid;
  bool force;
  GenReading reading;
  std::string record;
  std::string compact;
};

enum class Sender { kBatch, kRun };

// The packets of one round of readings, in order.
std::vector<std::string> send(Sender how, uint64_t ctx, std::string_view root, const std::vector<Send>& sends) {
  std::vector<std::string> packets;
  if (how == Sender::kBatch) {
    std::vector<BatchItem> items;
    for (const Send& s : sends) items.push_back({s.aid, static_cast<uint8_t>(s.force ? 0x40 : 0), s.record});
    const std::string request = batch_request(gen_compressor().handle, ctx, root, items);
    std::string out(TV_PIPELINE_BATCH_OUT_BOUND(request.size(), kGenLongest), '\0');
    const int32_t n = tv_pipeline_batch_v1(request.data(), request.size(), out.data(), out.size());
    EXPECT_GT(n, 0);
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    const BatchResult r = parse_batch_result(out);
    EXPECT_TRUE(r.well_formed);
    EXPECT_EQ(r.entries.size(), sends.size());
    return r.entries;
  }
  for (const Send& s : sends) {
    std::string request = "{\"ctx_id\":" + std::to_string(ctx) + ",\"raw_input\":";
    tv::append_json_string(request, std::to_string(s.aid) + ";" + s.compact);
    if (!root.empty()) {
      request += ",\"registry_root\":";
      tv::append_json_string(request, root);
    }
    request += s.force ? ",\"strategy\":\"FULL_packet\"}" : "}";
    std::string out(TV_FUSION_RUN_OUT_BOUND(request.size()), '\0');
    const int32_t n = tv_fusion_run_json_v1(request.data(), request.size(), out.data(), out.size());
    EXPECT_GT(n, 0);
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    packets.push_back(out);
  }
  return packets;
}

// The reply the receiving side must give for a packet of a reading whose
// compact text is `compact`: the header object, then the fields the fact
// text reader finds in that text.
std::string expected_reply(const tv::PacketHeader& h, std::string_view compact) {
  std::string out;
  tv::JsonWriter w(out);
  w.begin_object();
  w.key("__packet_meta__");
  w.begin_object();
  w.key("base_cmd");
  w.u64(h.base_cmd);
  w.key("cmd");
  w.u64(h.cmd);
  w.key("crc16_ok");
  w.boolean(true);
  w.key("secure");
  w.boolean(false);
  w.key("source_aid");
  w.u64(h.source_aid);
  w.key("tid");
  w.u64(h.tid);
  w.key("timestamp_raw");
  w.u64(h.timestamp_raw);
  w.end_object();
  for (const tv::ReadingField& f : tv::read_fact_text(compact)) {
    w.key(f.key);
    switch (f.kind) {
      case tv::ReadingField::Kind::kString:
        w.string(f.text);
        break;
      case tv::ReadingField::Kind::kUnsigned:
        w.u64(f.u);
        break;
      case tv::ReadingField::Kind::kNumber:
        w.number(f.d);
        break;
    }
  }
  w.end_object();
  EXPECT_TRUE(w.ok());
  return out;
}

// What the reader finds in the compact text is the record itself, field by
// field: so a reply equal to expected_reply gives back the record.
void expect_reading_is_record(std::string_view compact, const GenReading& r) {
  std::map<std::string, const tv::ReadingField*> got;
  const tv::Reading reading = tv::read_fact_text(compact);
  for (const tv::ReadingField& f : reading) got[f.key] = &f;
  const auto text = [&](const std::string& key) -> std::string {
    auto it = got.find(key);
    return it == got.end() ? std::string("<absent>") : it->second->text;
  };
  const tv::TextTable& states = gen_compressor().object->state_table();

  size_t expected_keys = 3 + 4 * r.sensors.size() + (r.geohash ? 1 : 0) + (r.url ? 1 : 0) + (r.msg ? 1 : 0);
  EXPECT_EQ(reading.size(), expected_keys);
  EXPECT_EQ(text("id"), r.device_id);
  EXPECT_EQ(text("s"), tv::table_lookup(states, r.device_state));
  ASSERT_TRUE(got.count("t_raw"));
  EXPECT_EQ(got["t_raw"]->u, tv::time_millis(r.timestamp, true));
  for (size_t i = 0; i < r.sensors.size(); ++i) {
    const std::string n = "s" + std::to_string(i + 1);
    const GenSensor& s = r.sensors[i];
    EXPECT_EQ(text(n + "_id"), s.id);
    EXPECT_EQ(text(n + "_s"), tv::table_lookup(states, s.state));
    EXPECT_TRUE(got.count(n + "_u"));
    ASSERT_TRUE(got.count(n + "_v"));
    EXPECT_EQ(got[n + "_v"]->d, static_cast<double>(tv::scaled_integer(s.value, 10000)) / 10000.0)
        << "value " << s.value;
  }
  if (r.geohash) {
    EXPECT_EQ(text("geohash"), *r.geohash);
  }
  if (r.url) {
    const std::string_view url = *r.url;
    EXPECT_EQ(text("url"), "https://" + std::string(url.substr(url.substr(0, 8) == "https://" ? 8 : 0)));
  }
  if (r.msg) {
    EXPECT_EQ(text("msg"), *r.msg);
  }
}

std::string decompress(uint64_t ctx, std::string_view packet, std::string_view root, size_t room) {
  std::string request = "{\"ctx_id\":" + std::to_string(ctx) + ",\"packet_b64\":\"" +
                        tv::b64_encode(packet) + "\"";
  if (!root.empty()) {
    request += ",\"registry_root\":";
    tv::append_json_string(request, root);
  }
  request += "}";
  std::string out(room, '\0');
  const int32_t n = tv_fusion_decompress_json_v1(request.data(), request.size(), out.data(), out.size());
  if (n <= 0) return "<returned " + std::to_string(n) + ">";
  out.resize(static_cast<size_t>(n));
  return out;
}

enum class ReceiverRoot { kNone, kOwn, kSenders };

struct Scenario {
  const char* name;
  Sender sender;
  bool sender_root;
  ReceiverRoot receiver_root;
  bool restarts;  // now and then a new context with the same root
};

// A receiver that reads the sender's files sees the sender's state after the
// whole round, so rounds there hold one reading; the sender never restarts
// there, since the receiver writes the same files.
size_t max_items(const Scenario& sc) { return sc.receiver_root == ReceiverRoot::kSenders ? 1 : 4; }

// Per seed: a few sources, rounds of one to four readings each repeated,
// changed in one or several values, given a new template, replaced, or
// forced full; every packet decompressed on the receiving side in order.
void run_scenario(const Scenario& sc, uint64_t seed, std::map<int, int>& cmds) {
  SCOPED_TRACE(testing::Message() << sc.name << ", seed " << seed);
  TempDir sender_dir, receiver_dir;
  const std::string sender_root = sc.sender_root ? sender_dir.path() : "";
  const std::string receiver_root = sc.receiver_root == ReceiverRoot::kOwn       ? receiver_dir.path()
                                    : sc.receiver_root == ReceiverRoot::kSenders ? sender_root
                                                                                 : "";
  ReadingGen gen(seed);
  uint64_t sender_ctx = fresh_ctx();
  uint64_t receiver_ctx = fresh_ctx();

  const uint32_t aids[] = {0, 17, 4294967295u, static_cast<uint32_t>(gen.below(1000000))};
  const size_t sources = 1 + gen.below(4);
  std::map<uint32_t, GenReading> last;
  for (size_t i = 0; i < sources; ++i) last[aids[i]] = gen.reading();

  for (int round = 0; round < 30; ++round) {
    if (sc.restarts && gen.chance(15)) receiver_ctx = fresh_ctx();
    if (sc.restarts && sc.sender_root && sc.receiver_root != ReceiverRoot::kSenders && gen.chance(10)) {
      sender_ctx = fresh_ctx();
    }

    std::vector<Send> sends;
    const size_t n = 1 + gen.below(max_items(sc));
    for (size_t k = 0; k < n; ++k) {
      const uint32_t aid = aids[gen.below(sources)];
      GenReading& r = last[aid];
      bool force = false;
      const uint64_t pick = gen.below(100);
      if (pick < 25) {
        r = gen.repeat(r);
      } else if (pick < 50) {
        r = gen.change_values(r, 1);
      } else if (pick < 65) {
        r = gen.change_values(r, 2 + gen.below(4));
      } else if (pick < 80) {
        r = gen.new_signature(r);
      } else if (pick < 88) {
        r = gen.reading();
      } else {
        r = gen.repeat(r);
        force = true;
      }
      Send s{aid, force, r, r.record(), ""};
      s.compact = compact_text(s.record);
      sends.push_back(std::move(s));
    }

    const std::vector<std::string> packets = send(sc.sender, sender_ctx, sender_root, sends);
    ASSERT_EQ(packets.size(), sends.size());
    for (size_t k = 0; k < sends.size(); ++k) {
      const Send& s = sends[k];
      SCOPED_TRACE(testing::Message() << "round " << round << ", item " << k << ", aid " << s.aid);
      const auto* p = reinterpret_cast<const uint8_t*>(packets[k].data());
      const auto h = tv::parse_header(p, packets[k].size());
      ASSERT_TRUE(h.ok());
      ASSERT_EQ(h->source_aid, s.aid);
      ++cmds[static_cast<int>(h->cmd)];
      if (s.force) {
        EXPECT_EQ(h->cmd, 63u);
      }
      if (h->cmd == 63) {
        EXPECT_EQ(packets[k].substr(13, packets[k].size() - 16), std::to_string(s.aid) + ";" + s.compact);
      }

      expect_reading_is_record(s.compact, s.reading);
      const std::string want = expected_reply(*h, s.compact);
      EXPECT_EQ(decompress(receiver_ctx, packets[k], receiver_root, want.size() + 256), want);
    }
  }
}

const Scenario kScenarios[] = {
    {"batch, no roots", Sender::kBatch, false, ReceiverRoot::kNone, false},
    {"batch, both roots, restarts", Sender::kBatch, true, ReceiverRoot::kOwn, true},
    {"batch, sender root only, receiver restarts on the sender's files", Sender::kBatch, true,
     ReceiverRoot::kSenders, true},
    {"batch, receiver root only, restarts", Sender::kBatch, false, ReceiverRoot::kOwn, true},
    {"fusion run, no roots", Sender::kRun, false, ReceiverRoot::kNone, false},
    {"fusion run, both roots, restarts", Sender::kRun, true, ReceiverRoot::kOwn, true},
};

TEST(RoundTrip, GeneratedReadingsComeBack) {
  for (const Scenario& sc : kScenarios) {
    std::map<int, int> cmds;
    for (uint64_t seed = 1; seed <= 12; ++seed) {
      run_scenario(sc, seed * 7919 + 3, cmds);
      if (testing::Test::HasFatalFailure()) return;
    }
    // Every packet kind took part.
    EXPECT_GT(cmds[63], 0) << sc.name;
    EXPECT_GT(cmds[127], 0) << sc.name;
    EXPECT_GT(cmds[170], 0) << sc.name;
  }
}

}  // namespace
}  // namespace tv_test
