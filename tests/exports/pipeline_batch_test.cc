// tv_pipeline_batch_v1: set-up failures, the early stop at a cut-off item,
// per-item failures, a source's full / unchanged / differential sequence,
// forced full packets, registry roots, size queries that keep their state
// changes, the lock held over the whole batch, and the documented bound.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/contexts.h"
#include "common/hex.h"
#include "common/reading_gen.h"
#include "common/record_writer.h"
#include "common/round_trip.h"
#include "common/sample_log.h"
#include "common/temp_dir.h"
#include "handles/context_table.h"
#include "handles/process_tables.h"
#include "ops/pipeline_batch.h"
#include "store/registry_file.h"
#include "tesseravolta_veziza.h"
#include "wire/base64.h"
#include "wire/bytes.h"
#include "wire/crc.h"
#include "wire/frame.h"

namespace tv_test {
namespace {

namespace fs = std::filesystem;
using tv::testing::RecordWriter;

// Precision 2, milliseconds, Celsius -> Cel, ONLINE -> U.
uint64_t example_compressor() {
  static const uint64_t handle =
      tv_compressor_create_v1(tv::testing::kExampleBlob.data(), tv::testing::kExampleBlob.size());
  return handle;
}
// Longest replacement text of the example compressor ("Cel").
constexpr uint64_t kExampleLongest = 3;

// The worked reading of source 17, with t1 at 21.456 unless told otherwise.
std::string example_record(double t1 = 21.456) {
  RecordWriter w;
  w.text("dev7").text("ONLINE").f64(1700000000.0).u32(2);
  w.sensor("t1", "ok", t1, "celsius").sensor("p1", "ok", 101325.0, "Pa");
  w.text("u4pruyd").absent().text("hi");
  return w.bytes();
}

// A reading of its own for each device id, with one value.
std::string device_record(std::string_view device, double value = 1.5) {
  RecordWriter w;
  w.text(device).text("ok").f64(1700000000.0).u32(1).sensor("t", "ok", value, "Pa");
  w.absent().absent().absent();
  return w.bytes();
}

constexpr std::string_view kExampleLine =
    "17;dev7.U.AYvP5WgA|t1>ok.Cel:yC|p1>ok.Pa:GvVq|&u4pruyd|@aGk";

uint32_t root_len_of(const std::string& request) {
  return tv::load_u32be(reinterpret_cast<const uint8_t*>(request.data()) + 20);
}

// Runs a batch into a buffer of exactly the documented size, so every run
// also checks the bound.
BatchResult run(const std::string& request, uint64_t longest = kExampleLongest) {
  const uint64_t cap =
      tv::pipeline_batch_bound(request.size() - 24 - root_len_of(request), longest);
  std::string out(cap, '\0');
  const int32_t n = tv_pipeline_batch_v1(request.data(), request.size(), out.data(), out.size());
  EXPECT_GT(n, 0);
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  BatchResult r = parse_batch_result(out);
  EXPECT_TRUE(r.well_formed);
  return r;
}

struct Frame {
  int cmd = -1;
  uint64_t aid = 0;
  uint64_t tid = 0;
  std::string body;
  bool checks_ok = false;  // both CRCs, one route
};

Frame read_frame(std::string_view f) {
  Frame out;
  const auto* p = reinterpret_cast<const uint8_t*>(f.data());
  auto h = tv::parse_header(p, f.size());
  if (!h.ok() || f.size() < 16) return out;
  out.cmd = static_cast<int>(h->cmd);
  out.aid = h->source_aid;
  out.tid = h->tid;
  out.body = std::string(f.substr(13, f.size() - 16));
  out.checks_ok = h->crc16_ok == 1 && h->route_count == 1 &&
                  p[f.size() - 3] == tv::frame_crc8(out.body.data(), out.body.size());
  return out;
}

// The commands of a result's entries, -1 for an empty entry.
std::vector<int> commands(const BatchResult& r) {
  std::vector<int> cmds;
  for (const std::string& e : r.entries) {
    if (e.empty()) {
      cmds.push_back(-1);
      continue;
    }
    const Frame f = read_frame(e);
    EXPECT_TRUE(f.checks_ok);
    cmds.push_back(f.cmd);
  }
  return cmds;
}

void write_file(const std::string& path, std::string_view text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

size_t file_count(const std::string& dir) {
  size_t n = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir)) n += e.is_regular_file() ? 1 : 0;
  return n;
}

TEST(PipelineBatch, SetUp) {
  const uint64_t h = example_compressor();
  const std::string empty = batch_request(h, fresh_ctx(), "", {});
  ASSERT_EQ(empty.size(), 24u);
  std::string long_root = batch_request(h, fresh_ctx(), "/tmp", {});
  long_root.pop_back();  // R = 4, but only 3 root bytes

  static const struct {
    const char* name;
    std::string request;
    bool null_in;
    std::string want;  // empty: the call returns 0
  } kCases[] = {
      {"24 bytes, no items, no root", empty, false, std::string(4, '\0')},
      {"no items, count 0 copied", batch_request(h, fresh_ctx(), "/nonexistent", {}), false,
       std::string(4, '\0')},
      {"count copied even when no item follows", batch_request(h, fresh_ctx(), "", {}, 2), false,
       from_hex("00000002 00000000")},
      {"null input", empty, true, ""},
      {"0 bytes", "", false, ""},
      {"23 bytes", empty.substr(0, 23), false, ""},
      {"root runs past the end", long_root, false, ""},
      {"handle 0", batch_request(0, fresh_ctx(), "", {}), false, ""},
      {"handle never given out", batch_request(0x7FFFFFFFFFFF, fresh_ctx(), "", {}), false, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string out(64, '~');
    const int32_t n = tv_pipeline_batch_v1(c.null_in ? nullptr : c.request.data(), c.request.size(),
                                           out.data(), out.size());
    ASSERT_EQ(n, static_cast<int32_t>(c.want.size()));
    EXPECT_EQ(out.substr(0, c.want.size()), c.want);
    EXPECT_EQ(out.substr(c.want.size()), std::string(64 - c.want.size(), '~'));
  }
}

// The handle is looked up before the context: a freed one leaves the
// context registry as it was, while a batch of no items still creates one.
TEST(PipelineBatch, FreedCompressorTouchesNoContext) {
  const uint64_t h =
      tv_compressor_create_v1(tv::testing::kExampleBlob.data(), tv::testing::kExampleBlob.size());
  ASSERT_NE(h, 0u);
  ASSERT_EQ(tv_compressor_free_v1(h), 1);
  const size_t before = tv::context_table().size();
  const std::string freed = batch_request(h, fresh_ctx(), "", {{17, 0, example_record()}});
  char out[256];
  EXPECT_EQ(tv_pipeline_batch_v1(freed.data(), freed.size(), out, sizeof out), 0);
  EXPECT_EQ(tv::context_table().size(), before);

  const std::string none = batch_request(example_compressor(), fresh_ctx(), "", {});
  EXPECT_EQ(tv_pipeline_batch_v1(none.data(), none.size(), out, sizeof out), 4);
  EXPECT_EQ(tv::context_table().size(), before + 1);
}

// First reading full with the raw line as body, then unchanged, then one
// value changed; the first two are the worked packets byte for byte.
TEST(PipelineBatch, FullUnchangedDifferential) {
  const uint64_t h = example_compressor();
  const uint64_t ctx = fresh_ctx();

  BatchResult r = run(batch_request(h, ctx, "", {{17, 0, example_record()}}));
  ASSERT_EQ(r.count, 1u);
  ASSERT_EQ(r.entries.size(), 1u);
  EXPECT_EQ(tv::b64_encode(r.entries[0]),
            "PwEAAAARGAGLz+VoADE3O2RldjcuVS5BWXZQNVdnQXx0MT5vay5DZWw6eUN8cDE+"
            "b2suUGE6R3ZWcXwmdTRwcnV5ZHxAYUdrdSZ/");
  EXPECT_EQ(read_frame(r.entries[0]).body, kExampleLine);

  r = run(batch_request(h, ctx, "", {{17, 0, example_record()}}));
  ASSERT_EQ(r.entries.size(), 1u);
  EXPECT_EQ(tv::b64_encode(r.entries[0]), "fwEAAAARGAGLz+VoAABvlw==");

  // t1 21.47 is "yD": value 1 of 4 changed, mask 02.
  r = run(batch_request(h, ctx, "", {{17, 0, example_record(21.47)}}));
  ASSERT_EQ(r.entries.size(), 1u);
  const Frame f = read_frame(r.entries[0]);
  EXPECT_TRUE(f.checks_ok);
  EXPECT_EQ(to_hex(r.entries[0].substr(0, 17)),
            "AA 01 00 00 00 11 18 01 8B CF E5 68 00 02 02 79 44");
  EXPECT_EQ(r.entries[0].size(), 20u);

  // Within one batch too, and with several sources side by side.
  r = run(batch_request(h, ctx, "",
                        {{17, 0, example_record()},
                         {18, 0, example_record()},
                         {17, 0, example_record()},
                         {18, 0, example_record(21.47)}}));
  EXPECT_EQ(r.count, 4u);
  EXPECT_EQ(commands(r), (std::vector<int>{170, 63, 127, 170}));
  std::string line18 = "18;";
  line18 += kExampleLine.substr(3);
  EXPECT_EQ(read_frame(r.entries[1]).body, line18);
  EXPECT_EQ(read_frame(r.entries[1]).aid, 18u);
}

TEST(PipelineBatch, ForceFlag) {
  const uint64_t h = example_compressor();
  const uint64_t ctx = fresh_ctx();
  ASSERT_EQ(commands(run(batch_request(h, ctx, "", {{17, 0, example_record()}}))),
            std::vector<int>{63});

  static const struct {
    uint8_t flag;
    int want;
  } kCases[] = {{0, 127}, {1, 63}, {0x80, 63}, {0xFF, 63}, {0, 127}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(static_cast<int>(c.flag));
    const BatchResult r = run(batch_request(h, ctx, "", {{17, c.flag, example_record()}}));
    ASSERT_EQ(r.entries.size(), 1u);
    const Frame f = read_frame(r.entries[0]);
    EXPECT_EQ(f.cmd, c.want);
    EXPECT_EQ(f.tid, 24u);
    EXPECT_EQ(f.body, c.want == 63 ? std::string(kExampleLine) : "");
  }
}

// A keyed source's frames are sealed (secure command, the code's route in
// front of the source) and read back by a keyed receiver; other sources'
// frames stay plain. Where keys are required, an unkeyed source's item gets
// an empty entry and the next item still goes out.
TEST(PipelineBatch, KeyedSourcesAreSealed) {
  const uint64_t h = example_compressor();
  const uint64_t ctx = fresh_ctx();
  const uint64_t rx = fresh_ctx();
  const std::string key(32, 'k');
  ASSERT_EQ(tv_source_key_set_v1(ctx, 17, key.data(), key.size()), 1);
  ASSERT_EQ(tv_source_key_set_v1(rx, 17, key.data(), key.size()), 1);

  BatchResult r =
      run(batch_request(h, ctx, "", {{17, 0, example_record()}, {18, 0, example_record()}}));
  ASSERT_EQ(r.entries.size(), 2u);
  auto header = [](std::string_view f) {
    return tv::parse_header(reinterpret_cast<const uint8_t*>(f.data()), f.size()).value();
  };
  const tv::PacketHeader sealed = header(r.entries[0]);
  EXPECT_EQ(sealed.cmd, 64u);
  EXPECT_EQ(sealed.route_count, 2u);
  EXPECT_EQ(sealed.source_aid, 17u);
  EXPECT_EQ(sealed.crc16_ok, 1u);
  EXPECT_EQ(r.entries[0].size(), kExampleLine.size() + 20);
  EXPECT_EQ(read_frame(r.entries[1]).cmd, 63);
  EXPECT_TRUE(read_frame(r.entries[1]).checks_ok);

  std::string req = "[" + std::to_string(rx) + ",\"" + tv::b64_encode(r.entries[0]) + "\"]";
  char out[1024];
  const int32_t n = tv_fusion_decompress_json_v1(req.data(), req.size(), out, sizeof out);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string_view(out, static_cast<size_t>(n)).find("error"), std::string_view::npos);

  ASSERT_EQ(tv_context_require_keys_v1(ctx, 1), 1);
  r = run(batch_request(h, ctx, "", {{18, 0, example_record()}, {17, 0, example_record()}}));
  ASSERT_EQ(r.entries.size(), 2u);
  EXPECT_TRUE(r.entries[0].empty());
  EXPECT_EQ(header(r.entries[1]).cmd, 128u);
}

// An item cut off by the end of the input gets one empty entry and ends
// the result, wherever the cut falls.
TEST(PipelineBatch, CutOffItemEndsTheBatch) {
  const uint64_t h = example_compressor();
  const std::string record = device_record("cut");
  const size_t third = 24 + 2 * (9 + record.size());
  for (size_t keep : {size_t{0}, size_t{3}, size_t{4}, size_t{5}, size_t{8}, size_t{9},
                      size_t{9} + record.size() - 1}) {
    SCOPED_TRACE(keep);
    const std::string whole =
        batch_request(h, fresh_ctx(), "", {{1, 0, record}, {2, 0, record}, {3, 0, record}});
    ASSERT_EQ(whole.size(), third + 9 + record.size());
    const BatchResult r = run(whole.substr(0, third + keep));
    EXPECT_EQ(r.count, 3u);
    EXPECT_EQ(commands(r), (std::vector<int>{63, 63, -1}));
  }

  // Count 3, one complete item: its entry and one empty entry.
  const std::string one = batch_request(h, fresh_ctx(), "", {{1, 0, record}}, 3);
  EXPECT_EQ(commands(run(one)), (std::vector<int>{63, -1}));

  // The largest count sizes nothing: the input ends the batch.
  const BatchResult huge = run(batch_request(h, fresh_ctx(), "", {{1, 0, record}}, 0xFFFFFFFFu));
  EXPECT_EQ(huge.count, 0xFFFFFFFFu);
  EXPECT_EQ(commands(huge), (std::vector<int>{63, -1}));

  // Bytes after the counted items are not read.
  std::string trailing = batch_request(h, fresh_ctx(), "", {{1, 0, record}, {2, 0, record}}, 1);
  trailing += "garbage";
  EXPECT_EQ(commands(run(trailing)), std::vector<int>{63});
}

// A failing item gets an empty entry and the next one runs as usual.
TEST(PipelineBatch, FailingItemInTheMiddle) {
  const uint64_t h = example_compressor();
  std::string cut = example_record();
  cut.pop_back();
  std::string two_counted = std::string(tv::testing::kExampleRecord);
  two_counted[29] = 2;  // the sensor count's low byte
  RecordWriter slot;
  slot.text("d").text("").f64(0).u32(1).sensor("\x01", "", 1, "").absent().absent().absent();

  static const struct {
    const char* name;
    std::string record;
  } kCases[] = {
      {"empty record", ""},
      {"record cut short", cut},
      {"record with a byte more", example_record() + '\0'},
      {"count beyond the entries", two_counted},
      {"text not UTF-8", device_record("\xC3\x28")},
      {"no header dot before the first bar", device_record("a|b")},
      {"time mark in a text", device_record("{TS}")},
      {"value slot byte in a text", slot.bytes()},
      // Decomposes and is learned, but its time text "x" gives no frame.
      {"time text taken from the device id", device_record("d.x|y")},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const BatchResult r = run(batch_request(
        h, fresh_ctx(), "",
        {{1, 0, device_record("before")}, {2, 0, c.record}, {3, 0, device_record("after")}}));
    EXPECT_EQ(r.count, 3u);
    ASSERT_EQ(commands(r), (std::vector<int>{63, -1, 63}));
    EXPECT_EQ(read_frame(r.entries[2]).aid, 3u);
    EXPECT_EQ(read_frame(r.entries[2]).tid, 24u);
  }
}

// Template ids never run out: the 233rd signature of a source takes over the
// id of its least recently used template (d0's 24), and d0, forgotten, comes
// back as a new template under the next least recently used id.
TEST(PipelineBatch, TemplateIdsAreReusedOnceTheFrameRangeIsUsedUp) {
  std::vector<BatchItem> items;
  for (int i = 0; i < 233; ++i) {
    std::string device = "d";
    device += std::to_string(i);  // not operator+: g++ 12 -O3 warns wrongly (-Wrestrict)
    items.push_back({9, 0, device_record(device)});
  }
  items.push_back({9, 0, device_record("d0", 2.5)});
  const BatchResult r = run(batch_request(example_compressor(), fresh_ctx(), "", items));
  ASSERT_EQ(r.entries.size(), 234u);
  EXPECT_EQ(read_frame(r.entries[231]).tid, 255u);
  EXPECT_EQ(read_frame(r.entries[232]).cmd, 63);
  EXPECT_EQ(read_frame(r.entries[232]).tid, 24u);
  EXPECT_EQ(read_frame(r.entries[233]).cmd, 63);
  EXPECT_EQ(read_frame(r.entries[233]).tid, 25u);
}

// A size query, or a buffer one byte short, runs the batch in full: the
// next call finds the templates learned.
TEST(PipelineBatch, SizeQueryKeepsStateChanges) {
  const uint64_t h = example_compressor();
  const std::vector<BatchItem> items = {{17, 0, example_record()}, {4, 0, device_record("x")}};
  const BatchResult control = run(batch_request(h, fresh_ctx(), "", items));
  ASSERT_EQ(commands(control), (std::vector<int>{63, 63}));
  size_t control_len = 4;
  for (const std::string& e : control.entries) control_len += 4 + e.size();

  for (bool null_buffer : {true, false}) {
    SCOPED_TRACE(null_buffer ? "null buffer" : "one byte short");
    const std::string request = batch_request(h, fresh_ctx(), "", items);
    std::string small(control_len - 1, '~');
    const int32_t n = tv_pipeline_batch_v1(request.data(), request.size(),
                                           null_buffer ? nullptr : small.data(), small.size());
    EXPECT_EQ(n, -static_cast<int32_t>(control_len));
    EXPECT_EQ(small, std::string(control_len - 1, '~'));
    EXPECT_EQ(commands(run(request)), (std::vector<int>{127, 127}));
  }
}

// With a root, files follow the batch: a new context (a restarted sender)
// loads them and goes on with unchanged and differential packets.
TEST(PipelineBatch, RegistryRoot) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const uint64_t h = example_compressor();
  const std::string file = tv::registry_path(dir.path(), 17);

  EXPECT_EQ(commands(run(batch_request(h, fresh_ctx(), dir.path(), {{17, 0, example_record()}}))),
            std::vector<int>{63});
  ASSERT_TRUE(fs::exists(file));
  const std::string learned = read_file(file);

  // Unchanged: nothing to save; changed: saved.
  const uint64_t restarted = fresh_ctx();
  EXPECT_EQ(commands(run(batch_request(h, restarted, dir.path(), {{17, 0, example_record()}}))),
            std::vector<int>{127});
  EXPECT_EQ(read_file(file), learned);
  EXPECT_EQ(
      commands(run(batch_request(h, restarted, dir.path(), {{17, 0, example_record(21.47)}}))),
      std::vector<int>{170});
  EXPECT_NE(read_file(file), learned);
  EXPECT_EQ(
      commands(run(batch_request(h, fresh_ctx(), dir.path(), {{17, 0, example_record(21.47)}}))),
      std::vector<int>{127});
}

// Saved once per call instead of once per reading, the registry files hold
// what per-reading fusion runs leave in them.
TEST(PipelineBatch, RegistryFilesAsPerReadingRuns) {
  std::vector<SampleReading> readings = load_sample_log(TV_SAMPLE_LOG);
  readings.resize(1500);
  TempDir batched, per_reading;
  const uint64_t batch_ctx = fresh_ctx();
  const uint64_t run_ctx = fresh_ctx();
  for (size_t at = 0; at < readings.size(); at += 500) {
    std::vector<BatchItem> items;
    for (size_t i = at; i < at + 500; ++i)
      items.push_back({readings[i].aid, 0, readings[i].record});
    const std::string request =
        batch_request(gen_compressor().handle, batch_ctx, batched.path(), items);
    std::string out(TV_PIPELINE_BATCH_OUT_BOUND(request.size(), kGenLongest), '\0');
    ASSERT_GT(tv_pipeline_batch_v1(request.data(), request.size(), out.data(), out.size()), 0);
  }
  for (const SampleReading& r : readings) {
    const std::string request =
        run_request(run_ctx, r.aid, compact_text(r.record), per_reading.path(), false);
    std::string out(TV_FUSION_RUN_OUT_BOUND(request.size()), '\0');
    ASSERT_GT(tv_fusion_run_json_v1(request.data(), request.size(), out.data(), out.size()), 0);
  }
  const auto files = files_under(batched.path());
  EXPECT_GT(files.size(), 100u);
  EXPECT_EQ(files, files_under(per_reading.path()));
}

// A root that is not UTF-8 or holds a NUL names no directory: nothing is
// read (a file where a careless reader would look would make the first
// packet 127) and nothing written (the differential packet would change it).
TEST(PipelineBatch, UnusableRootIsNoRoot) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const uint64_t h = example_compressor();
  ASSERT_EQ(commands(run(batch_request(h, fresh_ctx(), dir.path(), {{17, 0, example_record()}}))),
            std::vector<int>{63});
  const std::string learned = read_file(tv::registry_path(dir.path(), 17));
  ASSERT_FALSE(learned.empty());

  static const struct {
    const char* name;
    std::string tail;           // appended to the directory
    std::string careless_tail;  // where a reader ignoring the rule would look
  } kCases[] = {
      {"not UTF-8", "/\xC3\x28\xFF\xFE\xFD", "/\xC3\x28\xFF\xFE\xFD"},
      {"NUL inside", std::string("\0/sub", 5), ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string careless_file = tv::registry_path(dir.path() + c.careless_tail, 17);
    write_file(careless_file, learned);
    const size_t files = file_count(dir.path());
    const BatchResult r =
        run(batch_request(h, fresh_ctx(), dir.path() + c.tail,
                          {{17, 0, example_record()}, {17, 0, example_record(21.47)}}));
    EXPECT_EQ(commands(r), (std::vector<int>{63, 170}));
    EXPECT_EQ(read_file(careless_file), learned);
    EXPECT_EQ(file_count(dir.path()), files);
  }
}

// The state lock covers the whole batch: two batches on one source, each
// sending its own reading twice, never interleave, so the second packet of
// each is always unchanged.
TEST(PipelineBatch, BatchesOnOneContextDoNotInterleave) {
  const uint64_t h = example_compressor();
  const uint64_t ctx = fresh_ctx();
  const auto worker = [&](double t1, std::vector<int>& seconds) {
    const std::string record = example_record(t1);
    const std::string request = batch_request(h, ctx, "", {{17, 0, record}, {17, 0, record}});
    for (int i = 0; i < 200; ++i) {
      const BatchResult r = run(request);
      seconds.push_back(r.entries.size() == 2 ? read_frame(r.entries[1]).cmd : -1);
    }
  };
  std::vector<int> a, b;
  std::thread ta(worker, 21.456, std::ref(a));
  std::thread tb(worker, 30.0, std::ref(b));
  ta.join();
  tb.join();
  EXPECT_EQ(a, std::vector<int>(200, 127));
  EXPECT_EQ(b, std::vector<int>(200, 127));
}

// The documented bound holds for readings built to expand as much as the
// compact text allows, under a compressor with long replacements.
TEST(PipelineBatch, ResultWithinTheDocumentedBound) {
  const std::string v40(40, 'R');
  const std::string blob =
      tv::testing::make_blob(18, 1, {{"", v40}, {"m", v40}, {"km", "k"}}, {{"", v40}, {"ok", v40}});
  const uint64_t h = tv_compressor_create_v1(blob.data(), blob.size());
  ASSERT_NE(h, 0u);
  constexpr uint64_t kLongest = 40;

  const auto units = [](std::string_view part, size_t n) {
    std::string u(part);
    for (size_t i = 1; i < n; ++i) u.append("/").append(part);
    return u;
  };
  const auto sensors = [](size_t n, std::string_view unit, double value) {
    RecordWriter w;
    w.text("").text("").f64(-1e300).u32(static_cast<uint32_t>(n));
    for (size_t i = 0; i < n; ++i) w.sensor("", "", value, unit);
    w.text("").text("").text("");
    return w.bytes();
  };
  static const struct {
    const char* name;
    std::string record;
  } kCases[] = {
      {"fractional factors", sensors(3, units(".9m", 200), -1e30)},
      {"negative fractional factors", sensors(3, units("-.9m", 200), 1e30)},
      {"fractional factors, unmapped names", sensors(3, units(".9.", 200), 1e30)},
      {"whole factors, empty names", sensors(3, units("9.", 200), 1e30)},
      {"empty unit parts", sensors(3, units("", 300), 0.5)},
      {"empty states, no unit", sensors(300, "", -1e30)},
      {"prefixed factors", sensors(3, units("10m", 200), 1)},
      {"saturated factors", sensors(3, units("-9e99m", 200), 1)},
      {"minimal record", std::string(tv::testing::kMinimalRecord)},
      {"long url and msg",
       [] {
         RecordWriter w;
         w.text("")
             .text("")
             .f64(0)
             .u32(0)
             .text("")
             .text(std::string(3000, 'u'))
             .text(std::string(3000, 'm'));
         return w.bytes();
       }()},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    for (uint8_t force : {0, 1}) {
      const std::string request =
          batch_request(h, fresh_ctx(), "", {{4294967295u, force, c.record}, {7, force, c.record}});
      const int32_t n = tv_pipeline_batch_v1(request.data(), request.size(), nullptr, 0);
      ASSERT_LT(n, 0);
      const uint64_t len = static_cast<uint64_t>(-static_cast<int64_t>(n));
      EXPECT_LE(len, tv::pipeline_batch_bound(request.size() - 24, kLongest));
      EXPECT_LE(len, TV_PIPELINE_BATCH_OUT_BOUND(request.size(), kLongest));
    }
  }

  // Random readings and their sequences, one source each, under the same
  // compressor.
  ReadingGen gen(20240601);
  const uint64_t ctx = fresh_ctx();
  std::vector<GenReading> last(4);
  for (GenReading& r : last) r = gen.reading();
  for (int round = 0; round < 100; ++round) {
    std::vector<BatchItem> items;
    for (uint32_t aid = 0; aid < last.size(); ++aid) {
      last[aid] = gen.chance(30) ? gen.new_signature(last[aid])
                                 : gen.change_values(last[aid], 1 + gen.below(3));
      items.push_back({aid, static_cast<uint8_t>(gen.chance(10)), last[aid].record()});
    }
    const std::string request = batch_request(h, ctx, "", items);
    (void)run(request, kLongest);
  }
  tv_compressor_free_v1(h);
}

}  // namespace
}  // namespace tv_test
