// A template filled back into compact fact text: the time text in place of
// its time mark, the values in place of its slots.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "wire/result.h"

namespace tv {

// Puts ts_text in place of the first "{TS}" of sig and the values, in order,
// in place of its 0x01 bytes, in one left-to-right pass over sig: inserted
// text is never searched, so a 0x01 inside the time text or a value stays
// where it is. Slots left over when the values run out stay in the text.
// Fails when sig has no "{TS}" or fewer slots than values.
Result<std::string> rebuild_fact_text(std::string_view sig, std::string_view ts_text,
                                      std::span<const std::string> values);
Result<std::string> rebuild_fact_text(std::string_view sig, std::string_view ts_text,
                                      std::span<const std::string_view> values);

// The same into text (replaced; its capacity is reused; unspecified after a
// failure).
Status rebuild_fact_text(std::string_view sig, std::string_view ts_text,
                         std::span<const std::string_view> values, std::string& text);

// Where rebuild_fact_text puts the time text and each value into a
// signature, found once for a signature that many texts are rebuilt from:
// in order, the place of each cut in sig and what goes there (a value's
// index, or kTimeCut for the time mark).
inline constexpr uint32_t kTimeCut = UINT32_MAX;
struct FactCut {
  uint32_t at = 0;
  uint32_t what = 0;
};
// The cuts of sig for n values (cuts replaced). Fails as rebuild_fact_text
// would, and for a sig past 4 GiB.
Status fact_cuts(std::string_view sig, size_t n, std::vector<FactCut>& cuts);
// rebuild_fact_text from the cuts of sig for values.size() values.
void rebuild_fact_text_at(std::string_view sig, std::span<const FactCut> cuts,
                          std::string_view ts_text, std::span<const std::string_view> values,
                          std::string& text);

// fact_check_hash (wire/routes.h) of the text rebuild_fact_text would build,
// without building it.
Result<uint32_t> rebuilt_text_hash(std::string_view sig, std::string_view ts_text,
                                   std::span<const std::string_view> values);

}  // namespace tv
