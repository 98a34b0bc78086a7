// Which template id a new signature receives, after each way a source's
// template table can come about.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/fusion_test_util.h"
#include "common/hex.h"
#include "fusion/state_ops.h"

namespace {

using tv_test::encode;
using tv_test::snapshot;
using tv_test::to_hex;

constexpr uint32_t kAid = 3;
constexpr uint32_t kMax = tv::kMaxTemplateId;

std::string sig(const std::string& name) { return name + ".{TS}|x>\x01|"; }

// Call this only on a record already known to be ok, because it is dereferenced unchecked.
// 0xDEADBEEF stands for bytes that do not parse and equals no id expected here.
uint32_t tid_of(const tv::Result<std::string>& record) {
  auto r = tv::read_fusion_record(*record);
  return r.ok() ? r->tid : 0xDEADBEEF;
}

// Repeating a finds its template under 24 and uses up no id, so c gets 26 and not 27.
TEST(NextTid, EncoderCountsFrom24) {
  static const struct {
    const char* name;
    uint32_t tid;
    bool announced;
  } kSteps[] = {{"a", 24, true}, {"b", 25, true}, {"a", 24, false}, {"c", 26, true}};
  tv::FusionState state;
  for (const auto& s : kSteps) {
    SCOPED_TRACE(s.name);
    auto record = encode(state, kAid, sig(s.name), {"1"});
    ASSERT_TRUE(record.ok());
    EXPECT_EQ(tid_of(record), s.tid);
    // Byte 5 holds the flags, after one command byte and four id bytes.
    EXPECT_EQ(((*record)[5] & tv::kFlagNewTemplate) != 0, s.announced);
  }
}

TEST(NextTid, EncoderStopsAtTheLargestId) {
  tv::FusionState state;
  {
    tv::MutexLock lock(state.mu);
    // The counter starts one below the largest id. The first signature takes that, and from then
    // on next_tid stays at kMax, so b and c share one id and displace each other.
    state.source(kAid).next_tid = kMax - 1;
  }
  static const struct {
    const char* name;
    uint32_t tid;
    const char* record;
  } kSteps[] = {
      {"a", kMax - 1, "3F FF FF FF FE 07 00 00 00 00"},
      {"b", kMax, "3F FF FF FF FF 07 00 00 00 00"},
      // c finds b's value stored under the id: announced, nothing stored.
      {"c", kMax, "3F FF FF FF FF 05 00 00 00 00"},
      // b still maps to the largest id, which c holds now: announced again.
      {"b", kMax, "3F FF FF FF FF 05 00 00 00 00"},
      {"b", kMax, "7F FF FF FF FF 00 00 00 00 00"},
  };
  for (const auto& s : kSteps) {
    SCOPED_TRACE(s.name);
    auto record = encode(state, kAid, sig(s.name), {"1"});
    ASSERT_TRUE(record.ok());
    EXPECT_EQ(to_hex(*record), to_hex(tv_test::from_hex(s.record)));
    EXPECT_EQ(snapshot(state, kAid, s.tid).sig, sig(s.name));
    EXPECT_EQ(snapshot(state, kAid, s.tid).next_tid, kMax);
  }
}

// The origins differ in how they move next_tid. After full packets it is at least 24, and it wraps
// to 24 past the largest id. A file load has the same floor but stays at the largest id. A seed
// goes one past its highest id with no floor of 24, so ids 9 and 3 give 10.
enum class Origin { kFullPacket, kFileLoad, kSeed };

TEST(NextTid, AfterInstalledTemplates) {
  static const struct {
    const char* name;
    Origin origin;
    // Installed in this order, which decides the least recently used one: 30 before 255 makes 30
    // the id to be reused.
    std::vector<uint32_t> tids;
    uint32_t next_new;  // tid of the next new signature
  } kCases[] = {
      {"full packet into a fresh template table", Origin::kFullPacket, {40}, 41},
      {"full packet below next_tid", Origin::kFullPacket, {3}, 24},
      // Past 255 the least recently used template with a sendable id.
      {"full packet with tid 255", Origin::kFullPacket, {255}, 255},
      {"full packets with tids 30 and 255", Origin::kFullPacket, {30, 255}, 30},
      {"full packet with the largest id wraps", Origin::kFullPacket, {kMax}, 24},
      {"full packet just below the largest id", Origin::kFullPacket, {kMax - 1}, kMax},
      {"file with tids 3 and 9", Origin::kFileLoad, {3, 9}, 24},
      {"file with tid 30", Origin::kFileLoad, {30}, 31},
      {"file with the largest id", Origin::kFileLoad, {kMax}, kMax},
      {"seed with tids 3 and 9", Origin::kSeed, {9, 3}, 10},
      {"seed without templates", Origin::kSeed, {}, 1},
      {"seed with only tid 0", Origin::kSeed, {0}, 1},
      {"seed with tid 300", Origin::kSeed, {300}, 301},
      {"seed repeating a tid", Origin::kSeed, {5, 5}, 6},
      {"seed with the largest id", Origin::kSeed, {kMax}, kMax},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    tv::FusionState state;
    std::vector<tv_test::SeedTemplate> templates;
    for (uint32_t t : c.tids) templates.push_back({t, sig(std::to_string(t)), {"1"}});
    switch (c.origin) {
      case Origin::kFullPacket:
        for (const auto& t : templates) tv_test::install(state, kAid, t.tid, t.sig, t.values);
        break;
      case Origin::kFileLoad: {
        // What a registry file load does: a fresh template table, each template
        // installed and counted, then stored whole.
        tv::SourceTemplates reg;
        for (const auto& t : templates) {
          reg.install_template(t.tid, t.sig, tv::ValueList(t.values.begin(), t.values.end()));
          reg.note_loaded_tid(t.tid);
        }
        // The lock lives only inside this case's braces, so it is released before the encode
        // below, which is called without it.
        tv::MutexLock lock(state.mu);
        ASSERT_TRUE(state.replace_source(kAid, std::move(reg)).ok());
        break;
      }
      case Origin::kSeed:
        ASSERT_TRUE(tv::seed_fusion_state(state, tv_test::seed_input(kAid, templates)).ok());
        break;
    }
    // The installed signatures are named by their numbers, so this one is unknown to the source
    // and must be given an id.
    auto record = encode(state, kAid, sig("new"), {"1"});
    ASSERT_TRUE(record.ok());
    EXPECT_EQ(tid_of(record), c.next_new);
  }
}

TEST(NextTid, TemplatesAbove255AreUpdatedLikeAnyOther) {
  tv::FusionState state;
  ASSERT_TRUE(
      tv::seed_fusion_state(state, tv_test::seed_input(kAid, {{300, sig("a"), {"1"}}})).ok());
  // 300 is 0x012C, hence the id bytes 00 00 01 2C. An id above 255 does not stop a known template
  // from getting a differential record: mask 01, length 01, then 32 for "2".
  auto record = encode(state, kAid, sig("a"), {"2"});
  ASSERT_TRUE(record.ok());
  EXPECT_EQ(to_hex(*record), "AA 00 00 01 2C 02 00 00 00 03 01 01 32");
  EXPECT_EQ(snapshot(state, kAid, 300).values, tv_test::Values{"2"});
}

}  // namespace
