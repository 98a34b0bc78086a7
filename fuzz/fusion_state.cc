// The fusion state handle exports, driven by a script of operations.
//
// Structured steps build well-formed apply records from the input and send
// them from a sender state to a receiver state: every unchanged or
// differential record must rebuild, on the receiver, exactly the text the
// sender was given. The receiver learns full records by being seeded with
// what the sender announced, kept in a model beside the states.
//
// Raw steps hand input bytes as seed, apply and receive records to a third
// state, so malformed records meet a state that has templates to lose.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fusion/encoder.h"
#include "fusion/receiver.h"
#include "fuzz_check.h"
#include "tesseravolta_veziza.h"
#include "wire/bytes.h"

namespace {

// Takes bytes off the front of the input; past the end it gives zeros and
// empty texts, so every script runs to its end.
class Script {
 public:
  explicit Script(std::string_view bytes) : rest_(bytes) {}
  bool done() const { return rest_.empty(); }
  uint8_t byte() {
    if (rest_.empty()) return 0;
    const auto b = static_cast<uint8_t>(rest_.front());
    rest_.remove_prefix(1);
    return b;
  }
  std::string_view text(size_t max_len) {
    const size_t n = std::min<size_t>(byte() % (max_len + 1), rest_.size());
    std::string_view t = rest_.substr(0, n);
    rest_.remove_prefix(n);
    return t;
  }

 private:
  std::string_view rest_;
};

struct Template {
  std::string sig;
  std::vector<std::string> values;
};
// What the sender announced in full, by source and template id.
using Model = std::map<uint32_t, std::map<uint32_t, Template>>;

class State {
 public:
  State() : handle_(tv_fusion_state_create_v1()) { FUZZ_CHECK(handle_ != 0); }
  ~State() { FUZZ_CHECK(tv_fusion_state_free_v1(handle_) == 1); }
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  uint64_t handle() const { return handle_; }

 private:
  uint64_t handle_;
};

// Calls a state export with room for any reply the script can cause. The
// state moves on every call, so the size query is not used here; a short
// buffer is tried on its own state by the raw steps.
template <class Call>
int32_t call_with_room(Call&& call, std::string& out) {
  static std::vector<char> room(1 << 16);
  const int32_t n = call(room.data(), room.size());
  FUZZ_CHECK(n >= 0);
  out.assign(room.data(), static_cast<size_t>(n));
  return n;
}

void append_lp(std::string& out, std::string_view bytes) {
  tv::append_u32be(out, static_cast<uint32_t>(bytes.size()));
  out.append(bytes);
}

std::string seed_record(uint32_t aid, const std::map<uint32_t, Template>& templates) {
  std::string rec;
  tv::append_u32be(rec, aid);
  tv::append_u32be(rec, static_cast<uint32_t>(templates.size()));
  for (const auto& [tid, t] : templates) {
    tv::append_u32be(rec, tid);
    append_lp(rec, t.sig);
    tv::append_u32be(rec, static_cast<uint32_t>(t.values.size()));
    for (const std::string& v : t.values) append_lp(rec, v);
  }
  return rec;
}

// One reading from the sender to the receiver.
void send_reading(Script& s, State& sender, State& receiver, Model& model) {
  const uint32_t aid = s.byte() % 3;
  const bool force_full = (s.byte() & 0x0F) == 0;
  // Signatures from a few shapes, so templates repeat and values change.
  static const std::string_view kSigs[] = {"{TS}|a.t|\x01|\x01|", "{TS}|b.p|\x01|",
                                           "x|{TS}|\x01\x01|", "{TS}|", "no slot\x01|"};
  std::string sig(kSigs[s.byte() % std::size(kSigs)]);
  if (s.byte() % 8 == 0) sig.append(s.text(6));
  std::vector<std::string> values;
  const size_t count = s.byte() % 4;
  for (size_t i = 0; i < count; ++i) {
    // Mostly short values from a small alphabet, now and then one too long
    // for a differential record.
    const uint8_t pick = s.byte();
    values.emplace_back(pick == 0xFF ? std::string(300, 'L') : std::string(1, 'a' + pick % 3));
  }
  const std::string ts(s.text(4));

  std::string apply;
  tv::append_u32be(apply, aid);
  apply.push_back(force_full ? 1 : 0);
  append_lp(apply, sig);
  tv::append_u32be(apply, static_cast<uint32_t>(values.size()));
  for (const std::string& v : values) append_lp(apply, v);

  std::string out;
  FUZZ_CHECK(call_with_room(
                 [&](void* o, size_t cap) {
                   return tv_fusion_state_apply_v1(sender.handle(), apply.data(), apply.size(), o,
                                                   cap);
                 },
                 out) > 0);
  auto record = tv::read_fusion_record(out);
  FUZZ_CHECK(record.ok());
  FUZZ_CHECK(out.size() == tv::kRecordHeaderSize + record->payload.size());

  if (record->cmd == 63) {
    FUZZ_CHECK(record->flags & tv::kFlagFullBody);
    model[aid][record->tid] = Template{sig, values};
    const std::string seed = seed_record(aid, model[aid]);
    FUZZ_CHECK(tv_fusion_state_seed_v1(receiver.handle(), seed.data(), seed.size()) == 1);
    return;
  }
  FUZZ_CHECK(record->cmd == 127 || record->cmd == 170);
  const auto known = model[aid].find(record->tid);
  FUZZ_CHECK(known != model[aid].end() && known->second.sig == sig);
  if (record->cmd == 127) FUZZ_CHECK(known->second.values == values);
  known->second.values = values;

  std::string receive;
  tv::append_u32be(receive, aid);
  receive.push_back(static_cast<char>(record->cmd));
  tv::append_u32be(receive, record->tid);
  append_lp(receive, ts);
  append_lp(receive, record->payload);
  std::string text;
  const int32_t n = call_with_room(
      [&](void* o, size_t cap) {
        return tv_fusion_state_receive_apply_v1(receiver.handle(), receive.data(), receive.size(),
                                                o, cap);
      },
      text);
  const auto expected = tv::rebuild_fact_text(sig, ts, std::span<const std::string>(values));
  FUZZ_CHECK((n > 0) == expected.ok());
  if (n > 0) FUZZ_CHECK(text == *expected);
}

// Input bytes as a record for one of the three exports on a scratch state.
void raw_step(Script& s, State& scratch) {
  const uint8_t kind = s.byte() % 3;
  const std::string_view rec = s.text(255);
  if (kind == 0) {
    const int32_t r = tv_fusion_state_seed_v1(scratch.handle(), rec.data(), rec.size());
    FUZZ_CHECK(r == 0 || r == 1);
    return;
  }
  const auto call = [&](void* o, size_t cap) {
    return kind == 1
               ? tv_fusion_state_apply_v1(scratch.handle(), rec.data(), rec.size(), o, cap)
               : tv_fusion_state_receive_apply_v1(scratch.handle(), rec.data(), rec.size(), o, cap);
  };
  // A short buffer first: the reply is refused but the state moves, as the
  // header says; then the same record again with room.
  std::unique_ptr<uint8_t[]> small(new uint8_t[1]);
  const int32_t first = call(small.get(), 1);
  FUZZ_CHECK(first <= 1);
  std::string out;
  call_with_room(call, out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Script s(std::string_view(reinterpret_cast<const char*>(data), size));
  State sender, receiver, scratch;
  Model model;
  for (int steps = 0; steps < 64 && !s.done(); ++steps) {
    if (s.byte() % 4 == 0) {
      raw_step(s, scratch);
    } else {
      send_reading(s, sender, receiver, model);
    }
  }
  return 0;
}
