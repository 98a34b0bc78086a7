/*
 * Drives the JSON export tv_fusion_run_json_v1 and checks the packets it gives, down to single
 * bytes. The first byte of a packet tells what was sent: 63 is a full packet, 127 an unchanged
 * reading, 170 a differential one. Which of them comes depends on what the context or its registry
 * file already holds, so the state tests start from a fresh context and rely on the order of their
 * calls. A refused request still gives a positive length, with a JSON error text in place of a
 * packet.
 */
#include "ops/fusion_run.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <string>

#include "common/contexts.h"
#include "common/hex.h"
#include "common/json_calls.h"
#include "common/temp_dir.h"
#include "tesseravolta_veziza.h"
#include "wire/frame.h"

namespace {

using tv_test::from_hex;
using tv_test::TempDir;
using tv_test::to_hex;

// Source 17 with four values, counted from 0: ok, yC, ok and GvVq. The differential tests replace
// value 1, yC, by yD.
const std::string kLine = "17;dev7.U.AYvP5WgA|t1>ok.Cel:yC|p1>ok.Pa:GvVq|&u4pruyd|@aGk";

using tv_test::fresh_ctx;

// The line is pasted in unescaped, so callers write JSON escapes themselves, such as \\t for a
// tab. The extra text lands just before the closing brace and must bring its own leading comma.
std::string request(uint64_t ctx, const std::string& line, const std::string& extra = "") {
  return "{\"ctx_id\":" + std::to_string(ctx) + ",\"raw_input\":\"" + line + "\"" + extra + "}";
}

// Runs the export with a buffer of the documented bound; "" for a 0 result.
std::string run(const std::string& req) {
  const tv_test::JsonReply r = tv_test::fusion_run_call(req);
  // A negative result is the size a reply needs when it does not fit, so here it would mean that
  // the documented bound is too small.
  EXPECT_GE(r.n, 0) << req;
  return r.text;
}

TEST(FusionRun, WorkedExample) {
  const uint64_t ctx = fresh_ctx();
  const std::string req = request(ctx, kLine);
  ASSERT_EQ(kLine.size(), 59u);

  const std::string full = run(req);
  // 13 header bytes, the 59 bytes of the line with its source prefix, and 3 closing bytes: 75.
  EXPECT_EQ(full.size(), 75u);
  // In the header 3F is 63, 00 00 00 11 is source 17 and 18 is template id 24, the first one a
  // context gives out.
  EXPECT_EQ(to_hex(full), to_hex(from_hex("3F 01 00 00 00 11 18 01 8B CF E5 68 00") + kLine +
                                 from_hex("75 26 7F")));

  const std::string unchanged = run(req);
  // An unchanged reading has no body: 13 header bytes and 3 closing bytes make 16.
  EXPECT_EQ(to_hex(unchanged), "7F 01 00 00 00 11 18 01 8B CF E5 68 00 00 6F 97");

  // The relay is the same operation on the same state.
  EXPECT_EQ(to_hex(unchanged), [&] {
    // A relay with a state of its own would answer with the 75-byte full packet. That does not fit
    // in 64 bytes, so n would be negative, the string empty and the comparison would fail.
    std::string out(64, '\0');
    const int32_t n = tv_fusion_relay_json_v1(req.data(), req.size(), out.data(), out.size());
    out.resize(n > 0 ? n : 0);
    return to_hex(out);
  }());
}

TEST(FusionRun, DifferentialAfterOneValueChanges) {
  const uint64_t ctx = fresh_ctx();
  // Teaches the context the template and its values; without this call the changed line would go
  // out in full.
  run(request(ctx, kLine));
  const std::string changed = "17;dev7.U.AYvP5WgA|t1>ok.Cel:yD|p1>ok.Pa:GvVq|&u4pruyd|@aGk";
  const std::string diff = run(request(ctx, changed));
  ASSERT_GE(diff.size(), 16u);
  EXPECT_EQ(static_cast<uint8_t>(diff[0]), 170);
  // Mask of 4 values with value 1 set, then the new value "yD".
  EXPECT_EQ(to_hex(diff.substr(13, diff.size() - 16)), "02 02 79 44");
}

TEST(FusionRun, Strategy) {
  // Case does not matter, but the spelling does: a trailing space or a hyphen stops the match. An
  // unmatched strategy is no error; the reading is sent as if none had been given.
  static const struct {
    const char* strategy;
    bool full;
  } kCases[] = {
      {"full", true},         {"FULL", true},   {"Full_Packet", true},
      {"full_packet", true},  {"full ", false}, {"fullpacket", false},
      {"full-packet", false}, {"", false},      {"incremental", false},
  };
  for (const auto& c : kCases) {
    const uint64_t ctx = fresh_ctx();
    // After this call a repeat would be 127, so a 63 below can come only from the strategy.
    run(request(ctx, kLine));
    const std::string again =
        run(request(ctx, kLine, std::string(",\"strategy\":\"") + c.strategy + "\""));
    ASSERT_FALSE(again.empty()) << c.strategy;
    EXPECT_EQ(static_cast<uint8_t>(again[0]), c.full ? 63 : 127) << c.strategy;
  }
}

TEST(FusionRun, SourceId) {
  // Whitespace around the number is trimmed, Unicode spaces included, and a plus sign is accepted.
  // A missing, negative, inner-spaced or overflowing number gives source 0 instead of an error. A
  // numeric src_aid wins over the prefix, while null counts as absent.
  static const struct {
    const char* prefix;
    const char* src_aid;  // JSON text or null
    uint32_t expected;
  } kCases[] = {
      {"42;", nullptr, 42}, {" 42\\t;", nullptr, 42},    {"+42;", nullptr, 42},
      {"-1;", nullptr, 0},  {"4294967296;", nullptr, 0}, {"4294967295;", nullptr, 4294967295u},
      {"", nullptr, 0},     {"+;", nullptr, 0},          {"4 2;", nullptr, 0},
      {"42;", "7", 7},      {"42;", "null", 42},         {"\\u00a042\\u3000;", nullptr, 42},
  };
  for (const auto& c : kCases) {
    const std::string extra = c.src_aid ? std::string(",\"src_aid\":") + c.src_aid : "";
    const std::string packet =
        run(request(fresh_ctx(), std::string(c.prefix) + "d.s.AYvP5WgA|x>y:1|", extra));
    uint64_t h[9];
    ASSERT_EQ(tv_parse_header_min(packet.data(), packet.size(), h, 9), 1) << c.prefix;
    // Field 5 of the parsed header is the source id.
    EXPECT_EQ(h[5], c.expected) << c.prefix;
  }
  EXPECT_EQ(tv::source_id_of_line("42;x"), 42u);
  EXPECT_EQ(tv::source_id_of_line("no semicolon"), 0u);
}

TEST(FusionRun, InvalidRequests) {
  // Apart from the empty entry, these fail while the request is read: trailing text, duplicate
  // members, a ctx_id that is not a plain unsigned 64-bit integer, wrong types, a lone surrogate,
  // bad UTF-8, or an array with too few or too many items. Null is refused for ctx_id, raw_input
  // and strategy, yet accepted for src_aid and registry_root in the next test.
  static const char* kInvalid[] = {
      "",  // never reaches the reader: empty input is 0
      "{\"raw_input\":\"17;a.b|\"} x",
      "{\"raw_input\":\"17;a.b|\",\"raw_input\":\"17;a.b|\"}",
      "{\"ctx_id\":1,\"ctx_id\":1,\"raw_input\":\"a.b|\"}",
      "{\"ctx_id\":\"1\",\"raw_input\":\"a.b|\"}",
      "{\"ctx_id\":-1,\"raw_input\":\"a.b|\"}",
      "{\"ctx_id\":1.0,\"raw_input\":\"a.b|\"}",
      "{\"ctx_id\":1e2,\"raw_input\":\"a.b|\"}",
      "{\"ctx_id\":18446744073709551616,\"raw_input\":\"a.b|\"}",
      "{\"ctx_id\":null,\"raw_input\":\"a.b|\"}",
      "{\"raw_input\":null}",
      "{\"ctx_id\":1}",
      "{\"raw_input\":\"a.b|\",\"strategy\":null}",
      "{\"raw_input\":\"a.b|\",\"src_aid\":4294967296}",
      "{\"raw_input\":\"a.b|\",\"registry_root\":5}",
      "{\"raw_input\":\"a.b|\\ud800\"}",
      "{\"raw_input\":\"a.b|\xC3\x28\"}",
      "[\"1\",\"a.b|\"]",
      "[1]",
      "[1,\"a.b|\",\"\",null,null,6]",
      "\"a.b|\"",
      "{\"raw_input\":\"a.b|\"",
  };
  for (const char* req : kInvalid) {
    const std::string r = req;
    std::string out(64, '\0');
    const int32_t n = tv_fusion_run_json_v1(r.data(), r.size(), out.data(), out.size());
    if (r.empty()) {
      EXPECT_EQ(n, 0);
      continue;
    }
    // The error text is exactly 24 bytes, and the call reports it as an ordinary reply.
    ASSERT_EQ(n, 24) << r;
    EXPECT_EQ(out.substr(0, 24), "{\"error\":\"invalid_json\"}");
  }
  // The brackets balance and unknown members are otherwise ignored, so it is the nesting depth
  // that gets this request refused.
  std::string deep =
      "{\"raw_input\":\"a.b|\",\"x\":" + std::string(5000, '[') + std::string(5000, ']') + "}";
  EXPECT_EQ(run(deep), "{\"error\":\"invalid_json\"}");
}

TEST(FusionRun, ValidRequestForms) {
  const uint64_t ctx = fresh_ctx();
  static const std::string kForms[] = {
      "[" + std::to_string(ctx) + ",\"5;d.s.AYvP5WgA|x>y:1|\"]",
      " {\"raw_input\":\"5;d.s.AYvP5WgA|x>y:1|\",\"unknown\":[1,{}],\"ctx_id\":" +
          std::to_string(ctx) + "}\r\n\t ",
      "[" + std::to_string(ctx) + ",\"5;d.s.AYvP5WgA|x>y:1|\",\"\",null,null]",
      "{\"ctx_id\":" + std::to_string(ctx) +
          ",\"raw_input\":\"5;d.s.AYvP5WgA|x>y:1|\",\"src_aid\":null,\"registry_root\":null}",
  };
  // All forms name the same context and the same reading. Only the first may be full; a later 127
  // shows that the form was read into the same context, source and text.
  bool first = true;
  for (const auto& req : kForms) {
    const std::string packet = run(req);
    ASSERT_FALSE(packet.empty()) << req;
    EXPECT_EQ(static_cast<uint8_t>(packet[0]), first ? 63 : 127) << req;
    first = false;
  }
}

TEST(FusionRun, DecompositionFailures) {
  // These are well-formed JSON, so they pass the reader and fail in the split of the line. The
  // last two contain \x01 and {TS}, which template signatures use as their own placeholders.
  for (const char* line : {"", "5;", "a|x>y:1|", "a.b.c", "a.b|\\u0001", "a.b|{TS}"}) {
    EXPECT_EQ(run(request(fresh_ctx(), line)), "{\"error\":\"auto_decompose_failed\"}") << line;
  }
}

TEST(FusionRun, RegistryFilesAndRestart) {
  TempDir dir;
  const std::string root = ",\"registry_root\":\"" + dir.path() + "\"";
  const std::string file = dir.path() + "/00/00/17.json";
  const uint64_t sender = fresh_ctx();

  EXPECT_EQ(static_cast<uint8_t>(run(request(sender, kLine, root))[0]), 63);
  ASSERT_TRUE(std::filesystem::exists(file));

  // Unchanged: no file written.
  std::filesystem::remove(file);
  // The context still knows the reading from memory, so removing the file does not turn this into
  // a full packet.
  EXPECT_EQ(static_cast<uint8_t>(run(request(sender, kLine, root))[0]), 127);
  EXPECT_FALSE(std::filesystem::exists(file));

  // Changed value: differential packet and the file is rewritten.
  const std::string changed = "17;dev7.U.AYvP5WgA|t1>ok.Cel:yD|p1>ok.Pa:GvVq|&u4pruyd|@aGk";
  EXPECT_EQ(static_cast<uint8_t>(run(request(sender, changed, root))[0]), 170);
  ASSERT_TRUE(std::filesystem::exists(file));

  // A restarted sender (a fresh context) continues from the file.
  const uint64_t restarted = fresh_ctx();
  // The file holds the yD reading written last, so the fresh context sees no change.
  EXPECT_EQ(static_cast<uint8_t>(run(request(restarted, changed, root))[0]), 127);
  const std::string diff = run(request(restarted, kLine, root));
  EXPECT_EQ(static_cast<uint8_t>(diff[0]), 170);
  // The template keeps id 24 across the restart, so a receiver can still match it.
  EXPECT_EQ(static_cast<uint8_t>(diff[6]), 24);

  // Without the root a fresh context starts over.
  EXPECT_EQ(static_cast<uint8_t>(run(request(fresh_ctx(), kLine))[0]), 63);
}

// Template ids 24..255 fit a frame; the 233rd new signature takes over the
// id of the least recently used template, and the file never holds more.
TEST(FusionRun, TemplateIdsAreReusedOnceTheFrameRangeIsUsedUp) {
  TempDir dir;
  const std::string root = ",\"registry_root\":\"" + dir.path() + "\"";
  const uint64_t ctx = fresh_ctx();
  // Ids 24 to 255 are 232 templates: d0 takes 24, d1 takes 25 and d231 takes 255.
  for (int i = 0; i < 232; ++i) {
    const std::string line = "9;d" + std::to_string(i) + ".s.AYvP5WgA|x>y:1|";
    ASSERT_FALSE(run(request(ctx, line, root)).empty()) << i;
  }
  // d0 (tid 24) used again: d1 (tid 25) is now the least recently used.
  EXPECT_EQ(static_cast<uint8_t>(run(request(ctx, "9;d0.s.AYvP5WgA|x>y:1|", root))[0]), 127);
  const std::string packet = run(request(ctx, "9;overflow.s.AYvP5WgA|x>y:1|", root));
  ASSERT_FALSE(packet.empty());
  EXPECT_EQ(static_cast<uint8_t>(packet[0]), 63);
  EXPECT_EQ(static_cast<uint8_t>(packet[6]), 25);
  // d1 is forgotten: it comes back as a new template under the next id.
  const std::string again = run(request(ctx, "9;d1.s.AYvP5WgA|x>y:1|", root));
  EXPECT_EQ(static_cast<uint8_t>(again[0]), 63);
  // With d0 used again and 25 taken over, d2 is the least recently used, and its id is 26.
  EXPECT_EQ(static_cast<uint8_t>(again[6]), 26);
  const std::string file = tv_test::read_file(dir.path() + "/00/00/9.json");
  // No id past 255 may reach the file, and equal first and last positions mean the new signature
  // is not stored twice.
  EXPECT_EQ(file.find("\"256\""), std::string::npos);
  EXPECT_EQ(file.find("overflow"), file.rfind("overflow"));
}

TEST(FusionRun, SizeQueryAdvancesTheState) {
  const uint64_t ctx = fresh_ctx();
  const std::string req = request(ctx, kLine);
  // A null buffer asks only for the size, given as a negative number, but the reading counts as
  // sent. The full packet of 75 bytes is not offered again.
  EXPECT_EQ(tv_fusion_run_json_v1(req.data(), req.size(), nullptr, 0), -75);
  // The retry gets the packet of the advanced state.
  EXPECT_EQ(tv_fusion_run_json_v1(req.data(), req.size(), nullptr, 1000), -16);
  std::string out(15, 'x');
  EXPECT_EQ(tv_fusion_run_json_v1(req.data(), req.size(), out.data(), out.size()), -16);
  // One byte short of 16, the call writes nothing at all.
  EXPECT_EQ(out, std::string(15, 'x'));
}

// The documented bound holds for every reply: packets of long lines, with
// escapes, and the error texts of the shortest requests.
TEST(FusionRun, DocumentedBufferBoundSuffices) {
  // A fixed seed keeps the 200 generated requests the same on each run.
  std::mt19937 rng(11);
  std::vector<std::string> reqs = {"x", "{}", "[]", "{\"raw_input\":\"\"}", "[0,\"a\"]"};
  for (int i = 0; i < 200; ++i) {
    std::string line = std::to_string(rng() % 50) + ";d.s.AYvP5WgA|";
    const int sensors = static_cast<int>(rng() % 6);
    for (int k = 0; k < sensors; ++k)
      line += "s" + std::to_string(k) + ">ok.\\u00b0C:" + std::to_string(rng() % 1000) + "|";
    // About half go to fresh contexts, the others share context 0, which the sealed pass below
    // runs again.
    reqs.push_back(rng() % 2 ? request(fresh_ctx(), line) : "[0,\"" + line + "\"]");
  }
  for (const auto& req : reqs) {
    const int32_t need = tv_fusion_run_json_v1(req.data(), req.size(), nullptr, 0);
    EXPECT_LE(static_cast<size_t>(need < 0 ? -need : need), TV_FUSION_RUN_OUT_BOUND(req.size()))
        << req;
  }
  // Sealed packets too: every source keyed in context 0 (the arrays' context).
  const std::string key(32, 'k');
  // The generated lines use sources 0 to 49, so this covers each of them.
  for (uint32_t aid = 0; aid < 50; ++aid)
    ASSERT_EQ(tv_source_key_set_v1(0, aid, key.data(), key.size()), 1);
  for (const auto& req : reqs) {
    if (!req.starts_with("[0,")) continue;
    const int32_t need = tv_fusion_run_json_v1(req.data(), req.size(), nullptr, 0);
    EXPECT_LE(static_cast<size_t>(need < 0 ? -need : need), TV_FUSION_RUN_OUT_BOUND(req.size()))
        << req;
  }
  // Keys outlive the test in context 0, and later packets from there would be sealed too.
  for (uint32_t aid = 0; aid < 50; ++aid) tv_source_key_remove_v1(0, aid);
  // A host-set limit gives the shortest requests its longest fixed reply.
  tv_limits_v1 tiny{};
  tiny.signature_bytes = 1;
  ASSERT_EQ(tv_context_set_limits_v1(7, &tiny), 1);
  const std::string shortest = R"([7,"a.b|"])";
  // The buffer is exactly the bound for a 10-byte request, while the reply is 43 bytes, so the
  // bound needs a constant part.
  std::string out(TV_FUSION_RUN_OUT_BOUND(shortest.size()), '\0');
  const int32_t n = tv_fusion_run_json_v1(shortest.data(), shortest.size(), out.data(), out.size());
  ASSERT_GT(n, 0);
  EXPECT_EQ(out.substr(0, static_cast<size_t>(n)),
            R"({"error":"limit","limit":"signature_bytes"})");
  // Zero fields select the defaults, which puts context 7 back for other tests.
  const tv_limits_v1 defaults{};
  ASSERT_EQ(tv_context_set_limits_v1(7, &defaults), 1);
}

}  // namespace
