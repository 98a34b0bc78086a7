// Strict mode: refuses a record whose compact fact text would read back as
// something else than the record says.
#pragma once

#include <cmath>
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
  kNonFiniteValue,  // a sensor value that is NaN or infinite
  kValueRange,      // value x scale leaves the signed 64-bit range
  kTimestamp,       // the time in ms (after normalising) is not in [0, 2^48)
  kUrl,             // a url that does not begin with "https://"
  // A unit a receiver with the same tables would give back otherwise: the
  // unknown unit's "Z" (given back as no unit), a replacement text (given
  // back as its key), a key in another spelling, a unit the text writes in
  // another form (a factor, a prefix, white space).
  kUnit,
  // The same for a device or sensor state.
  kState,
};

// The first refusal of rec in the order of the enum, or kNone. text is the
// string append_compact_fact wrote rec into, with its layout.
StrictRefusal strict_refusal(const Compressor& compressor, const FactRecord& rec,
                             std::string_view text, const FactLayout& layout);

// The checks of one value and of the time, as strict_refusal makes them:
// for a record whose texts are known to pass (they repeat those of a record
// that did). floor(x) stays in [-2^63, 2^63) exactly when x does, and
// trunc(w) in [0, 2^48) exactly when w lies in (-1, 2^48).
inline bool strict_value_finite(double v) { return std::isfinite(v); }
inline bool strict_value_in_range(double v, int64_t scale) {
  const double x = v * static_cast<double>(scale);
  return x >= -9223372036854775808.0 && x < 9223372036854775808.0;
}
inline bool strict_timestamp_ok(double timestamp, bool ms_normalize) {
  const double w = ms_normalize && timestamp < 1e11 ? timestamp * 1000 : timestamp;
  return w > -1.0 && w < 281474976710656.0;
}

}  // namespace tv
