// Limits set by a host through the exports: what each operation answers to a
// reading or packet past them, and what the setters refuse.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "common/attacks.h"
#include "common/contexts.h"
#include "common/fusion_test_util.h"
#include "tesseravolta_veziza.h"

namespace {

using tv_test::fresh_ctx;

std::string call(int32_t (*op)(const void*, size_t, void*, size_t), const std::string& request) {
  std::string out(4096, '\0');
  const int32_t n = op(request.data(), request.size(), out.data(), out.size());
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

// Two values, and four: within a limit of 2 values, and past it.
constexpr std::string_view kLine = "4;d.s.AYvP5WgA|t>ok.C:1|";               // 2 values
constexpr std::string_view kWideLine = "4;d.s.AYvP5WgA|t>ok.C:1|p>ok.P:2|";  // 4 values

TEST(Limits, ReadingsAndPacketsPastALimitGetTheLimitReply) {
  const uint64_t ctx = fresh_ctx();
  tv_limits_v1 limits{};
  limits.values_per_template = 2;
  ASSERT_EQ(tv_context_set_limits_v1(ctx, &limits), 1);

  EXPECT_EQ(static_cast<uint8_t>(call(tv_fusion_run_json_v1, tv_test::run_json(ctx, kLine))[0]),
            63);
  EXPECT_EQ(call(tv_fusion_run_json_v1, tv_test::run_json(ctx, kWideLine)),
            R"({"error":"limit","limit":"values"})");
  const std::string wide = tv_test::full_packet(4, 30, kWideLine.substr(2));
  EXPECT_EQ(call(tv_fusion_decompress_json_v1, tv_test::decompress_json(ctx, wide)),
            R"({"error":"limit","limit":"values"})");
  // The template learned before is still there.
  EXPECT_EQ(static_cast<uint8_t>(call(tv_fusion_run_json_v1, tv_test::run_json(ctx, kLine))[0]),
            127);

  // The same packet in a context with the defaults is read.
  const std::string reply =
      call(tv_fusion_decompress_json_v1, tv_test::decompress_json(fresh_ctx(), wide));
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

// A root full of source files: new sources are refused, sending and
// receiving alike, while sources with a file go on; removing the tally
// lets new ones in again.
TEST(Limits, RegistryRootTakesNoSourceFilesPastItsLimit) {
  namespace fs = std::filesystem;
  const fs::path root = fs::temp_directory_path() / ("tv_file_limit_" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root);
  const std::string with_root = ",\"registry_root\":\"" + root.string() + "\"}";
  const auto rooted = [&](std::string request) {
    return request.substr(0, request.size() - 1) + with_root;
  };
  const auto send = [&](uint64_t ctx, uint32_t aid) {
    return call(tv_fusion_run_json_v1,
                rooted(tv_test::run_json(ctx, std::to_string(aid) + std::string(kLine.substr(1)))));
  };
  const auto receive = [&](uint32_t aid) {
    return call(tv_fusion_decompress_json_v1,
                rooted(tv_test::decompress_json(
                    fresh_ctx(), tv_test::full_packet(aid, 24, std::string(kLine.substr(2))))));
  };
  const auto files = [&] { return fs::file_size(root / ".sources"); };
  const auto file_of = [&](int aid) {
    return root / "00" / "00" / (std::to_string(aid) + ".json");
  };
  constexpr std::string_view kRefused = R"({"error":"limit","limit":"registry_files"})";
  ASSERT_EQ(tv_registry_file_limit_set_v1(2), 1);

  const uint64_t ctx = fresh_ctx();
  EXPECT_EQ(static_cast<uint8_t>(send(ctx, 1)[0]), 63);
  EXPECT_EQ(receive(2).find("error"), std::string::npos);
  EXPECT_EQ(files(), 2u);
  EXPECT_EQ(send(ctx, 3), kRefused);
  EXPECT_EQ(receive(4), kRefused);
  EXPECT_FALSE(fs::exists(file_of(3)));
  EXPECT_FALSE(fs::exists(file_of(4)));
  EXPECT_EQ(files(), 2u);  // refusals are not tallied
  // Sources with a file go on, also in a context that has not seen them.
  EXPECT_EQ(static_cast<uint8_t>(send(ctx, 1)[0]), 127);
  EXPECT_EQ(static_cast<uint8_t>(send(fresh_ctx(), 2)[0]), 127);

  fs::remove(root / ".sources");
  EXPECT_EQ(static_cast<uint8_t>(send(ctx, 3)[0]), 63);
  EXPECT_EQ(files(), 1u);

  ASSERT_EQ(tv_registry_file_limit_set_v1(0), 1);  // back to the default
  fs::remove_all(root);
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
