// The body of a differential compact frame (wire/compact_frame.h): which of
// a template's values changed, and each change as the low bits of the
// scaled integer its text spells where it spells one.
//
//   mask     the changed values as a bit string, seven bits a byte, least
//            significant first, the top bit set on every byte but the last
//            (a varint as long as it needs). Bit j names the j-th value in
//            this order: first the values whose stored text holds no "."
//            (every number does not; every state and unit pair does), in
//            slot order, then the others in slot order; so the numbers of
//            a template of up to seven sensors fit one byte.
//   A number is the base62 text of a signed 64-bit integer, as written.
//   changes  for each set bit, lowest first, a varint v of n bytes, by its
//            low bits:
//            v & 3 = 0  number, in steps of 10^k
//            v & 3 = 1  number, in steps of 10^(k-1)
//            v & 3 = 2  number, in steps of 1
//            v & 3 = 3  text: v >> 2 bytes follow, the new text as it is
//            k is the number of decimal zeros the stored number ends in (up
//            to 18; 0 for 0), so a value sent with fewer decimals than the
//            precision it is scaled by moves in its own steps. A number's
//            v >> 2 is the low 7n - 2 bits (n up to 9) of its count of steps:
//            the new number is the one nearest to the stored one that ends
//            in them and leaves the stored one's remainder by the step. So
//            a receiver that missed a change of that value, but not by much,
//            still reads it right. The new text is its base62 text.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fusion/value_list.h"
#include "wire/result.h"

namespace tv {

// The integer a value text spells when it is the base62 text of one exactly
// as base62_encode writes it ("-0", leading zeros or a sign alone are not).
std::optional<int64_t> value_number(std::string_view text);

// Appends the mask and changes that turn stored into now (same count).
// False, out as it was, when no value changed.
bool append_compact_changes(const ValueList& stored, std::span<const std::string_view> now,
                            std::string& out);

// Reads a body against the stored values: values (replaced) holds every
// value after it, as views into stored, body or numbers (replaced: the texts
// of changed numbers), changed the slots it replaced, in increasing order.
// kInvalid for a body that runs short, names values the template does not
// have, has bytes after its changes, or puts a number's change on a text;
// kMismatch for a number that would pass 64 bits (another base than the
// writer's).
Status read_compact_changes(const ValueList& stored, std::string_view body,
                            std::vector<std::string_view>& values, std::vector<uint32_t>& changed,
                            std::string& numbers);

}  // namespace tv
