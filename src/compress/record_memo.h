// A source's last fact record, kept so that its next record, when it repeats
// every byte of the last one but its time and its values, is split into time
// text and values without being read or written again: the template is the
// one the last record gave, the state and unit texts are the ones it made,
// and only the values whose bytes changed are scaled and written anew.
//
// Such a record is valid (its texts are the last one's) and under the same
// compressor writes the same template and the same state and unit texts, so
// nothing but the memo's own bytes decides: no state of the caller has to stay
// in step with it.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "compress/compressor.h"
#include "compress/decompose.h"
#include "compress/fact_record.h"
#include "compress/strict_check.h"

namespace tv {

// Writes over memo the record memo of record under compressor: rec is record
// parsed (its texts view record's bytes), values and template_size are what
// decompose_record split it into. Returns the memo's size, or 0 (memo left
// alone) when it would be longer than max_bytes, when values are not rec's
// two per sensor, or when a state and unit text holds structure ("|", ">",
// the value slot or "{"): kept texts are taken later without a search.
// checked says that record passed the strict checks: its texts then need
// none again while the memo holds, and its values none until they change.
size_t make_record_memo(const Compressor& compressor, std::string_view record,
                        const FactRecord& rec, std::span<const std::string_view> values,
                        size_t template_size, std::string& memo, size_t max_bytes,
                        bool checked = false);

// When record repeats memo's record under compressor but for its time and
// values, writes its time text and values into split and fact (as
// record_values would; fact's template_text is left alone: the template is
// the one memo was made with) and returns true. The memo takes on the values
// that changed, so it describes record from then on. False for any other
// record (memo as it was), for a memo that is not one, and when the text
// would be longer than max_len.
//
// With strict given, the record is checked as strict_refusal would check it,
// by its changed values and its time alone: false also for a memo whose
// every byte has not passed the checks; a refusal is written to *strict,
// with true returned and the memo as it was. Without strict, a memo whose
// values change is no longer a checked one.
bool split_by_record_memo(const Compressor& compressor, std::string_view record, std::string& memo,
                          RecordSplit& split, DecomposedFact& fact,
                          size_t max_len = kMaxFactTextBytes, StrictRefusal* strict = nullptr);

}  // namespace tv
