// The limits of a state: what each refuses (and that a refusal changes
// nothing), how a source out of ids or templates reuses its least recently
// used one, and how a context over its byte budget lets go of sources.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/fusion_test_util.h"
#include "fusion/state_ops.h"

namespace {

using tv_test::numbered;
using tv_test::sig_for;
using tv_test::Values;

constexpr uint32_t kAid = 3;

tv::StateLimits small_limits() {
  tv::StateLimits l;
  l.templates_per_source = 4;
  l.values_per_template = 8;
  l.signature_bytes = 64;
  l.context_bytes = 16384;
  return l;
}

std::vector<std::string_view> views(const Values& v) { return {v.begin(), v.end()}; }

// What the state holds, to compare before and after a refusal.
std::string dump(tv::FusionState& state) {
  tv::MutexLock lock(state.mu);
  std::string out = std::to_string(state.bytes()) + "/" + std::to_string(state.source_count());
  for (uint32_t aid : {kAid, kAid + 1}) {
    const tv::SourceTemplates* reg = state.find_source(aid);
    if (reg == nullptr) continue;
    out += "|" + std::to_string(aid) + ":" + std::to_string(reg->next_tid);
    for (uint32_t tid = 0; tid < 300; ++tid) {
      const tv::Template* t = reg->find_template(tid);
      if (t == nullptr) continue;
      out +=
          " " + std::to_string(tid) + "=" + t->sig + "#" + std::to_string(t->values.value().size());
    }
    out += " sigs " + std::to_string(reg->signature_index().size());
  }
  return out;
}

TEST(StateLimits, RefusalsChangeNothing) {
  using Step = std::function<tv::Status(tv::FusionState&)>;
  const auto encode = [](const std::string& sig, const Values& values) -> Step {
    return [=](tv::FusionState& s) {
      std::string payload;
      tv::MutexLock lock(s.mu);
      const auto v = views(values);
      auto r = tv::encode_reading(s, kAid, false, sig, v, payload);
      return r.ok() ? tv::Status::Ok() : tv::Status(r.error());
    };
  };
  const auto learn = [](uint32_t aid, uint32_t tid, const std::string& sig,
                        const Values& values) -> Step {
    return [=](tv::FusionState& s) {
      tv::MutexLock lock(s.mu);
      return tv::learn_template(s, aid, tid, sig, views(values));
    };
  };
  const auto seed = [](std::vector<tv_test::SeedTemplate> templates) -> Step {
    return [=](tv::FusionState& s) {
      return tv::seed_fusion_state(s, tv_test::seed_input(kAid, templates));
    };
  };
  std::vector<tv_test::SeedTemplate> five;
  for (uint32_t t = 0; t < 5; ++t) five.push_back({t, sig_for(1) + std::to_string(t), {"1"}});

  static const std::string kLongSig = sig_for(1) + std::string(60, 'x');
  static const std::string kBigValue(20000, 'v');
  const struct {
    const char* name;
    Step step;
    tv::Error error;
  } kCases[] = {
      {"sending nine values", encode(sig_for(9), numbered(9)), tv::Error::kLimitValues},
      {"sending a known template nine values", encode(sig_for(2), numbered(9)),
       tv::Error::kLimitValues},
      {"sending a long signature", encode(kLongSig, {"1"}), tv::Error::kLimitSignatureBytes},
      {"sending a value the context cannot hold", encode(sig_for(1), {kBigValue}),
       tv::Error::kLimitContextBytes},
      {"receiving nine values", learn(kAid, 30, sig_for(9), numbered(9)), tv::Error::kLimitValues},
      {"receiving a long signature", learn(kAid, 30, kLongSig, {"1"}),
       tv::Error::kLimitSignatureBytes},
      {"receiving a fifth template", learn(kAid, 30, sig_for(3), {"a", "b", "c"}),
       tv::Error::kLimitTemplates},
      {"receiving a value the context cannot hold", learn(kAid, 24, sig_for(1), {kBigValue}),
       tv::Error::kLimitContextBytes},
      {"receiving a new source's big value", learn(kAid + 1, 24, sig_for(1), {kBigValue}),
       tv::Error::kLimitContextBytes},
      {"seeding five templates", seed(five), tv::Error::kLimitTemplates},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    tv::FusionState state;
    {
      tv::MutexLock lock(state.mu);
      state.set_limits(small_limits());
    }
    // Four templates: 24 and 25 sent, 40 and 41 received.
    ASSERT_TRUE(tv_test::encode(state, kAid, sig_for(2), {"1", "2"}).ok());
    ASSERT_TRUE(tv_test::encode(state, kAid, sig_for(1), {"1"}).ok());
    tv_test::install(state, kAid, 40, sig_for(0), {});
    tv_test::install(state, kAid, 41, sig_for(3), {"a", "b", "c"});
    const std::string before = dump(state);
    const tv::Status s = c.step(state);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), c.error);
    EXPECT_EQ(dump(state), before);
  }
}

// Once the ids a frame can carry are given out, or the source holds as many
// templates as it may, a new signature takes the least recently used id.
TEST(StateLimits, NewSignaturesReuseTheLeastRecentlyUsedId) {
  static const struct {
    const char* name;
    uint32_t templates;          // the limit
    uint32_t first_tid;          // seeded below it, so next_tid starts there
    std::vector<uint32_t> want;  // tids of the new signatures s0, s1, ... after re-using s0
  } kCases[] = {
      {"limit of 4 templates", 4, 24, {24, 25, 26, 27, 25, 26}},
      {"ids 252 to 255", 256, 252, {252, 253, 254, 255, 253, 254}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    tv::FusionState state;
    {
      tv::MutexLock lock(state.mu);
      tv::StateLimits l;
      l.templates_per_source = c.templates;
      state.set_limits(l);
    }
    ASSERT_TRUE(tv::seed_fusion_state(state, tv_test::seed_input(kAid, {})).ok());
    {
      tv::MutexLock lock(state.mu);
      state.find_source(kAid)->next_tid = c.first_tid;
    }
    std::vector<uint32_t> got;
    for (size_t i = 0; i < c.want.size(); ++i) {
      if (i == 4) {
        ASSERT_TRUE(tv_test::encode(state, kAid, sig_for(1) + "s0", {"1"}).ok());
      }
      auto r = tv_test::encode(state, kAid, sig_for(1) + "s" + std::to_string(i), {"1"});
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(static_cast<uint8_t>((*r)[0]), 63);
      got.push_back(tv::read_fusion_record(*r)->tid);
    }
    EXPECT_EQ(got, c.want);
    tv::MutexLock lock(state.mu);
    const tv::SourceTemplates* reg = state.find_source(kAid);
    EXPECT_EQ(reg->templates.size(), 4u);
    EXPECT_EQ(reg->signature_index().size(), 4u);
    EXPECT_EQ(state.bytes(), state.recount_bytes());
  }
}

// A seeded source past the frame's ids counts on, up to its template limit.
TEST(StateLimits, SeededIdsPast255CountOnUpToTheLimit) {
  tv::FusionState state;
  {
    tv::MutexLock lock(state.mu);
    tv::StateLimits l;
    l.templates_per_source = 2;
    state.set_limits(l);
  }
  ASSERT_TRUE(
      tv::seed_fusion_state(state, tv_test::seed_input(kAid, {{300, sig_for(1), {"1"}}})).ok());
  auto r = tv_test::encode(state, kAid, sig_for(1) + "b", {"1"});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(tv::read_fusion_record(*r)->tid, 301u);
  r = tv_test::encode(state, kAid, sig_for(1) + "c", {"1"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), tv::Error::kLimitTemplates);
}

// Over its budget a context lets go of its least recently used sources; the
// source being worked on stays, and the accounting matches a recount.
TEST(StateLimits, ContextBudgetLetsGoOfLeastRecentlyUsedSources) {
  tv::FusionState state;
  const Values value = {std::string(1000, 'v')};
  for (uint32_t aid = 0; aid < 10; ++aid) tv_test::install(state, aid, 24, sig_for(1), value);
  size_t one_source;
  {
    tv::MutexLock lock(state.mu);
    ASSERT_EQ(state.bytes(), state.recount_bytes());
    one_source = state.bytes() / 10;
    state.find_source(0);  // now the most recently used
    tv::StateLimits l;
    l.context_bytes = one_source * 4;
    state.set_limits(l);
    EXPECT_EQ(state.source_count(), 4u);
    EXPECT_NE(state.find_source(0), nullptr);
    EXPECT_NE(state.find_source(9), nullptr);
    EXPECT_EQ(state.find_source(1), nullptr);
  }
  // Order from least recently used: 7, 8, 0, 9. A new source makes 7 go.
  tv_test::install(state, 20, 24, sig_for(1), value);
  tv::MutexLock lock(state.mu);
  EXPECT_LE(state.bytes(), one_source * 4);
  EXPECT_EQ(state.bytes(), state.recount_bytes());
  EXPECT_EQ(state.find_source(7), nullptr);
  for (uint32_t aid : {8u, 0u, 9u, 20u}) EXPECT_NE(state.find_source(aid), nullptr) << aid;
}

}  // namespace
