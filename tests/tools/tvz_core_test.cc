// The tool's shared core: packet kinds by command code, plain and secure,
// the named codes as the library reads them, and the source a packet names
// in either frame, and what the library's refusals say.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tesseravolta_veziza.h"
#include "tvz_reply.h"
#include "tvz_wire.h"

namespace {

using tvz::PacketKind;

// Each row ties a plain command code to its secure twin and to the one kind that both must give.
struct KindCase {
  uint8_t plain;
  uint8_t secure;
  PacketKind kind;
};

constexpr KindCase kKinds[] = {
    {TV_CMD_FULL, TV_CMD_FULL_SECURE, PacketKind::kFull},
    {TV_CMD_UNCHANGED, TV_CMD_UNCHANGED_SECURE, PacketKind::kUnchanged},
    {TV_CMD_DIFFERENTIAL, TV_CMD_DIFFERENTIAL_SECURE, PacketKind::kDifferential},
};

TEST(PacketKinds, PlainAndSecureCodesAreTheSameKind) {
  for (const KindCase& c : kKinds) {
    SCOPED_TRACE(static_cast<int>(c.plain));
    EXPECT_EQ(tv_cmd_is_data(c.plain), 1);
    EXPECT_EQ(tv_cmd_is_data(c.secure), 1);
    // The two conversions must undo each other on every row: plain to secure here, secure back to
    // plain on the next line.
    EXPECT_EQ(tv_cmd_secure_variant(c.plain), c.secure);
    EXPECT_EQ(tv_cmd_normalize_data(c.secure), c.plain);
    EXPECT_EQ(tvz::packet_kind(c.plain), c.kind);
    EXPECT_EQ(tvz::packet_kind(c.secure), c.kind);
    // The string form has to go by its first byte, as the two bytes after it are only filler. The
    // cast is needed because braces do not allow narrowing to char.
    const std::string packet{static_cast<char>(c.secure), '\x01', '\x02'};
    EXPECT_EQ(tvz::packet_kind(packet), c.kind);
  }
}

TEST(PacketKinds, AnythingElseIsOther) {
  // The codes are kept as int so that a failure prints a number; a uint8_t would print as a
  // character.
  for (const int cmd : {0, 62, 65, 126, 129, 169, 172, 255}) {
    EXPECT_EQ(tvz::packet_kind(static_cast<uint8_t>(cmd)), PacketKind::kOther) << cmd;
  }
  // An empty packet has no first byte to read, and must still give a kind.
  EXPECT_EQ(tvz::packet_kind(std::string()), PacketKind::kOther);
}

struct SourceCase {
  const char* what;
  std::vector<uint8_t> bytes;
  // When false, the aid beside it is not compared; the test then expects the caller's value to be
  // left alone.
  bool named;
  uint32_t aid;
};

TEST(PacketSource, EitherFrameNamesItsSource) {
  // In a compact frame the low two bits of the first byte give the source's length less one: 0xD1
  // takes two bytes, 12 34, and 0xC3 takes four. Bit 0x04 puts a flags byte before the source. The
  // three-byte check must be there too, so D1 12 34 00 names nothing although its source is whole.
  const std::vector<SourceCase> cases = {
      {"plain",
       {0x3F, 0x01, 0x00, 0x00, 0x00, 0x2A, 0x18, 0x01, 0x8B, 0xCF, 0xE5, 0x68, 0x00, 0x61, 0x62,
        0x63, 0x5F, 0x26, 0xEB},
       true,
       42},
      {"plain, sealed: the last route",
       {0x40, 0x02, 0xD5, 0x25, 0xDE, 0x87, 0x00, 0x00, 0x00, 0x2A, 0x18, 0x01,
        0x8B, 0xCF, 0xE5, 0x68, 0x00, 0x61, 0x62, 0x63, 0x5F, 0xCA, 0x41},
       true,
       42},
      {"plain, cut", {0x3F, 0x01, 0x00, 0x00}, false, 0},
      {"compact differential", {0xE0, 0x2A, 0x5B, 0x01, 0x30, 0x12, 0x42, 0xB3}, true, 42},
      {"compact unchanged", {0xD0, 0x2A, 0x5F, 0x82, 0x0D, 0x3B}, true, 42},
      {"compact, a two-byte source", {0xD1, 0x12, 0x34, 0x00, 0x00, 0x00, 0x00}, true, 0x1234},
      {"compact, a four-byte source",
       {0xC3, 0x89, 0xAB, 0xCD, 0xEF, 0x00, 0x00, 0x00},
       true,
       0x89ABCDEF},
      {"compact, a flags byte first", {0xD4, 0x02, 0x2A, 0x19, 0x00, 0x00, 0x00, 0x00}, true, 42},
      {"compact, the source left to the link", {0xD4, 0x04, 0x5F, 0x82, 0x0D, 0x3B}, false, 0},
      {"compact, cut before its check", {0xD1, 0x12, 0x34, 0x00}, false, 0},
      {"compact, only a first byte with flags", {0xD4}, false, 0},
      {"empty", {}, false, 0},
  };
  for (const SourceCase& c : cases) {
    SCOPED_TRACE(c.what);
    // No row has 7 as its source, so finding 7 afterwards shows that a failed call did not write
    // to aid.
    uint32_t aid = 7;
    const std::string packet(c.bytes.begin(), c.bytes.end());
    EXPECT_EQ(tvz::packet_source(packet, aid), c.named);
    EXPECT_EQ(aid, c.named ? c.aid : 7u);
  }
}

// The first words of each message are what tvz serve sorts its dead letters
// by, and a resync request follows those of a base the receiver lacks.
TEST(Refusals, EachNamesItsErrorAndSource) {
  const struct {
    const char* error;
    const char* starts;
  } cases[] = {
      {"stale_base", "stale packet (\"stale_base\")"},
      {"fusion_receive_apply_failed", "unknown template (\"fusion_receive_apply_failed\")"},
      {"source_let_go", "source let go (\"source_let_go\")"},
      {"unauthenticated", "refused (unauthenticated)"},
      {"replay", "refused (replay)"},
  };
  // One parser serves all the rows, so a refusal must leave it fit to parse the next reply.
  tvz::ReplyParser parser;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    std::string reply =
        std::string(R"({"__packet_meta__":{"source_aid":42},"error":")") + c.error + "\"}";
    // Taken before the padding goes on, because the parser is told the length of the reply alone.
    const size_t len = reply.size();
    reply.append(64, ' ');  // the parser's padding
    tvz::Reading r;
    tvz::PacketMeta meta;
    std::string error;
    // The JSON is well formed, yet parse returns false: a reply that carries an error counts as a
    // failure, and the message is built from its code and source.
    EXPECT_FALSE(parser.parse(reply.data(), len, r, meta, error));
    EXPECT_TRUE(error.starts_with(c.starts)) << error;
    EXPECT_NE(error.find("source 42"), std::string::npos) << error;
  }
}

}  // namespace
