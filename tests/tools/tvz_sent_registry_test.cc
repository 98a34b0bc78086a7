// The gateway's --registry: a source's document reaches DIR only once every
// packet up to the one it reflects is acknowledged, as of that packet's
// stream sequence, and what it writes is a registry file the library reads.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "tesseravolta_veziza.h"
#include "tvz_sent_registry.h"
#include "tvz_sides.h"
#include "tvz_wire.h"

namespace {

namespace fs = std::filesystem;
using tvz::fleet::SentRegistry;

std::string reading(const char* device, int minute, double value) {
  std::ostringstream line;
  line << R"({"device":")" << device << R"(","ts":)" << 1718236800000 + minute * 60000
       << R"(,"sensors":[{"id":"t","value":)" << value << "}]}";
  return line.str();
}

class SentRegistryTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("tvz-sent-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
            testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Sends the readings as one batch; their packets get the next numbers.
  // Returns the sources, in order.
  std::vector<uint32_t> send(tvz::Sender& sender, SentRegistry& registry,
                             const std::vector<std::string>& lines) {
    std::string error;
    for (const std::string& line : lines) EXPECT_TRUE(sender.add(line, error)) << error;
    std::vector<uint32_t> aids;
    std::unordered_map<uint32_t, uint64_t> last;
    EXPECT_TRUE(sender.flush(
        [&](size_t, std::string_view packet) {
          uint64_t header[9];
          ASSERT_EQ(tv_parse_header_min(packet.data(), packet.size(), header, 9), 1);
          const auto aid = static_cast<uint32_t>(header[5]);
          aids.push_back(aid);
          last[aid] = ++number_;
          kinds_.push_back(tvz::packet_kind(packet));
        },
        error))
        << error;
    registry.seal(last, number_);
    return aids;
  }

  // The "stream_seq" of aid's file; 0: no file.
  uint64_t written(uint32_t aid) {
    std::ifstream in(tvz::fleet::registry_path(dir_.string(), aid));
    if (!in) return 0;
    std::stringstream text;
    text << in.rdbuf();
    return tvz::fleet::stream_seq_of(text.str());
  }

  fs::path dir_;
  uint64_t number_ = 0;
  std::vector<tvz::PacketKind> kinds_;
};

TEST_F(SentRegistryTest, WritesOnlyWhatTheStreamHolds) {
  const tvz::CodecOptions codec;
  std::string error;
  std::vector<uint32_t> aids;
  {
    SentRegistry registry(dir_.string());
    tvz::Sender sender(codec, 7, dir_.string());
    aids = send(sender, registry, {reading("a-1", 0, 20.5), reading("b-2", 0, 30.5)});
    ASSERT_EQ(aids.size(), 2u);
    const uint32_t a = aids[0], b = aids[1];

    registry.acked(2, 11);  // b's packet is in, a's (before it) not yet
    EXPECT_TRUE(registry.write_due(true, error)) << error;
    EXPECT_EQ(written(a), 0u);
    EXPECT_EQ(written(b), 0u);
    registry.acked(1, 10);
    EXPECT_TRUE(registry.write_due(true, error)) << error;
    EXPECT_EQ(written(a), 10u);
    EXPECT_EQ(written(b), 11u);

    // a's next two packets: the older acknowledged, the newer not.
    send(sender, registry, {reading("a-1", 1, 21.5)});
    send(sender, registry, {reading("a-1", 2, 22.5)});
    registry.acked(3, 12);
    EXPECT_TRUE(registry.write_due(true, error)) << error;
    EXPECT_EQ(written(a), 12u);
    registry.acked(4, 13);
    EXPECT_TRUE(registry.write_due(false, error)) << error;  // written a moment ago
    EXPECT_EQ(written(a), 12u);
    EXPECT_TRUE(registry.write_due(true, error)) << error;
    EXPECT_EQ(written(a), 13u);
  }
  // The files are the library's: another context goes on from them.
  tvz::Sender later(codec, 8, dir_.string());
  ASSERT_TRUE(later.add(reading("a-1", 3, 22.5), error)) << error;
  tvz::PacketKind kind = tvz::PacketKind::kFull;
  ASSERT_TRUE(later.flush([&](size_t, std::string_view p) { kind = tvz::packet_kind(p); }, error));
  EXPECT_EQ(kinds_.front(), tvz::PacketKind::kFull);
  EXPECT_NE(kind, tvz::PacketKind::kFull);
}

TEST(StreamSeq, FirstMemberOfTheDocument) {
  static const struct {
    const char* doc;
    uint64_t seq;
    const char* out;
  } kCases[] = {
      {"{\n  \"aid\": \"7\"\n}", 42, "{\n  \"stream_seq\": 42,\n  \"aid\": \"7\"\n}"},
      {"{}", 5, "{\n  \"stream_seq\": 5\n}"},
      {"{\n  \"aid\": \"7\"\n}", 0, "{\n  \"aid\": \"7\"\n}"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.doc);
    const std::string out = tvz::fleet::with_stream_seq(c.doc, c.seq);
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(tvz::fleet::stream_seq_of(out), c.seq);
  }
  EXPECT_EQ(tvz::fleet::stream_seq_of("{\"stream_seq\": 99999999999999999999}"), 0u);
  EXPECT_EQ(tvz::fleet::registry_path("R", 42), "R/00/00/42.json");
  EXPECT_EQ(tvz::fleet::registry_path("R", 4294967295u), "R/42/94/4294967295.json");
}

}  // namespace
