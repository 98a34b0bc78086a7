// Splits a compact fact text into what changes from reading to reading (the
// time text and the values) and what stays (the template).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "compress/compact_text.h"
#include "compress/separators.h"
#include "wire/result.h"

namespace tv {

// ts_text and values point into the text that was decomposed and are valid
// only as long as it is; template_text is owned.
struct DecomposedFact {
  std::string_view ts_text;
  // The 6 bytes ts_text decodes to, when the decomposition had them at hand
  // (a record split directly); null otherwise. Valid as long as ts_text.
  const char* ts_bytes = nullptr;
  std::string template_text;
  std::vector<std::string_view> values;
};

// Decomposes text into out, reusing out's buffers (a caller that decomposes
// many texts allocates only while they grow). On failure out holds garbage.
//
// Fails when, after the cut at the first ";", the text has no "|", the header
// before it has no ".", or the text holds the value slot byte or "{TS}": a
// template built from such a text could not be filled back unambiguously.
// The part up to the first ";" is dropped unread, so it may hold anything.
Status decompose_fact(std::string_view text, DecomposedFact& out);
Result<DecomposedFact> decompose_fact(std::string_view text);

// Caps for a text from an untrusted peer, checked while decomposing so that
// an oversized text costs no more than the caps: more values than
// max_values fail with kLimitValues, a longer template with
// kLimitSignatureBytes.
struct DecomposeCaps {
  size_t max_values = SIZE_MAX;
  size_t max_template_bytes = SIZE_MAX;
};
Status decompose_fact(std::string_view text, DecomposedFact& out, const DecomposeCaps& caps);

// For a text append_compact_fact wrote into out (behind a prefix whose only
// ";" is its last byte), the decomposition decompose_fact(out) gives, built
// from the layout instead of searched for. It applies only when nothing in
// the text can be taken for structure: no "|" or ">" besides the writer's,
// no slot byte and no "{". Returns false otherwise (fact then holds garbage),
// and decompose_fact has to decide.
bool decompose_written_fact(std::string_view out, const FactLayout& layout, DecomposedFact& fact);

// How many bytes of text are "|", ">", the value slot or "{": what a
// reader of the text could take for structure.
size_t count_structure(std::string_view text);

// Where decompose_record puts the time text and the values (fact's views
// point into it); reused from reading to reading.
struct RecordSplit {
  char ts_bytes[kTimeBytes];
  char ts_text[kTimeTextChars];
  std::string value_bytes;  // the values, one after another
  std::vector<size_t> value_ends;
};

// The decomposition decompose_fact gives for the text append_compact_fact
// would write of rec behind a prefix whose only ";" is its last byte, built
// straight from rec without writing that text: the template into fact, the
// time text and the values into split. Unit texts come from units and are
// kept there, as append_compact_fact does. It applies under the same
// condition as decompose_written_fact, and only when the text would be at
// most max_len bytes; returns false otherwise (fact then holds garbage), and
// the text has to be written and decomposed.
bool decompose_record(const Compressor& compressor, const FactRecord& rec, UnitTexts& units,
                      RecordSplit& split, DecomposedFact& fact, size_t max_len = kMaxFactTextBytes);

// decompose_record in two halves. record_template writes the template into
// out and says whether the template half applies; it depends only on the
// compressor and the template fields of rec (device id and state, sensor
// ids, geohash, url and message). record_values then writes the time text
// and the values, for a template of template_size bytes (the one
// record_template wrote for these fields), and says whether the whole split
// applies; fact's template_text is left alone.
bool record_template(const Compressor& compressor, const FactRecord& rec, std::string& out,
                     size_t max_len = kMaxFactTextBytes);
bool record_values(const Compressor& compressor, const FactRecord& rec, size_t template_size,
                   UnitTexts& units, RecordSplit& split, DecomposedFact& fact,
                   size_t max_len = kMaxFactTextBytes);

// Writes the time's bytes and text of timestamp into split, for fact to
// view, as a split of a record of that time does.
void split_time(double timestamp, bool ms_normalize, RecordSplit& split, DecomposedFact& fact);

// The length of the text decompose_record splits for rec: a template of
// template_size bytes with the time text and value_bytes bytes of values in
// place of its marks.
uint64_t split_text_length(const FactRecord& rec, size_t template_size, size_t value_bytes);

// The binary reply of tv_auto_decompose_input: u32 lengths of ts_text and
// template, u32 value count, the two texts, then each value as a u32 length
// and its bytes. kTooLong when a field does not fit its u32.
Result<std::string> encode_decompose_reply(const DecomposedFact& fact);

// Checks UTF-8, decomposes and builds the reply (what the export returns).
Result<std::string> auto_decompose_input(std::string_view text);

}  // namespace tv
