// Authenticated packets end to end through the exports: a sender and a
// receiver context with source keys, and what every kind of forged, damaged
// or replayed packet gets back. A refused packet must leave the receiving
// context exactly as it was.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/contexts.h"
#include "common/json_calls.h"
#include "common/reading_gen.h"
#include "common/temp_dir.h"
#include "fusion/fusion_state.h"
#include "handles/context_table.h"
#include "handles/process_tables.h"
#include "tesseravolta_veziza.h"
#include "wire/base64.h"
#include "wire/bytes.h"
#include "wire/counters.h"
#include "wire/crc.h"
#include "wire/json_writer.h"
#include "wire/mutex.h"

namespace {

constexpr uint32_t kAid = 17;
using Key = std::array<uint8_t, 32>;

Key key_of(uint8_t seed) {
  Key k{};
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(seed * 31 + i);
  return k;
}
const Key kKeyA = key_of(1);
const Key kKeyB = key_of(2);

using tv_test::fresh_ctx;

// Source 17's reading at time text "AYvP5Wg" + tick (one millisecond per
// letter) with temperature text temp.
std::string line(char tick, std::string_view temp = "yC") {
  std::string l = "17;dev7.U.AYvP5Wg";
  l += tick;
  l.append("|t1>ok.Cel:").append(temp).append("|p1>ok.Pa:GvVq|&u4pruyd|@aGk");
  return l;
}

// Rewrites the CRC-16 so a damaged frame reaches the checks behind it.
std::string with_crc(std::string f) {
  const uint16_t crc = tv::frame_crc16(f.data(), f.size() - 2);
  f[f.size() - 2] = static_cast<char>(crc >> 8);
  f[f.size() - 1] = static_cast<char>(crc);
  return f;
}

// What a context holds for source 17: every template and the key's window.
struct Snapshot {
  std::map<uint32_t, std::string> sigs;
  std::map<uint32_t, tv::ValueList> values;
  uint32_t next_tid = 0;
  bool has_key = false;
  std::optional<uint64_t> window;
  bool operator==(const Snapshot&) const = default;
};

Snapshot snapshot(uint64_t ctx) {
  const std::shared_ptr<tv::FusionState> state = tv::context_table().get_or_create(ctx);
  tv::MutexLock lock(state->mu);
  Snapshot s;
  if (tv::SourceTemplates* reg = state->find_source(kAid)) {
    for (const auto& [tid, t] : reg->templates) {
      s.sigs[tid] = t.sig;
      if (t.values) s.values[tid] = *t.values;
    }
    s.next_tid = reg->next_tid;
  }
  if (tv::SourceKey* k = state->keys.find(kAid)) {
    s.has_key = true;
    s.window = k->last_timestamp;
  }
  return s;
}

// A sending and a receiving context.
struct Link {
  uint64_t tx = fresh_ctx();
  uint64_t rx = fresh_ctx();

  void key_both(const Key& k) {
    ASSERT_EQ(tv_source_key_set_v1(tx, kAid, k.data(), k.size()), 1);
    ASSERT_EQ(tv_source_key_set_v1(rx, kAid, k.data(), k.size()), 1);
  }
  // The packet of the sending context's fusion run; empty when it gives none.
  std::string send(std::string_view l) {
    std::string req = "{\"ctx_id\":" + std::to_string(tx) + ",\"raw_input\":";
    tv::append_json_string(req, l);
    req += "}";
    return tv_test::fusion_run_json(req);
  }
  std::string deliver(std::string_view packet) {
    std::string req = "{\"ctx_id\":" + std::to_string(rx) + ",\"packet_b64\":";
    tv::append_json_string(req, tv::b64_encode(packet));
    req += "}";
    return tv_test::fusion_decompress_json(req, 8192);
  }
  // Both sides keyed with A, and the first reading delivered: the receiver
  // knows the template and the window stands at tick 'B'.
  void start() {
    key_both(kKeyA);
    ASSERT_EQ(deliver(send(line('B'))).find("error"), std::string::npos);
  }
};

std::string refusal(std::string_view error) { return "\"error\":\"" + std::string(error) + "\"}"; }

struct Case {
  const char* name;
  // Brings the link to the moment before the packet it returns is delivered.
  std::function<std::string(Link&)> prepare;
  // "unauthenticated", "replay", or "" for a packet that is read.
  std::string_view error;
};

const Case kCases[] = {
    {"right key", [](Link& l) { return l.send(line('C', "zz")); }, ""},
    {"wrong key",
     [](Link& l) {
       tv_source_key_set_v1(l.tx, kAid, kKeyB.data(), kKeyB.size());
       return l.send(line('C', "zz"));
     },
     "unauthenticated"},
    {"no code where one is required",
     [](Link& l) {
       tv_source_key_remove_v1(l.tx, kAid);  // the sender's key is removed
       return l.send(line('C', "zz"));
     },
     "unauthenticated"},
    // Without the code's last two bytes every later field moves, the source
    // included; the context requires keys, so the new source needs one too.
    {"code cut short",
     [](Link& l) {
       EXPECT_EQ(tv_context_require_keys_v1(l.rx, 1), 1);
       std::string p = l.send(line('C', "zz"));
       p.erase(4, 2);  // two of the code's bytes
       return with_crc(p);
     },
     "unauthenticated"},
    {"replayed packet",
     [](Link& l) {
       const std::string p = l.send(line('C', "zz"));
       EXPECT_EQ(l.deliver(p).find("error"), std::string::npos);
       return p;
     },
     "replay"},
    {"packet older than the last one",
     [](Link& l) {
       const std::string older = l.send(line('C', "zz"));
       EXPECT_EQ(l.deliver(l.send(line('D', "yy"))).find("error"), std::string::npos);
       return older;
     },
     "replay"},
    {"same time as the last one, other values", [](Link& l) { return l.send(line('B', "zz")); },
     "replay"},
    {"receiver's key removed: read as a plain receiver would",
     [](Link& l) {
       EXPECT_EQ(tv_source_key_remove_v1(l.rx, kAid), 1);
       return l.send(line('C', "zz"));
     },
     ""},
    {"window reset: a replay is read again",
     [](Link& l) {
       const std::string p = l.send(line('C', "zz"));
       EXPECT_EQ(l.deliver(p).find("error"), std::string::npos);
       EXPECT_EQ(tv_source_replay_reset_v1(l.rx, kAid), 1);
       return p;
     },
     ""},
    {"rotation: the new key on both sides",
     [](Link& l) {
       l.key_both(kKeyB);
       return l.send(line('C', "zz"));
     },
     ""},
    {"rotation: a packet under the old key",
     [](Link& l) {
       const std::string old = l.send(line('D', "zz"));
       l.key_both(kKeyB);
       return old;
     },
     "unauthenticated"},
    {"rotation: the window outlives the old key",
     [](Link& l) {
       l.key_both(kKeyB);
       return l.send(line('A', "zz"));
     },
     "replay"},
    {"context requiring keys, source without one",
     [](Link& l) {
       EXPECT_EQ(tv_source_key_remove_v1(l.rx, kAid), 1);
       EXPECT_EQ(tv_context_require_keys_v1(l.rx, 1), 1);
       tv_source_key_remove_v1(l.tx, kAid);
       return l.send(line('C', "zz"));
     },
     "unauthenticated"},
};

TEST(PacketAuth, EachPacketGetsItsReplyAndARefusalChangesNothing) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Link link;
    link.start();
    const std::string packet = c.prepare(link);
    ASSERT_FALSE(packet.empty());
    const Snapshot before = snapshot(link.rx);
    const uint64_t unauthenticated = tv::counter_value(tv::Counter::kErrorUnauthenticated);
    const uint64_t replays = tv::counter_value(tv::Counter::kErrorReplay);

    const std::string reply = link.deliver(packet);

    EXPECT_EQ(tv::counter_value(tv::Counter::kErrorUnauthenticated) - unauthenticated,
              c.error == "unauthenticated" ? 1u : 0u);
    EXPECT_EQ(tv::counter_value(tv::Counter::kErrorReplay) - replays,
              c.error == "replay" ? 1u : 0u);
    if (c.error.empty()) {
      EXPECT_EQ(reply.find("error"), std::string::npos) << reply;
      EXPECT_NE(reply.find("\"s1_v\":"), std::string::npos) << reply;
      EXPECT_NE(snapshot(link.rx), before);
    } else {
      EXPECT_TRUE(reply.starts_with("{\"__packet_meta__\":{")) << reply;
      EXPECT_TRUE(reply.ends_with(refusal(c.error))) << reply;
      EXPECT_EQ(snapshot(link.rx), before);
    }
  }
}

// The exact reply of a sealed packet: secure command, the source as the last
// of two routes, the reading as without a key.
TEST(PacketAuth, SealedFullPacketAndItsReply) {
  Link link;
  link.key_both(kKeyA);
  const std::string p = link.send(line('A'));
  ASSERT_EQ(p.size(), 79u);  // the plain packet's 75 and the code's route
  EXPECT_EQ(static_cast<uint8_t>(p[0]), 64);
  EXPECT_EQ(p[1], 2);
  EXPECT_EQ(p.substr(6, 4), std::string("\0\0\0\x11", 4));
  EXPECT_EQ(link.deliver(p),
            R"({"__packet_meta__":{"base_cmd":63,"cmd":64,"crc16_ok":true,"secure":true,)"
            R"("source_aid":17,"tid":24,"timestamp_raw":1700000000000},"geohash":"u4pruyd",)"
            R"("id":"dev7","msg":"hi","s":"U","s1_id":"t1","s1_s":"ok","s1_u":"Cel",)"
            R"("s1_v":0.2146,"s2_id":"p1","s2_s":"ok","s2_u":"Pa","s2_v":1013.25,)"
            R"("t_raw":1700000000000})");
  // Unchanged and differential packets are sealed too.
  EXPECT_EQ(static_cast<uint8_t>(link.send(line('B'))[0]), 128);
  EXPECT_EQ(static_cast<uint8_t>(link.send(line('C', "zz"))[0]), 171);
  // A receiver without keys reads a sealed packet as a plain one.
  Link plain;
  EXPECT_EQ(plain.deliver(p).find("error"), std::string::npos);
}

// The buffer convention still holds for a keyed source: a size query and a
// short buffer leave the packet free to come again for its reply; once the
// reply is delivered, the same packet is a replay.
TEST(PacketAuth, SizeQueryThenReplyThenReplay) {
  Link link;
  link.start();
  const std::string p = link.send(line('C', "zz"));
  std::string req = "[" + std::to_string(link.rx) + ",\"" + tv::b64_encode(p) + "\"]";
  const int32_t need = tv_fusion_decompress_json_v1(req.data(), req.size(), nullptr, 0);
  ASSERT_LT(need, 0);
  std::string out(static_cast<size_t>(-need), '\0');
  EXPECT_EQ(tv_fusion_decompress_json_v1(req.data(), req.size(), out.data(), out.size() - 1), need);
  EXPECT_EQ(tv_fusion_decompress_json_v1(req.data(), req.size(), out.data(), out.size()), -need);
  EXPECT_EQ(out.find("error"), std::string::npos) << out;
  EXPECT_TRUE(link.deliver(p).ends_with(refusal("replay")));
}

// Every field of a sealed packet, one bit flipped and the CRC-16 made good
// again, in a context that requires keys (so a flip that names another
// source is refused too): never read, never a change.
TEST(PacketAuth, ABitFlippedInAnyFieldIsRefused) {
  Link link;
  link.start();
  ASSERT_EQ(tv_context_require_keys_v1(link.rx, 1), 1);
  const std::string p = link.send(line('C', "zz"));
  ASSERT_GT(p.size(), 22u);
  static const struct {
    const char* field;
    size_t at;
  } kFields[] = {{"cmd", 0},  {"route count", 1}, {"code", 3},  {"source", 9},
                 {"tid", 10}, {"timestamp", 16},  {"body", 20}, {"crc-8", 0}};
  const Snapshot before = snapshot(link.rx);
  for (const auto& f : kFields) {
    const size_t at = std::string_view(f.field) == "crc-8" ? p.size() - 3 : f.at;
    for (int bit = 0; bit < 8; ++bit) {
      SCOPED_TRACE(std::string(f.field) + " bit " + std::to_string(bit));
      std::string damaged = p;
      damaged[at] = static_cast<char>(damaged[at] ^ (1 << bit));
      const std::string reply = link.deliver(with_crc(damaged));
      EXPECT_EQ(reply.find("\"s1_v\""), std::string::npos) << reply;
      EXPECT_NE(reply.find("\"error\""), std::string::npos) << reply;
      EXPECT_EQ(snapshot(link.rx), before);
    }
  }
  // The undamaged packet is still new.
  EXPECT_EQ(link.deliver(p).find("error"), std::string::npos);
}

// The same packet from several threads at once is read exactly once.
TEST(PacketAuth, ConcurrentCopiesAreReadOnce) {
  Link link;
  link.start();
  const std::string p = link.send(line('C', "zz"));
  std::atomic<int> read{0}, replays{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      const std::string reply = link.deliver(p);
      if (reply.find("error") == std::string::npos) ++read;
      if (reply.ends_with(refusal("replay"))) ++replays;
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(read.load(), 1);
  EXPECT_EQ(replays.load(), 7);
}

// Sending where keys are required but the source has none gives no packet and
// teaches the sending context nothing.
TEST(PacketAuth, SendingWithoutARequiredKeyGivesNoPacket) {
  Link link;
  ASSERT_EQ(tv_context_require_keys_v1(link.tx, 1), 1);
  EXPECT_EQ(link.send(line('A')), "");
  ASSERT_EQ(tv_context_require_keys_v1(link.tx, 0), 1);
  EXPECT_EQ(static_cast<uint8_t>(link.send(line('A'))[0]), 63);  // still the first reading
}

TEST(PacketAuth, KeyExportArguments) {
  const uint64_t ctx = fresh_ctx();
  EXPECT_EQ(tv_source_key_set_v1(ctx, kAid, nullptr, 32), 0);
  EXPECT_EQ(tv_source_key_set_v1(ctx, kAid, kKeyA.data(), 31), 0);
  EXPECT_EQ(tv_source_key_remove_v1(ctx, kAid), 0);
  EXPECT_EQ(tv_source_replay_reset_v1(ctx, kAid), 0);
  EXPECT_EQ(tv_source_key_set_v1(ctx, kAid, kKeyA.data(), 32), 1);
  EXPECT_EQ(tv_source_replay_reset_v1(ctx, kAid), 1);
  EXPECT_EQ(tv_source_key_remove_v1(ctx, kAid), 1);
  EXPECT_EQ(tv_source_key_remove_v1(ctx, kAid), 0);
}

// A window read from the context that accepted a packet and handed to
// another one makes that packet a replay there too; moved back, it lets the
// packet through again.
TEST(PacketAuth, AWindowHandedToAnotherContext) {
  Link link;
  link.key_both(kKeyA);
  const std::string packet = link.send(line('B'));
  ASSERT_EQ(link.deliver(packet).find("error"), std::string::npos);
  uint64_t window = 0;
  ASSERT_EQ(tv_source_replay_window_v1(link.rx, kAid, &window), 1);
  EXPECT_EQ(snapshot(link.rx).window, window);

  Link other;
  ASSERT_EQ(tv_source_key_set_v1(other.rx, kAid, kKeyA.data(), kKeyA.size()), 1);
  uint64_t none = 7;
  EXPECT_EQ(tv_source_replay_window_v1(other.rx, kAid, &none), 0);  // nothing accepted yet
  EXPECT_EQ(none, 7u);
  ASSERT_EQ(tv_source_replay_set_v1(other.rx, kAid, window), 1);
  EXPECT_TRUE(other.deliver(packet).ends_with(refusal("replay")));
  ASSERT_EQ(tv_source_replay_set_v1(other.rx, kAid, window - 1), 1);
  EXPECT_EQ(other.deliver(packet).find("error"), std::string::npos);

  struct Bad {
    const char* name;
    uint64_t ctx;
    uint32_t aid;
    uint64_t ts;
  };
  const uint64_t unknown_ctx = fresh_ctx();
  for (const Bad& b :
       {Bad{"no key", other.rx, kAid + 1, 1}, Bad{"past 48 bits", other.rx, kAid, 1ull << 48},
        Bad{"no context", unknown_ctx, kAid, 1}}) {
    SCOPED_TRACE(b.name);
    EXPECT_EQ(tv_source_replay_set_v1(b.ctx, b.aid, b.ts), 0);
    EXPECT_EQ(tv_source_replay_window_v1(b.ctx, b.aid, &none),
              b.aid == kAid && b.ctx == other.rx ? 1 : 0);
  }
  EXPECT_EQ(snapshot(other.rx).window, window);
  EXPECT_EQ(tv::context_table().find(unknown_ctx), nullptr);
  EXPECT_EQ(tv_source_replay_window_v1(other.rx, kAid, nullptr), 0);
  EXPECT_EQ(tv_source_replay_reset_v1(other.rx, kAid), 1);
  EXPECT_EQ(tv_source_replay_window_v1(other.rx, kAid, &none), 0);
}

// A receiver that starts again from its registry directory (a context that
// has never met the source, as after a restart) refuses every packet the
// earlier one accepted, full, unchanged and differential alike: the window
// is kept with the source's templates, in its file or in the journal.
TEST(PacketAuth, ReplaysAfterARestartAreRefused) {
  for (const char* form : {"files", "journal", "journal folded"}) {
    SCOPED_TRACE(form);
    tv_test::TempDir dir;
    const std::string root = dir.path();
    const std::string_view f(form);
    if (f != "files") {
      ASSERT_EQ(tv_registry_journal_start_v1(root.data(), root.size()), 1);
    }
    const auto deliver = [&](uint64_t rx, std::string_view packet) {
      std::string req = "{\"ctx_id\":" + std::to_string(rx) + ",\"packet_b64\":";
      tv::append_json_string(req, tv::b64_encode(packet));
      req += ",\"registry_root\":";
      tv::append_json_string(req, root);
      req += "}";
      std::string out(8192, '\0');
      const int32_t n =
          tv_fusion_decompress_json_v1(req.data(), req.size(), out.data(), out.size());
      out.resize(n > 0 ? static_cast<size_t>(n) : 0);
      return out;
    };
    Link link;
    link.key_both(kKeyA);
    std::vector<std::string> packets;
    for (const char tick : {'A', 'B', 'C', 'D'})
      packets.push_back(link.send(line(tick, tick == 'C' ? "zz" : "yC")));
    for (const std::string& p : packets)
      ASSERT_EQ(deliver(link.rx, p).find("error"), std::string::npos);
    if (f == "journal folded") {
      ASSERT_EQ(tv_registry_journal_fold_v1(root.data(), root.size()), 1);
    }

    const uint64_t restarted = fresh_ctx();
    ASSERT_EQ(tv_source_key_set_v1(restarted, kAid, kKeyA.data(), kKeyA.size()), 1);
    const uint64_t replays = tv::counter_value(tv::Counter::kErrorReplay);
    for (const std::string& p : packets)
      EXPECT_TRUE(deliver(restarted, p).ends_with(refusal("replay")));
    EXPECT_EQ(tv::counter_value(tv::Counter::kErrorReplay) - replays, packets.size());
    // The next packet is newer, and read.
    EXPECT_EQ(deliver(restarted, link.send(line('E'))).find("error"), std::string::npos);
    uint64_t window = 0;
    ASSERT_EQ(tv_source_replay_window_v1(restarted, kAid, &window), 1);

    // A reset (a device whose clock went back) lets the old packets in again.
    ASSERT_EQ(tv_source_replay_reset_v1(restarted, kAid), 1);
    EXPECT_EQ(deliver(restarted, packets[0]).find("error"), std::string::npos);
  }
}

}  // namespace

namespace {

// The receive batch checks keys as the JSON call does, and a packet it stops
// before (its reply did not fit) is not spent: sent again, it is read.
TEST(PacketAuth, ReceiveBatchChecksKeysAndSpendsOnlyWhatItApplies) {
  Link l;
  l.key_both(kKeyA);
  const std::string full = l.send(line('B'));
  const std::string diff = l.send(line('C', "zz"));
  std::string forged = diff;
  forged[forged.size() - 4] ^= 0x01;  // a body byte; the CRC made right again
  forged = with_crc(forged);
  const auto batch = [&](const std::vector<std::string>& packets, size_t cap) {
    const std::string req = tv_test::receive_batch_request(l.rx, "", packets);
    std::string out(cap, '\0');
    const int32_t n = tv_fusion_receive_batch_v1(req.data(), req.size(), out.data(), out.size());
    std::vector<std::string> replies;
    for (size_t at = 4; n > 0 && at < static_cast<size_t>(n);) {
      const uint32_t len = tv::load_u32be(reinterpret_cast<const uint8_t*>(out.data() + at));
      replies.push_back(out.substr(at + 4, len));
      at += 4 + len;
    }
    return replies;
  };

  // Room for the full packet's reply only (its size taken from a twin
  // receiver): the differential one is not applied, so its timestamp is not
  // spent.
  Link twin;
  twin.key_both(kKeyA);
  const size_t full_reply = twin.deliver(full).size();
  const std::vector<std::string> first = batch({full, diff}, 4 + 4 + full_reply);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].find("error"), std::string::npos) << first[0];

  const std::vector<std::string> rest = batch({diff, diff, forged}, 1 << 16);
  ASSERT_EQ(rest.size(), 3u);
  EXPECT_EQ(rest[0].find("error"), std::string::npos) << rest[0];
  EXPECT_NE(rest[1].find(refusal("replay")), std::string::npos) << rest[1];
  EXPECT_NE(rest[2].find(refusal("unauthenticated")), std::string::npos) << rest[2];
}

}  // namespace
