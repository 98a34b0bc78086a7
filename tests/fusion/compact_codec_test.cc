#include "fusion/compact_codec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/hex.h"
#include "compress/decompose.h"
#include "fusion/compact_values.h"
#include "wire/base62.h"
#include "wire/compact_frame.h"

namespace {

using tv_test::from_hex;
using tv_test::to_hex;

TEST(CompactValues, NumbersAreTheTextsBase62Writes) {
  static const struct {
    const char* text;
    std::optional<int64_t> n;
  } kCases[] = {
      {"0", 0},
      {"a", 10},
      {"yC", 2146},
      {"-c", -12},
      {"aZl8N0y58M7", std::numeric_limits<int64_t>::max()},
      {"-aZl8N0y58M8", std::numeric_limits<int64_t>::min()},
      {"aZl8N0y58M8", std::nullopt},  // one past the largest
      {"-0", std::nullopt},
      {"00", std::nullopt},
      {"01", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"ok.Cel", std::nullopt},
      {"+1", std::nullopt},
  };
  for (const auto& c : kCases) EXPECT_EQ(tv::value_number(c.text), c.n) << c.text;
}

std::string b62(int64_t v) {
  std::string s;
  tv::append_base62(s, v);
  return s;
}

// Changes, written and read back.
std::string changes(const std::vector<std::string>& stored, const std::vector<std::string>& now) {
  std::vector<std::string_view> views(now.begin(), now.end());
  std::string body;
  const tv::ValueList kept(stored.begin(), stored.end());
  if (!tv::append_compact_changes(kept, views, body)) return "none";
  std::vector<std::string_view> values;
  std::vector<uint32_t> changed;
  std::string numbers;
  const tv::Status read = tv::read_compact_changes(kept, body, values, changed, numbers);
  EXPECT_TRUE(read.ok());
  if (read.ok()) {
    EXPECT_EQ(std::vector<std::string>(values.begin(), values.end()), now);
    for (size_t i = 0; i < now.size(); ++i) {
      const bool listed = std::find(changed.begin(), changed.end(), i) != changed.end();
      EXPECT_EQ(listed, stored[i] != now[i]) << i;
    }
  }
  return to_hex(body);
}

TEST(CompactValues, ChangesAreDeltasInTheValuesOwnSteps) {
  static const struct {
    std::vector<std::string> stored, now;
    std::string hex;
  } kCases[] = {
      {{"ok.C", b62(230000), "ok.%", b62(380000)},
       {"ok.C", b62(230000), "ok.%", b62(380000)},
       "none"},
      // 23.0 -> 23.1 at precision 4: the stored number ends in four zeros,
      // the change in three: steps of 10^3 (tag 1), 231 of them, whose low
      // five bits are 7.
      {{"ok.C", b62(230000)}, {"ok.C", b62(231000)}, to_hex(from_hex("01 1D"))},
      // 23.1 -> 23.3: 233 steps of 10^3 (tag 0), 23.1 -> 23.15: 2315 of 10^2.
      {{"ok.C", b62(231000)}, {"ok.C", b62(233000)}, to_hex(from_hex("01 24"))},
      {{"ok.C", b62(231000)}, {"ok.C", b62(231500)}, to_hex(from_hex("01 2D"))},
      // Steps of one (no zeros: tag 0 is the same steps).
      {{"ok.C", b62(7)}, {"ok.C", b62(4)}, to_hex(from_hex("01 10"))},
      // Further than one byte's window: two bytes, the second with the high bits.
      {{"ok.C", b62(7)}, {"ok.C", b62(100)}, to_hex(from_hex("01 90 03"))},
      // Texts: the state.unit slot after the numbers in the mask.
      {{"ok.C", b62(7)}, {"no.C", b62(7)}, to_hex(from_hex("02 13") + "no.C")},
      {{"ok.C", "7"}, {"ok.C", "x.7"}, to_hex(from_hex("01 0F") + "x.7")},
      // A number that becomes a text, and the other way round.
      {{"7"}, {"o.k"}, to_hex(from_hex("01 0F") + "o.k")},
      {{"o.k"}, {"7"}, to_hex(from_hex("01 07") + "7")},
      // From the largest number to the smallest: further than any field
      // reaches, so the text goes.
      {{b62(std::numeric_limits<int64_t>::max())},
       {b62(std::numeric_limits<int64_t>::min())},
       to_hex(from_hex("01 33") + "-aZl8N0y58M8")},
  };
  for (const auto& c : kCases) EXPECT_EQ(changes(c.stored, c.now), c.hex);
}

TEST(CompactValues, MasksOfManyValuesRoundTrip) {
  std::mt19937 rng(7);
  for (size_t n : {1u, 6u, 7u, 8u, 14u, 15u, 64u, 129u, 1000u}) {
    std::vector<std::string> stored, now;
    for (size_t i = 0; i < n; ++i) {
      stored.push_back(i % 3 == 0 ? "s" + std::to_string(i)
                                  : b62(static_cast<int64_t>(rng()) - 99999));
    }
    for (int round = 0; round < 20; ++round) {
      now = stored;
      for (size_t i = 0; i < n; ++i) {
        if (rng() % 4 != 0) continue;
        now[i] = i % 5 == 0 ? "t" + std::to_string(rng() % 100)
                            : b62(static_cast<int64_t>(rng() % 2000000) - 1000000);
      }
      changes(stored, now);
      stored = now;
    }
  }
}

TEST(CompactValues, MalformedBodiesFail) {
  const std::vector<std::string> stored = {"ok.C", b62(230000), "ok.%", b62(7)};
  for (const char* hex : {
           "",                                  // no mask
           "01",                                // a change named, none there
           "10",                                // a value the template does not have (bit 4 of 4)
           "81 00",                             // a second mask byte for four values
           "01 09 00",                          // a byte after the last change
           "04 01",                             // a number's change on a text slot
           "01 0F 41",                          // a text longer than the body
           "02 01",                             // 10^(k-1) steps of a number with no zeros
           "01 FF FF FF FF FF FF FF FF FF 02",  // a field past 64 bits
       }) {
    std::vector<std::string_view> values;
    std::vector<uint32_t> changed;
    std::string numbers;
    EXPECT_FALSE(tv::read_compact_changes(tv::ValueList(stored.begin(), stored.end()),
                                          from_hex(hex), values, changed, numbers)
                     .ok())
        << hex;
  }
}

// A sender and a receiver state, each driven the way the operations drive
// them.
struct Link {
  tv::FusionState tx, rx;
  std::string payload;
  tv::CompactSendScratch scratch;
  tv::CompactStaged staged;
  bool reach_back = false;  // changes read right from any value since the last full packet

  // The compact frame of the reading text of aid (none when no frame).
  std::string send(uint32_t aid, std::string_view text, bool force_full = false,
                   tv::CompactSendOptions options = {}) {
    tv::DecomposedFact fact;
    EXPECT_TRUE(tv::decompose_fact(text, fact).ok()) << text;
    tv::MutexLock lock(tx.mu);
    uint32_t tid = 0;
    tv::Template* t = tv::compact_template_of(tx.find_source(aid), fact.template_text, tid);
    tv::prepare_compact_changes(tx.find_source(aid), t, tid, fact.values, scratch, reach_back);
    auto r = tv::encode_reading(tx, aid, force_full, fact.template_text, fact.values, payload);
    EXPECT_TRUE(r.ok());
    if (!r.ok()) return "";
    std::string out;
    const auto time = tv::time_text_count(fact.ts_text);
    EXPECT_TRUE(time);
    const tv::Status s = tv::append_compact_reading(tx, *tx.find_source(aid), aid, *r, text,
                                                    fact.values, *time, options, scratch, out);
    EXPECT_TRUE(s.ok());
    return out;
  }

  // The text the receiver reads from frame, or the error.
  tv::Result<std::string> receive(std::string_view frame, tv::PacketMacKey* key = nullptr) {
    TV_ASSIGN_OR_RETURN(const tv::CompactFrame f, tv::parse_compact_frame(frame));
    tv::MutexLock lock(rx.mu);
    if (f.h.kind == tv::CompactKind::kFull) {
      if (!tv::compact_full_check_ok(f)) return tv::Error::kMismatch;
      if (key != nullptr && !tv::compact_mac_matches(*key, f, "")) return tv::Error::kUnsupported;
      // The body is the text itself: nothing before a ";" in it is cut.
      const std::string line = ";" + std::string(f.body);
      TV_ASSIGN_OR_RETURN(const tv::DecomposedFact fact, tv::decompose_fact(line));
      const auto time = tv::time_text_count(fact.ts_text);
      if (!time) return tv::Error::kInvalid;
      TV_RETURN_IF_ERROR(tv::learn_template(rx, f.h.aid, f.h.tid, fact.template_text, fact.values));
      tv::note_compact_full(rx, f.h.aid, f.h.tid, *time);
      return std::string(f.body);
    }
    TV_RETURN_IF_ERROR(tv::stage_compact_receive(rx, f, staged));
    TV_ASSIGN_OR_RETURN(
        std::string text,
        tv::rebuild_fact_text(staged.values.sig, staged.ts_text(),
                              std::span<const std::string_view>(staged.values.values)));
    if (key != nullptr && !tv::compact_mac_matches(*key, f, text)) return tv::Error::kUnsupported;
    tv::commit_compact_receive(rx, staged);
    return text;
  }
};

std::string time_text(uint64_t ms) {
  char t[8];
  tv::compact_time_text(ms, t);
  return std::string(t, sizeof t);
}

// The reading of device dev7 at ms with the temperature (scaled by 100) t.
std::string reading(uint64_t ms, int64_t t, const char* state = "ok") {
  return "dev7.U." + time_text(ms) + "|t1>" + state + ".Cel:" + b62(t) + "|";
}

TEST(CompactCodec, WorkedExample) {
  Link link;
  const uint64_t t0 = 1700000000000;
  // Full: the first byte, the source 42, the text, the check.
  const std::string full = link.send(42, reading(t0, 2146));
  EXPECT_EQ(to_hex(full), to_hex(from_hex("C0 2A") + reading(t0, 2146) + from_hex("91 37 0B")));
  // A minute later 21.46 became 21.56: the time 5B (the low five bits of
  // the time in minutes, 22, << 2 | 3), the mask 01 (the one number), the
  // change 30 (the low five bits of 2156, 12, << 2: steps of one, the
  // stored 2146 ending in no zero), the check.
  const std::string diff = link.send(42, reading(t0 + 60000, 2156));
  EXPECT_EQ(to_hex(diff), to_hex(from_hex("E0 2A 5B 01 30 12 42 B3")));
  // A minute after that the same value: no body.
  const std::string same = link.send(42, reading(t0 + 120000, 2156));
  EXPECT_EQ(to_hex(same), to_hex(from_hex("D0 2A 5F 82 0D 3B")));
  for (const auto& [frame, text] :
       {std::pair{full, reading(t0, 2146)}, std::pair{diff, reading(t0 + 60000, 2156)},
        std::pair{same, reading(t0 + 120000, 2156)}}) {
    auto got = link.receive(frame);
    ASSERT_TRUE(got.ok()) << to_hex(frame) << " " << static_cast<int>(got.error());
    EXPECT_EQ(*got, text);
  }
}

// A value drifts far past its field's window while the receiver loses every
// packet after the full one. Written to reach back to the full packet, the
// next change reads right; written against the sender's last value alone, it
// is reported stale (never read wrong) until the next full packet.
TEST(CompactCodec, DriftWhileLostReadsRightAtNextChange) {
  struct Case {
    int64_t from, step;  // the first value and its step per packet
  };
  // Steps of one, and steps of 50 whose numbers end in one zero or two.
  for (const Case c : {Case{2146, 10}, Case{2100, 50}, Case{-300, 7}}) {
    for (const bool reach_back : {false, true}) {
      Link link;
      link.reach_back = reach_back;
      const uint64_t t0 = 1700000000000;
      ASSERT_TRUE(link.receive(link.send(42, reading(t0, c.from))).ok());
      int64_t v = c.from;
      uint64_t t = t0;
      for (int i = 0; i < 60; ++i) {
        t += 60000;
        v += c.step;
        link.send(42, reading(t, v));  // lost
      }
      const std::string next = reading(t + 60000, v + c.step);
      const auto got = link.receive(link.send(42, next));
      SCOPED_TRACE(testing::Message() << c.from << " + " << c.step << " reach_back " << reach_back);
      if (reach_back) {
        ASSERT_TRUE(got.ok()) << static_cast<int>(got.error());
        EXPECT_EQ(*got, next);
      } else {
        EXPECT_EQ(got.error(), tv::Error::kMismatch);
      }
    }
  }
}

// Several sources, their values moving in steps of all sizes, a text slot
// that changes now and then, forced full packets: every reading comes back.
TEST(CompactCodec, LongStreamsComeBackWhole) {
  Link link;
  std::mt19937 rng(11);
  const uint64_t t0 = 1718236800000;
  std::vector<int64_t> temp = {2146, -500, 0, 123456789};
  for (int i = 0; i < 4000; ++i) {
    const uint32_t aid = static_cast<uint32_t>(i % 4) * 1000 + 1;
    int64_t& t = temp[i % 4];
    const int step = static_cast<int>(rng() % 6);
    if (step == 1) t += 10;
    if (step == 2) t -= static_cast<int64_t>(rng() % 100000);
    if (step == 3) t = static_cast<int64_t>(rng()) * 1000;
    const char* state = rng() % 50 == 0 ? "warn" : "ok";
    const uint64_t ms = t0 + static_cast<uint64_t>(i / 4) * (i % 4 == 3 ? 250 : 60000);
    const std::string text = reading(ms, t, state);
    const std::string frame = link.send(aid, text, rng() % 100 == 0);
    auto got = link.receive(frame);
    ASSERT_TRUE(got.ok()) << i << " " << to_hex(frame);
    ASSERT_EQ(*got, text) << i;
  }
}

// Half the packets lost, values wandering in steps of every size (their
// decimal zeros changing, across zero, past the 24 bits the sender tracks
// of a value's range): written to reach back, a packet reads right exactly
// when every value the receiver holds stale changes in it, as a plain frame
// does, and is reported stale otherwise.
TEST(CompactCodec, ReachingBackReadsRightAtEachValuesNextChange) {
  const int64_t kSteps[] = {0, 0, 0, 10, -10, 100, -100, 1, -37, 50, 5000, -20000000};
  for (const uint32_t seed : {1u, 2u, 3u}) {
    Link link;
    link.reach_back = true;
    std::mt19937 rng(seed);
    const uint64_t t0 = 1718236800000;
    int64_t tx[3] = {2146, -30, 0}, rx[3] = {0, 0, 0};
    auto text_of = [&](uint64_t ms) {
      return "dev7.U." + time_text(ms) + "|t1>ok.Cel:" + b62(tx[0]) + "|t2>ok.Cel:" + b62(tx[1]) +
             "|t3>ok.Cel:" + b62(tx[2]) + "|";
    };
    ASSERT_TRUE(link.receive(link.send(42, text_of(t0))).ok());
    std::copy(tx, tx + 3, rx);
    int right = 0, stale = 0;
    for (int i = 1; i < 600; ++i) {
      const int64_t before[3] = {tx[0], tx[1], tx[2]};
      for (int64_t& v : tx) v += kSteps[rng() % std::size(kSteps)];
      const std::string text = text_of(t0 + static_cast<uint64_t>(i) * 60000);
      const std::string frame = link.send(42, text);
      if (rng() % 2 == 0) continue;  // lost
      bool reads = true;
      for (int j = 0; j < 3; ++j) reads &= rx[j] == before[j] || tx[j] != before[j];
      const auto got = link.receive(frame);
      if (reads) {
        ASSERT_TRUE(got.ok()) << seed << " " << i << " " << static_cast<int>(got.error());
        ASSERT_EQ(*got, text) << seed << " " << i;
        std::copy(tx, tx + 3, rx);
        ++right;
      } else {
        ASSERT_FALSE(got.ok()) << seed << " " << i;
        EXPECT_EQ(got.error(), tv::Error::kMismatch);
        ++stale;
      }
    }
    EXPECT_GT(right, 50);
    EXPECT_GT(stale, 50);
  }
}

// Whatever byte of a frame is damaged, and whichever packet went missing
// before it, the receiver reads the sender's reading or refuses.
TEST(CompactCodec, DamageAndStaleBasesAreRefused) {
  const uint64_t t0 = 1700000000000;
  const std::vector<std::string> texts = {reading(t0, 2146), reading(t0 + 60000, 2156),
                                          reading(t0 + 120000, 2156), reading(t0 + 180000, 2100),
                                          reading(t0 + 240000, 2100, "warn")};
  Link sender;
  std::vector<std::string> frames;
  for (const std::string& text : texts) frames.push_back(sender.send(5, text));
  // Damage: every bit of every frame, against a receiver that read the ones before.
  for (size_t k = 0; k < frames.size(); ++k) {
    for (size_t bit = 0; bit < frames[k].size() * 8; ++bit) {
      Link link;
      for (size_t j = 0; j < k; ++j) ASSERT_TRUE(link.receive(frames[j]).ok());
      std::string bad = frames[k];
      bad[bit / 8] = static_cast<char>(bad[bit / 8] ^ (1 << (bit % 8)));
      auto got = link.receive(bad);
      EXPECT_FALSE(got.ok() && *got != texts[k]) << k << " " << bit;
    }
  }
  // A lost packet: those after it are read right or refused, never wrong.
  for (size_t lost = 0; lost < frames.size(); ++lost) {
    Link link;
    for (size_t j = 0; j < frames.size(); ++j) {
      if (j == lost) continue;
      auto got = link.receive(frames[j]);
      EXPECT_FALSE(got.ok() && *got != texts[j]) << lost << " " << j;
    }
  }
}

// A sender whose template came from a file knows no time base: it sends the
// time whole, and a receiver without a base refuses a delta as stale.
TEST(CompactCodec, WithoutATimeBaseTheTimeGoesWhole) {
  const uint64_t t0 = 1700000000000;
  Link link;
  ASSERT_TRUE(link.receive(link.send(3, reading(t0, 1))).ok());
  {
    tv::MutexLock lock(link.tx.mu);
    link.tx.find_source(3)->find_template(24)->compact.get()->time.reset();
  }
  const std::string whole = link.send(3, reading(t0 + 60000, 2));
  auto f = tv::parse_compact_frame(whole);
  ASSERT_TRUE(f.ok());
  EXPECT_TRUE(f->h.absolute_time);
  EXPECT_EQ(f->h.time, t0 + 60000);
  {
    tv::MutexLock lock(link.rx.mu);
    link.rx.find_source(3)->find_template(24)->compact.get()->time.reset();
  }
  EXPECT_EQ(link.receive(link.send(3, reading(t0 + 120000, 3))).error(), tv::Error::kMismatch);
  ASSERT_TRUE(link.receive(whole).ok());
  EXPECT_EQ(*link.receive(link.send(3, reading(t0 + 180000, 4))), reading(t0 + 180000, 4));
}

TEST(CompactCodec, SealedFramesCarryACodeOverTheReading) {
  const std::string key_bytes(32, '\x07');
  tv::PacketMacKey tx_key, rx_key, other;
  ASSERT_TRUE(tx_key.set(std::span(reinterpret_cast<const uint8_t*>(key_bytes.data()), 32)).ok());
  ASSERT_TRUE(rx_key.set(std::span(reinterpret_cast<const uint8_t*>(key_bytes.data()), 32)).ok());
  const std::string other_bytes(32, '\x08');
  ASSERT_TRUE(other.set(std::span(reinterpret_cast<const uint8_t*>(other_bytes.data()), 32)).ok());
  const uint64_t t0 = 1700000000000;
  Link link;
  tv::CompactSendOptions sealed;
  sealed.key = &tx_key;
  const std::string full = link.send(8, reading(t0, 1), false, sealed);
  const std::string diff = link.send(8, reading(t0 + 60000, 2), false, sealed);
  EXPECT_EQ(link.receive(full, &other).error(), tv::Error::kUnsupported);
  ASSERT_TRUE(link.receive(full, &rx_key).ok());
  EXPECT_EQ(link.receive(diff, &other).error(), tv::Error::kUnsupported);
  EXPECT_EQ(*link.receive(diff, &rx_key), reading(t0 + 60000, 2));
  auto f = tv::parse_compact_frame(diff);
  ASSERT_TRUE(f.ok());
  EXPECT_TRUE(f->h.sealed);
  EXPECT_EQ(diff.size(), 5u + 4u + 3u);
}

}  // namespace
