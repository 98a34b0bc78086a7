/*
 * Checks the bytes the fusion encoder emits and the values it leaves in the state, then the parser
 * that splits such bytes into fields. Each encode compares its reading with what earlier calls
 * stored under the signature, so the order of calls on one state decides whether a full (3F),
 * unchanged (7F) or differential (AA) record comes out. A record is a command byte, four bytes of
 * template id, a flags byte, four bytes of payload length and the payload, numbers high byte
 * first.
 */
#include "fusion/encoder.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/fusion_test_util.h"
#include "common/hex.h"

namespace {

using tv_test::encode;
using tv_test::from_hex;
using tv_test::numbered;
using tv_test::sig_for;
using tv_test::snapshot;
using tv_test::to_hex;
using tv_test::Values;
using tv_test::with;

constexpr uint32_t kAid = 7;

// The steps share one state, so their order matters. Step 3 changes the second value to "3": mask
// 02 selects it, 01 is its length and 33 its byte. Step 4 brings a third value, and a changed
// count needs a full record; its flags are 06 and not 07 because the signature is already known.
// Step 5 forces a full record for unchanged values, which leaves only the full-body flag, 04.
TEST(FusionEncode, WorkedSequence) {
  static const struct {
    Values values;
    bool force;
    const char* record;
    Values stored_after;
  } kSteps[] = {
      {{"1", "2"}, false, "3F 00 00 00 18 07 00 00 00 00", {"1", "2"}},
      {{"1", "2"}, false, "7F 00 00 00 18 00 00 00 00 00", {"1", "2"}},
      {{"1", "3"}, false, "AA 00 00 00 18 02 00 00 00 03 02 01 33", {"1", "3"}},
      {{"1", "3", "4"}, false, "3F 00 00 00 18 06 00 00 00 00", {"1", "3", "4"}},
      {{"1", "3", "4"}, true, "3F 00 00 00 18 04 00 00 00 00", {"1", "3", "4"}},
  };
  tv::FusionState state;
  // The escape \x01 ends before z only because z is no hex digit; a letter from a to f there would
  // be read as part of the escape.
  const std::string sig = "x{TS}y\x01z\x01";
  int step = 0;
  for (const auto& s : kSteps) {
    SCOPED_TRACE(++step);
    auto record = encode(state, kAid, sig, s.values, s.force);
    ASSERT_TRUE(record.ok());
    EXPECT_EQ(to_hex(*record), to_hex(from_hex(s.record)));
    EXPECT_EQ(snapshot(state, kAid, 24).values, s.stored_after);
  }
}

TEST(FusionEncode, WorkedDifferentialPayloads) {
  {
    tv::FusionState state;
    ASSERT_TRUE(encode(state, kAid, sig_for(3), {"1", "2", "3"}).ok());
    // Values 0 and 2 change, so the mask is binary 101, or 05. The changed values follow in order,
    // each behind a length byte: 01 37 for "7" and 02 78 31 for "x1", six payload bytes with the
    // mask.
    auto record = encode(state, kAid, sig_for(3), {"7", "2", "x1"});
    ASSERT_TRUE(record.ok());
    EXPECT_EQ(to_hex(*record), "AA 00 00 00 18 02 00 00 00 06 05 01 37 02 78 31");
  }
  {
    tv::FusionState state;
    ASSERT_TRUE(encode(state, kAid, sig_for(10), numbered(10)).ok());
    // Ten values need a two-byte mask. It is sent high byte first, so value 9 is bit 1 of the
    // first byte and the mask reads 02 00.
    auto record = encode(state, kAid, sig_for(10), with(numbered(10), 9, "5"));
    ASSERT_TRUE(record.ok());
    EXPECT_EQ(to_hex(record->substr(tv::kRecordHeaderSize)), "02 00 01 35");
  }
}

// One reading against a prepared template: `prior` is what the encoder saw
// before (nullopt: the signature is new).
struct LayoutCase {
  const char* name;
  size_t n;  // slots in the signature
  // An empty list is not the same as nullopt: it primes a known template that has no values, so
  // the same input again yields an unchanged record instead of a full one.
  std::optional<Values> prior;
  Values input;
  bool force;
  uint8_t cmd;
  uint8_t flags;
  std::string payload;
  Values stored_after;
};

std::string bytes_of(size_t n, char c) { return std::string(n, c); }

TEST(FusionEncode, RecordLayouts) {
  // One value more than a differential record can address: its mask covers at most 128 values, or
  // 16 bytes.
  const Values v129 = numbered(129);
  const Values v128 = numbered(128);
  const Values v9 = numbered(9);
  // The longest value a differential entry can carry, since its length field is one byte; s256 is
  // the first that does not fit.
  const std::string s255 = bytes_of(255, 'a');
  const std::string s256 = bytes_of(256, 'b');
  // Commands are 63 for full, 127 for unchanged and 170 for differential. In the flags, 0x01 marks
  // a new template, 0x02 a change to the values stored under the id, and 0x04 a full body. So a
  // forced repeat gives 0x04 and a forced change 0x06.
  const std::vector<LayoutCase> kCases = {
      {"forced, same values", 2, Values{"1", "2"}, {"1", "2"}, true, 63, 0x04, "", {"1", "2"}},
      {"forced, other values", 2, Values{"1", "2"}, {"1", "3"}, true, 63, 0x06, "", {"1", "3"}},
      {"count differs", 2, Values{"1", "2"}, {"1"}, false, 63, 0x06, "", {"1"}},
      {"some differ",
       2,
       Values{"1", "2"},
       {"9", "2"},
       false,
       170,
       0x02,
       from_hex("01 01 39"),
       {"9", "2"}},
      {"none differ", 2, Values{"1", "2"}, {"1", "2"}, false, 127, 0x00, "", {"1", "2"}},
      {"value emptied",
       2,
       Values{"1", "2"},
       {"1", ""},
       false,
       170,
       0x02,
       from_hex("02 00"),
       {"1", ""}},
      {"new signature with values", 2, std::nullopt, {"1", "2"}, false, 63, 0x07, "", {"1", "2"}},
      {"new signature forced", 2, std::nullopt, {"1", "2"}, true, 63, 0x07, "", {"1", "2"}},
      // A new template always travels in full, even without values: an
      // unchanged record could not teach it to any receiver.
      {"new signature without values", 0, std::nullopt, {}, false, 63, 0x05, "", {}},
      {"new signature without values, forced", 0, std::nullopt, {}, true, 63, 0x05, "", {}},
      {"known signature without values", 0, Values{}, {}, false, 127, 0x00, "", {}},
      {"9 values, value 0", 9, v9, with(v9, 0, "z"), false, 170, 0x02, from_hex("00 01 01 7A"),
       with(v9, 0, "z")},
      {"9 values, value 8", 9, v9, with(v9, 8, "z"), false, 170, 0x02, from_hex("01 00 01 7A"),
       with(v9, 8, "z")},
      {"128 values, value 127", 128, v128, with(v128, 127, "z"), false, 170, 0x02,
       from_hex("80 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01 7A"), with(v128, 127, "z")},
      {"255-byte value",
       2,
       Values{"1", "2"},
       {s255, "2"},
       false,
       170,
       0x02,
       from_hex("01 FF") + s255,
       {s255, "2"}},
      // What a differential record cannot carry goes out in full, with every
      // value stored: never a failure, never half-replaced values.
      {"256-byte value", 2, Values{"1", "2"}, {s256, "3"}, false, 63, 0x06, "", {s256, "3"}},
      {"256-byte value after a short change",
       2,
       Values{"1", "2"},
       {"0", s256},
       false,
       63,
       0x06,
       "",
       {"0", s256}},
      {"129 values, value 128", 129, v129, with(v129, 128, "z"), false, 63, 0x06, "",
       with(v129, 128, "z")},
      {"129 values, value 0", 129, v129, with(with(v129, 0, "z"), 128, "y"), false, 63, 0x06, "",
       with(with(v129, 0, "z"), 128, "y")},
      {"129 values, none differ", 129, v129, v129, false, 127, 0x00, "", v129},
  };

  for (const LayoutCase& c : kCases) {
    SCOPED_TRACE(c.name);
    tv::FusionState state;
    const std::string sig = sig_for(c.n);
    if (c.prior) {
      ASSERT_TRUE(encode(state, kAid, sig, *c.prior).ok());
    }
    auto bytes = encode(state, kAid, sig, c.input, c.force);
    ASSERT_TRUE(bytes.ok());
    auto record = tv::read_fusion_record(*bytes);
    ASSERT_TRUE(record.ok());
    EXPECT_EQ(record->cmd, c.cmd);
    EXPECT_EQ(record->tid, 24u);
    EXPECT_EQ(record->flags, c.flags);
    // full_body is set exactly for cmd 63.
    EXPECT_EQ((record->flags & tv::kFlagFullBody) != 0, record->cmd == 63);
    EXPECT_EQ(to_hex(record->payload), to_hex(c.payload));
    // The parser ignores bytes after the payload, so it takes the total size to show that the
    // encoder appended none.
    EXPECT_EQ(bytes->size(), tv::kRecordHeaderSize + c.payload.size());
    EXPECT_EQ(snapshot(state, kAid, 24).values, c.stored_after);
  }
}

// A full packet that gives a tid another signature makes the state forget
// the old one: a sender sharing the state meets it as a new signature, under
// a new id, and the template installed under the tid is left alone.
TEST(FusionEncode, SignatureReplacedByAFullPacketIsForgotten) {
  tv::FusionState state;
  const std::string a = "a.{TS}|x>\x01:\x01|";
  const std::string b = "b.{TS}|x>\x01:\x01|";
  ASSERT_TRUE(encode(state, kAid, a, {"1", "2"}).ok());
  // This hands id 24 from a to b, so the first step for a must get 25, and the first for b comes
  // out unchanged although b was not encoded before.
  tv_test::install(state, kAid, 24, b, {"1", "2"});

  static const struct {
    bool a_sig;
    Values values;
    const char* record;
    uint32_t tid;
  } kSteps[] = {
      {true, {"1", "2"}, "3F 00 00 00 19 07 00 00 00 00", 25},
      {true, {"1", "2"}, "7F 00 00 00 19 00 00 00 00 00", 25},
      {true, {"1", "3"}, "AA 00 00 00 19 02 00 00 00 03 02 01 33", 25},
      {false, {"1", "2"}, "7F 00 00 00 18 00 00 00 00 00", 24},
      {false, {"4", "2"}, "AA 00 00 00 18 02 00 00 00 03 01 01 34", 24},
  };
  int step = 0;
  for (const auto& s : kSteps) {
    SCOPED_TRACE(++step);
    const std::string& sig = s.a_sig ? a : b;
    auto record = encode(state, kAid, sig, s.values);
    ASSERT_TRUE(record.ok());
    EXPECT_EQ(to_hex(*record), to_hex(from_hex(s.record)));
    EXPECT_EQ(snapshot(state, kAid, s.tid).sig, sig);
    EXPECT_EQ(snapshot(state, kAid, s.tid).values, s.values);
  }
  tv::MutexLock lock(state.mu);
  EXPECT_EQ(state.find_source(kAid)->signature_index().size(), 2u);
}

// A value that differs in any one byte is a change, whatever its length
// and wherever the byte is; the same bytes again are not.
TEST(FusionEncode, ValueChangedInAnyByte) {
  const std::string sig = "d.{TS}|x>\x01:\x01|";
  for (size_t n = 1; n <= 20; ++n) {
    for (size_t at = 0; at < n; ++at) {
      SCOPED_TRACE(testing::Message() << n << " bytes, byte " << at);
      tv::FusionState state;
      const std::string value(n, 'a');
      std::string changed = value;
      changed[at] = 'b';
      ASSERT_TRUE(encode(state, kAid, sig, {"s", value}).ok());
      auto same = encode(state, kAid, sig, {"s", value});
      ASSERT_TRUE(same.ok());
      EXPECT_EQ(static_cast<uint8_t>((*same)[0]), 0x7F);
      auto diff = encode(state, kAid, sig, {"s", changed});
      ASSERT_TRUE(diff.ok());
      // The cast matters where char is signed: there the byte AA reads as -86 and would not equal
      // 0xAA, which is 170.
      EXPECT_EQ(static_cast<uint8_t>((*diff)[0]), 0xAA);
      // The extra parentheses keep the macro from splitting its arguments at the comma inside the
      // braces.
      EXPECT_EQ(snapshot(state, kAid, 24).values, (Values{"s", changed}));
    }
  }
}

// The id bytes 00 00 01 00 read as 256, which fixes the byte order. A header alone takes ten
// bytes, so nine are refused. In the last case the length is 2^32 - 1; adding the header's ten in
// 32 bits would wrap to 9 and seem to fit the 13 bytes given, so the bounds check must not
// overflow.
TEST(ReadFusionRecord, Layouts) {
  static const struct {
    const char* name;
    const char* hex;
    bool ok;
    uint8_t cmd;
    uint32_t tid;
    uint8_t flags;
    const char* payload;
  } kCases[] = {
      {"full", "3F 00 00 00 18 07 00 00 00 00", true, 63, 24, 7, ""},
      {"differential", "AA 00 00 01 00 02 00 00 00 03 02 01 33", true, 170, 256, 2, "02 01 33"},
      {"bytes after the payload ignored", "7F FF FF FF FF 00 00 00 00 01 AB CD EF", true, 127,
       4294967295u, 0, "AB"},
      {"nine bytes", "3F 00 00 00 18 07 00 00 00", false, 0, 0, 0, ""},
      {"empty", "", false, 0, 0, 0, ""},
      {"payload one byte short", "AA 00 00 00 18 02 00 00 00 03 02 01", false, 0, 0, 0, ""},
      {"payload length near 2^32", "AA 00 00 00 18 02 FF FF FF FF 02 01 33", false, 0, 0, 0, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto record = tv::read_fusion_record(from_hex(c.hex));
    ASSERT_EQ(record.ok(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(record->cmd, c.cmd);
    EXPECT_EQ(record->tid, c.tid);
    EXPECT_EQ(record->flags, c.flags);
    EXPECT_EQ(record->payload, from_hex(c.payload));
  }
}

}  // namespace
