/*
 * Checks the text tv_last_error_v1 gives after an export has returned 0. The first test walks a
 * table of failing calls and reads the reason right after each one, since the next failure
 * replaces it. The second shows that the reason is kept per thread and that the text is copied
 * whole with its terminator or not at all.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "common/record_writer.h"
#include "tesseravolta_veziza.h"

namespace tv {
namespace {

using testing::kMinimalBlob;
using testing::kMinimalRecord;

// A negative result is rendered as text such as <-11>, so a buffer problem shows up in the failed
// comparison instead of becoming a huge string length.
std::string last_error() {
  char buf[128];
  const int32_t n = tv_last_error_v1(buf, sizeof buf);
  return n >= 0 ? std::string(buf, static_cast<size_t>(n)) : "<" + std::to_string(n) + ">";
}

struct FailureCase {
  const char* name;
  // Handles are unsigned 64-bit and the other results are narrower integers; the cast to int64_t
  // lets one table hold both.
  std::function<int64_t()> call;  // an export call that gives 0
  const char* reason;
};

TEST(LastError, EachBinaryExportSaysWhyItGaveZero) {
  // Real handles keep the later cases from failing on the handle before they reach the fault they
  // are about.
  const uint64_t compressor = tv_compressor_create_v1(kMinimalBlob.data(), kMinimalBlob.size());
  const uint64_t state = tv_fusion_state_create_v1();
  ASSERT_NE(compressor, 0u);
  char out[256];
  // A compressor handle nobody was given, context 1, no items, no root.
  const std::string batch_unknown = std::string(8, '\x7f') + std::string(16, '\0');
  // The explicit length keeps the zero bytes. One buffer serves three cases: 8 bytes are a
  // complete record, 9 add the stray x, and 5 cut it short.
  const std::string seed_extra("\0\0\0\1\0\0\0\0x", 9);
  const FailureCase cases[] = {
      {"create, null", [&] { return int64_t(tv_compressor_create_v1(nullptr, 13)); }, "null input"},
      {"create, short", [&] { return int64_t(tv_compressor_create_v1("\0\0\0\0", 4)); },
       "malformed configuration blob"},
      {"compress, handle 0",
       [&] { return int64_t(tv_compress_fact_v1(0, kMinimalRecord.data(), 32, out, 256)); },
       "handle 0"},
      {"compress, empty",
       [&] { return int64_t(tv_compress_fact_v1(compressor, kMinimalRecord.data(), 0, out, 256)); },
       "null or empty input"},
      {"compress, unknown handle",
       [&] {
         return int64_t(tv_compress_fact_v1(~uint64_t{0}, kMinimalRecord.data(), 32, out, 256));
       },
       "unknown compressor handle"},
      {"compress, record cut",
       [&] {
         // The minimal record is 32 bytes, as the successful call after the loop shows; 31 leaves
         // it one byte short.
         return int64_t(tv_compress_fact_v1(compressor, kMinimalRecord.data(), 31, out, 256));
       },
       "malformed fact record"},
      {"decompose", [&] { return int64_t(tv_auto_decompose_input("no bar", 6, out, 256)); },
       "not a compact fact text"},
      {"seed, unknown state",
       [&] { return int64_t(tv_fusion_state_seed_v1(7, seed_extra.data(), 8)); },
       "unknown fusion state handle"},
      {"seed, trailing byte",
       [&] { return int64_t(tv_fusion_state_seed_v1(state, seed_extra.data(), 9)); },
       "malformed SeedInput record"},
      {"apply, cut",
       [&] { return int64_t(tv_fusion_state_apply_v1(state, seed_extra.data(), 5, out, 256)); },
       "malformed ApplyInput record"},
      {"receive, unknown template",
       [&] {
         // The kind byte 7F is 127, an unchanged reading, and 18 is template 24. Such a packet
         // makes sense only with a template already held, and no call here has given this state
         // one.
         const std::string rec("\0\0\0\1\x7f\0\0\0\x18\0\0\0\0\0\0\0\0", 17);
         return int64_t(tv_fusion_state_receive_apply_v1(state, rec.data(), rec.size(), out, 256));
       },
       "unknown handle, source or template"},
      {"batch, short", [&] { return int64_t(tv_pipeline_batch_v1("x", 1, out, 256)); },
       "request shorter than its header and root"},
      {"batch, unknown compressor",
       [&] { return int64_t(tv_pipeline_batch_v1(batch_unknown.data(), 24, out, 256)); },
       "unknown compressor handle"},
      {"run, empty", [&] { return int64_t(tv_fusion_run_json_v1("{}", 0, out, 256)); },
       "null or empty input"},
      {"decompress, null",
       [&] { return int64_t(tv_fusion_decompress_json_v1(nullptr, 5, out, 256)); },
       "null or empty input"},
  };
  for (const FailureCase& c : cases) {
    EXPECT_EQ(c.call(), 0) << c.name;
    EXPECT_EQ(last_error(), c.reason) << c.name;
  }
  // A call that succeeds leaves the reason of the last failure.
  EXPECT_GT(tv_compress_fact_v1(compressor, kMinimalRecord.data(), 32, out, sizeof out), 0);
  // This is the reason of the table's last row, so a row added after it changes the text expected
  // here.
  EXPECT_EQ(last_error(), "null or empty input");
  tv_compressor_free_v1(compressor);
  tv_fusion_state_free_v1(state);
}

TEST(LastError, BelongsToTheThreadAndFollowsTheBufferRules) {
  EXPECT_EQ(tv_compressor_create_v1(nullptr, 0), 0u);  // "null input", 10 bytes
  std::string other = "unset";
  // The join comes before other is read, so the two threads never touch it at once. Starting from
  // "unset" proves that the empty text came from the call.
  std::thread([&] { other = last_error(); }).join();
  EXPECT_EQ(other, "");  // nothing failed on that thread

  // 10 bytes of text and the terminator make 11, whatever capacity is claimed for a null buffer.
  EXPECT_EQ(tv_last_error_v1(nullptr, 64), -11);
  char buf[11];
  // With the buffer full of #, a terminator found at the end must have been written by the call.
  std::memset(buf, '#', sizeof buf);
  // The text alone would fit in 10 bytes, but the terminator would not, so the call refuses.
  EXPECT_EQ(tv_last_error_v1(buf, 10), -11);
  EXPECT_EQ(buf[0], '#');  // nothing written
  // On success the length leaves out the terminator: 10, not 11.
  EXPECT_EQ(tv_last_error_v1(buf, 11), 10);
  EXPECT_STREQ(buf, "null input");
}

}  // namespace
}  // namespace tv
