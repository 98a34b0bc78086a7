// A gateway's worth of devices in one pair of contexts at the default
// limits: 300,000 sources of the generated day's shape, a few readings each,
// through the pipeline batch and the receive batch. Nothing is lost, nothing
// comes back wrong, no source is let go, and what a source costs as the
// states count it stays within its bounds.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "common/day_fleet.h"
#include "common/sanitized.h"
#include "handles/context_table.h"
#include "handles/process_tables.h"
#include "tesseravolta_veziza.h"
#include "wire/counters.h"

namespace tv_test {
namespace {

// Under a sanitizer a tenth as many: its shadow memory would multiply the
// gigabytes the full fleet takes.
#ifdef TV_SANITIZED
constexpr uint32_t kSources = 30000;
#else
constexpr uint32_t kSources = 300000;
#endif
constexpr uint32_t kSteps = 3;
constexpr uint32_t kBatch = 2000;

// Bytes of a context, per source it holds, besides the compiled forms of
// the busiest templates it keeps (bounded whatever the sources).
double bytes_a_source(uint64_t ctx) {
  const std::shared_ptr<tv::FusionState> state = tv::context_table().find(ctx);
  if (state == nullptr) return 0;
  tv::MutexLock lock(state->mu);
  EXPECT_LE(state->reader_count(), tv::kMaxHeldReaders);
  const size_t own = state->bytes() - state->reader_bytes();
  return state->source_count() == 0 ? 0 : static_cast<double>(own) / state->source_count();
}

size_t sources_of(uint64_t ctx) {
  const std::shared_ptr<tv::FusionState> state = tv::context_table().find(ctx);
  if (state == nullptr) return 0;
  tv::MutexLock lock(state->mu);
  return state->source_count();
}

TEST(ManySources, ThreeHundredThousandThroughBothBatches) {
  const uint64_t sender = 0x3000'0000'0001, receiver = 0x3000'0000'0002;
  const uint64_t let_go = tv::counter_value(tv::Counter::kEvictedSources);
  uint64_t lost = 0, wrong = 0;
  std::string fault;
  for (uint32_t step = 0; step < kSteps; ++step) {
    for (uint32_t first = 0; first < kSources; first += kBatch) {
      const RoundOutcome o = day_round(sender, receiver, first, kBatch, step);
      lost += o.lost;
      wrong += o.wrong;
      if (fault.empty()) fault = o.first_fault;
    }
  }
  EXPECT_EQ(lost, 0u) << fault;
  EXPECT_EQ(wrong, 0u) << fault;
  EXPECT_EQ(tv::counter_value(tv::Counter::kEvictedSources), let_go);
  EXPECT_EQ(sources_of(sender), kSources);
  EXPECT_EQ(sources_of(receiver), kSources);

  // The memo of the last record included on the sending side.
  const double sending = bytes_a_source(sender), receiving = bytes_a_source(receiver);
  EXPECT_LE(sending, 960) << sending;
  EXPECT_LE(receiving, 720) << receiving;
  std::printf("bytes a source: %.0f sending, %.0f receiving\n", sending, receiving);

  // Gone again, so the rest of the suite runs without them.
  tv_limits_v1 none{};
  none.context_bytes = 1;
  ASSERT_EQ(tv_context_set_limits_v1(sender, &none), 1);
  ASSERT_EQ(tv_context_set_limits_v1(receiver, &none), 1);
}

}  // namespace
}  // namespace tv_test
