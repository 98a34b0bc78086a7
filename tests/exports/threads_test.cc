// Several threads on shared and separate states, through the context table
// and through handles, including a handle freed while calls are running.
// Meant to run clean under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/day_fleet.h"
#include "common/fusion_test_util.h"
#include "compress/decompose.h"
#include "handles/context_table.h"
#include "handles/process_tables.h"
#include "tesseravolta_veziza.h"
#include "wire/command.h"

namespace {

constexpr int kThreads = 4;
constexpr int kRounds = 300;

std::string line_for(uint32_t aid, int round) {
  return std::to_string(aid) + ";dev.U.AAAAAA" + std::to_string(round % 10) +
         "A|t>ok.C:" + std::to_string(round) + "|p>ok.P:x|";
}

// One reading from sender to receiver, each state found through `contexts`
// and locked only while it is used (never two at once). Returns false on any
// mismatch.
bool relay(tv::ContextTable& contexts, uint64_t sender_ctx, uint64_t receiver_ctx, uint32_t aid,
           int round) {
  const std::string line = line_for(aid, round);
  auto fact = tv::decompose_fact(line);
  if (!fact.ok()) return false;

  tv::Result<std::string> bytes = tv::Error::kInvalid;
  {
    auto sender = contexts.get_or_create(sender_ctx);
    tv::MutexLock lock(sender->mu);
    bytes = tv::fusion_encode(*sender, aid, false, fact->template_text, fact->values);
  }
  if (!bytes.ok()) return false;
  auto record = tv::read_fusion_record(*bytes);
  if (!record.ok()) return false;
  const uint8_t expected_cmd = round == 0 ? tv::kCmdFull : tv::kCmdDiff;
  if (record->cmd != expected_cmd) return false;

  auto receiver = contexts.get_or_create(receiver_ctx);
  tv::MutexLock lock(receiver->mu);
  if (record->cmd == tv::kCmdFull) {
    tv::SourceTemplates& reg = receiver->source(aid);
    reg.install_template(record->tid, fact->template_text,
                         tv::ValueList(fact->values.begin(), fact->values.end()));
    reg.note_full_packet_tid(record->tid);
    return true;
  }
  auto text =
      tv::fusion_receive(*receiver, aid, record->cmd, record->tid, fact->ts_text, record->payload);
  return text.ok() && *text == line.substr(line.find(';') + 1);
}

// Context ids not used before in this process, so a repeated test starts
// from empty states.
uint64_t fresh_contexts(uint64_t count) {
  static std::atomic<uint64_t> next{1'000'000'000};
  return next.fetch_add(count);
}

void run_threads(const std::function<void(int)>& body) {
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(body, t);
  for (auto& th : threads) th.join();
}

TEST(Threads, ManyThreadsOnOneContext) {
  std::atomic<int> failures{0};
  const uint64_t ctx = fresh_contexts(2);
  run_threads([&](int t) {
    for (int round = 0; round < kRounds; ++round) {
      // Each thread its own source, all in the same two contexts.
      if (!relay(tv::context_table(), ctx, ctx + 1, 100 + t, round)) ++failures;
    }
  });
  EXPECT_EQ(failures.load(), 0);
}

TEST(Threads, ThreadsOnDistinctContexts) {
  std::atomic<int> failures{0};
  const uint64_t ctx = fresh_contexts(2 * kThreads);
  run_threads([&](int t) {
    for (int round = 0; round < kRounds; ++round) {
      if (!relay(tv::context_table(), ctx + 2 * t, ctx + 2 * t + 1, 5, round)) ++failures;
    }
  });
  EXPECT_EQ(failures.load(), 0);
}

// Eight threads, each sending its own sources through the pipeline batch
// and reading them back through the receive batch: all in one pair of
// contexts, and each thread in a pair of its own.
TEST(Threads, EightThreadsThroughBothBatches) {
  constexpr int kBatchThreads = 8;
  constexpr uint32_t kSourcesEach = 40;
  constexpr uint32_t kSteps = 12;
  for (const bool shared : {true, false}) {
    const uint64_t ctx = fresh_contexts(2 * kBatchThreads);
    std::atomic<uint64_t> lost{0}, wrong{0};
    std::mutex fault_mu;
    std::string fault;
    std::vector<std::thread> threads;
    for (int t = 0; t < kBatchThreads; ++t) {
      threads.emplace_back([&, t] {
        const uint64_t send_ctx = shared ? ctx : ctx + 2 * t;
        const uint32_t first = 1000 + static_cast<uint32_t>(t) * kSourcesEach;
        for (uint32_t step = 0; step < kSteps; ++step) {
          const tv_test::RoundOutcome o =
              tv_test::day_round(send_ctx, send_ctx + 1, first, kSourcesEach, step);
          lost += o.lost;
          wrong += o.wrong;
          if (!o.first_fault.empty()) {
            std::lock_guard<std::mutex> lock(fault_mu);
            if (fault.empty()) fault = o.first_fault;
          }
        }
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(lost.load(), 0u) << (shared ? "one context" : "own contexts");
    EXPECT_EQ(wrong.load(), 0u) << (shared ? "one context" : "own contexts");
    EXPECT_EQ(fault, "");
  }
}

// Contexts aged out and capped while other threads work on them: an
// operation keeps its state to the end, and the table stays within bounds.
TEST(Threads, RegistryChurn) {
  std::atomic<uint64_t> now{1'000'000};
  tv::ContextTable contexts([&now] { return now.load(); });
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};

  std::thread ager([&] {
    while (!done.load()) {
      now += 1201;
      std::this_thread::yield();
    }
  });
  run_threads([&](int t) {
    for (int round = 0; round < kRounds; ++round) {
      const uint64_t ctx = (static_cast<uint64_t>(t) * 7919 + round * 31) % 3000;
      auto state = contexts.get_or_create(ctx);
      tv::MutexLock lock(state->mu);
      const std::string value = std::to_string(round);
      const std::vector<std::string_view> values = {"ok.C", value};
      if (!tv::fusion_encode(*state, 1, false, "d.{TS}|t>\x01:\x01|", values).ok()) ++failures;
      if (contexts.size() > tv::kContextCapacity) ++failures;
    }
  });
  done = true;
  ager.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST(Threads, FreeWhileInUse) {
  const std::string sig = "h.{TS}|x>\x01|";
  for (int repeat = 0; repeat < 5; ++repeat) {
    const uint64_t handle = tv_fusion_state_create_v1();
    const std::string seed = tv_test::seed_input(1, {{24, sig, {"0"}}});
    ASSERT_EQ(tv_fusion_state_seed_v1(handle, seed.data(), seed.size()), 1);
    // A reference taken before the free keeps the state usable after it.
    auto held = tv::state_table().get(handle);
    ASSERT_TRUE(held);

    std::atomic<int> calls{0};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        char out[64];
        bool freed = false;
        // Until the free every call works; from the first failure on, every
        // call fails (handles are never given out again).
        auto check = [&](int32_t n, int32_t expected_min) {
          if (n == 0) {
            freed = true;
          } else if (freed || n < expected_min) {
            ++failures;
          }
        };
        for (int round = 0; round < kRounds; ++round) {
          const std::string apply =
              tv_test::apply_input(2 + t, false, sig, {std::to_string(round)});
          const std::string recv = tv_test::receive_input(1, 127, 24, "T", "");
          check(tv_fusion_state_apply_v1(handle, apply.data(), apply.size(), out, sizeof out), 10);
          check(tv_fusion_state_receive_apply_v1(handle, recv.data(), recv.size(), out, sizeof out),
                8);
          ++calls;
        }
      });
    }
    while (calls.load() < kThreads * 20) std::this_thread::yield();
    EXPECT_EQ(tv_fusion_state_free_v1(handle), 1);
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(tv_fusion_state_free_v1(handle), 0);

    tv::MutexLock lock(held->mu);
    auto text = tv::fusion_receive(*held, 1, 127, 24, "T", "");
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*text, "h.T|x>0|");
  }
}

}  // namespace
