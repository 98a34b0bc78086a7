// The receiving side end to end through tv_fusion_decompress_json_v1: exact
// replies, what each packet kind does to the context's state, and the
// registry files around it.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "common/contexts.h"
#include "common/fusion_test_util.h"
#include "common/hex.h"
#include "common/json_calls.h"
#include "compress/decompose.h"
#include "fusion/encoder.h"
#include "fusion/fusion_state.h"
#include "handles/context_table.h"
#include "handles/process_tables.h"
#include "ops/fusion_decompress.h"
#include "store/registry_file.h"
#include "store/registry_files.h"
#include "store/registry_text.h"
#include "tesseravolta_veziza.h"
#include "wire/base64.h"
#include "wire/bytes.h"
#include "wire/command.h"
#include "wire/crc.h"
#include "wire/frame.h"
#include "wire/json_writer.h"

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLine = "17;dev7.U.AYvP5WgA|t1>ok.Cel:yC|p1>ok.Pa:GvVq|&u4pruyd|@aGk";
constexpr std::string_view kFullB64 =
    "PwEAAAARGAGLz+VoADE3O2RldjcuVS5BWXZQNVdnQXx0MT5vay5DZWw6eUN8cDE+"
    "b2suUGE6R3ZWcXwmdTRwcnV5ZHxAYUdrdSZ/";
// Command 127 has an empty body, so this packet is just the 13 header bytes and 3 check bytes.
// Sixteen bytes leave one over in the last base64 group, hence the "==" that a case in
// FixedReplies cuts off.
constexpr std::string_view kUnchangedB64 = "fwEAAAARGAGLz+VoAABvlw==";
// Replies are compared as text, so key order (by byte value) and number format matter as much as
// the values themselves.
constexpr std::string_view kFullReply =
    R"({"__packet_meta__":{"base_cmd":63,"cmd":63,"crc16_ok":true,"secure":false,"source_aid":17,)"
    R"("tid":24,"timestamp_raw":1700000000000},"geohash":"u4pruyd","id":"dev7","msg":"hi","s":"U",)"
    R"("s1_id":"t1","s1_s":"ok","s1_u":"Cel","s1_v":0.2146,"s2_id":"p1","s2_s":"ok","s2_u":"Pa",)"
    R"("s2_v":1013.25,"t_raw":1700000000000})";
// The reading of kLine, without the braces and the header object.
constexpr std::string_view kLineReading =
    R"("geohash":"u4pruyd","id":"dev7","msg":"hi","s":"U","s1_id":"t1","s1_s":"ok","s1_u":"Cel",)"
    R"("s1_v":0.2146,"s2_id":"p1","s2_s":"ok","s2_u":"Pa","s2_v":1013.25,"t_raw":1700000000000)";
// The same number stands before ";" in kLine, but the receiver takes the source from the frame's
// routes and not from that prefix.
constexpr uint32_t kAid = 17;
// The frame holds this as six bytes and kLine holds it as the token AYvP5WgA. A rebuilt text takes
// its time from the frame header, so both forms must stand for the same number if the full and the
// unchanged reply are to agree on t_raw.
constexpr uint64_t kTs = 1700000000000;

using tv_test::fresh_ctx;

// Joins texts by appending (operator+ chains trip g++ 12's -Wrestrict at -O3).
std::string cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) out.append(p);
  return out;
}

using Reply = tv_test::JsonReply;

Reply call(std::string_view request) { return tv_test::fusion_decompress_call(request, 8192); }

// An empty root leaves the registry_root member out altogether. The closing brace must stay the
// last character, because Precision inserts a further member right before it.
std::string request_b64(uint64_t ctx, std::string_view b64, std::string_view root = {}) {
  std::string r = cat({"{\"ctx_id\":", std::to_string(ctx), ",\"packet_b64\":"});
  tv::append_json_string(r, b64);
  if (!root.empty()) {
    r += ",\"registry_root\":";
    tv::append_json_string(r, root);
  }
  r += "}";
  return r;
}

// Takes the raw packet bytes, so a test can build or damage a frame before it is turned into
// base64.
std::string request(uint64_t ctx, std::string_view packet, std::string_view root = {}) {
  return request_b64(ctx, tv::b64_encode(packet), root);
}

std::string decompress(uint64_t ctx, std::string_view packet, std::string_view root = {}) {
  return call(request(ctx, packet, root)).text;
}

// Any frame, route AIDs as given (the last one is the source).
std::string frame(uint8_t cmd, const std::vector<uint32_t>& routes, uint8_t tid, uint64_t ts,
                  std::string_view body) {
  // The layout is command, route count, 4 bytes per route, tid, 6 time bytes, body, CRC-8 and
  // CRC-16. Without routes and body that makes 12 bytes, and one route makes it 16, which is where
  // the length cases in FixedReplies and Replies come from.
  std::string p;
  p.push_back(static_cast<char>(cmd));
  // The count has one byte, so routes may hold at most 255 entries; 256 would be written as 0 and
  // the route bytes would be read as tid and time.
  p.push_back(static_cast<char>(routes.size()));
  for (uint32_t r : routes) tv::append_u32be(p, r);
  p.push_back(static_cast<char>(tid));
  // Writes the low 48 bits with the high byte first, so 0x030405060708 goes out as 03 04 05 06 07
  // 08. Higher bits are dropped.
  for (int shift = 40; shift >= 0; shift -= 8) p.push_back(static_cast<char>(ts >> shift));
  p += body;
  // The CRC-8 covers the body alone. It must be appended before the CRC-16 is computed, since that
  // one runs over all bytes so far, this one included.
  p.push_back(static_cast<char>(tv::frame_crc8(body.data(), body.size())));
  const uint16_t crc = tv::frame_crc16(p.data(), p.size());
  p.push_back(static_cast<char>(crc >> 8));
  p.push_back(static_cast<char>(crc));
  return p;
}

std::string meta(int base_cmd, int cmd, bool crc_ok, bool secure, uint32_t aid, int tid,
                 uint64_t ts) {
  return cat({"\"__packet_meta__\":{\"base_cmd\":", std::to_string(base_cmd),
              ",\"cmd\":", std::to_string(cmd), ",\"crc16_ok\":", crc_ok ? "true" : "false",
              ",\"secure\":", secure ? "true" : "false", ",\"source_aid\":", std::to_string(aid),
              ",\"tid\":", std::to_string(tid), ",\"timestamp_raw\":", std::to_string(ts), "}"});
}

// The sending side as the fusion run drives it: decompose, encode under the
// lock, frame (the whole line as a full body, the record's payload otherwise).
struct Sender {
  // Kept between sends, which is what decides the packet kind: the first kLine gives command 63,
  // the same line again gives 127, and a line with the same template but another value gives 170.
  tv::FusionState state;
  uint32_t aid = kAid;

  // The checks are EXPECT because gtest's ASSERT returns without a value and so cannot be used in
  // a function that returns a string.
  std::string send(std::string_view line) {
    tv::DecomposedFact fact;
    EXPECT_TRUE(tv::decompose_fact(line, fact).ok()) << line;
    // The lambda keeps the lock to the encode call, which works on the shared state; the mutex is
    // free again before the record is parsed and framed.
    tv::Result<std::string> bytes = [&] {
      tv::MutexLock lock(state.mu);
      return tv::fusion_encode(state, aid, false, fact.template_text, fact.values);
    }();
    EXPECT_TRUE(bytes.ok());
    tv::Result<tv::FusionRecord> rec = tv::read_fusion_record(*bytes);
    EXPECT_TRUE(rec.ok());
    // A full frame carries the line as given, prefix included, instead of the record's payload.
    // The body is a view into line or rec, so both must stay alive until encode_frame returns.
    const std::string_view body = rec->cmd == tv::kCmdFull ? line : std::string_view(rec->payload);
    return tv::encode_frame(rec->cmd, aid, rec->tid, fact.ts_text, body).value();
  }
  // Writes the state as it stands at this moment, so the place of this call between two sends
  // decides which values the files hold.
  void save(const std::string& root) {
    tv::MutexLock lock(state.mu);
    tv::registry_save(state, aid, root);
  }
};

tv_test::Snapshot receiver_snapshot(uint64_t ctx, uint32_t aid, uint32_t tid) {
  return tv_test::snapshot(*tv::context_table().get_or_create(ctx), aid, tid);
}

// A directory of its own per test, removed afterwards.
class DecompressRegistry : public testing::Test {
 protected:
  void SetUp() override {
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    root_ =
        (fs::path(testing::TempDir()) / (std::string("tv_decompress_") + info->name())).string();
    fs::remove_all(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  std::string root_;
};

// Differs from kLine in the last letter of the time token, which adds 1 to the time, and in the
// first reading, where yD is 2147 and so gives 0.2147. Among the four values just index 1 changes,
// so a differential packet needs a single entry.
constexpr std::string_view kChanged = "17;dev7.U.AYvP5WgB|t1>ok.Cel:yD|p1>ok.Pa:GvVq|&u4pruyd|@aGk";
constexpr std::string_view kChangedReading =
    R"("geohash":"u4pruyd","id":"dev7","msg":"hi","s":"U","s1_id":"t1","s1_s":"ok","s1_u":"Cel",)"
    R"("s1_v":0.2147,"s2_id":"p1","s2_s":"ok","s2_u":"Pa","s2_v":1013.25,"t_raw":1700000000001)";

// With an empty reading the comma is left out too, so the reply is the header object alone.
std::string reply_of(std::string_view meta_text, std::string_view reading) {
  std::string r = "{";
  r += meta_text;
  if (!reading.empty()) {
    r += ",";
    r += reading;
  }
  r += "}";
  return r;
}

// A file that cannot be opened reads as an empty string; no error is raised.
std::string read_text(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

TEST(FusionDecompress, WorkedExample) {
  // The sender side gives exactly these packets for the line.
  Sender sender;
  EXPECT_EQ(tv::b64_encode(sender.send(kLine)), kFullB64);
  EXPECT_EQ(tv::b64_encode(sender.send(kLine)), kUnchangedB64);

  const uint64_t ctx = fresh_ctx();
  const Reply full = call(request_b64(ctx, kFullB64));
  EXPECT_EQ(full.text, kFullReply);
  EXPECT_EQ(full.n, static_cast<int32_t>(kFullReply.size()));
  const tv_test::Snapshot learned = receiver_snapshot(ctx, kAid, 24);
  EXPECT_EQ(learned.sig, "dev7.U.{TS}|t1>\x01:\x01|p1>\x01:\x01|&u4pruyd|@aGk|");
  EXPECT_EQ(learned.values, (tv_test::Values{"ok.Cel", "yC", "ok.Pa", "GvVq"}));
  EXPECT_EQ(learned.next_tid, 25u);

  // The rebuilt text ends "@aGk|"; the message still comes through.
  const Reply unchanged = call(request_b64(ctx, kUnchangedB64));
  EXPECT_EQ(unchanged.text, reply_of(meta(127, 127, true, false, kAid, 24, kTs), kLineReading));
  EXPECT_EQ(receiver_snapshot(ctx, kAid, 24), learned);
}

// "precision" names the decimals the values are read with; anything but a
// whole number from 0 to 18 (or null) is refused by name.
TEST(FusionDecompress, Precision) {
  constexpr std::string_view kInvalid = R"({"error":"invalid_precision"})";
  const struct {
    std::string_view precision;  // the member's JSON value; empty: no member
    std::string_view reply;      // the two values, or kInvalid
  } kCases[] = {
      {"", R"("s1_v":0.2146,"s2_v":1013.25)"},
      {"null", R"("s1_v":0.2146,"s2_v":1013.25)"},
      {"4", R"("s1_v":0.2146,"s2_v":1013.25)"},
      {"0", R"("s1_v":2146.0,"s2_v":10132500.0)"},
      {"2", R"("s1_v":21.46,"s2_v":101325.0)"},
      {"18", R"("s1_v":0.000000000000002146,"s2_v":0.0000000000101325)"},
      {"19", kInvalid},
      {"-1", kInvalid},
      {"1.5", kInvalid},
      {"2e0", kInvalid},
      {"\"2\"", kInvalid},
      {"true", kInvalid},
  };
  // A new context per case keeps one precision from having any effect on the next.
  for (const auto& c : kCases) {
    std::string req = request_b64(fresh_ctx(), kFullB64);
    // Inserting at size - 1 puts the member in front of the closing brace.
    if (!c.precision.empty()) req.insert(req.size() - 1, cat({",\"precision\":", c.precision}));
    const std::string text = call(req).text;
    if (c.reply == kInvalid) {
      EXPECT_EQ(text, kInvalid) << c.precision;
      continue;
    }
    const size_t s1 = text.find("\"s1_v\":");
    const size_t s2_end = text.find(",\"t_raw\"");
    // Stops here if the value is missing, because substr throws when its start is npos.
    ASSERT_NE(s1, std::string::npos);
    std::string values = text.substr(s1, s2_end - s1);
    // Only the two values: the keys between them are the same in every case.
    values.erase(values.find(','), values.find("\"s2_v\"") - values.find(','));
    values.insert(values.find("\"s2_v\""), ",");
    EXPECT_EQ(values, c.reply) << c.precision;
  }
  // A repeated key is malformed JSON for the request, as for every field.
  EXPECT_EQ(call(cat({R"({"precision":2,"precision":2,"packet_b64":")", kFullB64, "\"}"})).text,
            R"({"error":"invalid_json"})");
}

TEST(FusionDecompress, SizeQueryAppliesThePacket) {
  const uint64_t ctx = fresh_ctx();
  const std::string req = request_b64(ctx, kFullB64);
  // A null buffer of size 0 gets the same answer as one that is too small: the negated length,
  // here with the packet already applied.
  EXPECT_EQ(tv_fusion_decompress_json_v1(req.data(), req.size(), nullptr, 0),
            -static_cast<int32_t>(kFullReply.size()));
  // Learned although nothing was written, so the unchanged packet rebuilds.
  EXPECT_EQ(call(request_b64(ctx, kUnchangedB64)).text,
            reply_of(meta(127, 127, true, false, kAid, 24, kTs), kLineReading));
  // A repeat of the full packet gives the same reply as the first.
  EXPECT_EQ(call(req).text, kFullReply);
}

// A registry the caller names holds its own contexts: what a full packet
// teaches there rebuilds the unchanged packet there, and nowhere else.
TEST(FusionDecompress, NamedContextTable) {
  tv::ContextTable own;
  const uint64_t ctx = fresh_ctx();
  std::string reply;
  tv::fusion_decompress(request_b64(ctx, kFullB64), reply, own);
  EXPECT_EQ(reply, kFullReply);
  EXPECT_EQ(own.size(), 1u);

  EXPECT_EQ(call(request_b64(ctx, kUnchangedB64)).text,
            R"({"error":"fusion_receive_apply_failed"})");
  tv::fusion_decompress(request_b64(ctx, kUnchangedB64), reply, own);
  EXPECT_EQ(reply, reply_of(meta(127, 127, true, false, kAid, 24, kTs), kLineReading));
}

// Decodes anew on each call, so a test can change its copy freely.
std::string full_packet() { return tv::b64_decode(kFullB64).value(); }

TEST(FusionDecompress, NullOrEmptyInput) {
  char out[64];
  const std::string req = request_b64(fresh_ctx(), kFullB64);
  // 0 differs from a written length and from a negated one, so a caller can tell that no request
  // was handled at all.
  EXPECT_EQ(tv_fusion_decompress_json_v1(nullptr, req.size(), out, sizeof out), 0);
  EXPECT_EQ(tv_fusion_decompress_json_v1(req.data(), 0, out, sizeof out), 0);
}

// Refusals with a fixed text, in the order the checks run. Only a packet
// that passes its CRC-16 gets as far as the context lookup.
TEST(FusionDecompress, FixedReplies) {
  constexpr std::string_view kJson = R"({"error":"invalid_json"})";
  constexpr std::string_view kB64 = R"({"error":"invalid_packet_b64"})";
  constexpr std::string_view kShort = R"({"error":"Packet too short"})";
  constexpr std::string_view kHeader = R"({"error":"Incomplete Binary Header"})";
  constexpr std::string_view kCommand = R"({"error":"unknown_command"})";
  constexpr std::string_view kReceive = R"({"error":"fusion_receive_apply_failed"})";
  std::string url_safe(kFullB64);
  for (char& c : url_safe) c = c == '+' ? '-' : c == '/' ? '_' : c;
  ASSERT_NE(url_safe, kFullB64);
  std::string routes_255(4 * 255 + 11, '\0');
  routes_255[0] = '\x3F';
  routes_255[1] = '\xFF';

  const struct {
    const char* name;
    std::string request;
    std::string_view reply;
    bool creates_context;
  } kCases[] = {
      {"not JSON", "nope", kJson, false},
      {"not an object or array", "42", kJson, false},
      {"trailing text", cat({request_b64(1, kFullB64), " x"}), kJson, false},
      {"not UTF-8", "{\"packet_b64\":\"\xFF\"}", kJson, false},
      {"packet_b64 missing", R"({"ctx_id":1})", kJson, false},
      {"packet_b64 a number", R"({"packet_b64":1})", kJson, false},
      {"packet_b64 null", R"({"packet_b64":null})", kJson, false},
      {"packet_b64 twice", R"({"packet_b64":"","packet_b64":""})", kJson, false},
      {"ctx_id negative", R"({"ctx_id":-1,"packet_b64":""})", kJson, false},
      {"ctx_id with fraction", R"({"ctx_id":1.5,"packet_b64":""})", kJson, false},
      {"ctx_id with exponent", R"({"ctx_id":1e2,"packet_b64":""})", kJson, false},
      {"ctx_id a string", R"({"ctx_id":"1","packet_b64":""})", kJson, false},
      {"ctx_id null", R"({"ctx_id":null,"packet_b64":""})", kJson, false},
      {"ctx_id past 64 bits", R"({"ctx_id":18446744073709551616,"packet_b64":""})", kJson, false},
      {"registry_root a number", R"({"packet_b64":"","registry_root":5})", kJson, false},
      {"ctx_id twice", R"({"ctx_id":1,"ctx_id":1,"packet_b64":""})", kJson, false},
      {"packet_b64 twice, once escaped", R"({"packet_b64":"","packet_b\u0036\u0034":""})", kJson,
       false},
      {"ctx_id with a leading zero", R"({"ctx_id":01,"packet_b64":""})", kJson, false},
      {"trailing comma", R"({"packet_b64":"",})", kJson, false},
      {"trailing brace", R"({"packet_b64":""}})", kJson, false},
      {"unclosed", R"({"packet_b64":"")", kJson, false},
      {"control character in packet_b64", "{\"packet_b64\":\"AAAA\tAAAA\"}", kJson, false},
      {"array of one", "[1]", kJson, false},
      {"array of four", R"([1,"",null,0])", kJson, false},
      {"array, root a number", R"([1,"",7])", kJson, false},
      {"base64 without padding", request_b64(1, kUnchangedB64.substr(0, 22)), kB64, false},
      {"base64 URL-safe", request_b64(1, url_safe), kB64, false},
      {"base64 with a line break", R"({"packet_b64":"fwEAAAARGAGL\nz+VoAABvlw=="})", kB64, false},
      {"base64 with a trailing line break", R"({"packet_b64":"fwEAAAARGAGLz+VoAABvlw==\n"})", kB64,
       false},
      {"base64 with a space", R"({"packet_b64":" fwEAAAARGAGLz+VoAABvlw=="})", kB64, false},
      {"base64 unused bits set", R"({"packet_b64":"AB=="})", kB64, false},
      {"base64 all padding", R"({"packet_b64":"===="})", kB64, false},
      {"empty packet", request_b64(1, ""), kShort, false},
      {"4 bytes", request(1, std::string(4, '\x3F')), kShort, false},
      {"5 bytes, no routes", request(1, std::string(5, '\0')), kHeader, false},
      {"11 bytes, no routes", request(1, std::string(11, '\0')), kHeader, false},
      {"15 bytes, one route", request(1, full_packet().substr(0, 15)), kHeader, false},
      {"255 routes, one byte short", request(1, routes_255), kHeader, false},
      {"unknown command", request(fresh_ctx(), frame(5, {kAid}, 24, kTs, "")), kCommand, true},
      {"command 0", request(fresh_ctx(), frame(0, {kAid}, 24, kTs, "")), kCommand, true},
      {"unchanged, unknown source", request(fresh_ctx(), frame(127, {kAid}, 24, kTs, "")), kReceive,
       true},
      {"differential, unknown source",
       request(fresh_ctx(), frame(170, {kAid}, 24, kTs,
                                  "\x01\x01"
                                  "a")),
       kReceive, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const size_t contexts = tv::context_table().size();
    const Reply r = call(c.request);
    EXPECT_EQ(r.text, c.reply);
    EXPECT_EQ(r.n, static_cast<int32_t>(c.reply.size()));
    EXPECT_EQ(tv::context_table().size(), contexts + (c.creates_context ? 1 : 0));
    // Too small a buffer: the negated length, nothing written.
    char small[8] = {};
    EXPECT_EQ(tv_fusion_decompress_json_v1(c.request.data(), c.request.size(), small, sizeof small),
              -static_cast<int32_t>(c.reply.size()));
    EXPECT_EQ(std::string(small, sizeof small), std::string(8, '\0'));
  }
}

// Request forms that are accepted: the full example reply comes back.
TEST(FusionDecompress, RequestForms) {
  const std::string b64(kFullB64);
  const std::string kCases[] = {
      cat({"{\"packet_b64\":\"", b64, "\"}"}),  // ctx_id 0, which names context 1
      cat({" \t\r\n{\"other\":[1,{\"x\":2}],\"packet_b64\":\"", b64, "\",\"more\":null} \n"}),
      cat({"[", std::to_string(fresh_ctx()), ",\"", b64, "\"]"}),
      cat({"[", std::to_string(fresh_ctx()), ",\"", b64, "\",null]"}),
      cat({"[", std::to_string(fresh_ctx()), ",\"", b64, "\",\"\"]"}),
      cat({"{\"registry_root\":null,\"packet_b64\":\"", b64,
           "\",\"ctx_id\":18446744073709551615}"}),
      // Escapes in keys and in the packet's text read as what they stand for.
      cat({"{\"ctx_\\u0069d\":", std::to_string(fresh_ctx()), ",\"packet_b\\u0036\\u0034\":\"",
           b64.substr(0, b64.size() - 1), "\\/\"}"}),
  };
  for (const std::string& req : kCases) EXPECT_EQ(call(req).text, kFullReply) << req;
}

// Each request stands alone: one without a ctx_id goes to context 1 even
// right after a request that named another context on the same thread.
TEST(FusionDecompress, MissingCtxIdIsContextOneAfterAnyOther) {
  // Context 1 is shared by all requests without a ctx_id, so this test needs a source that no
  // other one teaches there. With kAid the final refusal would depend on which tests ran before.
  constexpr uint32_t kLoneAid = 0x5EED01;
  const uint64_t ctx = fresh_ctx();
  const std::string line = "9;dev.U.AYvP5WgA|t1>ok.C:yC|";
  EXPECT_NE(decompress(ctx, frame(63, {kLoneAid}, 201, kTs, line)).find("\"id\":\"dev\""),
            std::string::npos);
  const std::string unchanged = frame(127, {kLoneAid}, 201, kTs, "");
  // Shows that the unchanged packet is good in the context that learned the template, so the
  // refusal below can come only from the choice of context.
  EXPECT_NE(decompress(ctx, unchanged).find("\"id\":\"dev\""), std::string::npos);
  EXPECT_EQ(call(cat({"{\"packet_b64\":\"", tv::b64_encode(unchanged), "\"}"})).text,
            R"({"error":"fusion_receive_apply_failed"})");
}

// Header fields and readings: each case runs its packets in a fresh context
// and checks the reply to the last one.
TEST(FusionDecompress, Replies) {
  const std::string full = frame(63, {kAid}, 24, kTs, kLine);
  std::vector<uint32_t> many_routes(255, 9);
  many_routes.back() = 4000000000u;
  const struct {
    const char* name;
    std::vector<std::string> packets;
    std::string reply;
  } kCases[] = {
      {"12 bytes, no routes: source 0, empty body",
       {frame(63, {}, 7, 0x030405060708, "")},
       reply_of(meta(63, 63, true, false, 0, 7, 0x030405060708), "")},
      {"two routes: the second is the source",
       {frame(63, {5, kAid}, 24, kTs, kLine)},
       reply_of(meta(63, 63, true, false, kAid, 24, kTs), kLineReading)},
      {"255 routes",
       {frame(63, many_routes, 255, kTs, kLine)},
       reply_of(meta(63, 63, true, false, 4000000000u, 255, kTs), kLineReading)},
      {"64 is a secure full packet",
       {frame(64, {kAid}, 24, kTs, kLine)},
       reply_of(meta(63, 64, true, true, kAid, 24, kTs), kLineReading)},
      {"128 is a secure unchanged packet",
       {full, frame(128, {kAid}, 24, kTs, "")},
       reply_of(meta(127, 128, true, true, kAid, 24, kTs), kLineReading)},
      {"171 is a secure differential packet",
       {full, frame(171, {kAid}, 24, kTs + 1, "\x02\x02yD")},
       reply_of(meta(170, 171, true, true, kAid, 24, kTs + 1), kChangedReading)},
      {"a full body without source prefix",
       {frame(63, {kAid}, 24, kTs, kLine.substr(3))},
       reply_of(meta(63, 63, true, false, kAid, 24, kTs), kLineReading)},
      {"a full body that is not UTF-8 reads as empty",
       {frame(63, {kAid}, 24, kTs, "17;dev\xFF.U.AYvP5WgA|t1>ok.Cel:yC|")},
       reply_of(meta(63, 63, true, false, kAid, 24, kTs), "")},
      {"a rebuilt text that is not UTF-8 reads as empty",
       {full, frame(170, {kAid}, 24, kTs, "\x02\x01\xFF")},
       reply_of(meta(170, 170, true, false, kAid, 24, kTs), "")},
      {"escapes, a lone \"-\" and \"-0\" read as 0.0",
       {frame(63, {kAid}, 24, kTs, "9;a\"b\\.s\x1f\t|x>y.u:-|z>w:-0|")},
       reply_of(meta(63, 63, true, false, kAid, 24, kTs),
                R"("id":"a\"b\\","s":"s\u001f\t","s1_id":"x","s1_s":"y","s1_u":"u","s1_v":0.0,)"
                R"("s2_id":"z","s2_s":"w","s2_u":"","s2_v":0.0)")},
      {"-2^63 and the largest value",
       {frame(63, {kAid}, 24, kTs, "h.s|a>b:-aZl8N0y58M8|c>d:aZl8N0y58M7|")},
       reply_of(meta(63, 63, true, false, kAid, 24, kTs),
                R"("id":"h","s":"s","s1_id":"a","s1_s":"b","s1_u":"","s1_v":-922337203685477.6,)"
                R"("s2_id":"c","s2_s":"d","s2_u":"","s2_v":922337203685477.6)")},
      {"url, a message between the first two \"@\"",
       {frame(63, {kAid}, 24, kTs, "1;d.s|#YWJj|@aGk@bW9yZQ")},
       reply_of(meta(63, 63, true, false, kAid, 24, kTs),
                R"("id":"d","msg":"hi","s":"s","url":"https://abc")")},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const uint64_t ctx = fresh_ctx();
    std::string last;
    for (const std::string& p : c.packets) last = decompress(ctx, p);
    EXPECT_EQ(last, c.reply);
  }
}

TEST(FusionDecompress, CrcMismatch) {
  const std::string expected = reply_of(meta(63, 63, false, false, kAid, 24, kTs), "");
  const std::string with_error =
      cat({expected.substr(0, expected.size() - 1), R"(,"error":"CRC16 mismatch"})"});
  std::string bad_body = full_packet();
  bad_body[20] ^= 0x01;  // a body byte; the CRC-8 is not examined
  std::string bad_trailer = full_packet();
  bad_trailer.back() ^= 0x80;
  std::string bad_command = frame(5, {kAid}, 24, kTs, kLine);
  bad_command.back() ^= 0x01;

  const uint64_t ctx = fresh_ctx();
  const size_t contexts = tv::context_table().size();
  for (const std::string& p : {bad_body, bad_trailer}) {
    const Reply r = call(request(ctx, p));
    EXPECT_EQ(r.text, with_error);
    EXPECT_GT(r.n, 0);
    EXPECT_EQ(r.n, static_cast<int32_t>(with_error.size()));
  }
  // A bad command behind a bad CRC-16 gets the CRC reply.
  EXPECT_EQ(call(request(ctx, bad_command)).text,
            R"({"__packet_meta__":{"base_cmd":5,"cmd":5,"crc16_ok":false,"secure":false,)"
            R"("source_aid":17,"tid":24,"timestamp_raw":1700000000000},"error":"CRC16 mismatch"})");
  EXPECT_EQ(tv::context_table().size(), contexts);
  // Nothing was learned: the context, created only now, cannot rebuild.
  EXPECT_EQ(call(request_b64(ctx, kUnchangedB64)).text,
            R"({"error":"fusion_receive_apply_failed"})");
}

// A packet that fails leaves the learned template and values as they were.
TEST(FusionDecompress, BadPacketsTeachNothing) {
  const uint64_t ctx = fresh_ctx();
  ASSERT_EQ(call(request_b64(ctx, kFullB64)).text, kFullReply);
  const tv_test::Snapshot learned = receiver_snapshot(ctx, kAid, 24);
  ASSERT_TRUE(learned.has_sig);

  std::string bad_crc = frame(63, {kAid}, 24, kTs, "17;x.y.AYvP5WgA|q>r:1|");
  bad_crc.back() ^= 0x01;
  const std::string kPackets[] = {
      frame(63, {kAid}, 24, kTs, "17;a.b"),                     // no "|"
      frame(63, {kAid}, 24, kTs, "17;nodot|q>r:1|"),            // no "." in the header
      frame(63, {kAid}, 24, kTs, "17;x.y.AYvP5WgA|q>r:\x01|"),  // a slot byte
      frame(63, {kAid}, 24, kTs, "17;x.y.{TS}|q>r:1|"),         // a time mark
      frame(63, {kAid}, 24, kTs, "17;x.y.AYvP5WgA|q>r:\xC3|"),  // not UTF-8
      bad_crc,
      frame(5, {kAid}, 24, kTs, "17;x.y.AYvP5WgA|q>r:1|"),  // unknown command
      frame(170, {kAid}, 24, kTs, ""),                      // shorter than the mask
      frame(170, {kAid}, 24, kTs, "\x02"),                  // mask, no entry
      frame(170, {kAid}, 24, kTs, "\x03\x02yD"),            // second entry missing
      frame(170, {kAid}, 24, kTs, "\x02\x05yD"),            // entry past the end
      frame(170, {kAid}, 25, kTs, "\x02\x02yD"),            // unknown template
      frame(170, {kAid + 1}, 24, kTs, "\x02\x02yD"),        // unknown source
  };
  for (const std::string& p : kPackets) {
    SCOPED_TRACE(tv_test::to_hex(p));
    (void)decompress(ctx, p);
    EXPECT_EQ(receiver_snapshot(ctx, kAid, 24), learned);
    EXPECT_FALSE(receiver_snapshot(ctx, kAid + 1, 24).has_sig);
  }
  EXPECT_EQ(call(request_b64(ctx, kUnchangedB64)).text,
            reply_of(meta(127, 127, true, false, kAid, 24, kTs), kLineReading));
}

// What a body that does not decompose still gives: its reading, as far as
// the reader gets.
TEST(FusionDecompress, UndecomposableFullBodyIsStillRead) {
  // Without a "|" there is no template to learn, but the header still gives id and s. It has no
  // time field, so t_raw is absent although the frame carries a time.
  EXPECT_EQ(decompress(fresh_ctx(), frame(63, {kAid}, 24, kTs, "17;a.b")),
            reply_of(meta(63, 63, true, false, kAid, 24, kTs), R"("id":"a","s":"b")"));
}

// Only a full body loses the text up to its first ";"; a rebuilt text keeps
// a device id that holds one.
TEST(FusionDecompress, SemicolonInDeviceId) {
  const uint64_t ctx = fresh_ctx();
  // The full body "17;a;b.U..." loses just "17;", which leaves "a;b" as the id. Cutting the
  // rebuilt text the same way would turn the id into "b" in the second reply.
  const std::string reading =
      R"("id":"a;b","s":"U","s1_id":"t1","s1_s":"ok","s1_u":"Cel","s1_v":0.2146,"t_raw":1700000000000)";
  EXPECT_EQ(decompress(ctx, frame(63, {kAid}, 24, kTs, "17;a;b.U.AYvP5WgA|t1>ok.Cel:yC|")),
            reply_of(meta(63, 63, true, false, kAid, 24, kTs), reading));
  EXPECT_EQ(receiver_snapshot(ctx, kAid, 24).sig, "a;b.U.{TS}|t1>\x01:\x01|");
  EXPECT_EQ(decompress(ctx, frame(127, {kAid}, 24, kTs, "")),
            reply_of(meta(127, 127, true, false, kAid, 24, kTs), reading));
}

// Sender and receiver in step over a sequence of readings.
TEST(FusionDecompress, DifferentialEndToEnd) {
  Sender sender;
  const uint64_t ctx = fresh_ctx();
  // The fourth step goes back to the first line and still gives 170, because the sender compares
  // with the values it sent last and not with those of the full packet. The time falls by 1 there,
  // and the receiver must accept that.
  const struct {
    std::string_view line;
    int cmd;
    uint64_t ts;
    std::string_view reading;
  } kSteps[] = {
      {kLine, 63, kTs, kLineReading},
      {kChanged, 170, kTs + 1, kChangedReading},
      {kChanged, 127, kTs + 1, kChangedReading},
      {kLine, 170, kTs, kLineReading},
      {kLine, 127, kTs, kLineReading},
  };
  for (const auto& step : kSteps) {
    const std::string packet = sender.send(step.line);
    // Stops at the first packet of the wrong kind, since the steps after it build on the state it
    // leaves.
    ASSERT_EQ(static_cast<uint8_t>(packet[0]), step.cmd);
    EXPECT_EQ(decompress(ctx, packet),
              reply_of(meta(step.cmd, step.cmd, true, false, kAid, 24, step.ts), step.reading))
        << step.line;
    // Sender and receiver must hold the same template and values after each step; otherwise the
    // next differential entry would be applied to a different base.
    EXPECT_EQ(receiver_snapshot(ctx, kAid, 24), tv_test::snapshot(sender.state, kAid, 24));
  }
}

TEST_F(DecompressRegistry, UnknownSourceRebuiltFromTheSendersFiles) {
  Sender sender;
  (void)sender.send(kLine);
  const std::string unchanged = sender.send(kLine);
  // Saved before the changed line is sent, so the files hold "yC". Saved afterwards, they would
  // hold "yD" and the unchanged packet would rebuild the wrong reading.
  sender.save(root_);
  const std::string diff = sender.send(kChanged);
  ASSERT_EQ(static_cast<uint8_t>(diff[0]), 170);

  // The sources of failure are a request without a root and one whose root has no files; in both
  // cases the new context finds no template.
  const std::string failed = R"({"error":"fusion_receive_apply_failed"})";
  EXPECT_EQ(decompress(fresh_ctx(), unchanged), failed);
  EXPECT_EQ(decompress(fresh_ctx(), diff), failed);
  EXPECT_EQ(decompress(fresh_ctx(), diff, cat({root_, "/missing"})), failed);
  // Comes before the differential packet, because that kind also writes the receiver's file under
  // root_ and would replace "yC" there.
  EXPECT_EQ(decompress(fresh_ctx(), unchanged, root_),
            reply_of(meta(127, 127, true, false, kAid, 24, kTs), kLineReading));
  // The entry for index 1 is applied to the values loaded from the files, and the time comes from
  // the packet's header.
  EXPECT_EQ(decompress(fresh_ctx(), diff, root_),
            reply_of(meta(170, 170, true, false, kAid, 24, kTs + 1), kChangedReading));
}

// The receiver's file is written after full and differential packets, never
// after an unchanged one, and serves a restarted receiver.
TEST_F(DecompressRegistry, ReceiverKeepsItsFile) {
  Sender sender;
  const std::string full = sender.send(kLine);
  const std::string diff = sender.send(kChanged);
  const std::string unchanged = sender.send(kChanged);
  const std::string path = tv::registry_path(root_, kAid);
  auto file_values = [&] {
    tv::Result<tv::SourceTemplates> reg = tv::parse_registry_text(read_text(path));
    const tv::Template* t = reg.ok() ? reg->find_template(24) : nullptr;
    return t != nullptr && t->values ? *t->values : tv::ValueList{};
  };

  const uint64_t ctx = fresh_ctx();
  EXPECT_EQ(decompress(ctx, full, root_), kFullReply);
  EXPECT_EQ(file_values(), (tv::ValueList{"ok.Cel", "yC", "ok.Pa", "GvVq"}));
  fs::remove(path);
  (void)decompress(ctx, unchanged, root_);
  EXPECT_FALSE(fs::exists(path));
  (void)decompress(ctx, diff, root_);
  EXPECT_EQ(file_values(), (tv::ValueList{"ok.Cel", "yD", "ok.Pa", "GvVq"}));

  // A new context (a restarted receiver) goes on from the file.
  EXPECT_EQ(decompress(fresh_ctx(), unchanged, root_),
            reply_of(meta(127, 127, true, false, kAid, 24, kTs + 1), kChangedReading));

  // A full body that teaches nothing writes nothing.
  (void)decompress(fresh_ctx(), frame(63, {99}, 24, kTs, "99;a.b"), root_);
  EXPECT_FALSE(fs::exists(tv::registry_path(root_, 99)));
}

// A receiver whose source has a large file (many templates learned long
// ago) and one template that changes with every packet: each differential
// packet costs about its own size on disk, not the file's, and a restarted
// receiver goes on from the last one.
TEST_F(DecompressRegistry, ALargeFileIsNotRewrittenPerPacket) {
  tv::SourceTemplates old;
  for (uint32_t t = 100; t < 300; ++t) {
    old.install_template(t, "bulk" + std::to_string(t) + "\x01|", {std::string(40000, 'o')});
  }
  const std::string path = tv::registry_path(root_, kAid);
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << tv::registry_text(kAid, old);
  ASSERT_GT(fs::file_size(path), uint64_t{10} << 20);

  // 60 sensors whose long values all change: packets of about 2 KB.
  const auto line = [](int round) {
    std::string l = "17;dev7.U.AYvP5WgA|";
    for (int i = 0; i < 60; ++i) {
      l += cat({"probe-", std::to_string(i), ">ok.Cel:", std::to_string(round * 100 + i),
                std::string(26, 'z'), "|"});
    }
    return l + "&u4pruyd|@aGk";
  };
  const auto bytes_written = [] {
    std::ifstream io("/proc/self/io");
    std::string key;
    uint64_t value = 0;
    while (io >> key >> value) {
      if (key == "wchar:") return value;
    }
    return uint64_t{0};
  };
  // Readings of 60 sensors: replies larger than decompress's buffer.
  const auto read = [&](uint64_t ctx, const std::string& packet) {
    const std::string r = request(ctx, packet, root_);
    std::string out(1 << 16, '\0');
    const int32_t n = tv_fusion_decompress_json_v1(r.data(), r.size(), out.data(), out.size());
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
  };
  Sender sender;
  const uint64_t ctx = fresh_ctx();
  ASSERT_NE(read(ctx, sender.send(line(0))).find("\"s60_v\""), std::string::npos);
  uint64_t packet_bytes = 0;
  const uint64_t before = bytes_written();
  for (int round = 1; round <= 20; ++round) {
    const std::string diff = sender.send(line(round));
    ASSERT_EQ(static_cast<uint8_t>(diff[0]), 170);
    packet_bytes += diff.size();
    const std::string reply = read(ctx, diff);
    ASSERT_TRUE(reply.find("\"s60_v\"") != std::string::npos &&
                reply.find("error") == std::string::npos)
        << reply.substr(0, 200);
  }
  const uint64_t written = bytes_written() - before;
  EXPECT_GT(packet_bytes, 20u * 1500);
  EXPECT_LE(written, 3 * packet_bytes)
      << written << " bytes written for " << packet_bytes << " bytes of packets";

  // A restarted receiver rebuilds the next packet from the file and its delta.
  const std::string next = sender.send(line(21));
  const std::string rebuilt = read(fresh_ctx(), next);
  EXPECT_EQ(rebuilt, read(ctx, next));
  EXPECT_TRUE(rebuilt.find("\"s60_v\"") != std::string::npos &&
              rebuilt.find("error") == std::string::npos)
      << rebuilt.substr(0, 200);
}

}  // namespace
