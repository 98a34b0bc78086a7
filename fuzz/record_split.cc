// A record split straight into template, time text and values agrees with
// writing its compact text and splitting that: whenever the split of the
// written text is built from the writer's layout, the direct split is built
// too and gives the same bytes, and it steps aside exactly when the layout
// cannot be used. Two compressors, one of whose table texts hold "|", ">",
// ":", "." and non-ASCII; unit texts are kept from input to input. Split in
// its template and values halves, a record gives the same, and so does its
// record memo, also for a record of other values and time.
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
#include "compress/record_memo.h"
#include "fuzz_check.h"
#include "wire/base64.h"

namespace {

struct Setup {
  std::shared_ptr<const tv::Compressor> compressor;
  tv::UnitTexts units;
  tv::RecordSplit split;
  tv::RecordSplit memo_split;
};

Setup& setup(int which) {
  static Setup setups[2] = {
      {*tv::make_compressor(tv_test::gen_compressor_blob()), {}, {}, {}},
      {*tv::make_compressor(
           tv::testing::make_blob(2, 1, {{"celsius", "C|l"}, {"odd", "a>b"}, {"deg", "\xC2\xB0:"}},
                                  {{"online", "U."}, {"split", "x|y"}, {"warm", "w\xC3\xA4rm{"}})),
       {},
       {},
       {}},
  };
  return setups[which];
}

void compare(Setup& s, std::string_view record, const tv::FactRecord& rec) {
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

  // Split in two halves.
  std::string tmpl;
  FUZZ_CHECK(tv::record_template(*s.compressor, rec, tmpl) && tmpl == direct.template_text);
  tv::DecomposedFact halves;
  FUZZ_CHECK(tv::record_values(*s.compressor, rec, tmpl.size(), s.units, s.split, halves));
  FUZZ_CHECK(halves.ts_text == searched.ts_text && halves.values == searched.values);

  // The record's memo splits it again, and a record with other values and
  // another time as that record would; the memo then splits the first one
  // again.
  std::string memo;
  if (tv::make_record_memo(*s.compressor, record, rec, searched.values, tmpl.size(), memo,
                           SIZE_MAX) == 0) {
    return;
  }
  tv::DecomposedFact by_memo;
  FUZZ_CHECK(tv::split_by_record_memo(*s.compressor, record, memo, s.memo_split, by_memo));
  FUZZ_CHECK(by_memo.ts_text == searched.ts_text && by_memo.values == searched.values);
  std::string other(record);
  const auto flip = [&](std::string_view field) {
    const size_t at = static_cast<size_t>(field.data() + field.size() - record.data());
    for (size_t i = 0; i < 8; ++i)
      other[at + i] = static_cast<char>(other[at + i] ^ (0x5A + 3 * i));
  };
  flip(rec.device_state);
  for (size_t i = 0; i < rec.sensors.size(); i += 2) flip(rec.sensors[i].sensor_state);
  tv::FactRecord other_rec;
  FUZZ_CHECK(tv::parse_fact_record(other, other_rec).ok());
  tv::DecomposedFact other_whole;
  tv::RecordSplit other_split;
  const bool other_splits =
      tv::decompose_record(*s.compressor, other_rec, s.units, other_split, other_whole);
  tv::DecomposedFact other_by_memo;
  const bool memoed =
      tv::split_by_record_memo(*s.compressor, other, memo, s.memo_split, other_by_memo);
  // Only a text past the bound stands in the memo's way.
  FUZZ_CHECK(memoed == other_splits);
  if (memoed) {
    FUZZ_CHECK(other_whole.template_text == tmpl);
    FUZZ_CHECK(other_by_memo.ts_text == other_whole.ts_text &&
               other_by_memo.values == other_whole.values);
  }
  FUZZ_CHECK(tv::split_by_record_memo(*s.compressor, record, memo, s.memo_split, by_memo));
  FUZZ_CHECK(by_memo.ts_text == searched.ts_text && by_memo.values == searched.values);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view record(reinterpret_cast<const char*>(data), size);
  tv::FactRecord rec;
  if (!tv::parse_fact_record(record, rec).ok()) return 0;
  compare(setup(0), record, rec);
  compare(setup(1), record, rec);
  return 0;
}
