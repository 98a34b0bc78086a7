#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "common/record_writer.h"
#include "tesseravolta_veziza.h"

namespace tv {
namespace {

using testing::kExampleBlob;
using testing::kExampleRecord;
using testing::kMinimalBlob;
using testing::kMinimalRecord;

uint64_t create(std::string_view blob) { return tv_compressor_create_v1(blob.data(), blob.size()); }

// Runs in a re-executed copy of this binary, so the compressor table is fresh.
TEST(CompressorHandlesDeathTest, FreshProcessCountsFromOne) {
  // The "fast" style would fork the running process, whose table may already have given out
  // numbers, and then the first handle need not be 1.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const uint64_t first = create(kMinimalBlob);
        const uint64_t rejected = create(kMinimalBlob.substr(0, 12));
        const uint64_t second = create(kExampleBlob);
        std::_Exit(first == 1 && rejected == 0 && second == 2 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(CompressorHandles, NumberingAndFree) {
  const uint64_t a = create(kMinimalBlob);
  ASSERT_NE(a, 0u);
  // A rejected blob takes no number.
  EXPECT_EQ(create(std::string(kMinimalBlob) + 'x'), 0u);
  EXPECT_EQ(tv_compressor_create_v1(nullptr, 13), 0u);
  const uint64_t b = create(kExampleBlob);
  EXPECT_EQ(b, a + 1);

  EXPECT_EQ(tv_compressor_free_v1(a), 1);
  EXPECT_EQ(tv_compressor_free_v1(a), 0);
  EXPECT_EQ(tv_compressor_free_v1(0), 0);
  EXPECT_EQ(tv_compressor_free_v1(b + 1000), 0);
  // Numbers are never reused.
  const uint64_t c = create(kMinimalBlob);
  EXPECT_EQ(c, a + 2);

  char out[64];
  EXPECT_EQ(tv_compress_fact_v1(a, kMinimalRecord.data(), kMinimalRecord.size(), out, sizeof out),
            0);
  EXPECT_EQ(tv_compress_fact_v1(c, kMinimalRecord.data(), kMinimalRecord.size(), out, sizeof out),
            11);
  EXPECT_EQ(tv_compressor_free_v1(b), 1);
  EXPECT_EQ(tv_compressor_free_v1(c), 1);
}

TEST(CompressFact, Export) {
  const uint64_t h = create(kMinimalBlob);
  ASSERT_NE(h, 0u);
  const std::string expected = "dev7.ONLINE.AABlU_EA|t1>ok.celsius:l|";
  std::string out(64, '~');
  EXPECT_EQ(
      tv_compress_fact_v1(h, kExampleRecord.data(), kExampleRecord.size(), out.data(), out.size()),
      static_cast<int32_t>(expected.size()));
  EXPECT_EQ(out.substr(0, expected.size()), expected);
  EXPECT_EQ(out.substr(expected.size()), std::string(64 - expected.size(), '~'));

  // Bad arguments and invalid records.
  EXPECT_EQ(
      tv_compress_fact_v1(0, kExampleRecord.data(), kExampleRecord.size(), out.data(), out.size()),
      0);
  EXPECT_EQ(tv_compress_fact_v1(h, nullptr, 73, out.data(), out.size()), 0);
  EXPECT_EQ(tv_compress_fact_v1(h, kExampleRecord.data(), 0, out.data(), out.size()), 0);
  EXPECT_EQ(tv_compress_fact_v1(h, kExampleRecord.data(), 72, out.data(), out.size()), 0);
  EXPECT_EQ(tv_compressor_free_v1(h), 1);
}

TEST(CompressFact, ShortBufferGetsTheNeededLength) {
  const uint64_t h = create(kMinimalBlob);
  ASSERT_NE(h, 0u);
  testing::RecordWriter w;
  // The text needs 27 bytes: 16 for the id, a dot, the empty state, a dot, 8 characters for time 0
  // and the closing bar.
  w.text("0123456789abcdef").text("").f64(0).u32(0).absent().absent().absent();
  const std::string& record = w.bytes();

  std::string small(10, '~');
  EXPECT_EQ(tv_compress_fact_v1(h, record.data(), record.size(), small.data(), small.size()), -27);
  EXPECT_EQ(small, std::string(10, '~'));
  EXPECT_EQ(tv_compress_fact_v1(h, record.data(), record.size(), nullptr, 0), -27);
  std::string exact(27, '~');
  EXPECT_EQ(tv_compress_fact_v1(h, record.data(), record.size(), exact.data(), exact.size()), 27);
  EXPECT_EQ(exact, "0123456789abcdef..AAAAAAAA|");
  EXPECT_EQ(tv_compressor_free_v1(h), 1);
}

TEST(CompressFact, FreeWhileCompressing) {
  const uint64_t h = create(kMinimalBlob);
  ASSERT_NE(h, 0u);
  std::atomic<bool> freed{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t) {
    workers.emplace_back([&] {
      char out[128];
      for (int i = 0; i < 2000; ++i) {
        // Read before the call. The flag is set after the free has returned, so seeing true here
        // means the call below started after the free; reading it afterwards would blame calls
        // that overlapped it.
        const bool was_freed = freed.load();
        const int32_t n =
            tv_compress_fact_v1(h, kExampleRecord.data(), kExampleRecord.size(), out, sizeof out);
        // A call either finds the compressor and finishes normally, or
        // finds nothing; after the free only the second.
        if (n != 37 && n != 0) ++bad;
        if (was_freed && n != 0) ++bad;
      }
    });
  }
  std::this_thread::yield();
  // EXPECT and not ASSERT: an early return would destroy threads that are still joinable, which
  // ends the process.
  EXPECT_EQ(tv_compressor_free_v1(h), 1);
  freed = true;
  for (auto& w : workers) w.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace tv
