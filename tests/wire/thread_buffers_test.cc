// The per-thread buffers: one object per thread and type, and the one rule
// for what a buffer keeps after a call, however the call ends.
#include "wire/thread_buffers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace tv_test {
namespace {

struct Buffers {
  std::string text;
  std::vector<uint64_t> words;
  std::vector<bool> bits;
};

struct Other {
  std::string text;
};

// A struct that releases its own, as the request operations' buffers do.
struct Owning {
  std::string text;
  int releases = 0;
  void release_large() {
    ++releases;
    tv::release_large(text);
  }
};

TEST(ThreadBuffers, OnePerThreadAndType) {
  Buffers& mine = tv::thread_buffers<Buffers>();
  EXPECT_EQ(&mine, &tv::thread_buffers<Buffers>());
  EXPECT_NE(static_cast<void*>(&mine), static_cast<void*>(&tv::thread_buffers<Other>()));
  mine.text = "kept";
  const Buffers* theirs = nullptr;
  std::string seen;
  std::thread([&] {
    theirs = &tv::thread_buffers<Buffers>();
    seen = theirs->text;
  }).join();
  EXPECT_NE(theirs, &mine);
  EXPECT_EQ(seen, "");
  EXPECT_EQ(mine.text, "kept");
}

TEST(ThreadBuffers, KeepsUpToTheRuleAndFreesWhatIsLarger) {
  static const struct {
    size_t bytes;
    bool kept;
  } kCases[] = {
      {0, true},
      {4096, true},
      {tv::kKeptBufferBytes, true},
      {tv::kKeptBufferBytes + 1, false},
      {4 * tv::kKeptBufferBytes, false},
  };
  for (const auto& c : kCases) {
    Buffers b;
    b.text.reserve(c.bytes);
    b.words.reserve(c.bytes / sizeof(uint64_t) + (c.bytes % sizeof(uint64_t) != 0));
    b.bits.reserve(c.bytes);  // counted a byte a bit: freed no later than a byte vector
    const size_t text_room = b.text.capacity();
    const size_t word_room = b.words.capacity();
    tv::release_large(b.text, b.words);
    if (c.kept) {
      EXPECT_EQ(b.text.capacity(), text_room) << c.bytes;
      EXPECT_EQ(b.words.capacity(), word_room) << c.bytes;
    } else {
      EXPECT_LE(b.text.capacity(), tv::kKeptBufferBytes) << c.bytes;
      EXPECT_EQ(b.words.capacity(), 0u) << c.bytes;
    }
    tv::release_large(b.bits);
    EXPECT_LE(b.bits.capacity(), tv::kKeptBufferBytes) << c.bytes;
  }
}

TEST(ThreadBuffers, ReleasedAtTheEndOfTheScopeHoweverItEnds) {
  Owning owning;
  std::vector<char> large;
  const auto call = [&](bool early) {
    const tv::ReleaseAtEnd release(owning, large);
    owning.text.assign(2 * tv::kKeptBufferBytes, 'x');
    large.resize(2 * tv::kKeptBufferBytes);
    if (early) return 1;
    EXPECT_GT(large.capacity(), tv::kKeptBufferBytes);  // not before the end
    return 2;
  };
  for (const bool early : {true, false}) {
    call(early);
    EXPECT_LE(owning.text.capacity(), tv::kKeptBufferBytes) << early;
    EXPECT_EQ(large.capacity(), 0u) << early;
  }
  EXPECT_EQ(owning.releases, 2);
}

}  // namespace
}  // namespace tv_test
