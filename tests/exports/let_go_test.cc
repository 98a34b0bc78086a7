// A receiving context over its byte budget lets its least recently used
// sources go. Their next packets never come out wrong: with a registry root
// they are read back from their files; without one each is answered
// source_let_go (counted) until its sender sends it in full again. A
// sender that lets a source go sends its next reading in full.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "common/contexts.h"
#include "common/day_fleet.h"
#include "common/temp_dir.h"
#include "tesseravolta_veziza.h"
#include "wire/counters.h"
#include "wire/frame.h"

namespace tv_test {
namespace {

// Room for a few dozen sources of the day's shape, fewer than a round has.
void small_budget(uint64_t ctx) {
  tv_limits_v1 limits{};
  limits.context_bytes = 64 << 10;
  ASSERT_EQ(tv_context_set_limits_v1(ctx, &limits), 1);
}

constexpr uint32_t kSources = 200;

TEST(LetGo, ReceiverSaysSoOrReadsTheFile) {
  for (const bool with_root : {false, true}) {
    SCOPED_TRACE(with_root ? "registry root" : "no registry root");
    TempDir dir;
    RoundOptions opts;
    if (with_root) opts.recv_root = dir.path();
    const uint64_t sender = fresh_ctx(), receiver = fresh_ctx();
    small_budget(receiver);
    const uint64_t evicted = tv::counter_value(tv::Counter::kEvictedSources);
    const uint64_t said = tv::counter_value(tv::Counter::kErrorSourceLetGo);

    const RoundOutcome first = day_round(sender, receiver, 1, kSources, 0, opts);
    EXPECT_EQ(first.lost + first.wrong, 0u) << first.first_fault;
    EXPECT_GT(tv::counter_value(tv::Counter::kEvictedSources), evicted + kSources / 2);

    const RoundOutcome next = day_round(sender, receiver, 1, kSources, 1, opts);
    EXPECT_EQ(next.wrong, 0u) << next.first_fault;
    if (with_root) {
      EXPECT_EQ(next.lost, 0u) << next.first_fault;
      continue;
    }
    // Every source lost was let go, and said so.
    EXPECT_GT(next.let_go, kSources / 2);
    EXPECT_EQ(next.lost, next.let_go) << next.first_fault;
    EXPECT_EQ(tv::counter_value(tv::Counter::kErrorSourceLetGo), said + next.let_go);

    // A few of them sent in full read again, and so do their next
    // differential packets.
    const uint32_t back = next.let_go_aids.front();
    RoundOptions forced;
    forced.force = 1;
    const RoundOutcome full = day_round(sender, receiver, back, 10, 2, forced);
    EXPECT_EQ(full.lost + full.wrong, 0u) << full.first_fault;
    const RoundOutcome after = day_round(sender, receiver, back, 10, 3);
    EXPECT_EQ(after.lost + after.wrong, 0u) << after.first_fault;
  }
}

TEST(LetGo, SenderSendsInFullAfter) {
  for (const bool small : {false, true}) {
    SCOPED_TRACE(small ? "small budget" : "default budget");
    const uint64_t sender = fresh_ctx();
    if (small) small_budget(sender);
    const uint64_t evicted = tv::counter_value(tv::Counter::kEvictedSources);
    std::vector<BatchItem> items;
    for (uint32_t step = 0; step < 2; ++step) {
      for (uint32_t a = 1; a <= kSources; ++a)
        items.push_back({a, 0, day_reading(a, step).record()});
    }
    const std::string request = batch_request(gen_compressor().handle, sender, "", items);
    std::string out(TV_PIPELINE_BATCH_OUT_BOUND(request.size(), kGenLongest), '\0');
    const int32_t n = tv_pipeline_batch_v1(request.data(), request.size(), out.data(), out.size());
    ASSERT_GT(n, 0);
    const BatchResult r =
        parse_batch_result(std::string_view(out).substr(0, static_cast<size_t>(n)));
    ASSERT_EQ(r.entries.size(), 2 * kSources);
    // Taken in turn, every source is let go before its second reading, which
    // then goes in full; a receiver that still holds it reads it as any full
    // packet.
    size_t full = 0;
    for (uint32_t i = kSources; i < 2 * kSources; ++i) {
      ASSERT_FALSE(r.entries[i].empty());
      full += static_cast<uint8_t>(r.entries[i][0]) == 63 ? 1 : 0;
    }
    EXPECT_EQ(full, small ? kSources : 0);
    EXPECT_EQ(tv::counter_value(tv::Counter::kEvictedSources) - evicted >= kSources, small);
  }
}

// One budget across contexts: a context that gets no more of it lets go of
// its own sources, whatever its own budget; the grants come back when a
// context goes.
TEST(LetGo, ProcessBudgetHoldsAcrossContexts) {
  const uint64_t limit = tv_process_bytes_v1() + (512 << 10);
  ASSERT_EQ(tv_process_limit_set_v1(limit), 1);
  const uint64_t evicted = tv::counter_value(tv::Counter::kEvictedSources);
  const uint64_t a = fresh_ctx(), b = fresh_ctx();
  RoundOptions loose;
  loose.check = false;
  for (const uint64_t ctx : {a, b}) {
    const RoundOutcome o = day_round(ctx, ctx + 0x100000, 1, 1000, 0, loose);
    EXPECT_EQ(o.lost, 0u) << o.first_fault;  // full packets all read
  }
  EXPECT_GT(tv::counter_value(tv::Counter::kEvictedSources), evicted + 1000);
  EXPECT_LE(tv_process_bytes_v1(), limit);

  ASSERT_EQ(tv_process_limit_set_v1(0), 1);
  const uint64_t before = tv::counter_value(tv::Counter::kEvictedSources);
  const uint64_t c = fresh_ctx();
  EXPECT_EQ(day_round(c, c + 0x100000, 1, 1000, 0, loose).lost, 0u);
  EXPECT_EQ(tv::counter_value(tv::Counter::kEvictedSources), before);
}

}  // namespace
}  // namespace tv_test
