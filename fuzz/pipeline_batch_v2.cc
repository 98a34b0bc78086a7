// The second form of the pipeline batch on arbitrary and generated batches:
// within its bound, one status and entry per item that fits the input,
// length 0 exactly for the statuses that carry no packet, every packet a
// good frame with the check route when asked for, and a receiver that gets
// every packet in order never reports a stale base.
//
// Input: byte 0 picks the compressor (bits 0-1), check (bit 2), strict
// (bit 3) and, with bit 7, generated readings; bytes 1-4 are the item
// count N, byte 5 full_every; the rest is the items, or in generated mode
// the generator's seed and per-item choices.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "batch_items.h"
#include "common/reading_gen.h"
#include "common/round_trip.h"
#include "exports/deliver.h"
#include "fuzz_check.h"
#include "handles/context_table.h"
#include "ops/fusion_decompress.h"
#include "ops/pipeline_batch.h"
#include "tesseravolta_veziza.h"
#include "wire/bytes.h"
#include "wire/frame.h"
#include "wire/routes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 6) return 0;
  const uint8_t mode = data[0];
  static const uint64_t kHandles[] = {
      tv_test::gen_compressor().handle,
      [] {
        const std::string blob = tv::testing::make_blob(0, 0, {}, {});
        return tv_compressor_create_v1(blob.data(), blob.size());
      }(),
  };
  const uint64_t handle = kHandles[mode & 1];
  const uint64_t longest = (mode & 1) == 0 ? tv_test::kGenLongest : 0;
  const uint32_t flags = (mode >> 2) & 3;
  uint32_t count = tv::load_u32be(data + 1);
  const uint32_t full_every = data[5];
  std::string_view rest(reinterpret_cast<const char*>(data) + 6, size - 6);
  std::string items;
  rest = fuzz::batch_items((mode & 0x80) != 0, rest, count, items);

  tv::ContextTable contexts;
  uint64_t last_ctx = 0;
  const std::string result = fuzz::probe_buffer_result([&](void* out, size_t cap) {
    std::string request =
        tv_test::batch_request_v2(handle, ++last_ctx, flags, full_every, "", {}, count);
    request.append(rest);
    const auto batch = tv::pipeline_batch_v2(request, contexts);
    return batch.ok() ? tv::deliver(*batch, out, cap) : 0;
  });

  FUZZ_CHECK(!result.empty());
  FUZZ_CHECK(result.size() <= tv::pipeline_batch_v2_bound(rest.size(), longest));
  FUZZ_CHECK(tv::load_u32be(reinterpret_cast<const uint8_t*>(result.data())) == count);
  const uint64_t receiver = ++last_ctx;
  std::string reply;
  size_t at = 4, entries = 0;
  while (at < result.size()) {
    FUZZ_CHECK(result.size() - at >= 5);
    const auto* e = reinterpret_cast<const uint8_t*>(result.data() + at);
    const uint8_t status = e[0];
    const uint32_t len = tv::load_u32be(e + 1);
    at += 5;
    FUZZ_CHECK(status <= TV_BATCH_STRICT_STATE);
    FUZZ_CHECK((status == TV_BATCH_PACKET) == (len > 0));
    const bool strict_status =
        (status >= TV_BATCH_STRICT_SEPARATOR && status <= TV_BATCH_STRICT_URL) ||
        status >= TV_BATCH_STRICT_UNIT;
    FUZZ_CHECK(!strict_status || (flags & TV_BATCH_FLAG_STRICT) != 0);
    FUZZ_CHECK(result.size() - at >= len);
    ++entries;
    if (status == TV_BATCH_CUT_OFF) FUZZ_CHECK(at == result.size());
    if (len == 0) continue;
    const std::string_view packet = std::string_view(result).substr(at, len);
    at += len;
    const auto* p = reinterpret_cast<const uint8_t*>(packet.data());
    const auto h = tv::parse_header(p, packet.size());
    FUZZ_CHECK(h.ok() && h->crc16_ok == 1);
    const bool check = (flags & TV_BATCH_FLAG_CHECK) != 0;
    FUZZ_CHECK(h->route_count == (check ? 2u : 1u));
    FUZZ_CHECK(tv::parse_routes(p).has_check == check);
    tv::fusion_decompress(tv_test::decompress_request(receiver, packet, ""), reply, contexts);
    FUZZ_CHECK(reply.find(R"("error":"stale_base")") == std::string::npos);
  }
  FUZZ_CHECK(entries <= count && entries <= rest.size() / tv::kBatchItemHeaderSize + 1);
  return 0;
}
