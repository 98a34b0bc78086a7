// The pipeline batch on arbitrary batches, each call in a context of its
// own so every call gives the same result: it follows the caller buffer
// convention, never fails once the header is whole and the handle live,
// copies the count, answers at most one entry per item that fits the input
// (plus the entry of a cut-off one), frames every packet with good checksums,
// and stays within the size bound the header documents. Generated batches
// also give the same bytes with record memos as without.
//
// Input: byte 0 picks the compressor (low two bits), the registry root
// (bits 2-3: none, not UTF-8, holding a NUL; never a usable directory, so
// nothing is written) and, with bit 7, generated readings instead of raw
// items; bytes 1-4 are the item count N; the rest is the items, or in
// generated mode the generator's seed and per-item choices.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "batch_items.h"
#include "common/reading_gen.h"
#include "exports/deliver.h"
#include "fusion/fusion_state.h"
#include "fuzz_check.h"
#include "handles/context_table.h"
#include "ops/pipeline_batch.h"
#include "tesseravolta_veziza.h"
#include "wire/bytes.h"
#include "wire/command.h"
#include "wire/frame.h"

namespace {

struct Compressor {
  uint64_t handle;
  uint64_t longest_replacement;
};

const std::vector<Compressor>& compressors() {
  static const std::vector<Compressor> made = [] {
    using tv::testing::make_blob;
    const std::pair<std::string, uint64_t> blobs[] = {
        {make_blob(2, 1, {{"Celsius", "Cel"}}, {{"ONLINE", "U"}}), 3},
        {make_blob(0, 0, {}, {}), 0},
        {make_blob(18, 1, {{"MHz", "X"}, {"m", "K"}, {"", "E"}}, {{"ok", ""}, {"", "none"}}), 4},
        {tv_test::gen_compressor_blob(), 3},
    };
    std::vector<Compressor> out;
    for (const auto& [blob, longest] : blobs) {
      const uint64_t h = tv_compressor_create_v1(blob.data(), blob.size());
      FUZZ_CHECK(h != 0);
      out.push_back({h, longest});
    }
    return out;
  }();
  return made;
}

// The batch of items run twice in a context with record memos and in one
// without; each call's result must be the same in both.
void same_with_and_without_keys(tv::ContextTable& contexts, uint64_t handle, std::string_view root,
                                uint32_t count, std::string_view items) {
  constexpr uint64_t kKeyed = 1u << 20, kPlain = kKeyed + 1;
  {
    const auto plain = contexts.get_or_create(kPlain);
    tv::MutexLock lock(plain->mu);
    plain->use_record_memos(false);
  }
  for (int call = 0; call < 2; ++call) {
    std::string results[2];
    for (int i = 0; i < 2; ++i) {
      std::string request =
          tv_test::batch_request(handle, i == 0 ? kKeyed : kPlain, root, {}, count);
      request.append(items);
      const auto batch = tv::pipeline_batch(request, contexts);
      FUZZ_CHECK(batch.ok());
      results[i] = *batch;
    }
    FUZZ_CHECK(results[0] == results[1]);
  }
}

}  // namespace

// Every input runs four whole batches (the probe) and frees all they built,
// so the sanitizer's quarantine of freed memory fills to its default 256 MB
// and the process nears the fuzz runs' 512 MB limit. A smaller quarantine
// still holds every block an input frees, far longer than one call.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=64"; }

// Each input gets a registry of its own, gone when the input is done: state
// that outlived an input would make libFuzzer scan the whole heap for leaks
// after every one of them.

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  const uint8_t mode = data[0];
  const Compressor& compressor = compressors()[mode & 3];
  uint32_t count = tv::load_u32be(data + 1);
  std::string_view rest(reinterpret_cast<const char*>(data) + 5, size - 5);

  std::string items;
  rest = fuzz::batch_items((mode & 0x80) != 0, rest, count, items);
  static const std::string_view kRoots[] = {"", "/nonexistent/\xC3\x28",
                                            std::string_view("\0/x", 3), ""};
  const std::string_view root = kRoots[(mode >> 2) & 3];

  tv::ContextTable contexts;
  uint64_t last_ctx = 0;
  std::string request;
  // What tv_pipeline_batch_v1 does, with the run's own contexts.
  const std::string result = fuzz::probe_buffer_result([&](void* out, size_t cap) {
    request = tv_test::batch_request(compressor.handle, ++last_ctx, root, {}, count);
    request.append(rest);
    const auto batch = tv::pipeline_batch(request, contexts);
    return batch.ok() ? tv::deliver(*batch, out, cap) : 0;
  });

  // Generated readings repeat and change their templates: the batch with
  // record memos gives the bytes it gives without them, call after call.
  if ((mode & 0x80) != 0)
    same_with_and_without_keys(contexts, compressor.handle, root, count, rest);

  FUZZ_CHECK(!result.empty());
  FUZZ_CHECK(result.size() <=
             tv::pipeline_batch_bound(rest.size(), compressor.longest_replacement));
  const tv_test::BatchResult r = tv_test::parse_batch_result(result);
  FUZZ_CHECK(r.well_formed);
  FUZZ_CHECK(r.count == count);
  FUZZ_CHECK(r.entries.size() <= count);
  FUZZ_CHECK(r.entries.size() <= rest.size() / tv::kBatchItemHeaderSize + 1);
  for (const std::string& entry : r.entries) {
    if (entry.empty()) continue;
    const auto* p = reinterpret_cast<const uint8_t*>(entry.data());
    const auto h = tv::parse_header(p, entry.size());
    FUZZ_CHECK(h.ok());
    FUZZ_CHECK(h->crc16_ok == 1 && h->route_count == 1 && entry.size() >= tv::kFrameOverhead);
    FUZZ_CHECK(h->cmd == tv::kCmdFull || h->cmd == tv::kCmdUnchanged || h->cmd == tv::kCmdDiff);
    // Only a full packet has a body that is its raw line, "aid;" first.
    if (h->cmd == tv::kCmdFull) {
      const std::string_view body(entry.data() + 13, entry.size() - tv::kFrameOverhead);
      FUZZ_CHECK(body.substr(0, body.find(';')) == std::to_string(h->source_aid));
    }
  }
  return 0;
}
