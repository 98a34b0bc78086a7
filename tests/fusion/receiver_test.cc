/*
 * Checks how a received body turns back into fact text, and what that does to the stored values.
 * The tests install a template with values, apply an unchanged or differential body to it, and
 * compare the text and the state afterwards. The rebuild puts the time text at {TS} and the
 * values, with a differential body's changes laid over the stored ones, at the 01 bytes in order.
 * A success keeps the new values for the next record; a failure must leave the old ones.
 */
#include "fusion/receiver.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/fusion_test_util.h"
#include "common/hex.h"
#include "wire/command.h"
#include "wire/routes.h"

namespace {

using tv_test::from_hex;
using tv_test::install;
using tv_test::numbered;
using tv_test::receive;
using tv_test::sig_for;
using tv_test::snapshot;
using tv_test::to_hex;
using tv_test::Values;

constexpr uint32_t kAid = 9;
constexpr uint32_t kTid = 24;

// The text that sig_for(n) gives for these values and the time text "T".
std::string text_for(const Values& values) {
  std::string text = "s.T|";
  for (const std::string& v : values) text += "x>" + v + "|";
  return text;
}

TEST(FusionReceive, WorkedDifferentialPayload) {
  tv::FusionState state;
  // In characters the signature is x{TS}y, a slot, z, and two slots side by side, so AAAB with 7,
  // 2 and x1 gives xAAABy7z2x1. Mask 05 selects values 0 and 2; value 1 keeps its stored 2.
  install(state, kAid, kTid, from_hex("78 7B 54 53 7D 79 01 7A 01 01"), {"1", "2", "3"});
  auto text = receive(state, kAid, tv::kCmdDiff, kTid, "AAAB", from_hex("05 01 37 02 78 31"));
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, "xAAABy7z2x1");
  EXPECT_EQ(snapshot(state, kAid, kTid).values, (Values{"7", "2", "x1"}));
}

// Each case prepares a state, applies one body and checks the text (or the
// failure) and the stored values afterwards. Failures leave the state as it
// was, including a differential body that breaks after a valid change.
TEST(FusionReceive, Cases) {
  const std::string two = "h.{TS}|a>\x01|b>\x01|";
  struct Case {
    const char* name;
    std::function<void(tv::FusionState&)> prepare;
    // The source the body is applied to, as tid is the template id. The state is prepared under
    // kAid and kTid, so the unknown source and unknown tid rows name something else here.
    uint32_t aid;
    uint8_t cmd;
    uint32_t tid;
    std::string payload;
    std::optional<std::string> text;
    Values stored_after;
  };
  auto with_two = [&](tv::FusionState& s) { install(s, kAid, kTid, two, {"1", "2"}); };
  auto with_n = [](size_t n) {
    // n is captured by copy because the returned function runs after with_n has returned; a
    // reference would dangle.
    return [n](tv::FusionState& s) { install(s, kAid, kTid, sig_for(n), numbered(n)); };
  };
  // Mask bytes decide several rows. FD has bit 0 set and bit 1 clear, so only the first value
  // changes, and bits 2 to 7 match no value. Body 03 01 35 02 36 holds a whole entry for the first
  // value, but the second claims two bytes and has one, so the first must not be stored either.
  const std::vector<Case> kCases = {
      {"unchanged", with_two, kAid, tv::kCmdUnchanged, kTid, "", "h.T|a>1|b>2|", {"1", "2"}},
      {"unchanged ignores its payload",
       with_two,
       kAid,
       tv::kCmdUnchanged,
       kTid,
       "zz",
       "h.T|a>1|b>2|",
       {"1", "2"}},
      {"differential",
       with_two,
       kAid,
       tv::kCmdDiff,
       kTid,
       from_hex("03 01 35 00"),
       "h.T|a>5|b>|",
       {"5", ""}},
      {"bytes after the last entry ignored",
       with_two,
       kAid,
       tv::kCmdDiff,
       kTid,
       from_hex("02 01 35 EE EE"),
       "h.T|a>1|b>5|",
       {"1", "5"}},
      {"mask bits above the values ignored",
       with_two,
       kAid,
       tv::kCmdDiff,
       kTid,
       from_hex("FD 01 35"),
       "h.T|a>5|b>2|",
       {"5", "2"}},
      {"template without values, empty body",
       [](tv::FusionState& s) { install(s, kAid, kTid, "h.{TS}|", {}); },
       kAid,
       tv::kCmdDiff,
       kTid,
       "",
       "h.T|",
       {}},
      {"template without values, any body",
       [](tv::FusionState& s) { install(s, kAid, kTid, "h.{TS}|", {}); },
       kAid,
       tv::kCmdDiff,
       kTid,
       "xyz",
       "h.T|",
       {}},
      {"128 values, the most a differential body addresses", with_n(128), kAid, tv::kCmdDiff, kTid,
       from_hex("80 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01 7A"),
       text_for(tv_test::with(numbered(128), 127, "z")), tv_test::with(numbered(128), 127, "z")},
      {"unknown source", with_two, kAid + 1, tv::kCmdUnchanged, kTid, "", std::nullopt, {"1", "2"}},
      {"unknown tid",
       with_two,
       kAid,
       tv::kCmdDiff,
       kTid + 1,
       from_hex("01 01 35"),
       std::nullopt,
       {"1", "2"}},
      {"signature without values",
       [&](tv::FusionState& s) {
         with_two(s);
         tv::MutexLock lock(s.mu);
         // The signature stays but its values are absent, which differs from an empty list: with
         // an empty list the text is still rebuilt, while this must fail.
         s.source(kAid).templates[kTid].values.reset();
       },
       kAid,
       tv::kCmdUnchanged,
       kTid,
       "",
       std::nullopt,
       {}},
      {"full command", with_two, kAid, tv::kCmdFull, kTid, "", std::nullopt, {"1", "2"}},
      {"secure full", with_two, kAid, tv::kCmdFullSecure, kTid, "", std::nullopt, {"1", "2"}},
      {"secure unchanged",
       with_two,
       kAid,
       tv::kCmdUnchangedSecure,
       kTid,
       "",
       std::nullopt,
       {"1", "2"}},
      {"secure differential",
       with_two,
       kAid,
       tv::kCmdDiffSecure,
       kTid,
       from_hex("01 01 35"),
       std::nullopt,
       {"1", "2"}},
      {"differential on 129 values", with_n(129), kAid, tv::kCmdDiff, kTid,
       from_hex("00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"), std::nullopt, numbered(129)},
      {"payload shorter than the mask", with_n(9), kAid, tv::kCmdDiff, kTid, from_hex("01"),
       std::nullopt, numbered(9)},
      {"payload ends after the mask",
       with_two,
       kAid,
       tv::kCmdDiff,
       kTid,
       from_hex("01"),
       std::nullopt,
       {"1", "2"}},
      {"entry runs past the end",
       with_two,
       kAid,
       tv::kCmdDiff,
       kTid,
       from_hex("01 05 35 36"),
       std::nullopt,
       {"1", "2"}},
      {"second entry missing after a valid one",
       with_two,
       kAid,
       tv::kCmdDiff,
       kTid,
       from_hex("03 01 35"),
       std::nullopt,
       {"1", "2"}},
      {"second entry cut short after a valid one",
       with_two,
       kAid,
       tv::kCmdDiff,
       kTid,
       from_hex("03 01 35 02 36"),
       std::nullopt,
       {"1", "2"}},
      {"rebuild fails after the values were applied",
       [](tv::FusionState& s) {
         // One slot but two values: the body itself is valid, and the failure comes only when the
         // text is rebuilt. The first stored value must then be 1 again, not the 5 from the body.
         install(s, kAid, kTid, "h.{TS}|\x01|", {"1", "2"});
       },
       kAid,
       tv::kCmdDiff,
       kTid,
       from_hex("01 01 35"),
       std::nullopt,
       {"1", "2"}},
      {"no time mark",
       [](tv::FusionState& s) { install(s, kAid, kTid, "h.T|\x01|", {"1"}); },
       kAid,
       tv::kCmdDiff,
       kTid,
       from_hex("01 01 35"),
       std::nullopt,
       {"1"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    tv::FusionState state;
    c.prepare(state);
    const tv_test::Snapshot before = snapshot(state, kAid, kTid);
    // A second snapshot covers the source and id named in the call, so that a failed lookup which
    // changed something there is noticed too.
    const tv_test::Snapshot named_before = snapshot(state, c.aid, c.tid);
    auto text = receive(state, c.aid, c.cmd, c.tid, "T", c.payload);
    ASSERT_EQ(text.ok(), c.text.has_value());
    if (c.text) {
      EXPECT_EQ(*text, *c.text);
      EXPECT_EQ(snapshot(state, kAid, kTid).values, c.stored_after);
    } else {
      EXPECT_EQ(snapshot(state, kAid, kTid), before);
      EXPECT_EQ(snapshot(state, c.aid, c.tid), named_before);
    }
  }
}

}  // namespace

// With a check, the rebuilt text must hash to it: a mismatch fails before
// a differential body stores anything; rebuilt_text_hash gives the check a
// sender computes from the template and its values.
TEST(FusionReceive, Check) {
  const std::string sig = from_hex("78 7B 54 53 7D 79 01 7A 01 01");
  const std::vector<std::string_view> sent = {"7", "2", "x1"};
  const auto right = tv::rebuilt_text_hash(sig, "AAAB", sent);
  ASSERT_TRUE(right.ok());
  EXPECT_EQ(*right, tv::fact_check_hash("xAAABy7z2x1"));

  for (const bool match : {true, false}) {
    SCOPED_TRACE(match);
    tv::FusionState state;
    install(state, kAid, kTid, sig, {"1", "2", "3"});
    // Flipping the lowest bit guarantees a check that differs from the right one.
    const uint32_t check = match ? *right : (*right ^ 1);
    std::string text;
    // fusion_receive is called directly here, so the test takes the lock itself and holds it
    // through the final read of the state.
    tv::MutexLock lock(state.mu);
    // The order matters. With the right check the differential body stores 7, 2 and x1, and the
    // unchanged body then rebuilds the same text, so one check serves both. With the wrong check
    // the values stay 1, 2 and 3 and both calls fail.
    for (const auto& [cmd, payload] : {std::pair{tv::kCmdDiff, from_hex("05 01 37 02 78 31")},
                                       std::pair{tv::kCmdUnchanged, std::string()}}) {
      const tv::Status st =
          tv::fusion_receive(state, kAid, cmd, kTid, "AAAB", payload, text, check);
      EXPECT_EQ(st.ok(), match);
      if (!match) {
        EXPECT_EQ(st.error(), tv::Error::kMismatch);
      }
    }
    const tv::ValueList want = match ? tv::ValueList{"7", "2", "x1"} : tv::ValueList{"1", "2", "3"};
    EXPECT_EQ(state.find_source(kAid)->templates[kTid].values, want);
  }
}
