// A reading written from its template's form is the reading of the rebuilt
// text; the form takes only templates and values it reads the same way.
#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "compress/reading_form.h"
#include "fusion/fusion_state.h"
#include "ops/reading_reply.h"
#include "wire/frame.h"

namespace {

constexpr std::string_view kTime = "AYvP5WgA";

tv::PacketHeader header(uint32_t aid) {
  tv::PacketHeader h{};
  h.cmd = h.base_cmd = 170;
  h.source_aid = aid;
  h.tid = 24;
  h.timestamp_raw = 1700000000000;
  h.crc16_ok = 1;
  return h;
}

// Both replies for one packet, the template's first (copied: both are views
// into one buffer).
struct Replies {
  std::string from_template, rebuilt;
};

// A receiving state whose template 24 of a source becomes sig before each
// reply, keeping its form while sig stays the same.
struct Receiver {
  tv::FusionState state;

  Replies replies(uint32_t aid, std::string_view sig, const std::vector<std::string_view>& values,
                  uint32_t precision = 4) {
    tv::MutexLock lock(state.mu);
    tv::SourceTemplates& reg = state.source(aid);
    reg.change_template(24, [&] { reg.assign_signature(24, sig); });
    state.settle(aid);
    Replies r;
    r.from_template = tv::template_reading_reply(state, header(aid), reg.templates.at(24), kTime,
                                                 values, precision);
    r.rebuilt = tv::rebuilt_reading_reply(header(aid), sig, kTime, values, precision);
    return r;
  }
};

// Values that move the boundaries of the rebuilt text's reading, or are not
// UTF-8, make the reply come from the rebuilt text; every reply is the same
// either way.
TEST(ReadingForm, ValuesItTakes) {
  constexpr std::string_view kSig = "dev7.U.{TS}|t1>\x01:\x01|p1>\x01:\x01|&u4pruyd|@aGk|";
  static const struct {
    const char* name;
    std::vector<std::string_view> values;
    bool takes;
  } kCases[] = {
      {"plain", {"ok.Cel", "yC", "ok.Pa", "GvVq"}, true},
      {"empty, no unit, unit with dots", {"", "", "ok.a.b", "-zz"}, true},
      {"state.unit holding : and >", {"o:k.C>l", "yC", ".", "0"}, true},
      {"escapes", {"\"\\\n.\t", "yC", "ok.Pa", "GvVq"}, true},
      {"value text holding :", {"ok.Cel", "y:C", "ok.Pa", "GvVq"}, false},
      {"a |", {"ok|x.Cel", "yC", "ok.Pa", "GvVq"}, false},
      {"an @", {"ok.Cel", "yC", "ok.Pa", "Gv@Vq"}, false},
      {"UTF-8",
       {"ok.\xc2\xb0"
        "C",
        "yC", "ok.Pa", "GvVq"},
       true},
      {"UTF-8 in a value text", {"ok.Cel", "y\xc3\xa9", "ok.Pa", "GvVq"}, true},
      {"not UTF-8", {"ok.\xc2", "yC", "ok.Pa", "GvVq"}, false},
      {"not UTF-8 in a value text", {"ok.Cel", "yC", "ok.Pa", "\xb0"}, false},
      {"too few values", {"ok.Cel", "yC"}, false},
  };
  tv::ReadingForm form;
  ASSERT_TRUE(form.compile(kSig));
  Receiver receiver;
  for (const auto& c : kCases) {
    uint64_t t_raw = 0;
    EXPECT_EQ(form.accepts(kTime, c.values, t_raw), c.takes) << c.name;
    for (const uint32_t precision : {0u, 4u, 18u}) {
      const Replies r = receiver.replies(7, kSig, c.values, precision);
      EXPECT_EQ(r.from_template, r.rebuilt) << c.name << ", precision " << precision;
    }
  }
}

// Packets of one template in a row, as a differential stream brings them:
// values repeating, changing in one byte at the same length, growing past
// what a fill keeps, and the precision changing; each reply is still the
// rebuilt text's.
TEST(ReadingForm, ValuesOfConsecutivePackets) {
  constexpr std::string_view kSig = "dev7.U.{TS}|t1>\x01:\x01|p1>\x01:\x01|";
  // 255 bytes: the length a fill that keeps nothing is marked with.
  static const std::string k255 = "ok." + std::string(252, 'x');
  static const struct {
    std::vector<std::string_view> values;
    uint32_t precision;
  } kPackets[] = {
      {{k255, "yC", "ok.Pa", "GvVq"}, 4},
      {{"ok.Cel", "yC", "ok.Pa", "GvVq"}, 4},
      {{"ok.Cel", "yC", "ok.Pa", "GvVq"}, 4},
      {{"ok.Cel", "yD", "ok.Pb", "GvVq"}, 4},
      {{"ok.Cel", "yD", "ok.Pb", "GvVq"}, 2},
      {{"oK.Cel", "yD", "ok.Pb", "GwVq"}, 2},
      {{"ok.Cel", "yD", "ok.Pb", "GvVq"}, 2},
      {{"ok.0123456789abcdef", "yD", "ok.Pb", "zzzzzzzzzzz"}, 2},
      {{"ok.0123456789abcdeg", "yD", "ok.Pb", "zzzzzzzzzzy"}, 2},
      {{"ok.\x02\x02\x02\x02\x02", "yD", "ok.Pb", "GvVq"}, 2},
      {{"ok.\x02\x02\x02\x02\x02", "yD", "", "GvVq"}, 2},
      {{"ok.Cel", "yC", "ok.Pa", "GvVq"}, 18},
  };
  Receiver receiver;
  for (size_t i = 0; i < std::size(kPackets); ++i) {
    const Replies r = receiver.replies(7, kSig, kPackets[i].values, kPackets[i].precision);
    EXPECT_EQ(r.from_template, r.rebuilt) << "packet " << i;
  }
}

// A packet whose value differs from the one before only inside, at the
// lengths where comparing the kept values changes its way (and past what is
// kept): the reply holds the new value, not the kept one.
TEST(ReadingForm, ValuesDifferingInside) {
  constexpr std::string_view kSig = "dev7.U.{TS}|t1>\x01:\x01|p1>\x01:\x01|";
  Receiver receiver;
  for (const size_t n : {3u, 5u, 9u, 16u, 17u, 20u, 32u, 33u}) {
    std::string state = "ok." + std::string(n - 3, 'a');
    std::string value(n, '1');
    for (const char inside : {'a', 'b'}) {
      state[3 + (n - 3) / 2] = inside;
      value[n / 2] = inside == 'a' ? '2' : '3';
      const Replies r = receiver.replies(7, kSig, {state, value, "ok.Pa", "GvVq"});
      EXPECT_EQ(r.from_template, r.rebuilt) << "length " << n << ", " << inside;
    }
  }
}

// One source and template id meeting another template (a full packet taught
// it anew) gets the new template's reading, not the kept form's; the form's
// bytes count to the state while it is kept.
TEST(ReadingForm, NewTemplateUnderOneId) {
  const std::vector<std::string_view> values = {"ok.Cel", "yC"};
  Receiver receiver;
  const Replies first = receiver.replies(9, "dev7.U.{TS}|t1>\x01:\x01|", values);
  const Replies second = receiver.replies(9, "dev8.V.{TS}|p1>\x01:\x01|&u4|", values);
  {
    tv::MutexLock lock(receiver.state.mu);
    EXPECT_EQ(receiver.state.bytes(), receiver.state.recount_bytes());
    EXPECT_GT(receiver.state.find_source(9)->templates.at(24).reader.bytes(), 0u);
  }
  EXPECT_EQ(first.from_template, first.rebuilt);
  EXPECT_EQ(second.from_template, second.rebuilt);
  EXPECT_NE(second.from_template, first.from_template);
}

// A context keeps the forms of its busiest templates only, within a share of
// its budget, and compiles one only for a template read again soon enough
// to use it: the others are read from their rebuilt text, the same reply.
TEST(ReadingForm, FormsHeldAreBounded) {
  constexpr uint32_t kSources = 300;
  constexpr uint64_t kBudget = 1 << 20;
  Receiver receiver;
  tv::FusionState& state = receiver.state;
  {
    tv::MutexLock lock(state.mu);
    tv::StateLimits limits;
    limits.context_bytes = kBudget;
    state.set_limits(limits);
  }
  const auto read = [&](uint32_t aid, uint32_t round) {
    const std::string sig = "dev" + std::to_string(aid) + ".U.{TS}|t1>\x01:\x01|p1>\x01:\x01|";
    const std::string value = std::to_string(round * 7 + aid % 5);
    const Replies r = receiver.replies(aid, sig, {"ok.Cel", value, "ok.Pa", "GvVq"});
    EXPECT_EQ(r.from_template, r.rebuilt) << aid << " round " << round;
  };
  for (uint32_t round = 0; round < 4; ++round) {
    for (uint32_t aid = 0; aid < kSources; ++aid) read(aid, round);
  }
  const auto has_form = [&](uint32_t aid) {
    tv::MutexLock lock(state.mu);
    return state.find_source(aid)->templates.at(24).reader.get() != nullptr;
  };
  {
    tv::MutexLock lock(state.mu);
    EXPECT_EQ(state.source_count(), kSources);
    EXPECT_GT(state.reader_count(), 0u);
    EXPECT_LT(state.reader_count(), kSources);
    EXPECT_LE(state.reader_bytes(), kBudget / tv::kReaderBudgetShare);
    EXPECT_EQ(state.bytes(), state.recount_bytes());
  }
  // Read once among all the others, a template has no form; read again at
  // once, it has.
  const uint32_t rare = kSources - 1;
  ASSERT_FALSE(has_form(rare));
  read(rare, 4);
  EXPECT_TRUE(has_form(rare));
}

}  // namespace
