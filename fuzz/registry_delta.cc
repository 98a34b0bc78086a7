// A large registry file's delta on arbitrary bytes, over a fixed file: the
// reader never reads past what it was given, and what it installs is a
// template table a save can write and a load read back.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "store/registry_delta.h"
#include "store/registry_text.h"

namespace {

// The file the corpus's deltas were written beside (source 7, three
// templates); a delta's first bytes bind it to exactly this text.
const char kFile[] =
    "{\n  \"aid\": \"7\",\n  \"templates\": {\n    \"24\": {\n      \"sig\": "
    "\"dev.U.{TS}|t1>ok.Cel:\\u0001|\",\n      \"last_vals_bin\": [\n        \"eUM=\"\n      "
    "]\n    },\n    \"25\": {\n      \"sig\": \"b|\",\n      \"last_vals_bin\": []\n    }\n  "
    "}\n}";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view delta(reinterpret_cast<const char*>(data), size);
  const std::string_view file(kFile, sizeof kFile - 1);
  tv::Result<tv::SourceTemplates> reg = tv::parse_registry_text(file);
  FUZZ_CHECK(reg.ok());
  if (tv::apply_delta_bytes(delta, file, *reg) != tv::DeltaRead::kApplied) return 0;
  for (const auto& [tid, t] : reg->templates) {
    FUZZ_CHECK(reg->next_tid > tid || tid == tv::kMaxTemplateId);
    FUZZ_CHECK(reg->find_tid(t.sig).has_value());
  }
  // What it installed writes out as a file that reads back.
  const std::string written = tv::registry_text(7, *reg);
  FUZZ_CHECK(tv::parse_registry_text(written).ok());
  return 0;
}
