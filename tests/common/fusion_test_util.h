// Small drivers for the fusion tests: they take the state's lock the way the
// operations do and accept owned strings.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fusion/encoder.h"
#include "fusion/fusion_state.h"
#include "fusion/receiver.h"
#include "wire/bytes.h"

namespace tv_test {

using Values = std::vector<std::string>;

// The views borrow from values, so that list has to stay alive and unmodified until fusion_encode
// returns. force_full moves to the end here so it can default to false; fusion_encode takes it
// before the signature.
inline tv::Result<std::string> encode(tv::FusionState& state, uint32_t aid, std::string_view sig,
                                      const Values& values, bool force_full = false) {
  std::vector<std::string_view> views(values.begin(), values.end());
  tv::MutexLock lock(state.mu);
  return tv::fusion_encode(state, aid, force_full, sig, views);
}

inline tv::Result<std::string> receive(tv::FusionState& state, uint32_t aid, uint8_t cmd,
                                       uint32_t tid, std::string_view ts_text,
                                       std::string_view payload) {
  tv::MutexLock lock(state.mu);
  return tv::fusion_receive(state, aid, cmd, tid, ts_text, payload);
}

// Copies of what the state holds for one template; empty when missing.
struct Snapshot {
  // False when either the source or the template is missing. next_tid tells the two apart only if
  // it is nonzero, since it is copied as soon as the source is found.
  bool has_sig = false;
  std::string sig;
  // Separates a template without a value list from one whose list is empty; values is empty in
  // both cases.
  bool has_values = false;
  Values values;
  uint32_t next_tid = 0;
  bool operator==(const Snapshot&) const = default;
};

// Everything is copied under the lock, so a snapshot stays usable after later calls change the
// state, and snapshots taken before and after a call can be compared with ==.
inline Snapshot snapshot(tv::FusionState& state, uint32_t aid, uint32_t tid) {
  tv::MutexLock lock(state.mu);
  Snapshot s;
  tv::SourceTemplates* reg = state.find_source(aid);
  if (reg == nullptr) return s;
  s.next_tid = reg->next_tid;
  const tv::Template* t = reg->find_template(tid);
  if (t == nullptr) return s;
  s.has_sig = true;
  s.sig = t->sig;
  if (t->values) {
    s.has_values = true;
    s.values.assign(t->values->begin(), t->values->end());
  }
  return s;
}

// What a full packet teaches a receiving state.
inline void install(tv::FusionState& state, uint32_t aid, uint32_t tid, std::string_view sig,
                    const Values& values) {
  std::vector<std::string_view> views(values.begin(), values.end());
  tv::MutexLock lock(state.mu);
  // Within the default limits every template here is learned.
  (void)tv::learn_template(state, aid, tid, sig, views);
}

// "v0", "v1", ... "v<n-1>".
inline Values numbered(size_t n, std::string_view prefix = "v") {
  // numbered(3) gives "v0", "v1", "v2"; n = 0 gives an empty list.
  Values v;
  for (size_t i = 0; i < n; ++i) {
    std::string value(prefix);
    value += std::to_string(i);  // not operator+: g++ 12 -O3 warns wrongly (-Wrestrict)
    v.push_back(std::move(value));
  }
  return v;
}

// v is taken by value, so the caller's list keeps its old entry. i must be below v.size(); the
// index is not checked.
inline Values with(Values v, size_t i, std::string value) {
  v[i] = std::move(value);
  return v;
}

// A signature with one slot per value.
inline std::string sig_for(size_t n) {
  // Each 0x01 byte marks one value slot: sig_for(2) is "s.{TS}|" followed by "x>\x01|" twice. Pair
  // it with a list of n values, as from numbered(n).
  std::string s = "s.{TS}|";
  for (size_t i = 0; i < n; ++i) s += "x>\x01|";
  return s;
}

// Record builders for the state functions' inputs.
inline void put_u32(std::string& out, uint32_t v) { tv::append_u32be(out, v); }
// A big-endian u32 byte count, then the raw bytes: "ab" becomes 00 00 00 02 61 62. Embedded NULs
// survive because the length comes from the view.
inline void put_bytes(std::string& out, std::string_view b) {
  tv::append_u32be(out, static_cast<uint32_t>(b.size()));
  out.append(b);
}
// The count comes first, then each value with its own length, so an empty list is four zero bytes.
inline void put_values(std::string& out, const Values& values) {
  put_u32(out, static_cast<uint32_t>(values.size()));
  for (const std::string& v : values) put_bytes(out, v);
}

struct SeedTemplate {
  uint32_t tid;
  std::string sig;
  Values values;
};

// Source id, template count, then tid, signature and values per template, in the order given;
// duplicate tids are written as they are.
inline std::string seed_input(uint32_t aid, const std::vector<SeedTemplate>& templates) {
  std::string out;
  put_u32(out, aid);
  put_u32(out, static_cast<uint32_t>(templates.size()));
  for (const SeedTemplate& t : templates) {
    put_u32(out, t.tid);
    put_bytes(out, t.sig);
    put_values(out, t.values);
  }
  return out;
}

inline std::string apply_input(uint32_t aid, bool force_full, std::string_view sig,
                               const Values& values) {
  std::string out;
  put_u32(out, aid);
  // One raw byte, not a u32, so the signature's length starts at offset 5.
  out.push_back(force_full ? '\x01' : '\x00');
  put_bytes(out, sig);
  put_values(out, values);
  return out;
}

// cmd takes a single byte between the two u32 ids; the timestamp text and the payload each carry a
// length, even when empty.
inline std::string receive_input(uint32_t aid, uint8_t cmd, uint32_t tid, std::string_view ts,
                                 std::string_view payload) {
  std::string out;
  put_u32(out, aid);
  out.push_back(static_cast<char>(cmd));
  put_u32(out, tid);
  put_bytes(out, ts);
  put_bytes(out, payload);
  return out;
}

}  // namespace tv_test
