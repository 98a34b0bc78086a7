// Packets that stay right on a faulty link: the rebuild check route and its
// stale_base reply, keyframes, tv_pipeline_batch_v2 and its strict mode,
// and the fusion run's "check" and "full_every".
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "common/contexts.h"
#include "common/json_calls.h"
#include "common/reading_gen.h"
#include "common/record_writer.h"
#include "common/round_trip.h"
#include "common/temp_dir.h"
#include "fusion/fusion_state.h"
#include "handles/process_tables.h"
#include "ops/pipeline_batch.h"
#include "store/registry_file.h"
#include "store/registry_text.h"
#include "tesseravolta_veziza.h"
#include "wire/bytes.h"
#include "wire/crc.h"
#include "wire/frame.h"
#include "wire/mutex.h"
#include "wire/routes.h"

namespace tv_test {
namespace {

namespace fs = std::filesystem;
using tv::testing::RecordWriter;

struct V2Entry {
  // No status in the result can be -1, since it is read there from a single unsigned byte.
  int status = -1;
  std::string packet;
};

// Runs a v2 batch into a buffer of exactly the documented bound and splits
// the result into its entries.
std::vector<V2Entry> run_v2(const std::string& request, uint64_t longest = kGenLongest) {
  const uint32_t root_len = tv::load_u32be(reinterpret_cast<const uint8_t*>(request.data()) + 28);
  std::string out(tv::pipeline_batch_v2_bound(request.size() - 32 - root_len, longest), '\0');
  const int32_t n = tv_pipeline_batch_v2(request.data(), request.size(), out.data(), out.size());
  EXPECT_GT(n, 0);
  std::vector<V2Entry> entries;
  if (n <= 0) return entries;
  const BatchResult r =
      parse_batch_v2_result(std::string_view(out).substr(0, static_cast<size_t>(n)));
  EXPECT_TRUE(r.well_formed);
  EXPECT_EQ(r.count, r.entries.size());
  for (size_t i = 0; i < r.entries.size(); ++i) entries.push_back({r.statuses[i], r.entries[i]});
  return entries;
}

std::string decompress(uint64_t ctx, std::string_view packet, std::string_view root = "") {
  return fusion_decompress_shown(decompress_request(ctx, packet, root), 64 * 1024);
}

bool is_stale(std::string_view reply) {
  return reply.find(R"(,"error":"stale_base"})") != std::string_view::npos;
}
bool is_error(std::string_view reply) {
  return reply.find(R"("error":)") != std::string_view::npos;
}

// A context's learned templates, for comparing before and after.
struct Snapshot {
  std::map<uint32_t, std::map<uint32_t, std::pair<std::string, tv::ValueList>>> templates;
  bool operator==(const Snapshot&) const = default;
};
Snapshot snapshot(uint64_t ctx, const std::vector<uint32_t>& aids) {
  Snapshot s;
  const auto state = tv::context_table().get_or_create(ctx);
  tv::MutexLock lock(state->mu);
  for (const uint32_t aid : aids) {
    const tv::SourceTemplates* reg = state->find_source(aid);
    if (reg == nullptr) continue;
    for (const auto& [tid, t] : reg->templates) {
      s.templates[aid][tid] = {t.sig, t.values.value_or(tv::ValueList{})};
    }
  }
  return s;
}

std::string device_reading(double v = 1.5) {
  RecordWriter w;
  w.text("dev").text("ok").f64(1700000000.0).u32(1).sensor("t", "ok", v, "Cel");
  w.absent().absent().absent();
  return w.bytes();
}

// ---- The sending side's traffic ----

struct Traffic {
  std::vector<uint32_t> aids;
  std::vector<BatchItem> items;
};

// Three sources; each reading repeats, changes values or changes template.
Traffic make_traffic(uint64_t seed, size_t count) {
  ReadingGen gen(seed);
  Traffic t;
  t.aids = {5, 6, 7};
  std::map<uint32_t, GenReading> last;
  for (const uint32_t aid : t.aids) last[aid] = gen.reading();
  for (size_t i = 0; i < count; ++i) {
    const uint32_t aid = t.aids[gen.below(t.aids.size())];
    GenReading& r = last[aid];
    switch (gen.below(10)) {
      case 0:
        r = gen.new_signature(r);
        break;
      case 1:
      case 2:
      case 3:
        r = gen.repeat(r);
        break;
      default:
        r = gen.change_values(r, 1 + gen.below(2));
        break;
    }
    t.items.push_back({aid, 0, r.record()});
  }
  return t;
}

std::vector<std::string> send(const Traffic& t, uint32_t flags, uint32_t full_every = 0) {
  std::vector<std::string> packets;
  const auto entries = run_v2(
      batch_request_v2(gen_compressor().handle, fresh_ctx(), flags, full_every, "", t.items));
  for (const V2Entry& e : entries) {
    if (e.status == TV_BATCH_PACKET) packets.push_back(e.packet);
  }
  return packets;
}

// The check route costs exactly its 4 bytes, and with the flags off the
// second form sends the first form's packets byte for byte.
TEST(FieldSafe, CheckOffSendsTodaysBytes) {
  const Traffic t = make_traffic(11, 300);
  const std::string v1 = batch_request(gen_compressor().handle, fresh_ctx(), "", t.items);
  std::string out(tv::pipeline_batch_bound(v1.size() - 24, kGenLongest), '\0');
  const int32_t n = tv_pipeline_batch_v1(v1.data(), v1.size(), out.data(), out.size());
  ASSERT_GT(n, 0);
  out.resize(static_cast<size_t>(n));
  const BatchResult r1 = parse_batch_result(out);

  const auto plain =
      run_v2(batch_request_v2(gen_compressor().handle, fresh_ctx(), 0, 0, "", t.items));
  const auto checked = run_v2(
      batch_request_v2(gen_compressor().handle, fresh_ctx(), TV_BATCH_FLAG_CHECK, 0, "", t.items));
  ASSERT_EQ(plain.size(), r1.entries.size());
  ASSERT_EQ(checked.size(), r1.entries.size());
  for (size_t i = 0; i < plain.size(); ++i) {
    EXPECT_EQ(plain[i].packet, r1.entries[i]);
    EXPECT_EQ(plain[i].status, r1.entries[i].empty() ? plain[i].status : TV_BATCH_PACKET);
    if (r1.entries[i].empty()) continue;
    EXPECT_EQ(checked[i].packet.size(), r1.entries[i].size() + 4);
    EXPECT_EQ(static_cast<uint8_t>(checked[i].packet[1]), 2);
    EXPECT_EQ(static_cast<uint8_t>(checked[i].packet[2]), tv::kCheckMarker);
  }
}

// ---- Link faults ----

enum class Fault {
  kNone,
  kDropKth,
  kSwapNeighbours,
  kDuplicate,
  kTwoReceivers,
  kOlderRegistry,
  kLostFull
};

struct Delivery {
  size_t packet;  // index into the sent packets
  int receiver;   // 0, or 1 for the second receiver
};

// Whether a packet, plain or compact (first byte 0xC0 to 0xCF), is full.
bool is_full(std::string_view packet) {
  const auto first = static_cast<uint8_t>(packet[0]);
  return first == tv::kCmdFull || (first & 0xF0) == 0xC0;
}

// The order in which packets reach the receivers under a fault.
std::vector<Delivery> deliveries(Fault f, size_t count, const std::vector<std::string>& packets,
                                 uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<Delivery> d;
  for (size_t i = 0; i < count; ++i) {
    switch (f) {
      case Fault::kDropKth:
        if (i % 13 != 5) d.push_back({i, 0});
        break;
      case Fault::kSwapNeighbours:
        if (i % 17 == 3 && i + 1 < count) {
          d.push_back({i + 1, 0});
          d.push_back({i, 0});
          ++i;
        } else {
          d.push_back({i, 0});
        }
        break;
      case Fault::kDuplicate:
        d.push_back({i, 0});
        if (i % 11 == 2) d.push_back({i, 0});
        break;
      case Fault::kTwoReceivers:
        d.push_back({i, static_cast<int>(rng() & 1)});
        break;
      case Fault::kLostFull:
        // Every full packet after a source's first one is lost.
        if (!is_full(packets[i]) || i < 3) d.push_back({i, 0});
        break;
      default:
        d.push_back({i, 0});
        break;
    }
  }
  return d;
}

struct Outcome {
  // Each delivery counts once as right, reported or wrong. Stale ones are a part of reported.
  size_t right = 0, reported = 0, wrong = 0, stale = 0;
};

// Sends the traffic, delivers it under the fault and compares every reply
// with the reply a receiver on a perfect link gives for the same packet.
Outcome run_link(Fault fault, uint32_t flags, uint64_t seed) {
  const Traffic t = make_traffic(seed, 400);
  const std::vector<std::string> packets = send(t, flags);

  std::vector<std::string> perfect;
  const uint64_t perfect_ctx = fresh_ctx();
  for (const std::string& p : packets) perfect.push_back(decompress(perfect_ctx, p));

  TempDir shared, older;
  const std::string root =
      fault == Fault::kTwoReceivers || fault == Fault::kOlderRegistry ? shared.path() : "";
  uint64_t ctx[2] = {fresh_ctx(), fresh_ctx()};
  Outcome o;
  const std::vector<Delivery> order = deliveries(fault, packets.size(), packets, seed);
  for (size_t k = 0; k < order.size(); ++k) {
    const Delivery& d = order[k];
    if (fault == Fault::kOlderRegistry) {
      // A copy of the files half way; the receiver restarts from it twelve
      // packets later.
      if (k == order.size() / 2)
        fs::copy(shared.path(), older.path(),
                 fs::copy_options::recursive | fs::copy_options::overwrite_existing);
      if (k == order.size() / 2 + 12) {
        fs::remove_all(shared.path());
        fs::copy(older.path(), shared.path(), fs::copy_options::recursive);
        ctx[0] = fresh_ctx();
      }
    }
    const std::string reply = decompress(ctx[d.receiver], packets[d.packet], root);
    if (reply == perfect[d.packet]) {
      ++o.right;
    } else if (is_error(reply)) {
      ++o.reported;
      o.stale += is_stale(reply) ? 1 : 0;
    } else {
      ++o.wrong;
    }
  }
  return o;
}

TEST(FieldSafe, LinkFaults) {
  static const struct {
    const char* name;
    Fault fault;
  } kFaults[] = {
      {"perfect link", Fault::kNone},
      {"drop every 13th", Fault::kDropKth},
      {"swap neighbours", Fault::kSwapNeighbours},
      {"duplicate", Fault::kDuplicate},
      {"two receivers, one registry, random dispatch", Fault::kTwoReceivers},
      {"receiver restarted from an older registry copy", Fault::kOlderRegistry},
      {"re-announcements lost", Fault::kLostFull},
  };
  for (const auto& c : kFaults) {
    // Compact frames always carry their check.
    for (const uint32_t flags : {TV_BATCH_FLAG_CHECK, 0u, TV_BATCH_FLAG_COMPACT}) {
      const bool check = flags != 0;
      SCOPED_TRACE(testing::Message() << c.name
                                      << (flags == TV_BATCH_FLAG_COMPACT ? ", compact"
                                          : check                        ? ", check on"
                                                                         : ", check off"));
      size_t wrong = 0, stale = 0;
      for (const uint64_t seed : {1u, 2u, 3u}) {
        const Outcome o = run_link(c.fault, flags, seed);
        wrong += o.wrong;
        stale += o.stale;
        if (c.fault == Fault::kNone) {
          EXPECT_EQ(o.reported, 0u);
        }
        if (check) {
          EXPECT_EQ(o.wrong, 0u) << "seed " << seed;
        } else {
          EXPECT_EQ(o.stale, 0u);
        }
      }
      // Without the check these faults go unnoticed: the reason for it.
      const bool silent_today =
          c.fault != Fault::kNone && c.fault != Fault::kDuplicate && c.fault != Fault::kLostFull;
      if (silent_today) {
        EXPECT_GT(check ? stale : wrong, 0u);
      }
    }
  }
}

// A stale packet leaves the context exactly as it was; the next full packet
// of the template puts it right.
TEST(FieldSafe, StaleBaseChangesNothingAndFullHeals) {
  const uint64_t h = gen_compressor().handle;
  const uint64_t sender = fresh_ctx();
  auto reading = [](double t, double p) {
    RecordWriter w;
    w.text("dev").text("ok").f64(1700000000.0 + t).u32(2);
    w.sensor("t", "ok", t, "Cel").sensor("p", "ok", p, "Pa");
    w.absent().absent().absent();
    return w.bytes();
  };
  // (t, p, forced full)
  const struct {
    double t, p;
    uint8_t force;
  } kSent[] = {{1, 1, 0}, {2, 2, 0}, {3, 2, 0}, {3, 2, 0}, {4, 2, 1}, {5, 2, 0}};
  std::vector<std::string> packets;
  for (const auto& r : kSent) {
    const auto e = run_v2(
        batch_request_v2(h, sender, TV_BATCH_FLAG_CHECK, 0, "", {{9, r.force, reading(r.t, r.p)}}));
    ASSERT_EQ(e.size(), 1u);
    packets.push_back(e[0].packet);
  }

  const uint64_t receiver = fresh_ctx();
  EXPECT_FALSE(is_error(decompress(receiver, packets[0])));
  // Packet 1 (p 1 -> 2) is lost; packets 2 (t 2 -> 3) and 3 (unchanged)
  // would rebuild p = 1 from the stale base.
  for (const size_t k : {2u, 3u}) {
    const Snapshot before = snapshot(receiver, {9});
    const std::string reply = decompress(receiver, packets[k]);
    const auto h9 =
        tv::parse_header(reinterpret_cast<const uint8_t*>(packets[k].data()), packets[k].size());
    EXPECT_EQ(reply,
              R"({"__packet_meta__":{"base_cmd":)" + std::to_string(h9->base_cmd) + R"(,"cmd":)" +
                  std::to_string(h9->cmd) +
                  R"(,"crc16_ok":true,"secure":false,"source_aid":9,"tid":24,"timestamp_raw":)" +
                  std::to_string(h9->timestamp_raw) + R"(},"error":"stale_base"})");
    EXPECT_TRUE(snapshot(receiver, {9}) == before);
  }
  const std::string healed = decompress(receiver, packets[4]);
  EXPECT_FALSE(is_error(healed));
  EXPECT_NE(healed.find(R"("s1_v":4.0,)"), std::string::npos) << healed;
  EXPECT_NE(healed.find(R"("s2_v":2.0,)"), std::string::npos) << healed;
  EXPECT_NE(decompress(receiver, packets[5]).find(R"("s1_v":5.0,)"), std::string::npos);
}

// A full packet whose check does not match its body teaches nothing.
TEST(FieldSafe, FullPacketCheckCoversTheBody) {
  const auto e = run_v2(batch_request_v2(gen_compressor().handle, fresh_ctx(), TV_BATCH_FLAG_CHECK,
                                         0, "", {{9, 0, device_reading()}}));
  ASSERT_EQ(e.size(), 1u);
  std::string p = e[0].packet;
  p[3] ^= 0x01;  // a check bit, then the CRC-16 made right again
  const uint16_t crc = tv::frame_crc16(reinterpret_cast<const uint8_t*>(p.data()), p.size() - 2);
  p[p.size() - 2] = static_cast<char>(crc >> 8);
  p[p.size() - 1] = static_cast<char>(crc);
  const uint64_t receiver = fresh_ctx();
  const size_t contexts = tv::context_table().size();
  EXPECT_TRUE(is_stale(decompress(receiver, p)));
  EXPECT_EQ(tv::context_table().size(), contexts);  // not even an empty context
  EXPECT_TRUE(snapshot(receiver, {9}).templates.empty());
  EXPECT_FALSE(is_error(decompress(receiver, e[0].packet)));
}

// Keyframes: a packet goes full when none of the previous K was.
TEST(FieldSafe, FullEvery) {
  const uint64_t h = gen_compressor().handle;
  static const struct {
    uint32_t k;
    const char* cmds;  // F full, U unchanged
  } kCases[] = {{0, "FUUUUUUUU"}, {1, "FUFUFUFUF"}, {3, "FUUUFUUUF"}, {8, "FUUUUUUUU"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.k);
    std::vector<BatchItem> items(9, BatchItem{4, 0, device_reading()});
    std::string got;
    for (const V2Entry& e : run_v2(batch_request_v2(h, fresh_ctx(), 0, c.k, "", items))) {
      got += e.packet[0] == static_cast<char>(tv::kCmdFull) ? 'F' : 'U';
    }
    EXPECT_EQ(got, c.cmds);
  }

  // A receiver that lost one differential packet is back within K packets.
  // p changes only with every other packet, so the one after the lost one
  // does not carry it.
  std::vector<BatchItem> items;
  for (int i = 0; i < 40; ++i) {
    RecordWriter w;
    w.text("dev")
        .text("ok")
        .f64(1700000000.0)
        .u32(2)
        .sensor("t", "ok", i, "Cel")
        .sensor("p", "ok", i / 2, "Pa");
    w.absent().absent().absent();
    items.push_back({4, 0, w.bytes()});
  }
  const auto sent = run_v2(batch_request_v2(h, fresh_ctx(), TV_BATCH_FLAG_CHECK, 5, "", items));
  const uint64_t receiver = fresh_ctx();
  size_t stale = 0;
  for (size_t i = 0; i < sent.size(); ++i) {
    if (i == 8) continue;
    const std::string reply = decompress(receiver, sent[i].packet);
    EXPECT_FALSE(is_error(reply) && !is_stale(reply)) << reply;
    stale += is_stale(reply) ? 1 : 0;
  }
  EXPECT_GT(stale, 0u);
  EXPECT_LE(stale, 5u);
}

// Strict mode: each record that would read back as something else gets its
// own status, and nothing is learned from it; without strict mode the same
// record is sent as it is today.
TEST(FieldSafe, StrictMode) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Rec {
    std::string id = "dev", state = "ok";
    double ts = 1700000000.0;
    std::string sensor_id = "t", sensor_state = "ok";
    double value = 1.5;
    std::string unit = "celsius";
    std::optional<std::string> geohash, url, msg;
  };
  auto bytes = [](const Rec& r) {
    RecordWriter w;
    w.text(r.id).text(r.state).f64(r.ts).u32(1).sensor(r.sensor_id, r.sensor_state, r.value,
                                                       r.unit);
    for (const auto* o : {&r.geohash, &r.url, &r.msg}) {
      if (*o) {
        w.text(**o);
      } else {
        w.absent();
      }
    }
    return w.bytes();
  };
  auto with = [](auto change) {
    Rec r;
    change(r);
    return r;
  };
  static const std::string kHttps = "https://example.org/x";
  const struct {
    const char* name;
    Rec rec;
    int status;
  } kCases[] = {
      {"plain", Rec{}, TV_BATCH_PACKET},
      {"https url, message with separators", with([](Rec& r) {
         r.url = kHttps;
         r.msg = "a|b@c.d";
       }),
       TV_BATCH_PACKET},
      {"separators the reader does not split at", with([](Rec& r) {
         r.id = "a:b>c;d";
         r.sensor_id = "t.1:x";
         r.sensor_state = "a:b>";
         r.unit = "m.s:x";
         r.geohash = "u4.#&>:";
       }),
       TV_BATCH_PACKET},
      {"sensor id t>1", with([](Rec& r) { r.sensor_id = "t>1"; }), TV_BATCH_STRICT_SEPARATOR},
      {"device state ok@x", with([](Rec& r) { r.state = "ok@x"; }), TV_BATCH_STRICT_SEPARATOR},
      {"unit m|s", with([](Rec& r) { r.unit = "m|s"; }), TV_BATCH_STRICT_SEPARATOR},
      {"device id a.b", with([](Rec& r) { r.id = "a.b"; }), TV_BATCH_STRICT_SEPARATOR},
      {"device state o.k", with([](Rec& r) { r.state = "o.k"; }), TV_BATCH_STRICT_SEPARATOR},
      {"sensor state o.k", with([](Rec& r) { r.sensor_state = "o.k"; }), TV_BATCH_STRICT_SEPARATOR},
      {"sensor id #1", with([](Rec& r) { r.sensor_id = "#1"; }), TV_BATCH_STRICT_SEPARATOR},
      {"sensor id &1", with([](Rec& r) { r.sensor_id = "&1"; }), TV_BATCH_STRICT_SEPARATOR},
      {"geohash with |", with([](Rec& r) { r.geohash = "u4|x"; }), TV_BATCH_STRICT_SEPARATOR},
      {"geohash with @", with([](Rec& r) { r.geohash = "u4@x"; }), TV_BATCH_STRICT_SEPARATOR},
      {"NaN", with([&](Rec& r) { r.value = nan; }), TV_BATCH_STRICT_NON_FINITE},
      {"+inf", with([&](Rec& r) { r.value = inf; }), TV_BATCH_STRICT_NON_FINITE},
      {"-inf", with([&](Rec& r) { r.value = -inf; }), TV_BATCH_STRICT_NON_FINITE},
      {"1e300", with([](Rec& r) { r.value = 1e300; }), TV_BATCH_STRICT_VALUE_RANGE},
      {"-1e16 at precision 4", with([](Rec& r) { r.value = -1e16; }), TV_BATCH_STRICT_VALUE_RANGE},
      {"9e14 at precision 4 fits", with([](Rec& r) { r.value = 9e14; }), TV_BATCH_PACKET},
      {"timestamp NaN", with([&](Rec& r) { r.ts = nan; }), TV_BATCH_STRICT_TIMESTAMP},
      {"timestamp negative", with([](Rec& r) { r.ts = -5.0; }), TV_BATCH_STRICT_TIMESTAMP},
      {"timestamp 2^48 ms", with([](Rec& r) { r.ts = 281474976710656.0; }),
       TV_BATCH_STRICT_TIMESTAMP},
      {"timestamp 2^48 - 1 ms", with([](Rec& r) { r.ts = 281474976710655.0; }), TV_BATCH_PACKET},
      {"timestamp 0", with([](Rec& r) { r.ts = 0; }), TV_BATCH_PACKET},
      {"url http://", with([](Rec& r) { r.url = "http://example.org/x"; }), TV_BATCH_STRICT_URL},
      {"url HTTPS://", with([](Rec& r) { r.url = "HTTPS://example.org/x"; }), TV_BATCH_STRICT_URL},
      {"url empty", with([](Rec& r) { r.url = ""; }), TV_BATCH_STRICT_URL},
      {"separator reported first", with([&](Rec& r) {
         r.id = "a.b";
         r.value = nan;
         r.url = "x";
       }),
       TV_BATCH_STRICT_SEPARATOR},
      {"non-finite before the timestamp", with([&](Rec& r) {
         r.ts = -1;
         r.value = inf;
       }),
       TV_BATCH_STRICT_NON_FINITE},
  };
  const uint64_t h = gen_compressor().handle;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const uint64_t ctx = fresh_ctx();
    const auto strict = run_v2(batch_request_v2(h, ctx, TV_BATCH_FLAG_STRICT | TV_BATCH_FLAG_CHECK,
                                                0, "", {{3, 0, bytes(c.rec)}}));
    ASSERT_EQ(strict.size(), 1u);
    EXPECT_EQ(strict[0].status, c.status);
    if (c.status != TV_BATCH_PACKET) {
      EXPECT_TRUE(strict[0].packet.empty());
      EXPECT_TRUE(snapshot(ctx, {3}).templates.empty());
    }
    const auto loose = run_v2(batch_request_v2(h, fresh_ctx(), 0, 0, "", {{3, 0, bytes(c.rec)}}));
    ASSERT_EQ(loose.size(), 1u);
    EXPECT_EQ(loose[0].status, TV_BATCH_PACKET);

    // After a plain record of the source, whose memo then splits the next
    // one by its changed values: the same status, and a refused record
    // leaves the plain one's values in place.
    const auto after = run_v2(
        batch_request_v2(h, fresh_ctx(), TV_BATCH_FLAG_STRICT, 0, "",
                         {{3, 0, bytes(Rec{})}, {3, 0, bytes(c.rec)}, {3, 0, bytes(Rec{})}}));
    ASSERT_EQ(after.size(), 3u);
    EXPECT_EQ(after[1].status, c.status);
    if (c.status != TV_BATCH_PACKET) {
      ASSERT_EQ(after[2].status, TV_BATCH_PACKET);
      EXPECT_EQ(static_cast<uint8_t>(after[2].packet[0]), tv::kCmdUnchanged);
    }
    // A checked memo that took the record on without the checks does not
    // pass it.
    const uint64_t mixed = fresh_ctx();
    run_v2(batch_request_v2(h, mixed, TV_BATCH_FLAG_STRICT, 0, "", {{3, 0, bytes(Rec{})}}));
    run_v2(batch_request_v2(h, mixed, 0, 0, "", {{3, 0, bytes(c.rec)}}));
    const auto again =
        run_v2(batch_request_v2(h, mixed, TV_BATCH_FLAG_STRICT, 0, "", {{3, 0, bytes(c.rec)}}));
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].status, c.status);
  }
}

// Set-up of the second form: its header, its flags, and the statuses of
// the items that give no packet.
TEST(FieldSafe, BatchV2Statuses) {
  const uint64_t h = gen_compressor().handle;
  const std::string ok = batch_request_v2(h, fresh_ctx(), 0, 0, "", {});
  char out[64];
  EXPECT_EQ(tv_pipeline_batch_v2(ok.data(), ok.size(), out, sizeof out), 4);
  EXPECT_EQ(tv_pipeline_batch_v2(ok.data(), 31, out, sizeof out), 0);
  for (const uint32_t flags : {8u, 0x80000000u, 0xFFFFFFFFu}) {
    const std::string bad = batch_request_v2(h, fresh_ctx(), flags, 0, "", {});
    EXPECT_EQ(tv_pipeline_batch_v2(bad.data(), bad.size(), out, sizeof out), 0) << flags;
  }
  const std::string freed = batch_request_v2(0, fresh_ctx(), 0, 0, "", {});
  EXPECT_EQ(tv_pipeline_batch_v2(freed.data(), freed.size(), out, sizeof out), 0);

  RecordWriter slot;
  slot.text("dev\x01").text("ok").f64(1.7e9).u32(0).absent().absent().absent();
  std::vector<BatchItem> items = {
      {1, 0, "not a record"}, {1, 0, slot.bytes()}, {1, 0, device_reading()}};
  std::string request = batch_request_v2(h, fresh_ctx(), 0, 0, "", items);
  // One more item announced, cut off after its aid.
  tv::store_u32be(reinterpret_cast<uint8_t*>(request.data()) + 24, 4);
  request += std::string("\0\0\0\1", 4);
  const auto e = run_v2(request);
  ASSERT_EQ(e.size(), 4u);
  EXPECT_EQ(e[0].status, TV_BATCH_BAD_RECORD);
  EXPECT_EQ(e[1].status, TV_BATCH_NOT_DECOMPOSABLE);
  EXPECT_EQ(e[2].status, TV_BATCH_PACKET);
  EXPECT_EQ(e[3].status, TV_BATCH_CUT_OFF);

  // A template id past 255 (here from a registry file) cannot be framed.
  TempDir dir;
  tv::SourceTemplates reg;
  reg.install_template(300, "d.s.{TS}|", {});
  const std::string path = tv::registry_path(dir.path(), 2);
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << tv::registry_text(2, reg);
  RecordWriter w;
  w.text("d").text("s").f64(1.7e9).u32(0).absent().absent().absent();
  const auto m = run_v2(batch_request_v2(h, fresh_ctx(), 0, 0, dir.path(), {{2, 0, w.bytes()}}));
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].status, TV_BATCH_NO_FRAME);
}

// The fusion run takes "check" and "full_every" as members; without them
// its packets are today's, and its array form keeps five fields.
TEST(FieldSafe, FusionRunOptions) {
  const std::string line = R"(17;dev7.U.AYvP5WgA|t1>ok.Cel:yC|p1>ok.Pa:GvVq|&u4pruyd|@aGk)";
  const auto run = fusion_run_json;
  const uint64_t plain = fresh_ctx(), checked = fresh_ctx(), keyed = fresh_ctx();
  const std::string base = "{\"raw_input\":\"" + line + "\",\"ctx_id\":";
  const std::string first = run(base + std::to_string(plain) + "}");
  EXPECT_EQ(first.size(), 75u);
  EXPECT_EQ(run(base + std::to_string(plain) + ",\"check\":false,\"full_every\":0}").size(), 16u);
  const std::string c = run(base + std::to_string(checked) + ",\"check\":true}");
  ASSERT_EQ(c.size(), 79u);
  // The plain packet with the route in front of the source, CRCs aside.
  EXPECT_EQ(c.substr(6, c.size() - 8), first.substr(2, first.size() - 4));
  EXPECT_EQ(tv::load_u32be(reinterpret_cast<const uint8_t*>(c.data()) + 2),
            tv::check_route(tv::fact_check_hash(line.substr(3))));
  EXPECT_TRUE(!is_error(decompress(fresh_ctx(), c)));

  std::string cmds;
  for (int i = 0; i < 5; ++i) {
    cmds += run(base + std::to_string(keyed) + ",\"full_every\":2}")[0] ==
                    static_cast<char>(tv::kCmdFull)
                ? 'F'
                : 'U';
  }
  EXPECT_EQ(cmds, "FUUFU");

  for (const char* bad : {R"({"raw_input":"1;a.b.AAAAAAAA|","check":1})",
                          R"({"raw_input":"1;a.b.AAAAAAAA|","check":null})",
                          R"({"raw_input":"1;a.b.AAAAAAAA|","full_every":-1})",
                          R"({"raw_input":"1;a.b.AAAAAAAA|","full_every":4294967296})",
                          R"([1,"1;a.b.AAAAAAAA|","",null,null,true])"}) {
    EXPECT_EQ(run(bad), R"({"error":"invalid_json"})") << bad;
  }
}

// A reading that would pass a limit of the learned state gets its own status
// and changes nothing: the next one within the limits is learned as new.
TEST(FieldSafe, LimitStatus) {
  const uint64_t ctx = fresh_ctx();
  tv_limits_v1 limits{};
  limits.signature_bytes = 8;  // shorter than the reading's template
  ASSERT_EQ(tv_context_set_limits_v1(ctx, &limits), 1);
  const auto refused =
      run_v2(batch_request_v2(gen_compressor().handle, ctx, 0, 0, "", {{9, 0, device_reading()}}));
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].status, TV_BATCH_LIMIT);
  EXPECT_TRUE(refused[0].packet.empty());

  limits.signature_bytes = 0;  // the default again
  ASSERT_EQ(tv_context_set_limits_v1(ctx, &limits), 1);
  const auto sent =
      run_v2(batch_request_v2(gen_compressor().handle, ctx, 0, 0, "", {{9, 0, device_reading()}}));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].status, TV_BATCH_PACKET);
  EXPECT_EQ(static_cast<uint8_t>(sent[0].packet[0]), 63);
}

}  // namespace
}  // namespace tv_test
