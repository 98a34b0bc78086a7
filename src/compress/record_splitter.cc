/*
 * Takes the cheapest split that holds: without strict straight from the record, otherwise through
 * the written line, which is cut at the writer's marks or, failing that, by a search.
 */
#include "compress/record_splitter.h"

#include <charconv>

#include "compress/separators.h"

namespace tv {

Status write_record_line(const Compressor& compressor, uint32_t aid, RecordSplitter& s) {
  s.line.clear();
  // Ten digits hold the largest uint32_t, 4294967295, so to_chars cannot run out of room.
  char digits[10];
  const auto end = std::to_chars(digits, digits + sizeof digits, aid).ptr;
  s.line.append(digits, end);
  s.line.push_back(kAidEnd);
  return append_compact_fact(compressor, s.record, s.line, s.layout, s.units);
}

SplitResult split_record(const Compressor& compressor, uint32_t aid, bool strict,
                         RecordSplitter& s) {
  if (!strict && decompose_record(compressor, s.record, s.units, s.split, s.fact)) {
    return {SplitWay::kDirect};
  }
  if (!write_record_line(compressor, aid, s).ok()) return {SplitWay::kNoText};
  if (strict) {
    const StrictRefusal refused = strict_refusal(compressor, s.record, s.line, s.layout);
    if (refused != StrictRefusal::kNone) return {SplitWay::kStrictRefused, refused};
  }
  // The writer knows where its separators are; only a text with stray ones
  // is searched.
  if (decompose_written_fact(s.line, s.layout, s.fact)) {
    return {strict ? SplitWay::kChecked : SplitWay::kFromText};
  }
  // A strict record that gets this far has passed its checks, yet reports kFromText: kChecked is
  // kept for lines cut at the writer's marks.
  if (!decompose_fact(s.line, s.fact).ok()) return {SplitWay::kNotDecomposable};
  return {SplitWay::kFromText};
}

}  // namespace tv
