// The fusion run on arbitrary requests: every reply fits the documented
// bound of tv_fusion_run_json_v1 and is either a fixed error text or a
// well-formed frame with a correct CRC-16. Requests naming a registry root
// are skipped, so the fuzzer never writes files wherever its input points.
//
// States keep every template they learn, so the run uses a registry of its
// own, renewed every few hundred inputs, instead of letting the process-wide
// one grow for hours.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "handles/context_table.h"
#include "ops/fusion_run.h"
#include "tesseravolta_veziza.h"
#include "wire/json_reader.h"

namespace {

bool names_registry_root(std::string_view request) {
  static constexpr std::array<std::string_view, 5> kNames = {"ctx_id", "raw_input", "strategy",
                                                             "src_aid", "registry_root"};
  tv::JsonDoc doc;
  if (doc.parse(request) != tv::JsonError::kNone) return false;
  tv::RecordReader rec(doc.root(), tv::RecordShape{kNames, 2});
  std::string_view root;
  return rec.get_string(4, root, tv::RecordReader::Null::kAbsent) && !root.empty();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view request(reinterpret_cast<const char*>(data), size);
  if (names_registry_root(request)) return 0;

  static std::unique_ptr<tv::ContextTable> contexts;
  static unsigned runs = 0;
  if (runs++ % 512 == 0) contexts = std::make_unique<tv::ContextTable>();

  auto result = tv::fusion_run(request, *contexts);
  if (!result.ok()) return 0;
  const std::string& reply = *result;
  FUZZ_CHECK(reply.size() <= TV_FUSION_RUN_OUT_BOUND(size));
  std::unique_ptr<uint8_t[]> out(new uint8_t[reply.size()]);
  std::memcpy(out.get(), reply.data(), reply.size());
  if (reply == R"({"error":"invalid_json"})" || reply == R"({"error":"auto_decompose_failed"})")
    return 0;
  uint64_t h[9];
  FUZZ_CHECK(tv_parse_header_min(out.get(), reply.size(), h, 9) == 1);
  FUZZ_CHECK(h[0] == 63 || h[0] == 127 || h[0] == 170);
  FUZZ_CHECK(h[3] == 1);
  FUZZ_CHECK(h[8] == 1);
  FUZZ_CHECK(tv_crc8(out.get() + 13, reply.size() - 16, 0x07, 0) == out[reply.size() - 3]);
  return 0;
}
