// The items of the pipeline batch targets' inputs: raw bytes as they come,
// or readings from the generator steered by the input's bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/reading_gen.h"
#include "common/record_writer.h"

namespace fuzz {

// Items from the generator: the seed from the input, then one input byte per
// item choosing its source (low two bits), its force flag (bit 4) and how
// that source's next reading differs from its last (bits 2-3; bits 6-7 how
// many values change). At most count items, and never more than 64.
inline std::string generated_items(std::string_view rest, uint32_t count, uint32_t& made) {
  uint64_t seed = 0;
  for (size_t i = 0; i < 8 && i < rest.size(); ++i)
    seed = seed << 8 | static_cast<uint8_t>(rest[i]);
  rest.remove_prefix(rest.size() < 8 ? rest.size() : 8);
  tv_test::ReadingGen gen(seed);
  tv_test::GenReading last[4] = {gen.reading(), gen.reading(), gen.reading(), gen.reading()};
  std::string items;
  for (made = 0; made < count && made < rest.size() && made < 64; ++made) {
    const uint8_t choice = static_cast<uint8_t>(rest[made]);
    const uint32_t aid = choice & 3;
    tv_test::GenReading& r = last[aid];
    switch ((choice >> 2) & 3) {
      case 0:
        r = gen.repeat(r);
        break;
      case 1:
        r = gen.change_values(r, 1 + (choice >> 6));
        break;
      case 2:
        r = gen.new_signature(r);
        break;
      default:
        r = gen.reading();
        break;
    }
    tv::testing::RecordWriter w;
    w.u32(aid).u8(choice & 0x10).text(r.record());
    items += w.bytes();
  }
  return items;
}

// The batch's items: rest itself, or when generated the items made of it,
// kept in storage, with count cut to their number.
inline std::string_view batch_items(bool generated, std::string_view rest, uint32_t& count,
                                    std::string& storage) {
  if (!generated) return rest;
  uint32_t made = 0;
  storage = generated_items(rest, count, made);
  count = made;
  return storage;
}

}  // namespace fuzz
