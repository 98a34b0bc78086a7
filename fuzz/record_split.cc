// A record split straight into template, time text and values agrees with
// writing its compact text and splitting that: whenever the split of the
// written text is built from the writer's layout, the direct split is built
// too and gives the same bytes, and it steps aside exactly when the layout
// cannot be used. Two compressors, one of whose table texts hold "|", ">",
// ":", "." and non-ASCII; unit texts are kept from input to input. Split in
// its template and values halves, a record gives the same, and its template
// key matches it.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/reading_gen.h"
#include "compress/compact_text.h"
#include "compress/compressor.h"
#include "compress/decompose.h"
#include "compress/fact_record.h"
#include "fuzz_check.h"
#include "wire/base64.h"

namespace {

struct Setup {
  std::shared_ptr<const tv::Compressor> compressor;
  tv::UnitTexts units;
  tv::RecordSplit split;
};

Setup& setup(int which) {
  static Setup setups[2] = {
      {*tv::make_compressor(tv_test::gen_compressor_blob()), {}, {}},
      {*tv::make_compressor(tv::testing::make_blob(
           2, 1, {{"celsius", "C|l"}, {"odd", "a>b"}, {"deg", "\xC2\xB0:"}},
           {{"online", "U."}, {"split", "x|y"}, {"warm", "w\xC3\xA4rm{"}})),
       {}, {}},
  };
  return setups[which];
}

void compare(Setup& s, const tv::FactRecord& rec) {
  std::string line = "4294967295;";
  tv::FactLayout layout;
  FUZZ_CHECK(tv::append_compact_fact(*s.compressor, rec, line, layout).ok());
  tv::DecomposedFact written, direct;
  const bool from_layout = tv::decompose_written_fact(line, layout, written);
  const bool split = tv::decompose_record(*s.compressor, rec, s.units, s.split, direct);
  FUZZ_CHECK(split == from_layout);
  if (!split) return;
  tv::DecomposedFact searched;
  FUZZ_CHECK(tv::decompose_fact(line, searched).ok());
  FUZZ_CHECK(direct.template_text == searched.template_text);
  FUZZ_CHECK(direct.ts_text == searched.ts_text);
  // The time's bytes handed to the frame are the ones its text decodes to.
  FUZZ_CHECK(direct.ts_bytes != nullptr && searched.ts_bytes == nullptr);
  const tv::Result<std::string> decoded = tv::b64url_decode(direct.ts_text);
  FUZZ_CHECK(decoded.ok() && *decoded == std::string_view(direct.ts_bytes, tv::kTimeBytes));
  FUZZ_CHECK(direct.values == searched.values);

  // Split in two halves, the template written for this record's key.
  std::string key, tmpl;
  FUZZ_CHECK(tv::record_template_key(*s.compressor, rec, key, SIZE_MAX) != 0);
  FUZZ_CHECK(tv::same_record_template(*s.compressor, rec, key));
  FUZZ_CHECK(tv::record_template(*s.compressor, rec, tmpl) && tmpl == direct.template_text);
  tv::DecomposedFact halves;
  FUZZ_CHECK(tv::record_values(*s.compressor, rec, tmpl.size(), s.units, s.split, halves));
  FUZZ_CHECK(halves.ts_text == searched.ts_text && halves.values == searched.values);
  // The value texts kept in the key give the same values again.
  FUZZ_CHECK(tv::add_value_texts(rec, searched.values, key, SIZE_MAX));
  FUZZ_CHECK(tv::same_record_template(*s.compressor, rec, key));
  tv::DecomposedFact kept;
  FUZZ_CHECK(tv::record_values(*s.compressor, rec, tmpl.size(), s.units, s.split, kept,
                               tv::kMaxFactTextBytes, tv::key_value_texts(key)));
  FUZZ_CHECK(kept.values == searched.values);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view record(reinterpret_cast<const char*>(data), size);
  tv::FactRecord rec;
  if (!tv::parse_fact_record(record, rec).ok()) return 0;
  compare(setup(0), rec);
  compare(setup(1), rec);
  return 0;
}
