// Strict mode: refuses a record whose compact fact text would read back as
// something else than the record says.
#pragma once

#include <cstdint>
#include <string_view>

#include "compress/compact_text.h"
#include "compress/compressor.h"
#include "compress/fact_record.h"

namespace tv {

enum class StrictRefusal : uint8_t {
  kNone = 0,
  // A text holds a separator where the reader splits: "|" or "@" anywhere
  // before the message; "." in the device id or a state text; ">" in a
  // sensor id or one that begins with "#" or "&"; and in a unit text any
  // "|" or "@".
  kSeparator,
  kNonFiniteValue,   // a sensor value that is NaN or infinite
  kValueRange,       // value x scale leaves the signed 64-bit range
  kTimestamp,        // the time in ms (after normalising) is not in [0, 2^48)
  kUrl,              // a url that does not begin with "https://"
};

// The first refusal of rec in the order of the enum, or kNone. text is the
// string append_compact_fact wrote rec into, with its layout.
StrictRefusal strict_refusal(const Compressor& compressor, const FactRecord& rec,
                             std::string_view text, const FactLayout& layout);

}  // namespace tv
