// The caller buffer convention, checked the same way for every export with a
// buffer result: one row per export.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "tesseravolta_veziza.h"

namespace {

using Call = int32_t (*)(const void* in, size_t in_len, void* out, size_t out_cap);

struct BufferExport {
  const char* name;
  Call call;          // handle-taking exports are bound to a live handle
  std::string input;  // a valid input with a nonempty result
};

int32_t compress_fact(const void* in, size_t in_len, void* out, size_t out_cap) {
  static const uint64_t handle = tv_compressor_create_v1(std::string(13, '\0').data(), 13);
  return tv_compress_fact_v1(handle, in, in_len, out, out_cap);
}

// A state holding tid 24 "h.{TS}|x>\x01|" with the value "1" for source 1.
uint64_t seeded_state() {
  static const uint64_t handle = [] {
    const uint64_t h = tv_fusion_state_create_v1();
    const std::string seed(
        "\0\0\0\1"
        "\0\0\0\1"
        "\0\0\0\x18"
        "\0\0\0\x0B"
        "h.{TS}|x>\x01|"
        "\0\0\0\1"
        "\0\0\0\1"
        "1",
        36);
    return tv_fusion_state_seed_v1(h, seed.data(), seed.size()) == 1 ? h : 0;
  }();
  return handle;
}

// Forced full records of unchanged values: 10 bytes on every call.
int32_t fusion_apply(const void* in, size_t in_len, void* out, size_t out_cap) {
  return tv_fusion_state_apply_v1(seeded_state(), in, in_len, out, out_cap);
}

int32_t fusion_receive_apply(const void* in, size_t in_len, void* out, size_t out_cap) {
  return tv_fusion_state_receive_apply_v1(seeded_state(), in, in_len, out, out_cap);
}

// The input is the batch's items; the header (the compressor above, one
// context, no root) is put in front. Forced items give the same full packet
// on every call.
int32_t pipeline_batch(const void* in, size_t in_len, void* out, size_t out_cap) {
  if (in == nullptr || in_len == 0) return tv_pipeline_batch_v1(in, in_len, out, out_cap);
  static const uint64_t handle = tv_compressor_create_v1(std::string(13, '\0').data(), 13);
  std::string request;
  for (int shift = 56; shift >= 0; shift -= 8)
    request.push_back(static_cast<char>(handle >> shift));
  request.append(
      "\0\0\0\0\xBC\x0F\xFE\x01"
      "\0\0\0\1"
      "\0\0\0\0",
      16);
  request.append(static_cast<const char*>(in), in_len);
  return tv_pipeline_batch_v1(request.data(), request.size(), out, out_cap);
}

const std::string kMinimalRecord =
    std::string(16, '\0') + std::string(4, '\0') + std::string(12, '\xFF');

const BufferExport kExports[] = {
    {"tv_compress_fact_v1", compress_fact, kMinimalRecord},
    {"tv_auto_decompose_input", tv_auto_decompose_input, "a.b|x>y:1|"},
    {"tv_fusion_state_apply_v1", fusion_apply,
     std::string("\0\0\0\1"
                 "\1"
                 "\0\0\0\x0B"
                 "h.{TS}|x>\x01|"
                 "\0\0\0\1"
                 "\0\0\0\1"
                 "1",
                 29)},
    {"tv_fusion_state_receive_apply_v1", fusion_receive_apply,
     std::string("\0\0\0\1"
                 "\x7F"
                 "\0\0\0\x18"
                 "\0\0\0\1"
                 "T"
                 "\0\0\0\0",
                 18)},
    // Forced full packets of the same line: the same frame on every call.
    {"tv_fusion_run_json_v1", tv_fusion_run_json_v1,
     R"({"ctx_id":991001,"raw_input":"5;d.s.AYvP5WgA|x>y:1|","strategy":"full"})"},
    {"tv_fusion_relay_json_v1", tv_fusion_relay_json_v1,
     R"({"ctx_id":991002,"raw_input":"5;d.s.AYvP5WgA|x>y:1|","strategy":"full"})"},
    // A full packet for "1;d.s.AAAAAAAA|x>y:1|": every call teaches the same
    // template again and gives the same reply.
    {"tv_fusion_decompress_json_v1", tv_fusion_decompress_json_v1,
     R"({"ctx_id":48879,"packet_b64":"PwEAAAABGAAAAAAAADE7ZC5zLkFBQUFBQUFBfHg+eToxfNxUSg=="})"},
    {"tv_pipeline_batch_v1", pipeline_batch,
     std::string("\0\0\0\x11"
                 "\1"
                 "\0\0\0\x20",
                 9) +
         kMinimalRecord},
};

TEST(BufferConvention, EveryBufferExport) {
  for (const BufferExport& e : kExports) {
    SCOPED_TRACE(e.name);
    const std::string untouched(256, '~');
    std::string buf = untouched;

    // Null or empty input: 0, whatever the buffer.
    EXPECT_EQ(e.call(nullptr, e.input.size(), buf.data(), buf.size()), 0);
    EXPECT_EQ(e.call(e.input.data(), 0, buf.data(), buf.size()), 0);
    EXPECT_EQ(buf, untouched);

    // Size query, then one byte short: the negated length, nothing written.
    const int32_t needed = e.call(e.input.data(), e.input.size(), nullptr, 0);
    ASSERT_LT(needed, 0);
    const size_t n = static_cast<size_t>(-needed);
    ASSERT_LT(n, untouched.size());
    EXPECT_EQ(e.call(e.input.data(), e.input.size(), buf.data(), n - 1), needed);
    EXPECT_EQ(buf, untouched);

    // Exactly n bytes suffice; nothing is written after them.
    EXPECT_EQ(e.call(e.input.data(), e.input.size(), buf.data(), n), static_cast<int32_t>(n));
    EXPECT_EQ(buf.substr(n), untouched.substr(n));
    std::string roomy = untouched;
    EXPECT_EQ(e.call(e.input.data(), e.input.size(), roomy.data(), roomy.size()),
              static_cast<int32_t>(n));
    EXPECT_EQ(roomy, buf);
  }
}

}  // namespace
