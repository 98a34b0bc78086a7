#include "compress/reading_writer.h"

#include "compress/fact_rebuild.h"
#include "wire/utf8.h"

namespace tv {

// text is valid UTF-8 and every field is a piece of it cut at ASCII
// separators, or a decoded url or message checked on its own; keys are
// plain ASCII and values finite. So the members need no check on the way.
void write_text_reading(JsonCursor& j, std::string_view text, uint32_t precision,
                        FactFields& fields) {
  read_fact_fields(text, fields, precision);
  for_each_field(fields, [&j](std::string_view key, const FieldValue& v) {
    j.next_member(key);
    switch (v.kind) {
      case ReadingField::Kind::kString:
        j.string(v.text);
        break;
      case ReadingField::Kind::kUnsigned:
        j.u64(v.u);
        break;
      case ReadingField::Kind::kNumber:
        write_number(j, v);
        break;
    }
  });
  j.raw('}');
}

std::string_view rebuilt_text(std::string_view sig, std::string_view ts_text,
                              std::span<const std::string_view> values, std::string& out) {
  if (!rebuild_fact_text(sig, ts_text, values, out).ok() || !is_valid_utf8(out)) out.clear();
  return out;
}

}  // namespace tv
