// A hostile peer against one context: every attack shape stays within the
// context's byte budget (as the state accounts it) or gets its clear error,
// counted, and a legitimate source that keeps talking keeps its template
// throughout.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/attacks.h"
#include "common/reading_gen.h"
#include "common/temp_dir.h"
#include "fusion/fusion_state.h"
#include "handles/context_table.h"
#include "ops/fusion_decompress.h"
#include "ops/fusion_run.h"
#include "ops/receive_batch.h"
#include "wire/counters.h"

namespace {

using tv_test::Attack;
using tv_test::error_replies;

constexpr uint64_t kCtx = 5;
constexpr uint32_t kLegit = 9;
constexpr size_t kBudget = size_t{1} << 20;
constexpr int kRequests = 2000;
// The legitimate source speaks after every this many attack requests.
constexpr int kLegitEvery = 10;

struct Context {
  tv::ContextTable contexts;
  std::shared_ptr<tv::FusionState> state = contexts.get_or_create(kCtx);

  Context() {
    tv::StateLimits limits;
    limits.context_bytes = kBudget;
    tv::MutexLock lock(state->mu);
    state->set_limits(limits);
  }
  std::string decompress(std::string_view request) {
    std::string reply;
    tv::fusion_decompress(request, reply, contexts);
    return reply;
  }
  std::string run(std::string_view request) {
    auto r = tv::fusion_run(request, contexts);
    return r.ok() ? *r : "<failed>";
  }
  std::string send(const std::string& request, bool sending) {
    return sending ? run(request) : decompress(request);
  }
};

// The legitimate source's k-th reading changes its value to a digit: sent,
// it must go out as a differential packet of the known template; received as
// one, it must come back with that value.
std::string legit_text(int k) { return "dev.s.AYvP5WgA|t>ok.C:" + std::to_string(1 + k % 9) + "|"; }
::testing::AssertionResult legit_speaks(Context& c, bool sending, int k) {
  if (sending) {
    const std::string packet = c.run(tv_test::run_json(kCtx, "9;" + legit_text(k)));
    if (packet.size() > 13 && static_cast<uint8_t>(packet[0]) == (k == 0 ? 63 : 170)) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure()
           << "legit packet " << k << " cmd " << int(uint8_t(packet[0]));
  }
  std::string packet;
  if (k == 0) {
    packet = tv_test::full_packet(kLegit, 24, legit_text(0));
  } else {
    const std::string payload = std::string("\x02\x01", 2) + std::to_string(1 + k % 9);
    packet = tv::encode_frame(tv::kCmdDiff, kLegit, 24, tv_test::kAttackTime, payload).value();
  }
  const std::string reply = c.decompress(tv_test::decompress_json(kCtx, packet));
  const std::string want = "\"s1_v\":0.000" + std::to_string(1 + k % 9) + ",";
  if (reply.find(want) != std::string::npos && reply.find("\"error\"") == std::string::npos) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "legit reply " << k << ": " << reply;
}

TEST(LearnedStateAttacks, EachStaysBoundedAndLegitimateStateSurvives) {
  for (const tv_test::AttackShape& shape : tv_test::kAttacks) {
    SCOPED_TRACE(shape.name);
    Context c;
    const uint64_t evicted_before = tv::counter_value(tv::Counter::kEvictedSources);
    ASSERT_TRUE(legit_speaks(c, shape.sending, 0));
    const int requests = shape.attack == Attack::kHugeThenUnchanged    ? 200
                         : shape.attack == Attack::kHugeUndecomposable ? 5
                         : shape.attack == Attack::kSendHuge           ? 5
                         : shape.attack == Attack::kCompactHugeFull    ? 5
                                                                       : kRequests;
    uint64_t refused = 0;
    for (int k = 0; k < requests; ++k) {
      const uint64_t errors_before = error_replies();
      const std::string reply =
          c.send(tv_test::attack_request(shape.attack, kCtx, k), shape.sending);
      if (tv_test::attack_refused_after_first(shape.attack) && k > 0) {
        ASSERT_NE(reply.find("\"error\""), std::string::npos) << k << ": " << reply;
        ASSERT_EQ(error_replies(), errors_before + 1) << k << ": " << reply;
        ++refused;
      }
      switch (shape.attack) {
        case Attack::kCompactHugeMask:
        case Attack::kCompactHugeVarints:
        case Attack::kCompactTruncatedVarint:
          // The body is read and refused; a header cut inside its time
          // varint is refused before any context is looked up.
          if (k > 0) {
            const bool cut_header = shape.attack == Attack::kCompactTruncatedVarint && k % 2 == 1;
            ASSERT_EQ(reply, cut_header ? tv::kReplyIncompleteHeader : tv::kReplyReceiveFailed)
                << k;
          }
          break;
        case Attack::kCompactPastValueRange:
          if (k > 0) {
            ASSERT_NE(reply.find("\"error\":\"stale_base\""), std::string::npos) << reply;
          }
          break;
        case Attack::kCompactHugeFull:
          ASSERT_EQ(reply, tv::kReplyLimitValues);
          break;
        case Attack::kHugeThenUnchanged:
          ASSERT_EQ(reply, k == 0 ? tv::kReplyLimitValues : tv::kReplyReceiveFailed);
          break;
        case Attack::kHugeUndecomposable:
        case Attack::kSendHuge:
          ASSERT_EQ(reply, tv::kReplyLimitValues);
          break;
        case Attack::kSendNewSignature:
        case Attack::kSendNewSource:
          ASSERT_EQ(static_cast<uint8_t>(reply[0]), 63) << k;
          break;
        default:
          ASSERT_EQ(reply.find("\"error\""), std::string::npos)
              << k << ": " << reply.substr(0, 200);
      }
      if ((k + 1) % kLegitEvery == 0) {
        ASSERT_TRUE(legit_speaks(c, shape.sending, k + 1));
      }
      tv::MutexLock lock(c.state->mu);
      ASSERT_LE(c.state->bytes(), kBudget) << k;
    }

    tv::MutexLock lock(c.state->mu);
    const uint64_t evicted = tv::counter_value(tv::Counter::kEvictedSources) - evicted_before;
    if (tv_test::attack_refused_after_first(shape.attack)) {
      EXPECT_EQ(refused, static_cast<uint64_t>(requests - 1));
    }
    switch (shape.attack) {
      case Attack::kCompactHugeMask:
      case Attack::kCompactHugeVarints:
      case Attack::kCompactPastValueRange:
      case Attack::kCompactTruncatedVarint: {
        // The attacker's source holds what its full packet taught, no more.
        EXPECT_EQ(c.state->source_count(), 2u);
        const tv::SourceTemplates* reg = c.state->find_source(tv_test::kFirstAttackAid);
        ASSERT_NE(reg, nullptr);
        const tv::Template* t = reg->find_template(24);
        ASSERT_NE(t, nullptr);
        ASSERT_TRUE(t->values);
        EXPECT_EQ(*t->values, tv::ValueList({"ok.C", "1bS0EMtBbK8"}));
        break;
      }
      case Attack::kCompactNewSignature:
      case Attack::kNewSignatureOneTid: {
        const tv::SourceTemplates* reg = c.state->find_source(tv_test::kFirstAttackAid);
        ASSERT_NE(reg, nullptr);
        EXPECT_EQ(reg->signature_index().size(), 1u);
        EXPECT_EQ(reg->templates.size(), 1u);
        break;
      }
      case Attack::kSendNewSignature: {
        const tv::SourceTemplates* reg = c.state->find_source(tv_test::kFirstAttackAid);
        ASSERT_NE(reg, nullptr);
        EXPECT_LE(reg->templates.size(), 256u);
        EXPECT_EQ(reg->signature_index().size(), reg->templates.size());
        break;
      }
      case Attack::kHugeThenUnchanged:
      case Attack::kHugeUndecomposable:
      case Attack::kSendHuge:
      case Attack::kCompactHugeFull:
        EXPECT_EQ(c.state->source_count(), 1u);  // the legitimate one
        break;
      default:
        // The budget was reached, and kept by letting sources go.
        EXPECT_GT(evicted, 0u);
        EXPECT_LT(c.state->source_count(), static_cast<size_t>(kRequests));
    }
  }
}

// A batch whose saves wait for its end keeps the sources it changed until
// they are written, though the budget lets others go: every source a batch
// of full packets taught comes back from its file in a fresh context.
TEST(LearnedStateAttacks, BatchedSavesOutliveTheBudget) {
  tv_test::TempDir dir;
  Context c;
  {
    tv::StateLimits limits;
    limits.context_bytes = 8192;
    tv::MutexLock lock(c.state->mu);
    c.state->set_limits(limits);
  }
  constexpr uint32_t kPackets = 100;
  std::vector<std::string> packets;
  for (uint32_t k = 0; k < kPackets; ++k) {
    packets.push_back(tv_test::full_packet(tv_test::kFirstAttackAid + k, 24, legit_text(k)));
  }
  const std::string request = tv_test::receive_batch_request(kCtx, dir.path(), packets);
  std::vector<char> out(1 << 20);
  ASSERT_TRUE(tv::receive_batch(request, out.data(), out.size(), c.contexts).ok());
  {
    tv::MutexLock lock(c.state->mu);
    EXPECT_LE(c.state->bytes(), 8192u);
  }

  tv::ContextTable fresh;
  for (uint32_t k = 0; k < kPackets; ++k) {
    const uint32_t aid = tv_test::kFirstAttackAid + k;
    const std::string packet =
        tv::encode_frame(tv::kCmdUnchanged, aid, 24, tv_test::kAttackTime, "").value();
    std::string json = tv_test::decompress_json(kCtx, packet);
    json.pop_back();
    json += ",\"registry_root\":\"" + dir.path() + "\"}";
    std::string reply;
    tv::fusion_decompress(json, reply, fresh);
    EXPECT_NE(reply.find("\"s1_v\":0.000" + std::to_string(1 + k % 9) + ","), std::string::npos)
        << k << ": " << reply;
  }
}

}  // namespace
