// A sender state and a receiver state joined by a simulated link: every
// reading the sender encodes must come out of the receiver exactly.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/fusion_test_util.h"
#include "compress/decompose.h"
#include "wire/command.h"

namespace {

class Link {
 public:
  // Sends one line ("aid;" + compact fact text) and returns the command used.
  // The receiver's text is checked against the line without its prefix
  // (every line here is already in normalised form).
  uint8_t send(uint32_t aid, const std::string& line, bool force_full = false) {
    auto fact = tv::decompose_fact(line);
    EXPECT_TRUE(fact.ok()) << line;
    if (!fact.ok()) return 0;
    tv::Result<std::string> bytes = tv::Error::kInvalid;
    {
      tv::MutexLock lock(sender.mu);
      bytes = tv::fusion_encode(sender, aid, force_full, fact->template_text, fact->values);
    }
    EXPECT_TRUE(bytes.ok());
    auto record = tv::read_fusion_record(*bytes);
    EXPECT_TRUE(record.ok());
    const std::string expected = line.substr(line.find(';') + 1);

    if (record->flags & tv::kFlagFullBody) {
      // A full packet carries the raw line; the receiving side learns the
      // template from its decomposition.
      EXPECT_EQ(record->cmd, tv::kCmdFull);
      auto learned = tv::decompose_fact(line);
      tv::MutexLock lock(receiver.mu);
      tv::SourceTemplates& reg = receiver.source(aid);
      reg.install_template(record->tid, learned->template_text,
                           tv::ValueList(learned->values.begin(), learned->values.end()));
      reg.note_full_packet_tid(record->tid);
      // The learned template rebuilds the line as it came.
      const tv::ValueList& kept = *reg.templates[record->tid].values;
      const std::vector<std::string_view> views(kept.begin(), kept.end());
      auto text = tv::rebuild_fact_text(learned->template_text, learned->ts_text, views);
      EXPECT_TRUE(text.ok());
      if (text.ok()) {
        EXPECT_EQ(*text, expected);
      }
    } else {
      auto text =
          tv_test::receive(receiver, aid, record->cmd, record->tid, fact->ts_text, record->payload);
      EXPECT_TRUE(text.ok()) << line;
      if (text.ok()) {
        EXPECT_EQ(*text, expected);
      }
    }
    return record->cmd;
  }

  tv::FusionState sender;
  tv::FusionState receiver;
};

constexpr uint8_t kFull = tv::kCmdFull;
constexpr uint8_t kSame = tv::kCmdUnchanged;
constexpr uint8_t kDiff = tv::kCmdDiff;

TEST(SenderToReceiver, OneSource) {
  const std::string long_unit(300, 'u');
  static const struct {
    const char* what;
    std::string line;
    uint8_t cmd;
  } kSteps[] = {
      {"new template", "17;dev7.U.AYvP5WgA|t1>ok.Cel:yC|p1>ok.Pa:GvVq|&u4pruyd|@aGk|", kFull},
      {"unchanged", "17;dev7.U.AYvP5WgB|t1>ok.Cel:yC|p1>ok.Pa:GvVq|&u4pruyd|@aGk|", kSame},
      {"one value changed", "17;dev7.U.AYvP5WgC|t1>ok.Cel:yD|p1>ok.Pa:GvVq|&u4pruyd|@aGk|", kDiff},
      {"several changed", "17;dev7.U.AYvP5WgD|t1>ok.F:z|p1>err.Pa:Gv|&u4pruyd|@aGk|", kDiff},
      {"new signature", "17;dev7.U.AYvP5WgE|t1>ok.F:z|p1>err.Pa:Gv|h1>ok.P:1|@aGk|", kFull},
      {"first signature again", "17;dev7.U.AYvP5WgF|t1>ok.F:z|p1>err.Pa:Gv|&u4pruyd|@aGk|", kSame},
      {"value emptied", "17;dev7.U.AYvP5WgG|t1>ok.F:|p1>err.Pa:Gv|&u4pruyd|@aGk|", kDiff},
      {"heartbeat", "17;dev7.U.AYvP5WgH|@aGk|", kFull},
      {"heartbeat again", "17;dev7.U.AYvP5WgI|@aGk|", kSame},
      {"value refilled", "17;dev7.U.AYvP5WgJ|t1>ok.F:z|p1>err.Pa:Gv|&u4pruyd|@aGk|", kDiff},
      {"value too long for a differential record",
       "17;dev7.U.AYvP5WgK|t1>ok." + long_unit + ":z|p1>err.Pa:Gw|&u4pruyd|@aGk|", kFull},
      {"after the long value",
       "17;dev7.U.AYvP5WgL|t1>ok." + long_unit + ":z|p1>err.Pa:Gw|&u4pruyd|@aGk|", kSame},
      {"forced", "17;dev7.U.AYvP5WgM|t1>ok." + long_unit + ":y|p1>err.Pa:Gw|&u4pruyd|@aGk|", kFull},
      {"after forced", "17;dev7.U.AYvP5WgN|t1>ok." + long_unit + ":y|p1>err.Pa:Gw|&u4pruyd|@aGk|",
       kSame},
  };
  Link link;
  for (const auto& s : kSteps) {
    SCOPED_TRACE(s.what);
    EXPECT_EQ(link.send(17, s.line, std::string(s.what) == "forced"), s.cmd);
  }
}

TEST(SenderToReceiver, ManySources) {
  Link link;
  for (int round = 0; round < 4; ++round) {
    for (uint32_t aid = 1; aid <= 60; ++aid) {
      SCOPED_TRACE(testing::Message() << "aid " << aid << " round " << round);
      // Sources share signatures; rounds 0, 1 and 3 change values, round 2
      // repeats round 1.
      const int v = round == 2 ? 1 : round;
      const std::string line = std::to_string(aid) + ";d" + std::to_string(aid % 3) + ".U.AYvP5W" +
                               std::to_string(round) + "A|t1>ok.C:" + std::to_string(aid * 10 + v) +
                               "|p1>ok.P:x|";
      const uint8_t cmd = link.send(aid, line);
      EXPECT_EQ(cmd, round == 0 ? kFull : round == 2 ? kSame : kDiff);
    }
  }
}

// The sender's state also learns templates from its peer's full packets (one
// state for both directions of a link, so the peer holds what it sent). A
// tid given to another signature that way makes the sender forget its own
// signature for it: that one goes out again as a new template under a new
// id, and neither side describes one signature with the other's values.
TEST(SenderToReceiver, TidReusedOnTheSenderSide) {
  Link link;
  const std::string a = "5;a.U.AAAAAAAA|t>ok.C:1|p>ok.P:2|";
  const std::string b_text = "b.U.AAAAAAAA|t>ok.C:1|p>ok.P:2|";
  EXPECT_EQ(link.send(5, a), kFull);

  auto b = tv::decompose_fact(b_text);
  ASSERT_TRUE(b.ok());
  for (tv::FusionState* side : {&link.sender, &link.receiver}) {
    tv_test::install(*side, 5, 24, b->template_text, {"ok.C", "1", "ok.P", "2"});
  }

  EXPECT_EQ(link.send(5, "5;a.U.AAAAAAAB|t>ok.C:1|p>ok.P:2|"), kFull);
  EXPECT_EQ(tv_test::snapshot(link.receiver, 5, 25).sig, tv_test::snapshot(link.sender, 5, 25).sig);
  EXPECT_EQ(link.send(5, "5;a.U.AAAAAAAC|t>ok.C:1|p>ok.P:3|"), kDiff);
  EXPECT_EQ(link.send(5, "5;b.U.AAAAAAAD|t>ok.C:1|p>ok.P:3|"), kDiff);
  EXPECT_EQ(link.send(5, "5;b.U.AAAAAAAE|t>ok.C:1|p>ok.P:3|"), kSame);
}

}  // namespace
