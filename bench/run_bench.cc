// The fusion run of an unchanged reading, with and without a registry root,
// beside a plain simdjson parse of the same request, in one run.
#include <benchmark/benchmark.h>
#include <simdjson.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "tesseravolta_veziza.h"

namespace {

const std::string kLine = "17;dev7.U.AYvP5WgA|t1>ok.Cel:yC|p1>ok.Pa:GvVq|&u4pruyd|@aGk";

// The text is joined without JSON escaping, so the line and the root must hold no quote, backslash
// or control character. An empty root leaves the registry_root key out altogether.
std::string request(uint64_t ctx, const std::string& root) {
  std::string r = "{\"ctx_id\":" + std::to_string(ctx) + ",\"raw_input\":\"" + kLine + "\"";
  if (!root.empty()) r += ",\"registry_root\":\"" + root + "\"";
  return r + "}";
}

void BM_SimdjsonParseOfRequest(benchmark::State& state) {
  const std::string req = request(1, "");
  // Parser and padded copy are made once, outside the timed loop: simdjson needs readable padding
  // past the input's end, and a reused parser keeps its buffers between parses.
  simdjson::dom::parser parser;
  simdjson::padded_string padded(req);
  for (auto _ : state) {
    simdjson::dom::element doc;
    auto err = parser.parse(padded).get(doc);
    benchmark::DoNotOptimize(err);
    benchmark::DoNotOptimize(doc);
  }
}

void run_unchanged(benchmark::State& state, const std::string& root) {
  // The bool picks the context: 501 without a root, 500 with one, so neither benchmark starts from
  // a template the other taught.
  const std::string req = request(500 + static_cast<uint64_t>(root.empty()), root);
  char out[256];
  tv_fusion_run_json_v1(req.data(), req.size(), out, sizeof out);  // learns the template
  for (auto _ : state) {
    const int32_t n = tv_fusion_run_json_v1(req.data(), req.size(), out, sizeof out);
    // Any other length, an error result included, means the loop is not timing the unchanged case.
    if (n != 16) state.SkipWithError("expected an unchanged packet");
    benchmark::DoNotOptimize(out);
  }
}

void BM_FusionRunUnchanged(benchmark::State& state) { run_unchanged(state, ""); }

void BM_FusionRunUnchangedWithRegistryRoot(benchmark::State& state) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tv_bench_XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, hence the mutable string.
  const std::string root = ::mkdtemp(tmpl.data());
  run_unchanged(state, root);
  std::error_code ec;
  // The error_code overload keeps a failed cleanup from throwing.
  std::filesystem::remove_all(root, ec);
}

BENCHMARK(BM_SimdjsonParseOfRequest);
BENCHMARK(BM_FusionRunUnchanged);
BENCHMARK(BM_FusionRunUnchangedWithRegistryRoot);

}  // namespace
