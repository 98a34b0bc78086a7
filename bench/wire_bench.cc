// The library against generic peers on one sensor log, in one run:
//
//   time:  pipeline batch per reading, receive batch and fusion decompress
//          per packet, each against a simdjson DOM parse of the reading's
//          JSON line; both batches again with a registry root on disk, as
//          plain files and journaled;
//   bytes: the packet per reading against the JSON line itself, zstd -3 of
//          each line alone, zstd -3 with a dictionary trained on the log, and
//          one zstd -3 stream per source flushed after every reading.
//
// The rebuild check route is measured beside the plain packets: the same
// batches through tv_pipeline_batch_v2 with and without the check flag, the
// decompress of the checked packets, and their bytes. Compact frames
// (TV_BATCH_FLAG_COMPACT) likewise: their batch, the receive batch of them
// beside that of the checked packets, and their bytes against the zstd
// stream per source.
//
// usage: wire_bench [benchmark flags] [LOG]   (default: the checked-in sample)
//
// The library is called through its public header and shared object, as a
// host program would. Byte counts cover the readings after the first quarter
// of the log (the dictionary is trained on that quarter, and every stream and
// every fusion context has seen each source by then); the whole-log packet
// figure, learning included, is printed beside them.
#include <benchmark/benchmark.h>
#include <simdjson.h>
#include <zdict.h>
#include <zstd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "tesseravolta_veziza.h"
#include "tvz_reading.h"
#include "tvz_wire.h"

namespace {

constexpr size_t kBatch = 256;
constexpr size_t kRegistryBatches = 8;
// The registry rows again with all of those readings in one call: a flush
// per call then weighs on eight times as many readings.
constexpr size_t kBigCall = kRegistryBatches * kBatch;
// And with few readings a call, as a gateway that sends as readings come
// does: the save's fixed cost weighs on each reading four times as much.
constexpr size_t kSmallCall = 64;
constexpr size_t kDictionaryBytes = 64 << 10;
constexpr int kZstdLevel = 3;

struct Line {
  size_t offset;
  size_t size;
  uint32_t aid;
};

struct Log {
  std::string text;  // the whole file, padded for the JSON parser
  std::vector<Line> lines;
};

Log load(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  Log log{ss.str(), {}};
  const size_t end = log.text.size();
  log.text.append(simdjson::SIMDJSON_PADDING, '\0');
  size_t at = 0;
  while (at < end) {
    size_t nl = log.text.find('\n', at);
    if (nl == std::string::npos || nl > end) nl = end;
    if (nl > at) log.lines.push_back({at, nl - at, 0});
    at = nl + 1;
  }
  return log;
}

std::string_view line_text(const Log& log, const Line& l) {
  return std::string_view(log.text).substr(l.offset, l.size);
}

// Batch requests for the whole log in order (one per kBatch readings) and the
// readings' packets, from one pass of a sending context.
struct Sent {
  std::vector<std::string> batches;
  std::vector<std::string> packets;  // per reading, in log order
  size_t longest_replacement = 0;
};

// A tv_pipeline_batch_v1 request as the tv_pipeline_batch_v2 request with
// these flags: flags and full_every (0) after the handle and the context.
std::string batch_v2(std::string_view v1, uint32_t flags) {
  std::string v2(v1.substr(0, 16));
  for (const uint32_t word : {flags, 0u}) {
    for (int shift = 24; shift >= 0; shift -= 8) v2.push_back(static_cast<char>(word >> shift));
  }
  v2.append(v1.substr(16));
  return v2;
}

// The packets of v2 results: u32 count, then u8 status, u32 length, bytes.
void append_v2_packets(std::string_view result, std::vector<std::string>& packets) {
  size_t at = 4;
  while (at + 5 <= result.size()) {
    const auto* p = reinterpret_cast<const unsigned char*>(result.data() + at + 1);
    const size_t len = size_t{p[0]} << 24 | size_t{p[1]} << 16 | size_t{p[2]} << 8 | p[3];
    packets.emplace_back(result.substr(at + 5, len));
    at += 5 + len;
  }
}

// The log's batches sent again in a fresh context with the flags (the check
// route, compact frames).
std::vector<std::string> send_flagged(const Sent& sent, uint64_t ctx, uint32_t flags,
                                      std::vector<std::string>& v2) {
  std::vector<std::string> packets;
  std::vector<char> out;
  for (const std::string& b : sent.batches) {
    std::string request = batch_v2(b, flags);
    for (int i = 0; i < 8; ++i) request[8 + i] = static_cast<char>(ctx >> (56 - 8 * i));
    out.resize(TV_PIPELINE_BATCH_V2_OUT_BOUND(request.size(), sent.longest_replacement));
    const int32_t n = tv_pipeline_batch_v2(request.data(), request.size(), out.data(), out.size());
    if (n <= 0) {
      std::fprintf(stderr, "wire_bench: pipeline batch v2 failed (%d)\n", static_cast<int>(n));
      std::exit(1);
    }
    append_v2_packets(std::string_view(out.data(), static_cast<size_t>(n)), packets);
    v2.push_back(std::move(request));
  }
  return packets;
}

Sent send_all(Log& log, const tvz::CodecOptions& codec, const tvz::Compressor& compressor,
              uint64_t ctx) {
  Sent sent;
  sent.longest_replacement = std::max(codec.units.longest_value(), codec.states.longest_value());
  tvz::ReadingParser parser;
  tvz::Reading r;
  std::string error;
  tvz::BatchRequest request(compressor.handle(), ctx, "");
  std::vector<char> out;
  auto flush = [&]() {
    if (request.count() == 0) return;
    const std::string_view bytes = request.bytes();
    sent.batches.emplace_back(bytes);
    out.resize(request.result_bound(sent.longest_replacement));
    const int32_t n = tv_pipeline_batch_v1(bytes.data(), bytes.size(), out.data(), out.size());
    if (n <= 0) {
      std::fprintf(stderr, "wire_bench: pipeline batch failed (%d)\n", static_cast<int>(n));
      std::exit(1);
    }
    tvz::for_each_packet(std::string_view(out.data(), static_cast<size_t>(n)),
                         [&](uint32_t, std::string_view p) { sent.packets.emplace_back(p); });
    request.clear();
  };
  for (Line& l : log.lines) {
    if (!parser.parse(line_text(log, l), r, error)) {
      std::fprintf(stderr, "wire_bench: line %zu: %s\n", &l - log.lines.data() + 1, error.c_str());
      std::exit(1);
    }
    l.aid = tvz::source_id(r);
    request.begin_item(l.aid, false);
    tvz::append_fact_record(request.buffer(), r);
    request.end_item();
    if (request.count() == kBatch) flush();
  }
  flush();
  return sent;
}

// Pipeline batch requests of the log's first n readings, per_call to a call.
std::vector<std::string> calls(const Log& log, const tvz::Compressor& compressor, uint64_t ctx,
                               const std::string& root, size_t n, size_t per_call) {
  tvz::ReadingParser parser;
  tvz::Reading r;
  std::string error;
  std::vector<std::string> requests;
  tvz::BatchRequest request(compressor.handle(), ctx, root);
  const size_t count = std::min(n, log.lines.size());
  for (size_t i = 0; i < count; ++i) {
    if (!parser.parse(line_text(log, log.lines[i]), r, error)) std::exit(1);  // parsed before
    request.begin_item(log.lines[i].aid, false);
    tvz::append_fact_record(request.buffer(), r);
    request.end_item();
    if (request.count() == per_call || i + 1 == count) {
      requests.emplace_back(request.bytes());
      request.clear();
    }
  }
  return requests;
}

struct Bytes {
  double json = 0, zstd_alone = 0, zstd_dict = 0, zstd_stream = 0, wire = 0, wire_all = 0;
  double checked = 0;  // packets with the check route
  double compact = 0;  // compact frames
  size_t readings = 0;
  size_t trained_on = 0;
};

Bytes measure_bytes(const Log& log, const Sent& sent, const std::vector<std::string>& checked,
                    const std::vector<std::string>& compact) {
  Bytes b;
  const size_t first = log.lines.size() / 4;
  b.readings = log.lines.size() - first;
  for (const std::string& p : sent.packets) b.wire_all += static_cast<double>(p.size());
  b.wire_all /= static_cast<double>(log.lines.size());

  // Dictionary from the first quarter (at most 20000 readings).
  std::string samples;
  std::vector<size_t> sizes;
  for (size_t i = 0; i < first && i < 20000; ++i) {
    samples.append(line_text(log, log.lines[i]));
    sizes.push_back(log.lines[i].size);
  }
  b.trained_on = sizes.size();
  std::string dict(kDictionaryBytes, '\0');
  const size_t dict_size = ZDICT_trainFromBuffer(dict.data(), dict.size(), samples.data(),
                                                 sizes.data(), static_cast<unsigned>(sizes.size()));
  if (ZDICT_isError(dict_size)) {
    std::fprintf(stderr, "wire_bench: dictionary training failed: %s\n",
                 ZDICT_getErrorName(dict_size));
    std::exit(1);
  }
  ZSTD_CDict* cdict = ZSTD_createCDict(dict.data(), dict_size, kZstdLevel);
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  std::vector<char> out(ZSTD_compressBound(1 << 20));

  for (size_t i = first; i < log.lines.size(); ++i) {
    const std::string_view text = line_text(log, log.lines[i]);
    b.json += static_cast<double>(text.size());
    b.wire += static_cast<double>(sent.packets[i].size());
    b.checked += static_cast<double>(checked[i].size());
    b.compact += static_cast<double>(compact[i].size());
    b.zstd_alone += static_cast<double>(
        ZSTD_compressCCtx(cctx, out.data(), out.size(), text.data(), text.size(), kZstdLevel));
    b.zstd_dict += static_cast<double>(
        ZSTD_compress_usingCDict(cctx, out.data(), out.size(), text.data(), text.size(), cdict));
  }

  // One stream per source, fed the source's readings in order and flushed
  // after each; only the output for readings after the first quarter counts.
  std::map<uint32_t, std::vector<size_t>> by_source;
  for (size_t i = 0; i < log.lines.size(); ++i) by_source[log.lines[i].aid].push_back(i);
  for (const auto& [aid, indices] : by_source) {
    ZSTD_CCtx_reset(cctx, ZSTD_reset_session_and_parameters);
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, kZstdLevel);
    for (const size_t i : indices) {
      const std::string_view text = line_text(log, log.lines[i]);
      ZSTD_inBuffer input{text.data(), text.size(), 0};
      size_t produced = 0;
      size_t left = 0;
      do {
        ZSTD_outBuffer output{out.data(), out.size(), 0};
        left = ZSTD_compressStream2(cctx, &output, &input, ZSTD_e_flush);
        produced += output.pos;
      } while (left != 0 && !ZSTD_isError(left));
      if (i >= first) b.zstd_stream += static_cast<double>(produced);
    }
  }
  ZSTD_freeCCtx(cctx);
  ZSTD_freeCDict(cdict);
  const double n = static_cast<double>(b.readings);
  b.json /= n;
  b.wire /= n;
  b.checked /= n;
  b.compact /= n;
  b.zstd_alone /= n;
  b.zstd_dict /= n;
  b.zstd_stream /= n;
  return b;
}

// Receive batch requests for the packets in order, per_call to a call.
std::vector<std::string> receive_batches(const std::vector<std::string>& packets, uint64_t ctx,
                                         const std::string& root, size_t per_call = kBatch) {
  std::vector<std::string> batches;
  tvz::ReceiveBatchRequest request(ctx, 4, root);
  for (size_t i = 0; i < packets.size(); ++i) {
    request.add(packets[i]);
    if (request.count() == per_call || i + 1 == packets.size()) {
      batches.emplace_back(request.bytes());
      request.clear();
    }
  }
  return batches;
}

// A pipeline batch request of the log's pass with a registry root instead of
// none (the header's root length is at offset 20).
std::string with_root(const std::string& batch, const std::string& root) {
  std::string out = batch.substr(0, 20);
  tvz::put_string(out, root);
  out.append(batch, 24, std::string::npos);
  return out;
}

// Runs every request once; false when the library refuses one.
template <class Call>
bool run_all(const std::vector<std::string>& requests, std::vector<char>& out, Call call) {
  for (const std::string& r : requests) {
    if (call(r.data(), r.size(), out.data(), out.size()) <= 0) return false;
  }
  return true;
}

// One call per iteration, cycling over the requests in order.
void cycle(benchmark::State& state, const char* name, const std::vector<std::string>& requests,
           std::vector<char>& out, int32_t (*call)(const void*, size_t, void*, size_t)) {
  size_t i = 0;
  for (auto _ : state) {
    const std::string& r = requests[i];
    if (call(r.data(), r.size(), out.data(), out.size()) <= 0) state.SkipWithError(name);
    benchmark::DoNotOptimize(out.data());
    if (++i == requests.size()) i = 0;
  }
}

void register_cycle(const char* name, const std::vector<std::string>& requests,
                    std::vector<char>& out, int32_t (*call)(const void*, size_t, void*, size_t),
                    benchmark::TimeUnit unit = benchmark::kMicrosecond) {
  benchmark::RegisterBenchmark(name, [&requests, &out, call, name](benchmark::State& state) {
    cycle(state, name, requests, out, call);
  })->Unit(unit);
}

// register_cycle with the journal flushed at most every sync_ms while it
// runs (and flushed before it returns to every-call flushes).
void register_interval_cycle(const char* name, const std::vector<std::string>& requests,
                             std::vector<char>& out,
                             int32_t (*call)(const void*, size_t, void*, size_t), uint32_t sync_ms,
                             const std::string& root) {
  benchmark::RegisterBenchmark(name, [&requests, &out, call, name, sync_ms,
                                      &root](benchmark::State& state) {
    tv_registry_journal_durability_v1(sync_ms);
    cycle(state, name, requests, out, call);
    tv_registry_journal_sync_v1(root.data(), root.size());
    tv_registry_journal_durability_v1(0);
  })->Unit(benchmark::kMicrosecond);
}

// The same key for a source in every context: 32 bytes derived from its id.
void set_keys(uint64_t ctx, const std::map<uint32_t, int>& sources) {
  for (const auto& [aid, unused] : sources) {
    uint8_t key[32];
    for (size_t i = 0; i < sizeof key; ++i) key[i] = static_cast<uint8_t>(aid * 131 + i * 7);
    tv_source_key_set_v1(ctx, aid, key, sizeof key);
  }
}

std::vector<std::string> decompress_requests(const std::vector<std::string>& packets,
                                             uint64_t ctx) {
  std::vector<std::string> requests;
  requests.reserve(packets.size());
  std::string b64;
  for (const std::string& p : packets) {
    b64.clear();
    tvz::base64_append(b64, p);
    requests.emplace_back();
    tvz::decompress_request(requests.back(), ctx, b64, "");
  }
  return requests;
}

// Keeps each benchmark's CPU time and wall time per iteration (the median
// when repeated): every benchmark runs on one thread, and on a shared machine
// the wall clock also counts the time other processes held the core; the
// registry rows compare wall times, which include the disk.
class Capture : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.error_occurred) continue;
      const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      if (r.run_type == Run::RT_Iteration || median) {
        ns_[r.run_name.function_name] = r.GetAdjustedCPUTime();
        real_ns_[r.run_name.function_name] = r.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // CPU time: on a machine shared with other work it is what the code
  // costs, where wall time also counts the waits for a core.
  double ns(const std::string& name) const { return find(ns_, name); }
  // Wall time, for runs that wait for the disk.
  double real_ns(const std::string& name) const { return find(real_ns_, name); }

 private:
  static double find(const std::map<std::string, double>& m, const std::string& name) {
    auto it = m.find(name);
    return it == m.end() ? 0 : it->second;
  }
  std::map<std::string, double> ns_, real_ns_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const std::string path = argc > 1 ? argv[1] : TV_SAMPLE_LOG;
  Log log = load(path);
  if (log.lines.empty()) {
    std::fprintf(stderr, "wire_bench: no readings in %s\n", path.c_str());
    return 1;
  }

  // The tables scripts/demo uses.
  tvz::CodecOptions codec;
  for (const auto& [k, v] : {std::pair{"online", "U"},
                             {"ok", "k"},
                             {"degraded", "D"},
                             {"maintenance", "M"},
                             {"warn", "W"}}) {
    codec.states.set(k, v);
  }
  codec.units.set("celsius", "C");
  tvz::Compressor compressor(codec);
  Sent sent = send_all(log, codec, compressor, 7001);
  std::vector<std::string> checked_batches;  // v2 requests with the check flag
  const std::vector<std::string> checked =
      send_flagged(sent, 7005, TV_BATCH_FLAG_CHECK, checked_batches);
  std::vector<std::string> compact_batches;  // v2 requests for compact frames
  const std::vector<std::string> compact =
      send_flagged(sent, 7041, TV_BATCH_FLAG_COMPACT, compact_batches);
  if (checked.size() != sent.packets.size() || compact.size() != sent.packets.size()) {
    std::fprintf(stderr, "wire_bench: the flagged batches gave another number of packets\n");
    return 1;
  }
  std::vector<std::string> plain_v2;  // the same batches through v2 without flags
  for (const std::string& b : sent.batches) plain_v2.push_back(batch_v2(b, 0));
  const Bytes bytes = measure_bytes(log, sent, checked, compact);

  std::map<uint32_t, int> sources;
  for (const Line& l : log.lines) sources[l.aid] = 1;
  // Every source keyed in a third sending context and its receiver.
  constexpr uint64_t kKeyedSender = 7011, kKeyedReceiver = 7013;
  set_keys(kKeyedSender, sources);
  const Sent sealed = send_all(log, codec, compressor, kKeyedSender);
  double sealed_bytes = 0;
  for (const std::string& p : sealed.packets) sealed_bytes += static_cast<double>(p.size());
  sealed_bytes /= static_cast<double>(log.lines.size());

  // Decompress requests for every packet, and receiving contexts that have
  // already seen the whole log once. The keyed receiver learned it from the
  // plain packets; a sealed packet can be read once, so its benchmark resets
  // the sources' windows (untimed) before each pass over the log.
  const std::vector<std::string> requests = decompress_requests(sent.packets, 7003);
  const std::vector<std::string> checked_requests = decompress_requests(checked, 7007);
  const std::vector<std::string> sealed_requests =
      decompress_requests(sealed.packets, kKeyedReceiver);
  std::vector<char> reply(1 << 20);
  // Twice: the timed runs go round the log again in the same contexts, and
  // every reply of the second round must be a reading.
  size_t errors = 0;
  for (int round = 0; round < 2; ++round) {
    for (const auto* rs : {&requests, &checked_requests}) {
      for (const std::string& r : *rs) {
        const int32_t n =
            tv_fusion_decompress_json_v1(r.data(), r.size(), reply.data(), reply.size());
        const std::string_view text(reply.data(), n > 0 ? static_cast<size_t>(n) : 0);
        if (round == 1 && (n <= 0 || text.find("\"error\"") != std::string_view::npos)) ++errors;
      }
    }
  }
  if (errors != 0) {
    std::fprintf(stderr, "wire_bench: %zu packets gave no reading on the second round\n", errors);
    return 1;
  }
  for (const std::string& r : decompress_requests(sent.packets, kKeyedReceiver)) {
    tv_fusion_decompress_json_v1(r.data(), r.size(), reply.data(), reply.size());
  }
  set_keys(kKeyedReceiver, sources);
  // The timed batches run on in the sending context, which knows every
  // template by now.
  size_t largest = 0;
  for (const std::string& b : sent.batches) largest = std::max(largest, b.size());
  // Large enough for the v2 requests too, which are 8 bytes longer.
  std::vector<char> batch_out(
      TV_PIPELINE_BATCH_V2_OUT_BOUND(largest + 8, sent.longest_replacement));
  // Receive batches of the same packets in a context that has seen the log
  // once; and both batches again with a registry root on disk (under the
  // working directory unless TV_BENCH_REGISTRY names one; emptied first),
  // each pass run once before it is timed so that every file exists.
  const char* registry_env = std::getenv("TV_BENCH_REGISTRY");
  const std::filesystem::path registry =
      std::filesystem::absolute(registry_env ? registry_env : "wire_bench-registry");
  std::filesystem::remove_all(registry);
  std::filesystem::create_directories(registry);
  const std::vector<std::string> recv_batches = receive_batches(sent.packets, 7021, "");
  // The checked and the compact packets, each in a receiving context of its own.
  const std::vector<std::string> recv_checked = receive_batches(checked, 7043, "");
  const std::vector<std::string> recv_compact = receive_batches(compact, 7045, "");
  // Replacing a file costs milliseconds on a disk, so the registry runs
  // cover the log's first kRegistryBatches batches only.
  const size_t disk_batches = std::min(kRegistryBatches, sent.batches.size());
  const size_t disk_packets = std::min(disk_batches * kBatch, sent.packets.size());
  const std::vector<std::string> recv_batches_disk = receive_batches(
      std::vector<std::string>(sent.packets.begin(),
                               sent.packets.begin() + static_cast<std::ptrdiff_t>(disk_packets)),
      7023, (registry / "recv").string());
  std::vector<std::string> send_batches_disk;
  for (size_t i = 0; i < disk_batches; ++i) {
    send_batches_disk.push_back(with_root(sent.batches[i], (registry / "send").string()));
  }
  // The same with journaled roots: one synced append per call.
  const std::string send_journal = (registry / "send-journal").string();
  const std::string recv_journal = (registry / "recv-journal").string();
  const std::string send_journal_big = (registry / "send-journal-big").string();
  const std::string recv_journal_big = (registry / "recv-journal-big").string();
  const std::string send_journal_small = (registry / "send-journal-small").string();
  const std::string recv_journal_small = (registry / "recv-journal-small").string();
  for (const std::string* root : {&send_journal, &recv_journal, &send_journal_big,
                                  &recv_journal_big, &send_journal_small, &recv_journal_small}) {
    if (tv_registry_journal_start_v1(root->data(), root->size()) != 1) {
      std::fprintf(stderr, "wire_bench: cannot journal %s\n", root->c_str());
      return 1;
    }
  }
  const std::vector<std::string> recv_batches_journal = receive_batches(
      std::vector<std::string>(sent.packets.begin(),
                               sent.packets.begin() + static_cast<std::ptrdiff_t>(disk_packets)),
      7025, recv_journal);
  std::vector<std::string> send_batches_journal;
  for (size_t i = 0; i < disk_batches; ++i)
    send_batches_journal.push_back(with_root(sent.batches[i], send_journal));
  // The same readings kBigCall to a call, without a root and journaled.
  const std::vector<std::string> first_packets(
      sent.packets.begin(), sent.packets.begin() + static_cast<std::ptrdiff_t>(disk_packets));
  const std::vector<std::string> send_big = calls(log, compressor, 7031, "", kBigCall, kBigCall);
  const std::vector<std::string> send_big_journal =
      calls(log, compressor, 7033, send_journal_big, kBigCall, kBigCall);
  const std::vector<std::string> recv_big = receive_batches(first_packets, 7035, "", kBigCall);
  const std::vector<std::string> recv_big_journal =
      receive_batches(first_packets, 7037, recv_journal_big, kBigCall);
  // And kSmallCall to a call, without a root and journaled (the journaled
  // rows run with flushes at most every 100 ms, then synced every call).
  const std::vector<std::string> send_small =
      calls(log, compressor, 7051, "", disk_packets, kSmallCall);
  const std::vector<std::string> send_small_journal =
      calls(log, compressor, 7053, send_journal_small, disk_packets, kSmallCall);
  const std::vector<std::string> recv_small = receive_batches(first_packets, 7055, "", kSmallCall);
  const std::vector<std::string> recv_small_journal =
      receive_batches(first_packets, 7057, recv_journal_small, kSmallCall);
  std::vector<char> big_out(
      TV_PIPELINE_BATCH_OUT_BOUND(send_big_journal[0].size(), sent.longest_replacement));
  std::vector<char> recv_out(size_t{16} << 20);
  std::vector<char> send_out(batch_out.size() + 4096);
  if (!run_all(recv_batches, recv_out, tv_fusion_receive_batch_v1) ||
      !run_all(recv_checked, recv_out, tv_fusion_receive_batch_v1) ||
      !run_all(recv_compact, recv_out, tv_fusion_receive_batch_v1) ||
      !run_all(recv_batches_disk, recv_out, tv_fusion_receive_batch_v1) ||
      !run_all(send_batches_disk, send_out, tv_pipeline_batch_v1) ||
      !run_all(recv_batches_journal, recv_out, tv_fusion_receive_batch_v1) ||
      !run_all(send_batches_journal, send_out, tv_pipeline_batch_v1) ||
      !run_all(send_big, big_out, tv_pipeline_batch_v1) ||
      !run_all(send_big_journal, big_out, tv_pipeline_batch_v1) ||
      !run_all(recv_big, recv_out, tv_fusion_receive_batch_v1) ||
      !run_all(recv_big_journal, recv_out, tv_fusion_receive_batch_v1) ||
      !run_all(send_small, send_out, tv_pipeline_batch_v1) ||
      !run_all(send_small_journal, send_out, tv_pipeline_batch_v1) ||
      !run_all(recv_small, recv_out, tv_fusion_receive_batch_v1) ||
      !run_all(recv_small_journal, recv_out, tv_fusion_receive_batch_v1)) {
    std::fprintf(stderr, "wire_bench: a batch failed while warming up\n");
    return 1;
  }

  simdjson::dom::parser parser;
  benchmark::RegisterBenchmark("json_dom_parse", [&](benchmark::State& state) {
    size_t i = 0;
    for (auto _ : state) {
      const Line& l = log.lines[i];
      simdjson::dom::element doc;
      auto err = parser.parse(log.text.data() + l.offset, l.size, false).get(doc);
      benchmark::DoNotOptimize(err);
      benchmark::DoNotOptimize(doc);
      if (++i == log.lines.size()) i = 0;
    }
  })->Unit(benchmark::kNanosecond);
  register_cycle("pipeline_batch", sent.batches, batch_out, tv_pipeline_batch_v1);
  // The v1 batches through v2, without and with the check (sending contexts
  // 7001 and 7005 know every template by now).
  register_cycle("pipeline_batch_v2", plain_v2, batch_out, tv_pipeline_batch_v2);
  register_cycle("pipeline_batch_v2_check", checked_batches, batch_out, tv_pipeline_batch_v2);
  register_cycle("pipeline_batch_v2_compact", compact_batches, batch_out, tv_pipeline_batch_v2);
  register_cycle("fusion_decompress", requests, reply, tv_fusion_decompress_json_v1,
                 benchmark::kNanosecond);
  register_cycle("fusion_decompress_check", checked_requests, reply, tv_fusion_decompress_json_v1,
                 benchmark::kNanosecond);

  register_cycle("receive_batch", recv_batches, recv_out, tv_fusion_receive_batch_v1);
  register_cycle("receive_batch_check", recv_checked, recv_out, tv_fusion_receive_batch_v1);
  register_cycle("receive_batch_compact", recv_compact, recv_out, tv_fusion_receive_batch_v1);
  register_cycle("pipeline_batch_registry", send_batches_disk, send_out, tv_pipeline_batch_v1);
  register_cycle("receive_batch_registry", recv_batches_disk, recv_out, tv_fusion_receive_batch_v1);
  register_cycle("pipeline_batch_registry_journal", send_batches_journal, send_out,
                 tv_pipeline_batch_v1);
  register_cycle("receive_batch_registry_journal", recv_batches_journal, recv_out,
                 tv_fusion_receive_batch_v1);
  // The journaled rows again with a flush at most every 100 ms (tvz's
  // default) instead of one per call.
  register_interval_cycle("pipeline_batch_registry_journal_interval", send_batches_journal,
                          send_out, tv_pipeline_batch_v1, 100, send_journal);
  register_interval_cycle("receive_batch_registry_journal_interval", recv_batches_journal, recv_out,
                          tv_fusion_receive_batch_v1, 100, recv_journal);
  register_cycle("pipeline_batch_big", send_big, big_out, tv_pipeline_batch_v1);
  register_cycle("pipeline_batch_big_journal", send_big_journal, big_out, tv_pipeline_batch_v1);
  register_cycle("receive_batch_big", recv_big, recv_out, tv_fusion_receive_batch_v1);
  register_cycle("receive_batch_big_journal", recv_big_journal, recv_out,
                 tv_fusion_receive_batch_v1);
  register_cycle("pipeline_batch_small", send_small, send_out, tv_pipeline_batch_v1);
  register_interval_cycle("pipeline_batch_small_journal_interval", send_small_journal, send_out,
                          tv_pipeline_batch_v1, 100, send_journal_small);
  register_cycle("pipeline_batch_small_journal", send_small_journal, send_out,
                 tv_pipeline_batch_v1);
  register_cycle("receive_batch_small", recv_small, recv_out, tv_fusion_receive_batch_v1);
  register_interval_cycle("receive_batch_small_journal_interval", recv_small_journal, recv_out,
                          tv_fusion_receive_batch_v1, 100, recv_journal_small);
  register_cycle("receive_batch_small_journal", recv_small_journal, recv_out,
                 tv_fusion_receive_batch_v1);

  register_cycle("pipeline_batch_keyed", sealed.batches, batch_out, tv_pipeline_batch_v1);
  const auto reset_windows = [&] {
    for (const auto& [aid, unused] : sources) tv_source_replay_reset_v1(kKeyedReceiver, aid);
  };
  benchmark::RegisterBenchmark("fusion_decompress_keyed", [&](benchmark::State& state) {
    reset_windows();
    size_t i = 0;
    for (auto _ : state) {
      const std::string& r = sealed_requests[i];
      const int32_t n =
          tv_fusion_decompress_json_v1(r.data(), r.size(), reply.data(), reply.size());
      const std::string_view text(reply.data(), n > 0 ? static_cast<size_t>(n) : 0);
      if (n <= 0 || text.ends_with("\"replay\"}") || text.ends_with("\"unauthenticated\"}")) {
        state.SkipWithError("sealed packet refused");
      }
      benchmark::DoNotOptimize(reply.data());
      if (++i == sealed_requests.size()) {
        state.PauseTiming();
        reset_windows();
        state.ResumeTiming();
        i = 0;
      }
    }
  })->Unit(benchmark::kNanosecond);

  Capture capture;
  benchmark::RunSpecifiedBenchmarks(&capture);
  benchmark::Shutdown();
  std::filesystem::remove_all(registry);

  const double parse = capture.ns("json_dom_parse");
  // A batch iteration covers kBatch readings (the last batch may be shorter).
  const double batch = capture.ns("pipeline_batch") * 1000 *
                       static_cast<double>(sent.batches.size()) /
                       static_cast<double>(log.lines.size());
  const double decompress = capture.ns("fusion_decompress");
  const double per_batch =
      static_cast<double>(sent.batches.size()) * 1000 / static_cast<double>(log.lines.size());
  const double batch_v2 = capture.ns("pipeline_batch_v2") * per_batch;
  const double batch_check = capture.ns("pipeline_batch_v2_check") * per_batch;
  const double decompress_check = capture.ns("fusion_decompress_check");
  const double batch_compact = capture.ns("pipeline_batch_v2_compact") * per_batch;
  const double batch_keyed = capture.ns("pipeline_batch_keyed") * 1000 *
                             static_cast<double>(sealed.batches.size()) /
                             static_cast<double>(log.lines.size());
  const double decompress_keyed = capture.ns("fusion_decompress_keyed");
  // Microseconds per call to nanoseconds per reading.
  const auto per_reading = [&](const char* name, size_t calls) {
    return capture.ns(name) * 1000 * static_cast<double>(calls) /
           static_cast<double>(log.lines.size());
  };
  const double receive = per_reading("receive_batch", recv_batches.size());
  const double receive_check = per_reading("receive_batch_check", recv_checked.size());
  const double receive_compact = per_reading("receive_batch_compact", recv_compact.size());
  // The registry rows compare wall times, which include the disk.
  const double send_mem = capture.real_ns("pipeline_batch") * 1000 *
                          static_cast<double>(sent.batches.size()) /
                          static_cast<double>(log.lines.size());
  const double receive_mem = capture.real_ns("receive_batch") * 1000 *
                             static_cast<double>(recv_batches.size()) /
                             static_cast<double>(log.lines.size());
  const double send_disk = capture.real_ns("pipeline_batch_registry") * 1000 *
                           static_cast<double>(disk_batches) / static_cast<double>(disk_packets);
  const double receive_disk = capture.real_ns("receive_batch_registry") * 1000 *
                              static_cast<double>(recv_batches_disk.size()) /
                              static_cast<double>(disk_packets);
  const double send_journaled = capture.real_ns("pipeline_batch_registry_journal") * 1000 *
                                static_cast<double>(disk_batches) /
                                static_cast<double>(disk_packets);
  const double send_interval = capture.real_ns("pipeline_batch_registry_journal_interval") * 1000 *
                               static_cast<double>(disk_batches) /
                               static_cast<double>(disk_packets);
  const double receive_journaled = capture.real_ns("receive_batch_registry_journal") * 1000 *
                                   static_cast<double>(recv_batches_journal.size()) /
                                   static_cast<double>(disk_packets);
  const double receive_interval = capture.real_ns("receive_batch_registry_journal_interval") *
                                  1000 * static_cast<double>(recv_batches_journal.size()) /
                                  static_cast<double>(disk_packets);

  std::printf(
      "\n%s: %zu readings from %zu sources; bytes over the last %zu readings, "
      "dictionary (%zu KiB) trained on %zu readings before them\n\n",
      path.c_str(), log.lines.size(), sources.size(), bytes.readings, kDictionaryBytes >> 10,
      bytes.trained_on);
  std::printf("| time per reading | ns | vs JSON parse | target |\n|---|---:|---:|---|\n");
  std::printf("| simdjson DOM parse of the reading's JSON | %.0f | 1.00 | |\n", parse);
  std::printf("| pipeline batch (%zu readings per call) | %.0f | %.2f | at most 1.5 |\n", kBatch,
              batch, batch / parse);
  std::printf("| receive batch (%zu packets per call), per packet | %.0f | %.2f | at most 1.5 |\n",
              kBatch, receive, receive / parse);
  std::printf("| fusion decompress (JSON request), per packet | %.0f | %.2f | at most 2.5 |\n",
              decompress, decompress / parse);
  std::printf("| pipeline batch v2, no flags | %.0f | %.2f | |\n", batch_v2, batch_v2 / parse);
  std::printf("| pipeline batch v2 with the check route (%+.0f ns) | %.0f | %.2f | |\n",
              batch_check - batch_v2, batch_check, batch_check / parse);
  std::printf("| fusion decompress of a checked packet (%+.0f ns) | %.0f | %.2f | |\n",
              decompress_check - decompress, decompress_check, decompress_check / parse);
  std::printf(
      "| pipeline batch v2, compact frames (%+.0f ns vs checked) | %.0f | %.2f | "
      "at most the checked |\n",
      batch_compact - batch_check, batch_compact, batch_compact / parse);
  std::printf("| receive batch, checked packets | %.0f | %.2f | |\n", receive_check,
              receive_check / parse);
  std::printf(
      "| receive batch, compact frames (%+.0f ns vs checked) | %.0f | %.2f | "
      "at most the checked |\n",
      receive_compact - receive_check, receive_compact, receive_compact / parse);
  std::printf("| pipeline batch, every source keyed (%+.0f ns: the code) | %.0f | %.2f | |\n",
              batch_keyed - batch, batch_keyed, batch_keyed / parse);
  std::printf("| fusion decompress of a sealed packet (%+.0f ns: the code) | %.0f | %.2f | |\n\n",
              decompress_keyed - decompress, decompress_keyed, decompress_keyed / parse);
  const auto per_second = [](double ns) { return ns > 0 ? 1e9 / ns : 0.0; };
  std::printf(
      "| readings a second (registry: first %zu readings) | no registry | registry on disk "
      "| share | target |\n",
      disk_packets);
  std::printf("|---|---:|---:|---:|---|\n");
  std::printf("| pipeline batch | %.0f | %.0f | %.3f | at least 0.5 |\n", per_second(send_mem),
              per_second(send_disk), send_mem / send_disk);
  std::printf("| receive batch | %.0f | %.0f | %.3f | at least 0.5 |\n", per_second(receive_mem),
              per_second(receive_disk), receive_mem / receive_disk);
  std::printf("| pipeline batch, journaled root | %.0f | %.0f | %.3f | at least 0.5 |\n",
              per_second(send_mem), per_second(send_journaled), send_mem / send_journaled);
  std::printf("| receive batch, journaled root | %.0f | %.0f | %.3f | at least 0.5 |\n",
              per_second(receive_mem), per_second(receive_journaled),
              receive_mem / receive_journaled);
  // A synced call's floor is one flush (40-130 us on a virtual disk); with
  // flushes at most every 100 ms a call pays the write alone.
  std::printf(
      "| pipeline batch, journaled root, flushed at most every 100 ms | %.0f | %.0f | %.3f | "
      "at least 0.5 |\n",
      per_second(send_mem), per_second(send_interval), send_mem / send_interval);
  std::printf(
      "| receive batch, journaled root, flushed at most every 100 ms | %.0f | %.0f | %.3f | "
      "at least 0.5 |\n",
      per_second(receive_mem), per_second(receive_interval), receive_mem / receive_interval);
  // One call of all the readings: the same call without a root for the base.
  const double big_readings = static_cast<double>(first_packets.size());
  for (const auto& [label, base, journaled] :
       {std::tuple{"pipeline batch", "pipeline_batch_big", "pipeline_batch_big_journal"},
        std::tuple{"receive batch", "receive_batch_big", "receive_batch_big_journal"}}) {
    const double mem = capture.real_ns(base) * 1000 / big_readings;
    const double disk = capture.real_ns(journaled) * 1000 / big_readings;
    std::printf("| %s, journaled root, %zu readings a call | %.0f | %.0f | %.3f | at least 0.5 |\n",
                label, kBigCall, per_second(mem), per_second(disk), mem / disk);
  }
  // kSmallCall readings a call: the same calls without a root for the base.
  for (const auto& [label, base, journaled, sync, target, n] :
       {std::tuple{"pipeline batch", "pipeline_batch_small",
                   "pipeline_batch_small_journal_interval", "flushed at most every 100 ms",
                   "at least 0.5", send_small.size()},
        std::tuple{"pipeline batch", "pipeline_batch_small", "pipeline_batch_small_journal",
                   "synced every call", "", send_small.size()},
        std::tuple{"receive batch", "receive_batch_small", "receive_batch_small_journal_interval",
                   "flushed at most every 100 ms", "at least 0.5", recv_small.size()},
        std::tuple{"receive batch", "receive_batch_small", "receive_batch_small_journal",
                   "synced every call", "", recv_small.size()}}) {
    const double per_call = static_cast<double>(n) * 1000 / big_readings;
    const double mem = capture.real_ns(base) * per_call;
    const double disk = capture.real_ns(journaled) * per_call;
    std::printf("| %s, journaled root, %zu readings a call, %s | %.0f | %.0f | %.3f | %s |\n",
                label, kSmallCall, sync, per_second(mem), per_second(disk), mem / disk, target);
  }
  std::printf("\n");
  std::printf("| bytes per reading | bytes | vs packet | target |\n|---|---:|---:|---|\n");
  std::printf("| JSON reading | %.1f | %.2f | |\n", bytes.json, bytes.json / bytes.wire);
  std::printf("| zstd -%d of each JSON alone | %.1f | %.2f | |\n", kZstdLevel, bytes.zstd_alone,
              bytes.zstd_alone / bytes.wire);
  std::printf("| zstd -%d with a dictionary | %.1f | %.2f | packet below this |\n", kZstdLevel,
              bytes.zstd_dict, bytes.zstd_dict / bytes.wire);
  std::printf("| zstd -%d stream per source, flushed per reading | %.1f | %.2f | |\n", kZstdLevel,
              bytes.zstd_stream, bytes.zstd_stream / bytes.wire);
  std::printf("| tesseravolta_veziza packet | %.1f | 1.00 | |\n", bytes.wire);
  std::printf("| packet with the check route | %.1f | %.2f | |\n", bytes.checked,
              bytes.checked / bytes.wire);
  std::printf(
      "| compact frame (check always in) | %.1f | %.2f | at most 0.65 of the zstd "
      "stream: %.2f |\n",
      bytes.compact, bytes.compact / bytes.wire, bytes.compact / bytes.zstd_stream);
  std::printf("| packet, whole log (learning included) | %.1f | | |\n", bytes.wire_all);
  std::printf("| sealed packet, whole log (learning included) | %.1f | | |\n", sealed_bytes);
  return 0;
}
