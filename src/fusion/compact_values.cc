#include "fusion/compact_values.h"

#include <algorithm>
#include <array>
#include <utility>

#include "wire/base62.h"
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

// The slots in mask order: first those whose stored text holds no ".",
// which is every number (a state and unit pair always holds one), then the
// others, each in slot order.
void mask_order(const ValueList& stored, std::vector<uint32_t>& order) {
  const size_t n = stored.size();
  order.resize(n);
  size_t front = 0, back = n;
  for (size_t i = 0; i < n; ++i) {
    // The texts are short: a loop of their own beats a library call.
    bool dot = false;
    for (const char c : stored[i]) dot |= c == '.';
    if (dot) {
      order[--back] = static_cast<uint32_t>(i);
    } else {
      order[front++] = static_cast<uint32_t>(i);
    }
  }
  // The others were placed from the end: put them back in slot order.
  std::reverse(order.begin() + static_cast<ptrdiff_t>(front), order.end());
}

// A number in steps of unit (up to 10^18): the count of whole steps
// (rounded down) and the remainder, 0 <= rest < unit.
struct Steps {
  int64_t n;
  int64_t rest;
};
Steps steps_of(int64_t x, uint64_t unit) {
  const auto u = static_cast<int64_t>(unit);
  Steps s{x / u, x % u};
  if (s.rest < 0) {
    s.rest += u;
    --s.n;
  }
  return s;
}

uint64_t unit_of(uint64_t tag, unsigned k) {
  return tag == kTagScaled ? kPow10[k] : tag == kTagScaledLess ? kPow10[k - 1] : 1;
}

// The change of a number old to a number now: its field and bytes, when a
// number's field can carry it.
std::optional<std::pair<uint64_t, size_t>> number_field(int64_t old, int64_t now) {
  const unsigned k = decimal_zeros(old);
  // The steps the change is a whole number of: both leave the same rest.
  uint64_t tag = kTagPlain;
  Steps from{old, 0}, to{now, 0};
  for (const uint64_t t : {kTagScaled, kTagScaledLess}) {
    if (t == kTagScaledLess && k == 0) break;
    const Steps f = steps_of(old, unit_of(t, k));
    const Steps n = steps_of(now, unit_of(t, k));
    if (f.rest == n.rest) {
      tag = t;
      from = f;
      to = n;
      break;
    }
  }
  const size_t bytes = lsb_bytes(to.n, from.n);
  if (bytes == 0) return std::nullopt;
  const uint64_t low = static_cast<uint64_t>(to.n) & ((uint64_t{1} << lsb_bits(bytes)) - 1);
  return std::pair{low << 2 | tag, bytes};
}

struct OrderBuffers {
  std::vector<uint32_t> order;
  std::vector<uint8_t> differs;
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

bool append_compact_changes(const ValueList& stored, std::span<const std::string_view> now,
                            std::string& out) {
  OrderBuffers& b = order_buffers();
  const size_t n = stored.size();
  // Most readings change few values: those are found first, and only the
  // numbers among the stored values are needed for the mask's order.
  b.differs.resize(n);
  bool any = false;
  for (size_t i = 0; i < n; ++i) {
    b.differs[i] = stored[i] != now[i];
    any |= b.differs[i] != 0;
  }
  if (!any) return false;
  mask_order(stored, b.order);
  // The mask is written once its last set bit is known: seven bits a byte.
  size_t last = 0;
  for (size_t j = 0; j < n; ++j) {
    if (b.differs[b.order[j]] != 0) last = j;
  }
  uint8_t group = 0;
  for (size_t j = 0; j <= last; ++j) {
    const uint32_t i = b.order[j];
    if (b.differs[i] != 0) group |= static_cast<uint8_t>(1u << (j % 7));
    if (j % 7 == 6 || j == last) {
      out.push_back(static_cast<char>(j == last ? group : group | 0x80));
      group = 0;
    }
  }
  for (size_t j = 0; j <= last; ++j) {
    const uint32_t i = b.order[j];
    if (b.differs[i] == 0) continue;
    const uint64_t text_field = uint64_t{now[i].size()} << 2 | kTagText;
    const size_t text_size = varint_size(text_field) + now[i].size();
    if (const std::optional<int64_t> from = value_number(stored[i])) {
      const std::optional<int64_t> to = value_number(now[i]);
      const auto field = to ? number_field(*from, *to) : std::nullopt;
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

Status read_compact_changes(const ValueList& stored, std::string_view body,
                            std::vector<std::string_view>& values, std::vector<uint32_t>& changed,
                            std::string& numbers) {
  OrderBuffers& b = order_buffers();
  const size_t n = stored.size();
  mask_order(stored, b.order);
  values.assign(stored.begin(), stored.end());
  changed.clear();
  const auto* p = reinterpret_cast<const uint8_t*>(body.data());
  const uint8_t* const end = p + body.size();
  // The mask: bit j at byte j / 7; none past the template's values.
  const size_t mask_bytes = std::max<size_t>(1, (n + 6) / 7);
  std::vector<uint32_t>& set = changed;
  for (size_t byte = 0;; ++byte) {
    if (byte == mask_bytes || p == end) return Error::kInvalid;
    const uint8_t g = *p++;
    for (unsigned bit = 0; bit < 7; ++bit) {
      if ((g & (1u << bit)) == 0) continue;
      const size_t j = byte * 7 + bit;
      if (j >= n) return Error::kInvalid;
      set.push_back(static_cast<uint32_t>(j));
    }
    if ((g & 0x80) == 0) break;
  }
  // Room for every changed number's text, so the views stay put.
  numbers.clear();
  numbers.reserve(set.size() * kBase62MaxChars);
  for (uint32_t& slot : set) {
    const uint32_t i = b.order[slot];
    uint64_t v = 0;
    size_t bytes = 0;
    if (!read_varint(p, end, v, bytes)) return Error::kInvalid;
    const uint64_t tag = v & 3;
    if (tag == kTagText) {
      const uint64_t len = v >> 2;
      if (len > static_cast<uint64_t>(end - p)) return Error::kInvalid;
      values[i] = std::string_view(reinterpret_cast<const char*>(p), static_cast<size_t>(len));
      p += len;
    } else {
      const std::optional<int64_t> from_number = value_number(stored[i]);
      if (!from_number || bytes > kMaxLsbBytes) return Error::kInvalid;
      const int64_t old = *from_number;
      const unsigned k = decimal_zeros(old);
      if (tag == kTagScaledLess && k == 0) return Error::kInvalid;
      const uint64_t unit = unit_of(tag, k);
      const Steps from = steps_of(old, unit);
      const __int128 x =
          lsb_decode(v >> 2, lsb_bits(bytes), from.n) * static_cast<__int128>(unit) + from.rest;
      // Only a base other than the writer's gives a number past 64 bits.
      if (x < INT64_MIN || x > INT64_MAX) return Error::kMismatch;
      const auto now = static_cast<int64_t>(x);
      const size_t at = numbers.size();
      append_base62(numbers, now);
      values[i] = std::string_view(numbers).substr(at);
    }
    slot = i;
  }
  if (p != end) return Error::kInvalid;
  // The views into numbers were taken as it grew within its reserved room;
  // report the slots in increasing order.
  std::sort(changed.begin(), changed.end());
  return Status::Ok();
}

}  // namespace tv
