// Readings through tables as a user writes them: each table and reading
// either comes back exactly as sent, or the table is refused (the pair
// named), or strict mode refuses the reading with its own status.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tesseravolta_veziza.h"
#include "tvz_reply.h"
#include "tvz_sides.h"
#include "tvz_wire.h"

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// kExact: the printed line equals the sent one. kRefusedTable: adding a pair fails and nothing is
// sent. kStrict: the table is accepted, but the reading gets a status of its own and no packet.
enum class Outcome { kExact, kRefusedTable, kStrict };

struct TableCase {
  const char* name;
  Pairs units;
  Pairs states;
  std::string unit;   // of the reading's one sensor
  std::string state;  // of the device and of the sensor
  Outcome outcome;
  // Compared only for kRefusedTable; the other rows leave it empty.
  std::string_view detail;  // a word of the table's refusal
  // Comes last with a default so that rows may leave it out; only kStrict rows are checked against
  // it.
  int status = TV_BATCH_PACKET;
};

// The member order, the lack of spaces and the closing newline must match what append_reading_json
// prints, since the test compares whole strings. An empty unit is still written as a member, and
// must come back that way.
std::string reading_line(const TableCase& c) {
  return "{\"aid\":7,\"device\":\"d\",\"state\":\"" + c.state +
         "\",\"ts\":1700000000000,\"sensors\":[{\"id\":\"t\",\"state\":\"" + c.state +
         "\",\"unit\":\"" + c.unit + "\",\"value\":1012.5}]}\n";
}

const Pairs kHpa = {{"hPa", "h"}};
const Pairs kWatts = {{"mW", "m"}, {"MW", "M"}};
const Pairs kStates = {{"online", "U"}};

// Lookup ignores case but a replacement leads back to one spelling. With hPa=h, "HPA" would find
// "h" and return as "hPa", so strict mode refuses it. In the same way a unit sent as "Cel" under
// celsius=Cel would return as "celsius".
const TableCase kCases[] = {
    {"a key with capitals", kHpa, {}, "hPa", "ok", Outcome::kExact, ""},
    {"the key in another spelling",
     kHpa,
     {},
     "HPA",
     "ok",
     Outcome::kStrict,
     "",
     TV_BATCH_STRICT_UNIT},
    {"keys that differ in case",
     kWatts,
     {},
     "mW",
     "ok",
     Outcome::kRefusedTable,
     "\"mW=m\" and \"MW=M\" name the same key"},
    {"one of them, the other unit sent",
     {{"mW", "m"}},
     {},
     "MW",
     "ok",
     Outcome::kStrict,
     "",
     TV_BATCH_STRICT_UNIT},
    {"two keys, one replacement",
     {{"celsius", "C"}, {"centigrade", "C"}},
     {},
     "celsius",
     "ok",
     Outcome::kRefusedTable,
     "\"celsius=C\" and \"centigrade=C\" share a replacement"},
    {"two states, one replacement",
     {},
     {{"on", "U"}, {"up", "U"}},
     "V",
     "on",
     Outcome::kRefusedTable,
     "share a replacement"},
    {"a replacement that is the marker of no unit",
     {{"none", "Z"}},
     {},
     "none",
     "ok",
     Outcome::kRefusedTable,
     "\"none=Z\": \"Z\" is the text of no unit"},
    {"the same pair twice", {{"hPa", "h"}, {"hPa", "h"}}, {}, "hPa", "ok", Outcome::kExact, ""},
    {"unit Z", {}, {}, "Z", "ok", Outcome::kStrict, "", TV_BATCH_STRICT_UNIT},
    {"unit unknown", {}, {}, "unknown", "ok", Outcome::kStrict, "", TV_BATCH_STRICT_UNIT},
    {"no unit", {}, {}, "", "ok", Outcome::kExact, ""},
    {"a unit that is a replacement",
     {{"celsius", "Cel"}},
     {},
     "Cel",
     "ok",
     Outcome::kStrict,
     "",
     TV_BATCH_STRICT_UNIT},
    {"a unit with a factor", {}, {}, "1000m", "ok", Outcome::kStrict, "", TV_BATCH_STRICT_UNIT},
    {"a unit the text trims", {}, {}, " km/h", "ok", Outcome::kStrict, "", TV_BATCH_STRICT_UNIT},
    {"a state that is a replacement",
     {},
     kStates,
     "V",
     "U",
     Outcome::kStrict,
     "",
     TV_BATCH_STRICT_STATE},
    {"a state key in another spelling",
     {},
     kStates,
     "V",
     "Online",
     Outcome::kStrict,
     "",
     TV_BATCH_STRICT_STATE},
    {"states and units through their tables",
     {{"celsius", "Cel"}},
     kStates,
     "celsius",
     "online",
     Outcome::kExact,
     ""},
    {"mW and MW without a table", {}, {}, "MW", "ok", Outcome::kExact, ""},
};

TEST(Tables, ReadingsComeBackAsSentOrAreRefused) {
  // Raised before each use, so every sender and receiver gets a context number of its own: the
  // first row takes 0xA7000001 and 0xA7000002.
  uint64_t ctx = 0xA7000000;
  for (const TableCase& c : kCases) {
    SCOPED_TRACE(c.name);
    tvz::CodecOptions codec;
    std::string error;
    bool table_ok = true;
    // Once a pair is refused, the && skips the later adds, so error keeps the first refusal. For
    // kWatts, mW=m goes in and MW=M is refused, with both named.
    for (const auto& [key, value] : c.units)
      table_ok = table_ok && codec.units.add(key, value, true, error);
    for (const auto& [key, value] : c.states)
      table_ok = table_ok && codec.states.add(key, value, false, error);
    // A refused table ends the row here, before any sender is made from the codec.
    if (c.outcome == Outcome::kRefusedTable) {
      EXPECT_FALSE(table_ok);
      EXPECT_NE(error.find(c.detail), std::string::npos) << error;
      continue;
    }
    ASSERT_TRUE(table_ok) << error;

    const std::string line = reading_line(c);
    tvz::Sender sender(codec, ++ctx, "");
    ASSERT_TRUE(sender.ok());
    ASSERT_TRUE(sender.add(line, error)) << error;
    std::string packet;
    // The view is copied because the packet is used after the callback has returned. A strict
    // refusal does not fail the flush: it shows in the reading's status, and packet stays empty.
    ASSERT_TRUE(sender.flush([&](size_t, std::string_view p) { packet.assign(p); }, error))
        << error;
    if (c.outcome == Outcome::kStrict) {
      EXPECT_EQ(sender.status(0), c.status);
      EXPECT_TRUE(packet.empty());
      continue;
    }
    ASSERT_EQ(sender.status(0), TV_BATCH_PACKET);

    tvz::Receiver receiver(++ctx, "");
    receiver.add(packet);
    std::string printed;
    ASSERT_TRUE(receiver.flush(
        [&](size_t, std::string_view reply) {
          tvz::Reading r;
          tvz::PacketMeta meta;
          ASSERT_TRUE(receiver.read(reply, r, meta, error)) << error;
          // The receiver is built without the codec, so the tables are handed over here, where the
          // reading is turned back into text.
          tvz::append_reading_json(printed, r, &codec);
        },
        error))
        << error;
    // Printed text gathers over all replies, so equality also shows that the reading came back
    // once and not twice.
    EXPECT_EQ(printed, line);
  }
}

// The binary configuration keeps its rule: a later key replaces an earlier
// one that folds the same, and the later spelling is the one strict mode
// expects back.
TEST(Tables, ConfigurationLetsALaterKeyReplaceAnEarlierOne) {
  tvz::CodecOptions codec;
  codec.units.set("KM", "a");
  codec.units.set("km", "b");
  ASSERT_EQ(codec.units.pairs().size(), 1u);
  // "Km" matches neither spelling that was set, so finding "b" shows that lookup folds case.
  EXPECT_EQ(codec.units.lookup("Km"), "b");
  // Must be an ASSERT, as the next line dereferences the pointer.
  ASSERT_NE(codec.units.key_of("b"), nullptr);
  EXPECT_EQ(*codec.units.key_of("b"), "km");
  tvz::Sender sender(codec, 0xA7100001, "");
  std::string error, packet;
  // Both units fold to the same key, but only "km" is the spelling that "b" leads back to. Index 0
  // is therefore sent and index 1 refused.
  for (const char* unit : {"km", "KM"}) {
    ASSERT_TRUE(
        sender.add("{\"aid\":7,\"device\":\"d\",\"ts\":1,\"sensors\":[{\"id\":\"t\",\"unit\":\"" +
                       std::string(unit) + "\",\"value\":1}]}",
                   error))
        << error;
  }
  // One refused reading does not fail the batch. The packets are dropped, since only the statuses
  // matter here.
  ASSERT_TRUE(sender.flush([&](size_t, std::string_view) {}, error)) << error;
  EXPECT_EQ(sender.status(0), TV_BATCH_PACKET);
  EXPECT_EQ(sender.status(1), TV_BATCH_STRICT_UNIT);
}

}  // namespace
