// The registry file reader on arbitrary text. Whatever it accepts must write
// back (registry_text) as valid JSON that reads back to the same templates,
// values and next id.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "store/registry_text.h"
#include "wire/utf8.h"

namespace {

// A template with no values reads back with an empty list; both mean the same.
bool same_values(const tv::SourceTemplates& a, const tv::SourceTemplates& b) {
  for (const auto& [tid, ta] : a.templates) {
    const tv::Template* tb = b.find_template(tid);
    if (tb == nullptr ||
        ta.values.value_or(tv::ValueList{}) != tb->values.value_or(tv::ValueList{}))
      return false;
  }
  return true;
}

bool same_signatures(const tv::SourceTemplates& a, const tv::SourceTemplates& b) {
  if (a.templates.size() != b.templates.size()) return false;
  for (const auto& [tid, ta] : a.templates) {
    const tv::Template* tb = b.find_template(tid);
    if (tb == nullptr || tb->sig != ta.sig) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  tv::Result<tv::SourceTemplates> reg = tv::parse_registry_text(text);
  if (!reg.ok()) return 0;
  FUZZ_CHECK(tv::is_valid_utf8(text));
  for (const auto& [tid, t] : reg->templates) {
    FUZZ_CHECK(reg->next_tid > tid || tid == tv::kMaxTemplateId);
    FUZZ_CHECK(reg->find_tid(t.sig).has_value());
  }

  const std::string written = tv::registry_text(42, *reg);
  tv::Result<tv::SourceTemplates> again = tv::parse_registry_text(written);
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(same_signatures(*again, *reg));
  FUZZ_CHECK(again->signature_index() == reg->signature_index());
  FUZZ_CHECK(again->next_tid == reg->next_tid);
  FUZZ_CHECK(same_values(*reg, *again));
  // Writing is deterministic: templates go out in ascending id order.
  FUZZ_CHECK(tv::registry_text(42, *again) == written);
  return 0;
}
