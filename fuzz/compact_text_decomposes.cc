// Compact text written by the compressor and its decomposition agree: the
// text decomposes whenever nothing in it can be mistaken for structure, and
// every decomposition rebuilds (template, time text, values) into exactly
// the normalised text it came from. The decomposition built from the
// writer's layout is the searched one whenever it is built at all.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "compress/compact_text.h"
#include "compress/compressor.h"
#include "compress/decompose.h"
#include "compress/fact_record.h"
#include "fusion/receiver.h"
#include "fuzz_check.h"
#include "wire/utf8.h"

namespace {

// The normalised form: the part after the first ";", without empty
// segments, each segment closed by "|". A header with no segment after it
// keeps an empty one ("a.b|" comes back as "a.b||"): the template always
// joins its pieces between "|" and "|".
std::string normalise(std::string_view text) {
  const size_t semi = text.find(';');
  if (semi != std::string_view::npos) text.remove_prefix(semi + 1);
  std::string out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t bar = text.find('|', start);
    if (bar == std::string_view::npos) bar = text.size();
    if (bar > start) {
      out.append(text.substr(start, bar - start));
      out.push_back('|');
    }
    start = bar + 1;
  }
  if (out.find('|') == out.size() - 1) out.push_back('|');
  return out;
}

const tv::Compressor& compressor() {
  // Precision 4, seconds to milliseconds, a unit and a state replacement.
  static const std::shared_ptr<const tv::Compressor> c = [] {
    const std::string blob(
        "\0\0\0\4\1"
        "\0\0\0\1"
        "\0\0\0\7celsius"
        "\0\0\0\1C"
        "\0\0\0\1"
        "\0\0\0\6online"
        "\0\0\0\1U",
        44);
    auto made = tv::make_compressor(blob);
    FUZZ_CHECK(made.ok());
    return *made;
  }();
  return *c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view record(reinterpret_cast<const char*>(data), size);
  auto rec = tv::parse_fact_record(record);
  if (!rec.ok()) return 0;
  auto text = tv::compress_fact(compressor(), record);
  FUZZ_CHECK(text.ok());
  FUZZ_CHECK(tv::is_valid_utf8(*text));

  // Built from the writer's layout behind a source prefix, the
  // decomposition is the searched one, or it is not built at all.
  std::string line = "7;";
  tv::FactLayout layout;
  FUZZ_CHECK(tv::append_compact_fact(compressor(), *rec, line, layout).ok());
  // Unit texts kept from earlier inputs (one compressor throughout) give
  // the same text.
  static tv::UnitTexts units;
  std::string kept_line = "7;";
  tv::FactLayout kept_layout;
  FUZZ_CHECK(tv::append_compact_fact(compressor(), *rec, kept_line, kept_layout, units).ok());
  FUZZ_CHECK(kept_line == line);
  tv::DecomposedFact searched, written;
  const bool searched_ok = tv::decompose_fact(line, searched).ok();
  if (tv::decompose_written_fact(line, layout, written)) {
    FUZZ_CHECK(searched_ok);
    FUZZ_CHECK(written.ts_text == searched.ts_text);
    FUZZ_CHECK(written.template_text == searched.template_text);
    FUZZ_CHECK(written.values == searched.values);
  }

  auto fact = tv::decompose_fact(*text);
  // Only what follows the first ";" is read; a slot byte or "{TS}" there
  // could not be told apart from the template's own marks.
  std::string_view read_part = *text;
  if (const size_t semi = read_part.find(';'); semi != std::string_view::npos)
    read_part.remove_prefix(semi + 1);
  const bool ambiguous = read_part.find('\x01') != std::string_view::npos ||
                         read_part.find("{TS}") != std::string_view::npos;
  if (ambiguous) {
    FUZZ_CHECK(!fact.ok());
    return 0;
  }
  const bool plain_id = rec->device_id.find_first_of("|;") == std::string_view::npos &&
                        text->find(';') == std::string::npos;
  if (plain_id) FUZZ_CHECK(fact.ok());
  if (!fact.ok()) return 0;

  auto rebuilt = tv::rebuild_fact_text(fact->template_text, fact->ts_text, fact->values);
  FUZZ_CHECK(rebuilt.ok());
  FUZZ_CHECK(*rebuilt == normalise(*text));

  return 0;
}
