// Limits set by a host through the exports: what each operation answers to a
// reading or packet past them, and what the setters refuse.
#include <gtest/gtest.h>

#include <string>

#include "common/attacks.h"
#include "common/fusion_test_util.h"
#include "tesseravolta_veziza.h"

namespace {

uint64_t fresh_ctx() {
  static uint64_t next = 0x11a17000;
  return ++next;
}

std::string call(int32_t (*op)(const void*, size_t, void*, size_t), const std::string& request) {
  std::string out(4096, '\0');
  const int32_t n = op(request.data(), request.size(), out.data(), out.size());
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

// Two values, and four: within a limit of 2 values, and past it.
constexpr std::string_view kLine = "4;d.s.AYvP5WgA|t>ok.C:1|";  // 2 values
constexpr std::string_view kWideLine = "4;d.s.AYvP5WgA|t>ok.C:1|p>ok.P:2|";  // 4 values

TEST(Limits, ReadingsAndPacketsPastALimitGetTheLimitReply) {
  const uint64_t ctx = fresh_ctx();
  tv_limits_v1 limits{};
  limits.values_per_template = 2;
  ASSERT_EQ(tv_context_set_limits_v1(ctx, &limits), 1);

  EXPECT_EQ(static_cast<uint8_t>(call(tv_fusion_run_json_v1, tv_test::run_json(ctx, kLine))[0]), 63);
  EXPECT_EQ(call(tv_fusion_run_json_v1, tv_test::run_json(ctx, kWideLine)),
            R"({"error":"limit","limit":"values"})");
  const std::string wide = tv_test::full_packet(4, 30, kWideLine.substr(2));
  EXPECT_EQ(call(tv_fusion_decompress_json_v1, tv_test::decompress_json(ctx, wide)),
            R"({"error":"limit","limit":"values"})");
  // The template learned before is still there.
  EXPECT_EQ(static_cast<uint8_t>(call(tv_fusion_run_json_v1, tv_test::run_json(ctx, kLine))[0]), 127);

  // The same packet in a context with the defaults is read.
  const std::string reply = call(tv_fusion_decompress_json_v1, tv_test::decompress_json(fresh_ctx(), wide));
  EXPECT_EQ(reply.find("error"), std::string::npos) << reply;
}

TEST(Limits, StateHandleRefusesPastItsLimits) {
  const uint64_t h = tv_fusion_state_create_v1();
  tv_limits_v1 limits{};
  limits.signature_bytes = 8;
  ASSERT_EQ(tv_fusion_state_set_limits_v1(h, &limits), 1);
  const std::string in = tv_test::apply_input(1, false, "s.{TS}|x>\x01|", {"1"});
  char out[64];
  EXPECT_EQ(tv_fusion_state_apply_v1(h, in.data(), in.size(), out, sizeof out), 0);
  const std::string seed = tv_test::seed_input(1, {{24, "s.{TS}|x>\x01|", {"1"}}});
  EXPECT_EQ(tv_fusion_state_seed_v1(h, seed.data(), seed.size()), 0);
  limits.signature_bytes = 0;  // the default again
  ASSERT_EQ(tv_fusion_state_set_limits_v1(h, &limits), 1);
  EXPECT_EQ(tv_fusion_state_apply_v1(h, in.data(), in.size(), out, sizeof out), 10);
  EXPECT_EQ(tv_fusion_state_free_v1(h), 1);
}

TEST(Limits, SettersRefuse) {
  tv_limits_v1 limits{};
  limits.reserved = 1;
  const uint64_t h = tv_fusion_state_create_v1();
  EXPECT_EQ(tv_context_set_limits_v1(fresh_ctx(), nullptr), 0);
  EXPECT_EQ(tv_context_set_limits_v1(fresh_ctx(), &limits), 0);
  EXPECT_EQ(tv_fusion_state_set_limits_v1(h, &limits), 0);
  limits.reserved = 0;
  EXPECT_EQ(tv_fusion_state_set_limits_v1(h, nullptr), 0);
  EXPECT_EQ(tv_fusion_state_set_limits_v1(0, &limits), 0);
  EXPECT_EQ(tv_fusion_state_free_v1(h), 1);
  EXPECT_EQ(tv_fusion_state_set_limits_v1(h, &limits), 0);
}

}  // namespace
