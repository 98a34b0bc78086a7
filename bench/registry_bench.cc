// One registry save as a request causes it: the file read again under the
// directory's lock, merged with the context's templates, written to a
// temporary file, flushed, renamed and the directory flushed. The argument
// is the number of templates (about 100 bytes each on disk).
// BM_RegistrySaveToHostStore does the same through a host's store held in
// memory: the cost without the disk.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "common/temp_dir.h"
#include "fusion/fusion_state.h"
#include "store/registry_files.h"
#include "store/registry_host.h"

namespace {

void fill(tv::FusionState& state, int templates) {
  tv::MutexLock lock(state.mu);
  tv::SourceTemplates& reg = state.source(7);
  for (int t = 0; t < templates; ++t) {
    reg.install_template(24 + static_cast<uint32_t>(t),
                         "dev" + std::to_string(t) + ".U.{TS}|t1>ok.Cel:\x01|",
                         {"value" + std::to_string(t)});
  }
}

// Each save follows a change of one template's values, as a differential
// packet causes.
void save_loop(benchmark::State& bs, const std::string& root) {
  tv::FusionState state;
  fill(state, static_cast<int>(bs.range(0)));
  uint64_t n = 0;
  for (auto _ : bs) {
    tv::MutexLock lock(state.mu);
    tv::SourceTemplates& reg = state.source(7);
    reg.templates[24].values->set(0, std::to_string(++n));
    reg.note_changed(24);
    tv::registry_save(state, 7, root);
  }
  bs.SetItemsProcessed(static_cast<int64_t>(bs.iterations()));
}

void BM_RegistrySaveToFile(benchmark::State& bs) {
  tv_test::TempDir dir;
  save_loop(bs, dir.path());
}
BENCHMARK(BM_RegistrySaveToFile)->Arg(1)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);

std::string g_doc;

void BM_RegistrySaveToHostStore(benchmark::State& bs) {
  const tv::RegistryStore store{
      nullptr,
      [](void*, const char*, size_t, uint32_t, char* buf, size_t cap) -> int64_t {
        if (g_doc.empty()) return -1;
        if (g_doc.size() <= cap) std::memcpy(buf, g_doc.data(), g_doc.size());
        return static_cast<int64_t>(g_doc.size());
      },
      [](void*, const char*, size_t, uint32_t, const char* doc, size_t len) -> int32_t {
        g_doc.assign(doc, len);
        return 1;
      }};
  g_doc.clear();
  tv::set_registry_store(&store);
  save_loop(bs, "memory");
  tv::set_registry_store(nullptr);
}
BENCHMARK(BM_RegistrySaveToHostStore)
    ->Arg(1)
    ->Arg(1000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond);

}  // namespace
