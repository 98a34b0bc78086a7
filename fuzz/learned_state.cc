// The learned state under small limits: the input is a program of encodes,
// full packets learned, differential and unchanged bodies received and seeds,
// on four sources of one state. After every step the state must keep its
// limits: no source past its templates, no template past its values or
// signature bytes, the bytes it accounts equal to a fresh count of what it
// holds, and within the budget whenever more than one source is left (one
// source alone may pass it by its strings' spare capacity).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fusion/encoder.h"
#include "fusion/fusion_state.h"
#include "fusion/receiver.h"
#include "fusion/state_ops.h"
#include "fuzz_check.h"
#include "wire/bytes.h"

namespace {

constexpr uint32_t kSources = 4;

tv::StateLimits small_limits() {
  tv::StateLimits l;
  l.templates_per_source = 4;
  l.values_per_template = 8;
  l.signature_bytes = 64;
  l.context_bytes = 6000;
  return l;
}

// Reads the program; past its end every field is 0.
class Program {
 public:
  explicit Program(std::string_view in) : in_(in) {}
  bool done() const { return in_.empty(); }
  uint8_t byte() {
    if (in_.empty()) return 0;
    const auto b = static_cast<uint8_t>(in_[0]);
    in_.remove_prefix(1);
    return b;
  }
  std::string_view bytes(size_t n) {
    const std::string_view b = in_.substr(0, n);
    in_.remove_prefix(b.size());
    return b;
  }
  // A signature with one slot per value; a larger index pads it, so some
  // pass the signature limit.
  std::string sig(size_t values) {
    const uint8_t k = byte();
    std::string s = "S" + std::to_string(k % 16) + std::string((k % 16) * 4, 'x') + ".{TS}|";
    for (size_t i = 0; i < values; ++i) s += "a>\x01|";
    return s;
  }
  std::vector<std::string> values() {
    std::vector<std::string> v(byte() % 12);
    for (std::string& s : v) s.assign(bytes(byte() % 40));
    return v;
  }

 private:
  std::string_view in_;
};

std::vector<std::string_view> views(const std::vector<std::string>& v) {
  return {v.begin(), v.end()};
}

void check_limits(tv::FusionState& state) {
  const tv::StateLimits limits = small_limits();
  tv::MutexLock lock(state.mu);
  FUZZ_CHECK(state.bytes() == state.recount_bytes());
  FUZZ_CHECK(state.bytes() <= limits.context_bytes || state.source_count() <= 1);
  for (uint32_t aid = 0; aid < kSources; ++aid) {
    const tv::SourceTemplates* reg = state.find_source(aid);
    if (reg == nullptr) continue;
    FUZZ_CHECK(reg->templates.size() <= limits.templates_per_source);
    FUZZ_CHECK(reg->signature_index().size() <= reg->templates.size());
    for (const auto& [tid, t] : reg->templates) {
      FUZZ_CHECK(t.sig.size() <= limits.signature_bytes);
      FUZZ_CHECK(!t.values || t.values->size() <= limits.values_per_template);
    }
  }
}

void step(tv::FusionState& state, Program& p) {
  const uint8_t op = p.byte();
  const uint32_t aid = p.byte() % kSources;
  switch (op % 4) {
    case 0: {
      const bool force = (op & 0x80) != 0;
      const std::vector<std::string> values = p.values();
      const std::string sig = p.sig(values.size());
      std::string payload;
      tv::MutexLock lock(state.mu);
      (void)tv::encode_reading(state, aid, force, sig, views(values), payload);
      break;
    }
    case 1: {
      const uint32_t tid = p.byte();
      const std::vector<std::string> values = p.values();
      const std::string sig = p.sig(values.size());
      tv::MutexLock lock(state.mu);
      (void)tv::learn_template(state, aid, tid, sig, views(values));
      break;
    }
    case 2: {
      const uint8_t cmd = (op & 0x80) != 0 ? 170 : 127;
      const uint32_t tid = p.byte();
      const std::string_view payload = p.bytes(p.byte() % 64);
      tv::MutexLock lock(state.mu);
      (void)tv::fusion_receive(state, aid, cmd, tid, "T", payload);
      break;
    }
    default: {
      std::string seed;
      tv::append_u32be(seed, aid);
      const uint8_t count = p.byte() % 6;
      tv::append_u32be(seed, count);
      for (uint8_t i = 0; i < count; ++i) {
        tv::append_u32be(seed, p.byte());
        const std::vector<std::string> values = p.values();
        const std::string sig = p.sig(values.size());
        tv::append_u32be(seed, static_cast<uint32_t>(sig.size()));
        seed += sig;
        tv::append_u32be(seed, static_cast<uint32_t>(values.size()));
        for (const std::string& v : values) {
          tv::append_u32be(seed, static_cast<uint32_t>(v.size()));
          seed += v;
        }
      }
      (void)tv::seed_fusion_state(state, seed);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tv::FusionState state;
  {
    tv::MutexLock lock(state.mu);
    state.set_limits(small_limits());
  }
  Program p(std::string_view(reinterpret_cast<const char*>(data), size));
  while (!p.done()) {
    step(state, p);
    check_limits(state);
  }
  return 0;
}
