/*
 * Rebuilds fact texts from a signature, a time text and a list of values, and compares them byte
 * for byte. The signature's first "{TS}" gives way to the time text and its 0x01 bytes are slots
 * filled with the values in order. Two routes must agree: rebuild_fact_text in one call, and
 * fact_cuts followed by rebuild_fact_text_at, which reuses the cuts it found.
 */
#include "compress/fact_rebuild.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/hex.h"

namespace {

using tv_test::from_hex;
using tv_test::to_hex;
using Values = std::vector<std::string>;

TEST(RebuildFactText, WorkedExample) {
  // In letters the signature is x{TS}y, a slot, z, a slot. With time "AAAB" and values "12" and
  // "ab" the result is "xAAABy12zab".
  const std::string sig = from_hex("78 7B 54 53 7D 79 01 7A 01");
  const Values values = {from_hex("31 32"), from_hex("61 62")};
  auto text = tv::rebuild_fact_text(sig, from_hex("41 41 41 42"), values);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(to_hex(*text), "78 41 41 41 42 79 31 32 7A 61 62");
}

TEST(RebuildFactText, Cases) {
  // A row whose text is nullopt must be refused; the others give the expected text.
  static const struct {
    const char* name;
    std::string sig;
    std::string ts;
    Values values;
    std::optional<std::string> text;
  } kCases[] = {
      {"slots left over stay",
       "h.{TS}|\x01|\x01|\x01|",
       "T",
       {"a", "b"},
       std::string("h.T|a|b|\x01|")},
      {"fewer slots than values", "h.{TS}|\x01|", "T", {"a", "b"}, std::nullopt},
      // Sized for four slots, the text of one would run past its room.
      {"fewer slots than empty values", "h.{TS}|\x01|", "T", {"", "", "", ""}, std::nullopt},
      {"no time mark", "h.TS|\x01|", "T", {"a"}, std::nullopt},
      {"shorter than the mark", "{TS", "T", {}, std::nullopt},
      {"only the first mark is the time", "{TS}{TS}\x01", "T", {"a"}, std::string("T{TS}a")},
      {"slot before the mark", "\x01{TS}\x01", "T", {"a", "b"}, std::string("aTb")},
      {"empty time text and values", "h.{TS}|\x01:\x01|", "", {"", ""}, std::string("h.|:|")},
      // One pass over the signature: slot bytes inside the time text or a
      // value are never taken for slots.
      {"slot byte in the time text",
       "x{TS}y\x01z\x01",
       "T\x01",
       {"a", "b"},
       std::string("xT\x01yazb")},
      {"slot byte in a value", "x{TS}y\x01z\x01", "T", {"a\x01", "b"}, std::string("xTya\x01zb")},
      {"time mark in a value", "x{TS}\x01\x01", "T", {"{TS}", "b"}, std::string("xT{TS}b")},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto text = tv::rebuild_fact_text(c.sig, c.ts, c.values);
    ASSERT_EQ(text.ok(), c.text.has_value());
    if (c.text) {
      // Compared as hex so that a slot byte left in the text is visible when a case fails.
      EXPECT_EQ(to_hex(*text), to_hex(*c.text));
    }
    // The same from the signature's cuts, found once.
    std::vector<tv::FactCut> cuts;
    // Cuts depend on the signature and the number of values, not on their contents, and must be
    // refused in the same cases as the full rebuild.
    ASSERT_EQ(tv::fact_cuts(c.sig, c.values.size(), cuts).ok(), c.text.has_value());
    if (c.text) {
      const std::vector<std::string_view> views(c.values.begin(), c.values.end());
      // The output starts non-empty to show that its old content is replaced, not appended to.
      std::string at = "left from before";
      tv::rebuild_fact_text_at(c.sig, cuts, c.ts, views, at);
      EXPECT_EQ(to_hex(at), to_hex(*c.text));
    }
  }
}

}  // namespace
