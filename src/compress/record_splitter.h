// A fact record split into what a sender answers: the template and the
// values (with the time text). The record goes straight to them unless the
// strict checks need its compact text or the text could hold stray
// structure; the text is then written and split.
#pragma once

#include <cstdint>
#include <string>

#include "compress/compact_text.h"
#include "compress/compressor.h"
#include "compress/decompose.h"
#include "compress/fact_record.h"
#include "compress/strict_check.h"
#include "wire/result.h"
#include "wire/thread_buffers.h"

namespace tv {

// Buffers one sender reuses from record to record.
struct RecordSplitter {
  FactRecord record;  // the record to split, parsed by the caller
  std::string line;   // "aid;" and the compact fact text, when written
  FactLayout layout;  // where the writer put the line's separators
  UnitTexts units;    // under one compressor: cleared when it changes
  RecordSplit split;  // the time text and values of a record split directly
  DecomposedFact fact;

  // By the rule of wire/thread_buffers.h.
  void release_large() {
    tv::release_large(record.sensors, line, layout.sensor_marks, fact.template_text, fact.values,
                      split.value_bytes, split.value_ends);
  }
};

enum class SplitWay : uint8_t {
  kDirect,           // split from the record; the line is not written
  kFromText,         // split from the line, written for it
  kChecked,          // strict: checked, and split from the line where its
                     // writer put the separators (a memo may describe it)
  kStrictRefused,    // the strict checks refused the record
  kNoText,           // the record has no compact text (too long, a bad time)
  kNotDecomposable,  // the line splits into no template
};

struct SplitResult {
  SplitWay way = SplitWay::kDirect;
  StrictRefusal refusal = StrictRefusal::kNone;  // for kStrictRefused
};

// Splits s.record of source aid into s.fact (views into s.split or
// s.line), the strict checks first when strict.
SplitResult split_record(const Compressor& compressor, uint32_t aid, bool strict,
                         RecordSplitter& s);

// Writes "aid;" and the compact text of s.record into s.line. No UTF-8
// check of the result: every piece of it is a checked record text, a table
// text (checked when the compressor was made), a cut of one at an ASCII byte
// or whole code points, or ASCII.
Status write_record_line(const Compressor& compressor, uint32_t aid, RecordSplitter& s);

}  // namespace tv
