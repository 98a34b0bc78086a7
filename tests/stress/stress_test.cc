// Many threads at once through every stateful entry point: fusion runs,
// decompresses, pipeline batches and state handles on their own contexts
// and sources, beside threads that hammer one shared context, churn
// contexts past the registry's capacity and create and free compressors.
// Each worker's outputs must equal a single-threaded replay of its script.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "common/json_calls.h"
#include "common/reading_gen.h"
#include "common/temp_dir.h"
#include "tesseravolta_veziza.h"
#include "wire/base64.h"

namespace {

using tv_test::BatchItem;
using tv_test::GenReading;
using tv_test::ReadingGen;
using tv_test::TempDir;

constexpr int kWorkers = 6;
constexpr int kSteps = 120;

uint64_t compressor() {
  static const uint64_t handle = [] {
    const std::string blob = tv_test::gen_compressor_blob();
    return tv_compressor_create_v1(blob.data(), blob.size());
  }();
  return handle;
}

std::string compress(const std::string& record) {
  std::string out(64 * 1024, '\0');
  const int32_t n =
      tv_compress_fact_v1(compressor(), record.data(), record.size(), out.data(), out.size());
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

std::string json_string(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (static_cast<unsigned char>(c) < 0x20) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", static_cast<unsigned>(c));
      out += esc;
      continue;
    }
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

std::string fusion_run(uint64_t ctx, const std::string& line, const std::string& root) {
  const std::string req = "{\"ctx_id\":" + std::to_string(ctx) +
                          ",\"raw_input\":" + json_string(line) +
                          (root.empty() ? "" : ",\"registry_root\":" + json_string(root)) + "}";
  return tv_test::fusion_run_json(req);
}

std::string decompress(uint64_t ctx, const std::string& packet, const std::string& root) {
  const std::string req = "{\"ctx_id\":" + std::to_string(ctx) + ",\"packet_b64\":\"" +
                          tv::b64_encode(packet) + "\"" +
                          (root.empty() ? "" : ",\"registry_root\":" + json_string(root)) + "}";
  return tv_test::fusion_decompress_json(req, 1 << 20);
}

std::vector<std::string> batch(uint64_t ctx, const std::string& root,
                               const std::vector<BatchItem>& items) {
  const std::string req = tv_test::batch_request(compressor(), ctx, root, items);
  std::string out(TV_PIPELINE_BATCH_OUT_BOUND(req.size(), 3), '\0');
  const int32_t n = tv_pipeline_batch_v1(req.data(), req.size(), out.data(), out.size());
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return tv_test::parse_batch_result(out).entries;
}

// One worker's script, driven by its seed: its own sources and contexts,
// registry roots shared by all workers, one for the sending contexts and one
// for the receiving context. Everything it sees goes into the transcript.
//
// The churn thread may drop any of these contexts at any time; each comes
// back from its own registry files in the state it had, so the transcript
// does not change. (Sender and receiver keep separate roots: a batch saves
// the state after its last item, which a receiver reloading mid-batch must
// not see.)
std::vector<std::string> run_script(int worker, uint64_t ctx_base, const std::string& root) {
  std::vector<std::string> transcript;
  ReadingGen gen(1000 + static_cast<uint64_t>(worker));
  const uint64_t sender = ctx_base, batcher = ctx_base + 1, receiver = ctx_base + 2;
  const uint32_t run_aid = 100000 + static_cast<uint32_t>(worker) * 10;
  const uint32_t batch_aid = run_aid + 1, handle_aid = run_aid + 2;
  const uint64_t handle = tv_fusion_state_create_v1();

  GenReading run_reading = gen.reading(), batch_reading = gen.reading();
  for (int step = 0; step < kSteps; ++step) {
    const auto next = [&gen](const GenReading& r) {
      switch (gen.below(4)) {
        case 0:
          return gen.repeat(r);
        case 1:
          return gen.new_signature(r);
        default:
          return gen.change_values(r, 1 + gen.below(3));
      }
    };
    switch (step % 3) {
      case 0: {  // fusion run, then the receiving side
        run_reading = next(run_reading);
        const std::string text = compress(run_reading.record());
        const std::string packet = fusion_run(sender, std::to_string(run_aid) + ";" + text, root);
        transcript.push_back(packet);
        if (!packet.empty()) transcript.push_back(decompress(receiver, packet, root + "/rx"));
        break;
      }
      case 1: {  // a small batch, every packet received
        std::vector<BatchItem> items;
        for (uint64_t k = 0, n = 1 + gen.below(3); k < n; ++k) {
          batch_reading = next(batch_reading);
          items.push_back({batch_aid, static_cast<uint8_t>(gen.chance(5)), batch_reading.record()});
        }
        for (const std::string& packet : batch(batcher, root, items)) {
          transcript.push_back(packet);
          if (!packet.empty()) transcript.push_back(decompress(receiver, packet, root + "/rx"));
        }
        break;
      }
      default: {  // the handle API on a state of the worker's own
        const std::string sig = "h" + std::to_string(gen.below(3)) + ".s.{TS}|x>\x01:\x01|";
        std::string in = std::string(4, '\0') + '\0';
        in[0] = static_cast<char>(handle_aid >> 24), in[1] = static_cast<char>(handle_aid >> 16);
        in[2] = static_cast<char>(handle_aid >> 8), in[3] = static_cast<char>(handle_aid);
        const auto u32 = [&in](uint32_t v) {
          for (int s = 24; s >= 0; s -= 8) in.push_back(static_cast<char>(v >> s));
        };
        u32(static_cast<uint32_t>(sig.size()));
        in += sig;
        u32(2);
        for (int v = 0; v < 2; ++v) {
          const std::string value = std::to_string(gen.below(4));
          u32(static_cast<uint32_t>(value.size()));
          in += value;
        }
        std::string out(256, '\0');
        const int32_t n =
            tv_fusion_state_apply_v1(handle, in.data(), in.size(), out.data(), out.size());
        transcript.push_back(out.substr(0, n > 0 ? static_cast<size_t>(n) : 0));
        break;
      }
    }
  }
  EXPECT_EQ(tv_fusion_state_free_v1(handle), 1);
  return transcript;
}

TEST(Stress, ConcurrentWorkersMatchASerialReplay) {
  TempDir concurrent_root, serial_root;
  std::vector<std::vector<std::string>> concurrent(kWorkers);
  std::atomic<bool> done{false};
  std::atomic<int> bad_shared{0};

  std::vector<std::thread> threads;
  for (int w = 0; w < kWorkers; ++w) {
    threads.emplace_back([&, w] {
      concurrent[w] =
          run_script(w, 50'000'000 + 10 * static_cast<uint64_t>(w), concurrent_root.path());
    });
  }
  // Three threads on one shared context and source: any order is fine, but
  // every packet must be a valid frame, and the receiver (which meets the
  // packets of the three threads interleaved, so some differential packets
  // before the values they build on) answers with a reading or the refusal.
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      ReadingGen gen(77 + static_cast<uint64_t>(t));
      GenReading r = gen.reading();
      while (!done) {
        r = gen.chance(50) ? gen.change_values(r, 1) : gen.repeat(r);
        const std::string packet = fusion_run(60'000'000, "7;" + compress(r.record()), "");
        uint64_t h[9];
        if (packet.empty() || tv_parse_header_min(packet.data(), packet.size(), h, 9) != 1 ||
            h[8] != 1) {
          ++bad_shared;
          continue;
        }
        const std::string reply = decompress(60'000'001, packet, "");
        if (reply.find("__packet_meta__") == std::string::npos &&
            reply != R"({"error":"fusion_receive_apply_failed"})") {
          ++bad_shared;
        }
      }
    });
  }
  // Context churn past the capacity, and compressors created and freed
  // while in use.
  threads.emplace_back([&] {
    for (uint64_t id = 70'000'000; !done; ++id) fusion_run(id, "1;d.s.AAAAAAAA|x>y:1|", "");
  });
  threads.emplace_back([&] {
    const std::string blob = tv_test::gen_compressor_blob();
    const std::string record = ReadingGen(5).reading().record();
    std::string out(64 * 1024, '\0');
    while (!done) {
      const uint64_t h = tv_compressor_create_v1(blob.data(), blob.size());
      std::thread user(
          [&] { tv_compress_fact_v1(h, record.data(), record.size(), out.data(), out.size()); });
      EXPECT_EQ(tv_compressor_free_v1(h), 1);
      user.join();
      EXPECT_EQ(tv_compress_fact_v1(h, record.data(), record.size(), out.data(), out.size()), 0);
    }
  });

  for (int w = 0; w < kWorkers; ++w) threads[w].join();
  done = true;
  for (size_t i = kWorkers; i < threads.size(); ++i) threads[i].join();
  EXPECT_EQ(bad_shared.load(), 0);

  for (int w = 0; w < kWorkers; ++w) {
    const std::vector<std::string> serial =
        run_script(w, 80'000'000 + 10 * static_cast<uint64_t>(w), serial_root.path());
    ASSERT_EQ(concurrent[w].size(), serial.size()) << "worker " << w;
    for (size_t i = 0; i < serial.size(); ++i) {
      ASSERT_EQ(concurrent[w][i], serial[i]) << "worker " << w << " output " << i;
    }
  }
}

}  // namespace
