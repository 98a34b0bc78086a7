// Compact frames whose link names the source: the sender leaves the source
// id out, the receiver is told it by its caller. The worked example of the
// header byte for byte; a frame read for another source than it was sent
// for is refused (its check and MAC cover the source the caller gave); a
// frame without a source given is refused by name on every receiving path;
// the sending options that cannot leave the id out are refused.
#include <gtest/gtest.h>

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/contexts.h"
#include "common/hex.h"
#include "common/json_calls.h"
#include "common/reading_gen.h"
#include "common/record_writer.h"
#include "handles/context_table.h"
#include "ops/fusion_decompress.h"
#include "tesseravolta_veziza.h"
#include "wire/base64.h"
#include "wire/json_writer.h"

namespace {

using tv_test::from_hex;
using tv_test::to_hex;

using tv_test::fresh_ctx;

const std::string kFull = "dev7.U.AYvP5WgA|t1>ok.Cel:yC|";
const std::string kDiff = "dev7.U.AYvP5lJg|t1>ok.Cel:yM|";
const std::string kSame = "dev7.U.AYvP5zzA|t1>ok.Cel:yM|";

// The packet of one fusion run; "" for a 0 result.
std::string run(uint64_t ctx, uint32_t aid, const std::string& text,
                const std::string& extra = R"(,"compact":true,"link_source":true)") {
  const std::string req = "{\"ctx_id\":" + std::to_string(ctx) + ",\"raw_input\":\"" +
                          std::to_string(aid) + ";" + text + "\"" + extra + "}";
  const tv_test::JsonReply r = tv_test::fusion_run_call(req);
  EXPECT_GE(r.n, 0) << req;
  return r.text;
}

std::string receive_request(uint64_t ctx, const std::string& packet, const std::string& extra) {
  std::string req = "{\"ctx_id\":" + std::to_string(ctx) + ",\"packet_b64\":";
  tv::append_json_string(req, tv::b64_encode(packet));
  return req + extra + "}";
}

// The decompress reply of packet; extra ends the request's members.
std::string receive(uint64_t ctx, const std::string& packet, const std::string& extra) {
  const std::string req = receive_request(ctx, packet, extra);
  const tv_test::JsonReply r = tv_test::fusion_decompress_call(req, 1 << 12);
  EXPECT_GT(r.n, 0) << req;
  return r.text;
}

std::string error_of(const std::string& reply) {
  const size_t at = reply.find("\"error\":\"");
  if (at == std::string::npos) return "";
  return reply.substr(at + 9, reply.find('"', at + 9) - at - 9);
}

std::string time_of(const std::string& reply) {
  const size_t at = reply.find("\"t_raw\":");
  return at == std::string::npos ? "" : reply.substr(at + 8, 13);
}

TEST(LinkSource, WorkedExample) {
  const uint64_t tx = fresh_ctx();
  // The frames of the compact frame's example, with the flags byte 04 in
  // place of the source id, nn 0, and checks over the id 42 the link names.
  const std::string full = run(tx, 42, kFull);
  EXPECT_EQ(to_hex(full), to_hex(from_hex("C4 04") + kFull + from_hex("4A 6F 34")));
  const std::string diff = run(tx, 42, kDiff);
  EXPECT_EQ(to_hex(diff), to_hex(from_hex("E4 04 5B 01 30 3D BC 78")));
  const std::string same = run(tx, 42, kSame);
  EXPECT_EQ(to_hex(same), to_hex(from_hex("D4 04 5F A0 88 3B")));

  const uint64_t rx = fresh_ctx();
  const std::string with_aid = R"(,"link_aid":42,"precision":2)";
  for (const auto& [frame, ms] :
       {std::pair{full, "1700000000000"}, std::pair{diff, "1700000060000"},
        std::pair{same, "1700000120000"}}) {
    const std::string reply = receive(rx, frame, with_aid);
    EXPECT_EQ(error_of(reply), "") << reply;
    EXPECT_NE(reply.find("\"source_aid\":42"), std::string::npos) << reply;
    EXPECT_EQ(time_of(reply), ms) << reply;
  }
  EXPECT_NE(receive(rx, diff, with_aid).find("\"s1_v\":21.56"), std::string::npos);
}

// Two devices that hold the same template and values: a differential frame
// of one read for the other would give a reading that looks right. The
// check covers the source the caller names, so it is stale; a full frame
// read for the wrong device is damaged; a sealed one fails its MAC first.
TEST(LinkSource, AFrameReadForAnotherSourceIsRefused) {
  const uint64_t tx = fresh_ctx();
  const uint64_t rx = fresh_ctx();
  for (const uint32_t aid : {42u, 43u}) {
    EXPECT_EQ(error_of(receive(rx, run(tx, aid, kFull), ",\"link_aid\":" + std::to_string(aid))),
              "");
  }
  const std::string diff = run(tx, 42, kDiff);
  EXPECT_EQ(error_of(receive(rx, diff, R"(,"link_aid":43)")), "stale_base");
  EXPECT_EQ(error_of(receive(rx, run(tx, 44, kFull), R"(,"link_aid":45)")), "CRC16 mismatch");
  // Nothing changed: the frame still reads for its own source, once.
  const std::string reply = receive(rx, diff, R"(,"link_aid":42)");
  EXPECT_EQ(error_of(reply), "") << reply;
  EXPECT_NE(reply.find("\"s1_v\":0.2156"), std::string::npos) << reply;
  // The other device's values are as they were: its own change reads right.
  const std::string other = receive(rx, run(tx, 43, kSame), R"(,"link_aid":43)");
  EXPECT_EQ(error_of(other), "") << other;
  EXPECT_NE(other.find("\"s1_v\":0.2156"), std::string::npos) << other;

  // Sealed: both devices under one key, so only the id tells them apart.
  const uint64_t stx = fresh_ctx();
  const uint64_t srx = fresh_ctx();
  unsigned char key[32];
  for (int i = 0; i < 32; ++i) key[i] = static_cast<unsigned char>(i);
  for (const uint32_t aid : {42u, 43u}) {
    ASSERT_EQ(tv_source_key_set_v1(stx, aid, key, sizeof key), 1);
    ASSERT_EQ(tv_source_key_set_v1(srx, aid, key, sizeof key), 1);
  }
  const std::string sealed = run(stx, 42, kFull);
  ASSERT_EQ(static_cast<uint8_t>(sealed[0]), 0xCC);  // full, sealed, the flags byte
  EXPECT_EQ(error_of(receive(srx, sealed, R"(,"link_aid":43)")), "CRC16 mismatch");
  EXPECT_EQ(error_of(receive(srx, sealed, R"(,"link_aid":42)")), "");
  EXPECT_EQ(error_of(receive(srx, sealed, R"(,"link_aid":42)")), "replay");
}

// Whichever bit of a frame is damaged, read for its own source after the
// frames before it, the reading is the sender's or the frame is refused.
TEST(LinkSource, DamageIsRefused) {
  const uint64_t tx = fresh_ctx();
  const std::vector<std::string> frames = {run(tx, 42, kFull), run(tx, 42, kDiff),
                                           run(tx, 42, kSame)};
  const std::string with_aid = R"(,"link_aid":42)";
  std::vector<std::string> replies;
  {
    tv::ContextTable rx;
    for (const std::string& f : frames) {
      std::string reply;
      tv::fusion_decompress(receive_request(1, f, with_aid), reply, rx);
      ASSERT_EQ(error_of(reply), "") << reply;
      replies.push_back(reply);
    }
  }
  for (size_t k = 0; k < frames.size(); ++k) {
    for (size_t bit = 0; bit < frames[k].size() * 8; ++bit) {
      tv::ContextTable rx;
      std::string reply;
      for (size_t j = 0; j < k; ++j)
        tv::fusion_decompress(receive_request(1, frames[j], with_aid), reply, rx);
      std::string bad = frames[k];
      bad[bit / 8] = static_cast<char>(bad[bit / 8] ^ (1 << (bit % 8)));
      tv::fusion_decompress(receive_request(1, bad, with_aid), reply, rx);
      if (!error_of(reply).empty()) continue;
      // Read: then as sent, for the source the link named.
      EXPECT_NE(reply.find("\"source_aid\":42,"), std::string::npos) << k << " " << bit;
      EXPECT_EQ(reply.substr(reply.find("\"id\"")), replies[k].substr(replies[k].find("\"id\"")))
          << k << " " << bit;
    }
  }
}

TEST(LinkSource, WithoutTheSourceTheFrameIsRefusedByName) {
  const uint64_t tx = fresh_ctx();
  const std::string full = run(tx, 42, kFull);
  const uint64_t rx = fresh_ctx();
  EXPECT_EQ(receive(rx, full, ""), R"({"error":"source_unnamed"})");
  EXPECT_EQ(receive(rx, full, R"(,"link_aid":null)"), R"({"error":"source_unnamed"})");
  EXPECT_EQ(error_of(receive(rx, full, R"(,"link_aid":-1)")), "invalid_json");
  EXPECT_EQ(error_of(receive(rx, full, R"(,"link_aid":4294967296)")), "invalid_json");
  // A frame that names its source is read as it names it, whatever the link says.
  const std::string named = run(fresh_ctx(), 7, kFull, R"(,"compact":true)");
  EXPECT_NE(receive(rx, named, R"(,"link_aid":42)").find("\"source_aid\":7"), std::string::npos);

  // The receive batch: without the flag, and with it.
  for (const bool with_aids : {false, true}) {
    const uint32_t aid = 42;
    const std::string request = tv_test::receive_batch_request(
        fresh_ctx(), "", std::span(&full, 1), 4, with_aids ? TV_RECEIVE_FLAG_LINK_AID : 0u,
        std::nullopt, with_aids ? std::span(&aid, 1) : std::span<const uint32_t>());
    std::string out(1 << 12, '\0');
    const int32_t n =
        tv_fusion_receive_batch_v1(request.data(), request.size(), out.data(), out.size());
    ASSERT_GT(n, 8);
    const std::string reply = out.substr(8, static_cast<size_t>(n) - 8);
    EXPECT_EQ(error_of(reply), with_aids ? "" : "source_unnamed") << reply;
  }
  // An unknown flag, and an item cut short of its aid, are malformed.
  for (const uint32_t flags : {2u, 1u}) {
    tv::testing::RecordWriter w;
    w.u32(0).u32(1).u32(flags).u32(4).u32(1).text("");
    if (flags == 1u) w.u8(0).u8(0);
    char out[64];
    EXPECT_EQ(tv_fusion_receive_batch_v1(w.bytes().data(), w.bytes().size(), out, sizeof out), 0)
        << flags;
  }

  // The struct readings: without aids, and with them.
  const tv_receive_options_v1 ro = {fresh_ctx(), 4, nullptr};
  const tv_packet_v1 packet = {reinterpret_cast<const unsigned char*>(full.data()), full.size(), 0};
  tv_received_v1 got{};
  char arena[1024];
  ASSERT_EQ(tv_receive_packets_v1(&ro, &packet, 1, &got, arena, sizeof arena), 1);
  EXPECT_EQ(got.status, TV_E_SOURCE_UNNAMED);
  EXPECT_STREQ(tv_status_name_v1(got.status), "source_unnamed");
  EXPECT_EQ(tv_receive_linked_packets_v1(&ro, nullptr, &packet, 1, &got, arena, sizeof arena),
            -TV_E_ARGUMENT);
  const uint32_t aid = 42;
  ASSERT_EQ(tv_receive_linked_packets_v1(&ro, &aid, &packet, 1, &got, arena, sizeof arena), 1);
  EXPECT_EQ(got.status, TV_OK);
  EXPECT_EQ(got.reading.source, 42u);
  EXPECT_STREQ(got.reading.device, "dev7");
}

// A compact frame refused before any context is looked up has the status of
// its reply in the struct readings, as a plain one has.
TEST(LinkSource, CompactFramesRefusedUnreadHaveTheirStatus) {
  std::string damaged = run(fresh_ctx(), 42, kFull, R"(,"compact":true)");
  damaged[5] = static_cast<char>(damaged[5] ^ 1);
  const struct {
    std::string frame;
    int32_t status;
  } cases[] = {
      {from_hex("C4 04"), TV_E_PACKET_TOO_SHORT},
      {from_hex("C4 00 00 00 00"), TV_E_INCOMPLETE_HEADER},        // a flags byte of none
      {from_hex("E0 2A 80 80 00 00 00"), TV_E_INCOMPLETE_HEADER},  // a time varint cut short
      {damaged, TV_E_CRC16_MISMATCH},
      {run(fresh_ctx(), 42, kFull), TV_E_SOURCE_UNNAMED},
  };
  const tv_receive_options_v1 ro = {fresh_ctx(), 4, nullptr};
  for (const auto& c : cases) {
    const tv_packet_v1 packet = {reinterpret_cast<const unsigned char*>(c.frame.data()),
                                 c.frame.size(), 0};
    tv_received_v1 got{};
    char arena[256];
    ASSERT_EQ(tv_receive_packets_v1(&ro, &packet, 1, &got, arena, sizeof arena), 1);
    EXPECT_EQ(got.status, c.status) << to_hex(c.frame);
  }
}

// Keyframes go as for any compact frame, and still leave the source out.
TEST(LinkSource, Keyframes) {
  const uint64_t tx = fresh_ctx();
  std::string firsts;
  for (int i = 0; i < 4; ++i) {
    firsts +=
        run(tx, 42, kFull, R"(,"compact":true,"link_source":true,"full_every":2)").substr(0, 2);
  }
  EXPECT_EQ(to_hex(firsts), "C4 04 D4 04 D4 04 C4 04");
}

// Only a compact frame can leave its source id out.
TEST(LinkSource, OnlyCompactFramesLeaveTheSourceOut) {
  EXPECT_EQ(run(fresh_ctx(), 42, kFull, R"(,"link_source":true)"), R"({"error":"invalid_json"})");
  EXPECT_EQ(run(fresh_ctx(), 42, kFull, R"(,"link_source":false)").substr(0, 1), "?");

  const tv_config_v1 config = {4, 1, nullptr, 0, nullptr, 0};
  const int64_t compressor = tv_compressor_from_config_v1(&config);
  ASSERT_GT(compressor, 0);
  tv_sensor_v1 sensor = {"t", "ok", "celsius", 21.4};
  tv_reading_v1 r{};
  r.source = 300;
  r.device = "th-0007";
  r.state = "online";
  r.time = 1718236800000;
  r.sensors = &sensor;
  r.sensor_count = 1;
  unsigned char out[512];
  tv_packet_v1 p{};
  tv_send_options_v1 so = {static_cast<uint64_t>(compressor), fresh_ctx(),
                           TV_BATCH_FLAG_LINK_SOURCE, 0, nullptr};
  EXPECT_EQ(tv_send_readings_v1(&so, &r, 1, &p, out, sizeof out), -TV_E_ARGUMENT);
  so.flags = TV_BATCH_FLAG_COMPACT | TV_BATCH_FLAG_LINK_SOURCE;
  ASSERT_EQ(tv_send_readings_v1(&so, &r, 1, &p, out, sizeof out), 1);
  ASSERT_EQ(p.status, TV_OK);
  // Full, flags byte 04, no source bytes: source 300 would take two.
  EXPECT_EQ(p.data[0], 0xC4);
  EXPECT_EQ(p.data[1], 0x04);
  EXPECT_EQ(tv_compressor_free_v1(static_cast<uint64_t>(compressor)), 1);
}

}  // namespace
