// The pipeline batch with record memos (a source's last record, whose template
// and texts serve a record that repeats it but for time and values) against
// the same batches with memos off, where every template is written and looked
// up: the packets are the same byte for byte, and so are the states they
// leave, whatever the records repeat, change (by one byte too), and whatever
// lets templates go.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/reading_gen.h"
#include "compress/compressor.h"
#include "fusion/fusion_state.h"
#include "handles/context_table.h"
#include "handles/process_tables.h"
#include "ops/pipeline_batch.h"

namespace {

using tv_test::BatchItem;
using tv_test::GenReading;

constexpr uint64_t kKeyed = 1;
constexpr uint64_t kPlain = 2;
constexpr uint32_t kSources = 5;

uint64_t add_compressor(const std::string& blob) {
  auto made = tv::make_compressor(blob);
  EXPECT_TRUE(made.ok());
  return tv::compressor_table().add(std::const_pointer_cast<tv::Compressor>(*made));
}

// The second request form: flags and keyframe interval after the context.
std::string request_v2(uint64_t handle, uint64_t ctx, uint32_t flags, uint32_t full_every,
                       const std::vector<BatchItem>& items) {
  tv::testing::RecordWriter w;
  w.u32(static_cast<uint32_t>(handle >> 32)).u32(static_cast<uint32_t>(handle));
  w.u32(static_cast<uint32_t>(ctx >> 32)).u32(static_cast<uint32_t>(ctx));
  w.u32(flags).u32(full_every).u32(static_cast<uint32_t>(items.size())).text("");
  for (const BatchItem& item : items) w.u32(item.aid).u8(item.force).text(item.record);
  return w.bytes();
}

// A template field changed by one byte, so its length stays.
void change_one_byte(tv_test::ReadingGen& gen, GenReading& r) {
  std::vector<std::string*> fields = {&r.device_id, &r.device_state};
  for (tv_test::GenSensor& s : r.sensors) fields.push_back(&s.id);
  for (std::optional<std::string>* f : {&r.geohash, &r.url, &r.msg}) {
    if (*f) fields.push_back(&**f);
  }
  std::string& field = *fields[gen.below(fields.size())];
  if (field.empty()) {
    field = "q";
  } else {
    char& c = field[gen.below(field.size())];
    c = c == 'q' ? 'r' : 'q';  // stays clear of what the text cannot carry
  }
}

struct Scenario {
  const char* name;
  tv::StateLimits limits;
  uint32_t flags = 0;  // 0: the first request form; else the second with these flags
  uint32_t full_every = 0;
  bool swap_compressors = false;  // every other call under another compressor
  bool hand_over_tids = false;    // a template id takes another signature between calls
  bool forget_sources = false;    // a source is let go between calls (loaded again later)
};

tv::StateLimits limits_with(uint32_t templates, uint64_t bytes) {
  tv::StateLimits l;
  l.templates_per_source = templates;
  l.context_bytes = bytes;
  return l;
}

class RecordMemos : public ::testing::TestWithParam<Scenario> {
 protected:
  void SetUp() override {
    memoed_ = contexts_.get_or_create(kKeyed);
    plain_ = contexts_.get_or_create(kPlain);
    for (auto* s : {memoed_.get(), plain_.get()}) {
      tv::MutexLock lock(s->mu);
      s->set_limits(GetParam().limits);
    }
    tv::MutexLock lock(plain_->mu);
    plain_->use_record_memos(false);
  }

  std::string run(uint64_t handle, uint64_t ctx, const std::vector<BatchItem>& items) {
    const Scenario& p = GetParam();
    const auto out =
        p.flags == 0 ? tv::pipeline_batch(tv_test::batch_request(handle, ctx, "", items), contexts_)
                     : tv::pipeline_batch_v2(request_v2(handle, ctx, p.flags, p.full_every, items),
                                             contexts_);
    EXPECT_TRUE(out.ok());
    return out.ok() ? *out : std::string();
  }

  // The same change in both states: aid's template tid takes another
  // signature, as a full packet received for it would do.
  void hand_over(uint32_t aid, uint32_t tid) {
    for (auto* s : {memoed_.get(), plain_.get()}) {
      tv::MutexLock lock(s->mu);
      if (tv::SourceTemplates* reg = s->find_source(aid)) {
        reg->install_template(tid, "other.{TS}|", {});
        s->settle(aid);
      }
    }
  }

  void forget(uint32_t aid) {
    for (auto* s : {memoed_.get(), plain_.get()}) {
      tv::MutexLock lock(s->mu);
      s->forget_source(aid);
    }
  }

  size_t keys_held() {
    tv::MutexLock lock(memoed_->mu);
    size_t n = 0;
    for (uint32_t aid = 0; aid < kSources; ++aid) {
      if (const tv::SourceTemplates* reg = memoed_->find_source(aid)) {
        n += reg->record_memo.text.empty() ? 0 : 1;
      }
    }
    return n;
  }

  void expect_same_states() {
    tv::MutexLock a(memoed_->mu);
    tv::MutexLock b(plain_->mu);
    EXPECT_EQ(memoed_->source_count(), plain_->source_count());
    EXPECT_EQ(memoed_->bytes(), memoed_->recount_bytes());
    EXPECT_LE(memoed_->bytes(), GetParam().limits.context_bytes);
    size_t memos = 0;
    for (uint32_t aid = 0; aid < kSources; ++aid) {
      if (const tv::SourceTemplates* k = memoed_->find_source(aid)) memos += k->record_memo.bytes();
    }
    EXPECT_EQ(memoed_->bytes() - memos, plain_->bytes());
    for (uint32_t aid = 0; aid < kSources; ++aid) {
      const tv::SourceTemplates* k = memoed_->find_source(aid);
      const tv::SourceTemplates* p = plain_->find_source(aid);
      ASSERT_EQ(k == nullptr, p == nullptr) << aid;
      if (k == nullptr) continue;
      EXPECT_EQ(k->signature_index(), p->signature_index()) << aid;
      EXPECT_EQ(k->next_tid, p->next_tid) << aid;
      ASSERT_EQ(k->templates.size(), p->templates.size()) << aid;
      for (const auto& [tid, t] : k->templates) {
        const tv::Template* other = p->find_template(tid);
        ASSERT_NE(other, nullptr) << aid << " " << tid;
        EXPECT_EQ(t.sig, other->sig);
        EXPECT_EQ(t.values, other->values);
      }
    }
  }

  tv::ContextTable contexts_;
  std::shared_ptr<tv::FusionState> memoed_, plain_;
};

TEST_P(RecordMemos, PacketsAndStatesAsWithoutMemos) {
  const Scenario& p = GetParam();
  const uint64_t handles[2] = {add_compressor(tv_test::gen_compressor_blob()),
                               add_compressor(tv_test::gen_compressor_blob())};
  tv_test::ReadingGen gen(0x5E4D00 + static_cast<uint64_t>(p.limits.templates_per_source));
  std::vector<GenReading> last(kSources);
  for (GenReading& r : last) r = gen.reading();
  size_t most_keys = 0;
  for (int call = 0; call < 60; ++call) {
    std::vector<BatchItem> items;
    for (int i = 0; i < 40; ++i) {
      const uint32_t aid = static_cast<uint32_t>(gen.below(kSources));
      GenReading& r = last[aid];
      const uint64_t pick = gen.below(100);
      if (pick < 45) {
        r = gen.repeat(r);
      } else if (pick < 75) {
        r = gen.change_values(r, 1 + gen.below(2));
      } else if (pick < 85) {
        r = gen.repeat(r);
        change_one_byte(gen, r);
      } else if (pick < 95) {
        r = gen.new_signature(r);
      } else {
        r = gen.reading();
      }
      items.push_back({aid, static_cast<uint8_t>(gen.chance(5) ? 1 : 0), r.record()});
    }
    const uint64_t handle = handles[p.swap_compressors ? call % 2 : 0];
    ASSERT_EQ(run(handle, kKeyed, items), run(handle, kPlain, items)) << "call " << call;
    most_keys = std::max(most_keys, keys_held());
    if (p.hand_over_tids && call % 3 == 0) {
      hand_over(static_cast<uint32_t>(gen.below(kSources)), tv::kFirstTemplateId);
    }
    if (p.forget_sources && call % 4 == 0) forget(static_cast<uint32_t>(gen.below(kSources)));
    expect_same_states();
  }
  // The memos were there to be used, except where the budget leaves no room.
  if (p.limits.context_bytes >= 1 << 20) {
    EXPECT_GT(most_keys, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, RecordMemos,
    ::testing::Values(Scenario{"plain", tv::StateLimits{}},
                      Scenario{"few_template_ids", limits_with(3, tv::StateLimits{}.context_bytes)},
                      Scenario{"tight_budget", limits_with(256, 9000)},
                      Scenario{"check_route_keyframes", tv::StateLimits{}, tv::kBatchCheck, 7},
                      Scenario{"two_compressors", tv::StateLimits{}, 0, 0, true},
                      Scenario{"tids_handed_over", limits_with(4, tv::StateLimits{}.context_bytes),
                               0, 0, false, true},
                      Scenario{"sources_forgotten", tv::StateLimits{}, 0, 0, false, false, true}),
    [](const ::testing::TestParamInfo<Scenario>& p) { return std::string(p.param.name); });

// A memo is the first thing let go when the context is over its budget, so
// it never costs a source its place: a budget that holds exactly the
// sources' templates keeps every source, memos or not.
TEST(RecordMemoBudget, MemosGoBeforeSources) {
  tv::ContextTable contexts;
  const uint64_t handle = add_compressor(tv_test::gen_compressor_blob());
  std::vector<BatchItem> items;
  for (uint32_t aid = 0; aid < 3; ++aid) {
    tv::testing::RecordWriter w;
    w.text("dev" + std::to_string(aid)).text("online").f64(1.7e9).u32(1);
    w.sensor("t1", "ok", 21.5, "celsius");
    w.absent().text(std::string(200, 'u')).absent();  // a url long enough to count
    items.push_back({aid, 0, w.bytes()});
  }
  const auto state = contexts.get_or_create(kKeyed);
  ASSERT_TRUE(tv::pipeline_batch(tv_test::batch_request(handle, kKeyed, "", items), contexts).ok());
  tv::MutexLock lock(state->mu);
  ASSERT_EQ(state->source_count(), 3u);
  size_t memos = 0;
  for (uint32_t aid = 0; aid < 3; ++aid) memos += state->find_source(aid)->record_memo.bytes();
  ASSERT_GT(memos, 0u);
  tv::StateLimits tight;
  tight.context_bytes = state->bytes() - memos;
  state->set_limits(tight);
  EXPECT_EQ(state->source_count(), 3u);
  EXPECT_EQ(state->bytes(), state->recount_bytes());
  EXPECT_EQ(state->bytes(), tight.context_bytes);
  for (uint32_t aid = 0; aid < 3; ++aid)
    EXPECT_TRUE(state->find_source(aid)->record_memo.text.empty());
}

}  // namespace
