// The fusion state functions through the C interface: handles, the exact
// input records and what each failure leaves behind.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/fusion_test_util.h"
#include "common/hex.h"
#include "tesseravolta_veziza.h"

namespace {

using tv_test::apply_input;
using tv_test::from_hex;
using tv_test::receive_input;
using tv_test::seed_input;
using tv_test::to_hex;
using tv_test::Values;

constexpr uint32_t kAid = 11;
// {TS} is where the time text goes and \x01 is where a value goes: time T with value 1 reads back
// as "h.T|x>1|". The string is 11 bytes long, which the offsets added to kSig.size() further down
// rely on.
const std::string kSig = "h.{TS}|x>\x01|";

// Gives each test its own fresh state, so tids and learned values never carry over from one test
// to another.
class StateHandle : public testing::Test {
 protected:
  void SetUp() override { handle_ = tv_fusion_state_create_v1(); }
  void TearDown() override { tv_fusion_state_free_v1(handle_); }

  int32_t seed(const std::string& in) {
    return tv_fusion_state_seed_v1(handle_, in.data(), in.size());
  }
  // Encodes and returns the record, or "" when the call failed.
  std::string apply(const std::string& in) {
    char out[512];
    // A negative result (no room) and 0 (refused) both come back as "", so tests that must tell
    // them apart call the export directly.
    const int32_t n = tv_fusion_state_apply_v1(handle_, in.data(), in.size(), out, sizeof out);
    return n > 0 ? std::string(out, static_cast<size_t>(n)) : std::string();
  }
  std::string receive(const std::string& in, int32_t* result = nullptr) {
    char out[512];
    const int32_t n =
        tv_fusion_state_receive_apply_v1(handle_, in.data(), in.size(), out, sizeof out);
    // Hands the raw return value to callers that need to know a refusal (0) from a missing-room
    // result (negative).
    if (result) *result = n;
    return n > 0 ? std::string(out, static_cast<size_t>(n)) : std::string();
  }
  // The record for a new signature tells the tid the source would give next
  // (and learns that signature, so call it last).
  uint32_t next_new_tid() {
    auto record = tv::read_fusion_record(apply(apply_input(kAid, false, "probe.{TS}|", {})));
    // The fallback is a tid that no test expects, so a failed probe shows up as a mismatch.
    return record.ok() ? record->tid : 0xDEADBEEF;
  }

  uint64_t handle_ = 0;
};

TEST(FusionStateHandles, CreateAndFree) {
  const uint64_t a = tv_fusion_state_create_v1();
  const uint64_t b = tv_fusion_state_create_v1();
  EXPECT_GE(a, 1000000u);
  // Holds only while nothing else creates a state between the two calls.
  EXPECT_EQ(b, a + 1);
  EXPECT_EQ(tv_fusion_state_free_v1(a), 1);
  // Freeing is reported as 1 once; a second free of the same handle, like a free of 0, gives 0 and
  // does no harm to b.
  EXPECT_EQ(tv_fusion_state_free_v1(a), 0);
  EXPECT_EQ(tv_fusion_state_free_v1(0), 0);
  EXPECT_EQ(tv_fusion_state_create_v1(), b + 1);  // numbers are never reused
  EXPECT_EQ(tv_fusion_state_free_v1(b), 1);
  EXPECT_EQ(tv_fusion_state_free_v1(b + 1), 1);
}

TEST(FusionStateHandles, UnknownHandlesAndEmptyInputs) {
  const std::string seed = seed_input(kAid, {});
  const std::string apply = apply_input(kAid, false, kSig, {"1"});
  const std::string recv = receive_input(kAid, 127, 24, "T", "");
  const uint64_t freed = tv_fusion_state_create_v1();
  ASSERT_EQ(tv_fusion_state_free_v1(freed), 1);
  const uint64_t live = tv_fusion_state_create_v1();
  char out[64];
  // Three kinds of unknown handle: zero, one that was valid and is now freed, and 1, which lies
  // below the first number ever given out.
  for (uint64_t h : {uint64_t{0}, freed, uint64_t{1}}) {
    SCOPED_TRACE(h);
    EXPECT_EQ(tv_fusion_state_seed_v1(h, seed.data(), seed.size()), 0);
    EXPECT_EQ(tv_fusion_state_apply_v1(h, apply.data(), apply.size(), out, sizeof out), 0);
    EXPECT_EQ(tv_fusion_state_receive_apply_v1(h, recv.data(), recv.size(), out, sizeof out), 0);
  }
  // On a live handle, a null pointer with a nonzero size and a good pointer with size 0 are each
  // refused.
  EXPECT_EQ(tv_fusion_state_seed_v1(live, nullptr, seed.size()), 0);
  EXPECT_EQ(tv_fusion_state_seed_v1(live, seed.data(), 0), 0);
  EXPECT_EQ(tv_fusion_state_apply_v1(live, nullptr, apply.size(), out, sizeof out), 0);
  EXPECT_EQ(tv_fusion_state_apply_v1(live, apply.data(), 0, out, sizeof out), 0);
  EXPECT_EQ(tv_fusion_state_receive_apply_v1(live, nullptr, recv.size(), out, sizeof out), 0);
  EXPECT_EQ(tv_fusion_state_receive_apply_v1(live, recv.data(), 0, out, sizeof out), 0);
  EXPECT_EQ(tv_fusion_state_free_v1(live), 1);
}

TEST_F(StateHandle, SeedWithoutTemplatesEmptiesTheSource) {
  // The record starts with the command (3F is 63, full) and the tid in big-endian order: 18 is 24,
  // the first tid of a source that was never seeded.
  ASSERT_EQ(to_hex(apply(apply_input(kAid, false, kSig, {"1"}))), "3F 00 00 00 18 07 00 00 00 00");
  const std::string empty = seed_input(kAid, {});
  // Four bytes of source id and four of template count, the smallest seed there is.
  ASSERT_EQ(empty.size(), 8u);
  EXPECT_EQ(seed(empty), 1);
  // The signature is new again, and new signatures now count from 1.
  EXPECT_EQ(to_hex(apply(apply_input(kAid, false, kSig, {"1"}))), "3F 00 00 00 01 07 00 00 00 00");
}

TEST_F(StateHandle, SeededTemplatesServeBothDirections) {
  ASSERT_EQ(seed(seed_input(kAid, {{3, kSig, {"1"}}, {9, "g.{TS}|", {}}})), 1);
  EXPECT_EQ(receive(receive_input(kAid, 127, 3, "AAAAAAAA", "")), "h.AAAAAAAA|x>1|");
  // In the payload the second 01 is the value's length and 32 is the character 2, so the stored 1
  // becomes 2.
  EXPECT_EQ(receive(receive_input(kAid, 170, 3, "B", from_hex("01 01 32"))), "h.B|x>2|");
  // The encoder compares with the values the receiver stored.
  EXPECT_EQ(to_hex(apply(apply_input(kAid, false, kSig, {"2"}))), "7F 00 00 00 03 00 00 00 00 00");
  // New tids continue after the highest seeded one: 9 gives 10.
  EXPECT_EQ(next_new_tid(), 10u);
}

TEST_F(StateHandle, MalformedSeedLeavesTheSourceAlone) {
  // Tid 30 is absent from the input below, so a lookup of 30 or 3 shows which seed is in force.
  ASSERT_EQ(seed(seed_input(kAid, {{30, kSig, {"1"}}})), 1);
  const std::string good = seed_input(kAid, {{3, kSig, {"7"}}, {4, "g.{TS}|", {"a", "b"}}});

  std::vector<std::pair<const char*, std::string>> bad = {
      {"one byte appended", good + "x"},
      {"last byte cut", good.substr(0, good.size() - 1)},
      {"seven bytes", good.substr(0, 7)},
      {"count one too many",
       seed_input(kAid, {}).substr(0, 4) + from_hex("00 00 00 03") + good.substr(8)},
      {"count near 2^32", good.substr(0, 4) + from_hex("FF FF FF FF") + good.substr(8)},
  };
  // The signature length of the first template, then its value count, then
  // its value's length, each declared past the end.
  std::string sig_len = good;
  // Source id, template count and tid take 4 bytes each, which puts the signature length at 12.
  // Added to the signature's start at 16 in 32 bits, FFFFFFF0 would wrap to 0 and seem to fit.
  sig_len.replace(12, 4, from_hex("FF FF FF F0"));
  bad.push_back({"signature length near 2^32", sig_len});
  std::string value_count = good;
  // The count follows the signature, at 16 + 11 = 27. 40000000 values with 4-byte lengths need
  // 2^32 bytes, which is 0 in 32 bits.
  value_count.replace(16 + kSig.size(), 4, from_hex("40 00 00 00"));
  bad.push_back({"value count past the end", value_count});
  std::string value_len = good;
  value_len.replace(20 + kSig.size(), 4, from_hex("FF FF FF FF"));
  bad.push_back({"value length near 2^32", value_len});

  for (const auto& [name, input] : bad) {
    SCOPED_TRACE(name);
    EXPECT_EQ(seed(input), 0);
    // Still the first seed: tid 30 with value 1.
    EXPECT_EQ(receive(receive_input(kAid, 127, 30, "T", "")), "h.T|x>1|");
    // A seed is taken whole or not at all. With the last byte cut, template 3 is still complete
    // and only template 4 is broken, yet 3 must not appear.
    EXPECT_EQ(receive(receive_input(kAid, 127, 3, "T", "")), "");
  }
  EXPECT_EQ(seed(good), 1);
  EXPECT_EQ(receive(receive_input(kAid, 127, 3, "T", "")), "h.T|x>7|");
  // A good seed replaces the source's templates instead of merging with them, so tid 30 is gone.
  EXPECT_EQ(receive(receive_input(kAid, 127, 30, "T", "")), "");
}

TEST_F(StateHandle, ApplyRunsInFullEvenWithoutRoom) {
  const std::string in = apply_input(kAid, false, kSig, {"1"});
  // The negated size tells how much room was needed, but the state has already moved on. A retry
  // gives the next record, not the full one that was lost, so a caller needs enough room the first
  // time.
  EXPECT_EQ(tv_fusion_state_apply_v1(handle_, in.data(), in.size(), nullptr, 0), -10);
  // The first call stored the value: this one is an unchanged record.
  char out[10];
  EXPECT_EQ(tv_fusion_state_apply_v1(handle_, in.data(), in.size(), out, 9), -10);
  EXPECT_EQ(tv_fusion_state_apply_v1(handle_, in.data(), in.size(), out, 10), 10);
  EXPECT_EQ(to_hex(std::string(out, 10)), "7F 00 00 00 18 00 00 00 00 00");
}

TEST_F(StateHandle, MalformedApplyIsRefused) {
  const std::string good = apply_input(kAid, false, kSig, {"1", "22"});
  std::string sig_len = good;
  // The source id takes 4 bytes and the force flag 1, so the signature length sits at 5 and the
  // signature at 9. The whole input is 35 bytes, far short of the 256 declared here.
  sig_len.replace(5, 4, from_hex("00 00 01 00"));
  std::string sig_len_wrap = good;
  // In 32 bits 9 + FFFFFFFF is 8, which would look like a position inside the input.
  sig_len_wrap.replace(5, 4, from_hex("FF FF FF FF"));
  std::string count = good;
  count.replace(9 + kSig.size(), 4, from_hex("00 00 00 03"));
  std::string count_huge = good;
  count_huge.replace(9 + kSig.size(), 4, from_hex("FF FF FF FF"));
  std::string value_len = good;
  // The first value's length is at 13 + 11 = 24; FFFFFFFC plus its own 4 bytes would wrap to 0.
  value_len.replace(13 + kSig.size(), 4, from_hex("FF FF FF FC"));
  const std::pair<const char*, std::string> kBad[] = {
      {"eight bytes", good.substr(0, 8)},
      {"one byte appended", good + "x"},
      {"last byte cut", good.substr(0, good.size() - 1)},
      {"signature length past the end", sig_len},
      {"signature length near 2^32", sig_len_wrap},
      {"value count one too many", count},
      {"value count near 2^32", count_huge},
      {"value length near 2^32", value_len},
  };
  for (const auto& [name, input] : kBad) {
    SCOPED_TRACE(name);
    EXPECT_EQ(apply(input), "");
  }
  // Nothing above was learned: the signature is still new.
  EXPECT_EQ(to_hex(apply(good)), "3F 00 00 00 18 07 00 00 00 00");
  // Nine bytes: empty signature, no value count.
  EXPECT_EQ(apply(good.substr(0, 5) + from_hex("00 00 00 00")), "");
  // Force flag: any nonzero byte.
  std::string forced = good;
  forced[4] = '\x80';
  // Without the flag this repeat would be a 7F record. Forced, it is full again under the same
  // tid, with 04 where a new signature has 07.
  EXPECT_EQ(to_hex(apply(forced)), "3F 00 00 00 18 04 00 00 00 00");
}

TEST_F(StateHandle, ManyValuesBeyondTheInlineViews) {
  const Values many = tv_test::numbered(200);
  EXPECT_EQ(to_hex(apply(apply_input(kAid, false, tv_test::sig_for(200), many))),
            "3F 00 00 00 18 07 00 00 00 00");
  // The repeat counts as unchanged only if all 200 values were stored and compare equal.
  EXPECT_EQ(to_hex(apply(apply_input(kAid, false, tv_test::sig_for(200), many))),
            "7F 00 00 00 18 00 00 00 00 00");
}

TEST_F(StateHandle, ReceiveApply) {
  ASSERT_EQ(seed(seed_input(kAid, {{24, kSig, {"1"}}})), 1);
  // 17 bytes: empty time text and payload.
  const std::string minimal = receive_input(kAid, 127, 24, "", "");
  ASSERT_EQ(minimal.size(), 17u);
  EXPECT_EQ(receive(minimal), "h.|x>1|");

  const std::string diff = receive_input(kAid, 170, 24, "T", from_hex("01 01 35"));
  std::string ts_len = diff;
  // The time text length is at 9 and the text at 13; with the one-byte "T" the payload length
  // follows at 14.
  ts_len.replace(9, 4, from_hex("FF FF FF FF"));
  std::string payload_len = diff;
  payload_len.replace(14, 4, from_hex("FF FF FF FE"));
  const std::pair<const char*, std::string> kBad[] = {
      {"sixteen bytes", minimal.substr(0, 16)},
      {"eight bytes", minimal.substr(0, 8)},
      {"one byte appended", diff + "x"},
      {"last byte cut", diff.substr(0, diff.size() - 1)},
      {"time text length near 2^32", ts_len},
      {"payload length near 2^32", payload_len},
      {"unknown tid", receive_input(kAid, 170, 25, "T", from_hex("01 01 35"))},
      {"unknown source", receive_input(kAid + 1, 127, 24, "T", "")},
      {"full command", receive_input(kAid, 63, 24, "T", "")},
      {"entry past the end", receive_input(kAid, 170, 24, "T", from_hex("01 02 35"))},
  };
  for (const auto& [name, input] : kBad) {
    SCOPED_TRACE(name);
    // Starts at a value other than 0, so the check below passes only on a real refusal, not on a
    // missing-room result.
    int32_t result = -1;
    EXPECT_EQ(receive(input, &result), "");
    EXPECT_EQ(result, 0);
  }
  // Nothing above changed the stored value.
  EXPECT_EQ(receive(receive_input(kAid, 127, 24, "T", "")), "h.T|x>1|");

  // Applied even when the text does not fit.
  EXPECT_EQ(tv_fusion_state_receive_apply_v1(handle_, diff.data(), diff.size(), nullptr, 0), -8);
  EXPECT_EQ(receive(receive_input(kAid, 127, 24, "T", "")), "h.T|x>5|");
}

}  // namespace
