// The tool's shared core: packet kinds by command code, plain and secure,
// and the named codes as the library reads them.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "tesseravolta_veziza.h"
#include "tvz_wire.h"

namespace {

using tvz::PacketKind;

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
    EXPECT_EQ(tv_cmd_secure_variant(c.plain), c.secure);
    EXPECT_EQ(tv_cmd_normalize_data(c.secure), c.plain);
    EXPECT_EQ(tvz::packet_kind(c.plain), c.kind);
    EXPECT_EQ(tvz::packet_kind(c.secure), c.kind);
    const std::string packet{static_cast<char>(c.secure), '\x01', '\x02'};
    EXPECT_EQ(tvz::packet_kind(packet), c.kind);
  }
}

TEST(PacketKinds, AnythingElseIsOther) {
  for (const int cmd : {0, 62, 65, 126, 129, 169, 172, 255}) {
    EXPECT_EQ(tvz::packet_kind(static_cast<uint8_t>(cmd)), PacketKind::kOther) << cmd;
  }
  EXPECT_EQ(tvz::packet_kind(std::string()), PacketKind::kOther);
}

}  // namespace
