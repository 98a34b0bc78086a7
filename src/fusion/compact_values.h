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

#include "compress/fact_rebuild.h"
#include "fusion/value_list.h"
#include "wire/result.h"

namespace tv {

// The integer a value text spells when it is the base62 text of one exactly
// as base62_encode writes it ("-0", leading zeros or a sign alone are not).
std::optional<int64_t> value_number(std::string_view text);

// What both sides keep of a template's values so that neither reads a
// stored text again for a packet: each value's number and the mask's order.
// It also keeps, per value, what the value held since the memo was made
// (on the sending side after the template's last full packet, its anchor):
// how far below and above the present number the lowest and the highest
// were, and whether they all ended in as many decimal zeros. A sender that
// reaches back writes each change wide enough to be read right from any of
// them, so a receiver that missed packets since the anchor reads every value
// right at its next change.
inline constexpr uint8_t kSlotNumber = 0x01;  // the text is a number's
inline constexpr uint8_t kSlotDot = 0x02;     // the text holds a "."
// The memo lost track of what the value held since the anchor (it
// was a text, or moved further than below and above count): its changes go
// as texts until the next full packet.
inline constexpr uint8_t kSlotWide = 0x04;
// Not every number since the anchor ended in as many zeros as this one: a
// step of 10^k means another unit to some receivers, so changes go in ones.
inline constexpr uint8_t kSlotMixed = 0x08;
inline constexpr uint64_t kMaxReach = (uint64_t{1} << 24) - 1;
struct CompactSlot {
  int64_t number = 0;       // when kSlotNumber
  uint64_t below : 24 = 0;  // the present number less the lowest since the anchor
  uint64_t above : 24 = 0;  // the highest since the anchor less the present number
  uint64_t zeros : 8 = 0;   // the number's decimal zeros (up to 18; 0 for 0)
  uint64_t flags : 8 = 0;
};
static_assert(sizeof(CompactSlot) == 16);
struct CompactMemo {
  std::vector<CompactSlot> slots;  // by slot
  std::vector<uint32_t> order;     // bit j of the mask names value order[j]
  // Where the reading's text takes the time and the values (fact_cuts of
  // the signature), when has_cuts.
  std::vector<FactCut> cuts;
  bool has_cuts = false;
  // The template's use (Template::used) the memo was last brought up to
  // date at: an encoder that changed the values since moved it on.
  uint64_t used = 0;
  // False once the values changed by other means.
  bool valid = false;
  // The time of the template's last compact packet, sent or read: the next
  // one's time is read against it. Kept in memory only, and kept when the
  // values' memo is read anew.
  std::optional<uint64_t> time;
  // The sending side's time of the template's last compact packet that gave
  // every receiver reading it a time of its own (a full one, or one with
  // the whole time): the next ones' times are written to be read from any
  // reference since.
  std::optional<uint64_t> anchor;

  // The heap blocks the memo holds, as the allocator takes them.
  size_t bytes() const {
    return malloc_block(sizeof(CompactMemo)) +
           malloc_block(slots.capacity() * sizeof(CompactSlot)) +
           malloc_block(order.capacity() * sizeof(uint32_t)) +
           malloc_block(cuts.capacity() * sizeof(FactCut));
  }
};

// Reads stored into memo, as of an anchor: nothing held before.
void build_compact_memo(const ValueList& stored, CompactMemo& memo);

// One changed value, as the memo takes it once the packet went out or in.
struct CompactChange {
  uint32_t slot = 0;
  uint8_t flags = 0;  // kSlotNumber, kSlotDot of the new text
  uint8_t zeros = 0;
  int64_t number = 0;
};

// Appends the mask and changes that turn stored (memo its memo) into now
// (same count); changes (replaced) the changed values. With reach_back each
// number's change is written to be read right from any number the value
// held since the anchor, else from the stored one. differs (replaced) is
// nonzero for each value that changed. False, out as it was, when none did.
bool append_compact_changes(const CompactMemo& memo, const ValueList& stored,
                            std::span<const std::string_view> now, bool reach_back,
                            std::string& out, std::vector<CompactChange>& changes,
                            std::vector<uint8_t>& differs);
// The same against the stored values alone.
bool append_compact_changes(const ValueList& stored, std::span<const std::string_view> now,
                            std::string& out);

// Brings memo up to date with the changes of a packet, counting them to
// what the values held since the anchor.
void apply_compact_changes(CompactMemo& memo, std::span<const CompactChange> changes);

// Reads a body against the stored values (memo their memo): values
// (replaced) holds every value after it, as views into stored, body or
// numbers (replaced: the texts of changed numbers), changed the slots it
// replaced, in increasing order, changes what the memo is to take.
// kInvalid for a body that runs short, names values the template does not
// have, has bytes after its changes, or puts a number's change on a text;
// kMismatch for a number that would pass 64 bits (another base than the
// writer's).
Status read_compact_changes(const CompactMemo& memo, const ValueList& stored, std::string_view body,
                            std::vector<std::string_view>& values, std::vector<uint32_t>& changed,
                            std::string& numbers, std::vector<CompactChange>& changes);
// The same against the stored values alone.
Status read_compact_changes(const ValueList& stored, std::string_view body,
                            std::vector<std::string_view>& values, std::vector<uint32_t>& changed,
                            std::string& numbers);

}  // namespace tv
