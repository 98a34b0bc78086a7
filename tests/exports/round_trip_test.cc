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

#include "common/contexts.h"
#include "common/json_calls.h"
#include "common/reading_gen.h"
#include "common/round_trip.h"
#include "common/temp_dir.h"
#include "tesseravolta_veziza.h"
#include "wire/frame.h"

namespace tv_test {
namespace {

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
std::vector<std::string> send(Sender how, uint64_t ctx, std::string_view root,
                              const std::vector<Send>& sends) {
  std::vector<std::string> packets;
  if (how == Sender::kBatch) {
    std::vector<BatchItem> items;
    for (const Send& s : sends)
      items.push_back({s.aid, static_cast<uint8_t>(s.force ? 0x40 : 0), s.record});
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
    const std::string request = run_request(ctx, s.aid, s.compact, root, s.force);
    packets.push_back(fusion_run_json(request));
    EXPECT_FALSE(packets.back().empty());
  }
  return packets;
}

std::string decompress(uint64_t ctx, std::string_view packet, std::string_view root, size_t room) {
  return fusion_decompress_shown(decompress_request(ctx, packet, root), room);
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
  const std::string receiver_root = sc.receiver_root == ReceiverRoot::kOwn ? receiver_dir.path()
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
    if (sc.restarts && sc.sender_root && sc.receiver_root != ReceiverRoot::kSenders &&
        gen.chance(10)) {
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
      ASSERT_FALSE(s.compact.empty());
      sends.push_back(std::move(s));
    }

    const std::vector<std::string> packets = send(sc.sender, sender_ctx, sender_root, sends);
    ASSERT_EQ(packets.size(), sends.size());
    for (size_t k = 0; k < sends.size(); ++k) {
      const Send& s = sends[k];
      SCOPED_TRACE(testing::Message() << "round " << round << ", item " << k << ", aid " << s.aid);
      tv::PacketHeader h{};
      ASSERT_EQ(packet_mismatch(packets[k], s.aid, s.force, s.compact, h), "");
      ++cmds[static_cast<int>(h.cmd)];

      EXPECT_EQ(reading_mismatch(s.compact, s.reading), "");
      const std::string want = expected_reply(h, s.compact);
      ASSERT_FALSE(want.empty());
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
