#include "fusion/compact_values.h"

#include <algorithm>
#include <array>
#include <bit>
#include <utility>

#include "wire/base62.h"
#include "wire/bytes.h"
#include "wire/compact_frame.h"

namespace tv {
namespace {

constexpr uint64_t kPow10[19] = {1ull,
                                 10ull,
                                 100ull,
                                 1000ull,
                                 10000ull,
                                 100000ull,
                                 1000000ull,
                                 10000000ull,
                                 100000000ull,
                                 1000000000ull,
                                 10000000000ull,
                                 100000000000ull,
                                 1000000000000ull,
                                 10000000000000ull,
                                 100000000000000ull,
                                 1000000000000000ull,
                                 10000000000000000ull,
                                 100000000000000000ull,
                                 1000000000000000000ull};

constexpr uint64_t kTagScaled = 0, kTagScaledLess = 1, kTagPlain = 2, kTagText = 3;

// The decimal zeros n ends in, up to 18; 0 for 0.
unsigned decimal_zeros(int64_t n) {
  uint64_t m = n < 0 ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  unsigned k = 0;
  if (m == 0) return 0;
  while (k < 18 && m % 10 == 0) {
    m /= 10;
    ++k;
  }
  return k;
}

uint64_t unit_of(uint64_t tag, unsigned k) {
  return tag == kTagScaled ? kPow10[k] : tag == kTagScaledLess ? kPow10[k - 1] : 1;
}

// Whether a number that ends in zeros decimal zeros (as decimal_zeros
// counts them) is a whole number of steps of 10^k.
bool whole_steps(int64_t n, unsigned zeros, unsigned k) { return n == 0 || zeros >= k; }

// The tag of the largest step of 10^k, 10^(k-1) and 1 that now (now_zeros
// its decimal zeros) is a whole number of.
uint64_t step_tag(int64_t now, unsigned now_zeros, unsigned k) {
  if (whole_steps(now, now_zeros, k)) return kTagScaled;
  if (k > 0 && whole_steps(now, now_zeros, k - 1)) return kTagScaledLess;
  return kTagPlain;
}

// The field of a number to_n steps of tag's unit from zero, in bytes bytes.
std::pair<uint64_t, size_t> steps_field(int64_t to_n, size_t bytes, uint64_t tag) {
  const uint64_t low = static_cast<uint64_t>(to_n) & ((uint64_t{1} << lsb_bits(bytes)) - 1);
  return {low << 2 | tag, bytes};
}

// The field of a change of the stored number old (k its decimal zeros) to
// now (now_zeros its): its bits and bytes, when a number's field can carry
// it. The step is the largest of 10^k, 10^(k-1) and 1 that both numbers are
// a whole number of (old always is of 10^k).
std::optional<std::pair<uint64_t, size_t>> number_field(int64_t old, unsigned k, int64_t now,
                                                        unsigned now_zeros) {
  const uint64_t tag = step_tag(now, now_zeros, k);
  const auto unit = static_cast<int64_t>(unit_of(tag, k));
  // Whole steps: the quotients are exact.
  const int64_t to = now / unit;
  const size_t bytes = lsb_bytes(to, old / unit);
  if (bytes == 0) return std::nullopt;
  return steps_field(to, bytes, tag);
}

// The same, read right from any number the value held since the anchor:
// every one of them lies between the lowest and the highest, and the step
// must mean the same unit whichever of them a receiver holds, so steps of
// 10^k only when they all end in k zeros.
std::optional<std::pair<uint64_t, size_t>> reaching_field(const CompactSlot& s, int64_t now,
                                                          unsigned now_zeros) {
  if ((s.flags & kSlotWide) != 0) return std::nullopt;
  const int64_t low = s.number - static_cast<int64_t>(s.below);
  const int64_t high = s.number + static_cast<int64_t>(s.above);
  const auto k = static_cast<unsigned>(s.zeros);
  const uint64_t tag = (s.flags & kSlotMixed) == 0 ? step_tag(now, now_zeros, k) : kTagPlain;
  // Every number held ends in k zeros when not mixed: whole steps all.
  const auto unit = static_cast<int64_t>(unit_of(tag, k));
  const int64_t to = now / unit;
  const size_t from_low = lsb_bytes(to, low / unit);
  const size_t from_high = lsb_bytes(to, high / unit);
  if (from_low == 0 || from_high == 0) return std::nullopt;
  return steps_field(to, std::max(from_low, from_high), tag);
}

// The mask's order from the slots' flags: first the values whose text holds
// no "." (every number; a state and unit pair always holds one), then the
// others, each in slot order.
void order_slots(CompactMemo& memo) {
  const size_t n = memo.slots.size();
  memo.order.resize(n);
  size_t j = 0;
  for (size_t i = 0; i < n; ++i) {
    if ((memo.slots[i].flags & kSlotDot) == 0) memo.order[j++] = static_cast<uint32_t>(i);
  }
  for (size_t i = 0; i < n; ++i) {
    if ((memo.slots[i].flags & kSlotDot) != 0) memo.order[j++] = static_cast<uint32_t>(i);
  }
}

bool has_dot(std::string_view text) {
  // The texts are short: a loop of its own beats a library call.
  bool dot = false;
  for (const char c : text) dot |= c == '.';
  return dot;
}

// What the memo takes of a text: its flags and number.
CompactChange change_of(uint32_t slot, std::string_view text) {
  CompactChange c;
  c.slot = slot;
  if (const std::optional<int64_t> n = value_number(text)) {
    c.flags = kSlotNumber;
    c.number = *n;
    c.zeros = static_cast<uint8_t>(decimal_zeros(*n));
  } else if (has_dot(text)) {
    c.flags = kSlotDot;
  }
  return c;
}

struct OrderBuffers {
  std::vector<uint8_t> differs;
  CompactMemo memo;
  std::vector<CompactChange> changes;
};

OrderBuffers& order_buffers() {
  thread_local OrderBuffers b;
  return b;
}

}  // namespace

namespace {

// Base62 digit values by byte, -1 for every other byte.
constexpr std::array<int8_t, 256> kDigits = [] {
  std::array<int8_t, 256> t{};
  for (int c = 0; c < 256; ++c)
    t[static_cast<size_t>(c)] = static_cast<int8_t>(base62_digit(static_cast<char>(c)));
  return t;
}();

}  // namespace

std::optional<int64_t> value_number(std::string_view text) {
  size_t i = 0;
  const bool negative = !text.empty() && text[0] == '-';
  if (negative) i = 1;
  const size_t digits = text.size() - i;
  if (digits == 0 || digits > kBase62MaxChars - 1) return std::nullopt;
  if (text[i] == '0' && (digits > 1 || negative)) return std::nullopt;
  // Without a branch a digit: a byte that is none makes bad negative. Ten
  // digits never pass 2^64 (62^10 is below it); only an eleventh can.
  uint64_t m = 0;
  int bad = 0;
  const size_t last = text.size() - (digits == kBase62MaxChars - 1 ? 1 : 0);
  for (; i < last; ++i) {
    const int d = kDigits[static_cast<uint8_t>(text[i])];
    bad |= d;
    m = m * 62 + static_cast<uint8_t>(d);
  }
  if (bad < 0) return std::nullopt;
  if (last != text.size()) {
    const int d = kDigits[static_cast<uint8_t>(text[last])];
    if (d < 0 || __builtin_mul_overflow(m, uint64_t{62}, &m) ||
        __builtin_add_overflow(m, static_cast<uint64_t>(d), &m)) {
      return std::nullopt;
    }
  }
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (m > limit) return std::nullopt;
  return negative ? static_cast<int64_t>(0 - m) : static_cast<int64_t>(m);
}

void build_compact_memo(const ValueList& stored, CompactMemo& memo) {
  const size_t n = stored.size();
  memo.slots.resize(n);
  for (size_t i = 0; i < n; ++i) {
    const CompactChange c = change_of(static_cast<uint32_t>(i), stored[i]);
    CompactSlot& s = memo.slots[i];
    s = CompactSlot{};
    s.number = c.number;
    s.zeros = c.zeros;
    // A value that is no number has no numbers to reach back to.
    s.flags = (c.flags & kSlotNumber) != 0 ? c.flags : static_cast<uint8_t>(c.flags | kSlotWide);
  }
  order_slots(memo);
}

void apply_compact_changes(CompactMemo& memo, std::span<const CompactChange> changes) {
  bool reorder = false;
  for (const CompactChange& c : changes) {
    CompactSlot& s = memo.slots[c.slot];
    reorder |= ((s.flags ^ c.flags) & kSlotDot) != 0;
    uint8_t kept = static_cast<uint8_t>(s.flags & (kSlotWide | kSlotMixed));
    if ((kept & kSlotWide) == 0) {
      if ((c.flags & kSlotNumber) == 0) {
        kept |= kSlotWide;
      } else {
        // Both lie within 64 bits, their distances within 2^64.
        const int64_t low = std::min(s.number - static_cast<int64_t>(s.below), c.number);
        const int64_t high = std::max(s.number + static_cast<int64_t>(s.above), c.number);
        const uint64_t below = static_cast<uint64_t>(c.number) - static_cast<uint64_t>(low);
        const uint64_t above = static_cast<uint64_t>(high) - static_cast<uint64_t>(c.number);
        if (below > kMaxReach || above > kMaxReach) {
          kept |= kSlotWide;
        } else {
          s.below = below;
          s.above = above;
          if (c.zeros != s.zeros) kept |= kSlotMixed;
        }
      }
    }
    s.number = c.number;
    s.zeros = c.zeros;
    s.flags = c.flags | kept;
  }
  if (reorder) order_slots(memo);
}

bool append_compact_changes(const CompactMemo& memo, const ValueList& stored,
                            std::span<const std::string_view> now, bool reach_back,
                            std::string& out, std::vector<CompactChange>& changes,
                            std::vector<uint8_t>& differs) {
  const size_t n = stored.size();
  changes.clear();
  // Most readings change few values: those are found first, then written
  // in the mask's order, which the memo keeps.
  differs.resize(n);
  bool any = false;
  for (size_t i = 0; i < n; ++i) {
    differs[i] = !same_bytes(stored[i], now[i]);
    any |= differs[i] != 0;
  }
  if (!any) return false;
  const uint32_t* const order = memo.order.data();
  // The mask is written once its last set bit is known: seven bits a byte.
  size_t last = 0;
  for (size_t j = 0; j < n; ++j) {
    if (differs[order[j]] != 0) last = j;
  }
  uint8_t group = 0;
  for (size_t j = 0; j <= last; ++j) {
    if (differs[order[j]] != 0) group |= static_cast<uint8_t>(1u << (j % 7));
    if (j % 7 == 6 || j == last) {
      out.push_back(static_cast<char>(j == last ? group : group | 0x80));
      group = 0;
    }
  }
  for (size_t j = 0; j <= last; ++j) {
    const uint32_t i = order[j];
    if (differs[i] == 0) continue;
    const CompactChange c = change_of(i, now[i]);
    changes.push_back(c);
    const uint64_t text_field = uint64_t{now[i].size()} << 2 | kTagText;
    const size_t text_size = varint_size(text_field) + now[i].size();
    const CompactSlot& s = memo.slots[i];
    if ((s.flags & kSlotNumber) != 0 && (c.flags & kSlotNumber) != 0) {
      const auto field =
          reach_back ? reaching_field(s, c.number, c.zeros)
                     : number_field(s.number, static_cast<unsigned>(s.zeros), c.number, c.zeros);
      if (field && field->second <= text_size) {
        put_varint_bytes(out, field->first, field->second);
        continue;
      }
    }
    put_varint(out, text_field);
    out.append(now[i]);
  }
  return true;
}

bool append_compact_changes(const ValueList& stored, std::span<const std::string_view> now,
                            std::string& out) {
  OrderBuffers& b = order_buffers();
  build_compact_memo(stored, b.memo);
  return append_compact_changes(b.memo, stored, now, false, out, b.changes, b.differs);
}

Status read_compact_changes(const CompactMemo& memo, const ValueList& stored, std::string_view body,
                            std::vector<std::string_view>& values, std::vector<uint32_t>& changed,
                            std::string& numbers, std::vector<CompactChange>& changes) {
  const size_t n = stored.size();
  values.assign(stored.begin(), stored.end());
  changed.clear();
  changes.clear();
  const auto* p = reinterpret_cast<const uint8_t*>(body.data());
  const uint8_t* const end = p + body.size();
  // The mask: bit j at byte j / 7; none past the template's values.
  const size_t mask_bytes = std::max<size_t>(1, (n + 6) / 7);
  std::vector<uint32_t>& set = changed;
  for (size_t byte = 0;; ++byte) {
    if (byte == mask_bytes || p == end) return Error::kInvalid;
    const uint8_t g = *p++;
    for (unsigned bits = g & 0x7Fu; bits != 0; bits &= bits - 1) {
      const size_t j = byte * 7 + static_cast<size_t>(std::countr_zero(bits));
      if (j >= n) return Error::kInvalid;
      set.push_back(static_cast<uint32_t>(j));
    }
    if ((g & 0x80) == 0) break;
  }
  // Room for every changed number's text, written in place so the views
  // stay put; cut to what was written at the end.
  numbers.resize(set.size() * kBase62MaxChars);
  size_t written = 0;
  for (uint32_t& slot : set) {
    const uint32_t i = memo.order[slot];
    uint64_t v = 0;
    size_t bytes = 0;
    if (!read_varint(p, end, v, bytes)) return Error::kInvalid;
    const uint64_t tag = v & 3;
    if (tag == kTagText) {
      const uint64_t len = v >> 2;
      if (len > static_cast<uint64_t>(end - p)) return Error::kInvalid;
      values[i] = std::string_view(reinterpret_cast<const char*>(p), static_cast<size_t>(len));
      changes.push_back(change_of(i, values[i]));
      p += len;
    } else {
      const CompactSlot& s = memo.slots[i];
      if (bytes > kMaxLsbBytes) return Error::kInvalid;
      // A number read against a stored text, or in steps its stored zeros do
      // not have, was written against another base than this one: stale, as
      // the check would say of a number that did decode.
      if ((s.flags & kSlotNumber) == 0) return Error::kMismatch;
      const unsigned k = s.zeros;
      if (tag == kTagScaledLess && k == 0) return Error::kMismatch;
      const uint64_t unit = unit_of(tag, k);
      // The stored number is a whole number of steps of each unit its zeros
      // allow.
      const int64_t from = s.number / static_cast<int64_t>(unit);
      const __int128 x = lsb_decode(v >> 2, lsb_bits(bytes), from) * static_cast<__int128>(unit);
      // Only a base other than the writer's gives a number past 64 bits.
      if (x < INT64_MIN || x > INT64_MAX) return Error::kMismatch;
      const auto now = static_cast<int64_t>(x);
      char* const at = numbers.data() + written;
      const size_t len = base62_encode(now, at);
      values[i] = std::string_view(at, len);
      written += len;
      changes.push_back(
          CompactChange{i, kSlotNumber, static_cast<uint8_t>(decimal_zeros(now)), now});
    }
    slot = i;
  }
  if (p != end) return Error::kInvalid;
  numbers.resize(written);
  // Report the slots in increasing order.
  // A packet changes few: an insertion sort.
  for (size_t j = 1; j < changed.size(); ++j) {
    const uint32_t slot = changed[j];
    size_t k = j;
    for (; k > 0 && changed[k - 1] > slot; --k) changed[k] = changed[k - 1];
    changed[k] = slot;
  }
  return Status::Ok();
}

Status read_compact_changes(const ValueList& stored, std::string_view body,
                            std::vector<std::string_view>& values, std::vector<uint32_t>& changed,
                            std::string& numbers) {
  OrderBuffers& b = order_buffers();
  build_compact_memo(stored, b.memo);
  return read_compact_changes(b.memo, stored, body, values, changed, numbers, b.changes);
}

}  // namespace tv
