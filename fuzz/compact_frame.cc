// The compact frame's reader on arbitrary bytes, against a receiving state
// that holds one template of source 42 (tid 24: a header segment, a text
// value and two numbers) with its time base. The input is a run of frames,
// each behind a one-byte length; the link names source 42 for those that
// leave their source out. For every frame: the reader stays inside it, a
// frame it stages rebuilds a text that holds its check, and staging alone
// changes nothing; a frame that is applied leaves a state whose values are
// the ones its text was rebuilt from. Read without a source from the link,
// a frame that leaves its source out is refused as unnamed, and any other
// reads as it did with one.
//
// The values codec is fed too: the input's bytes, cut at 0x00 into two
// lists of texts, give the stored and the new values; their changes must
// read back as the new ones, also when written to reach back to values
// held before. After every frame applied the receiver's memo of the values
// says what the values say.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "compress/decompose.h"
#include "fusion/compact_codec.h"
#include "fusion/compact_values.h"
#include "fuzz_check.h"
#include "wire/compact_frame.h"
#include "wire/crc32c.h"

namespace {

constexpr uint32_t kAid = 42;
constexpr uint64_t kBase = 1700000000000;

void values_round_trip(std::string_view in) {
  std::vector<std::string> texts;
  size_t start = 0;
  for (size_t i = 0; i <= in.size(); ++i) {
    if (i == in.size() || in[i] == '\0') {
      texts.emplace_back(in.substr(start, i - start));
      start = i + 1;
    }
  }
  const size_t n = texts.size() / 2;
  const tv::ValueList stored(texts.begin(), texts.begin() + static_cast<ptrdiff_t>(n));
  std::vector<std::string_view> now(texts.begin() + static_cast<ptrdiff_t>(n),
                                    texts.begin() + static_cast<ptrdiff_t>(2 * n));
  std::string body;
  const bool changed = tv::append_compact_changes(stored, now, body);
  FUZZ_CHECK(changed == (tv::ValueList(now.begin(), now.end()) != stored));
  if (!changed) return;
  std::vector<std::string_view> values;
  std::vector<uint32_t> slots;
  std::string numbers;
  FUZZ_CHECK(tv::read_compact_changes(stored, body, values, slots, numbers).ok());
  FUZZ_CHECK(values.size() == n);
  for (size_t i = 0; i < n; ++i) FUZZ_CHECK(values[i] == now[i]);

  // Written to reach back (from a memo that has seen the new values and
  // then the stored ones again), the changes read back the same.
  tv::CompactMemo memo;
  tv::build_compact_memo(stored, memo);
  std::vector<tv::CompactChange> changes, back;
  std::vector<uint8_t> differs;
  body.clear();
  FUZZ_CHECK(tv::append_compact_changes(memo, stored, now, true, body, changes, differs));
  tv::apply_compact_changes(memo, changes);
  std::string ignored;
  const tv::ValueList now_texts(now.begin(), now.end());
  const std::vector<std::string_view> stored_views(stored.begin(), stored.end());
  FUZZ_CHECK(
      tv::append_compact_changes(memo, now_texts, stored_views, true, ignored, back, differs));
  tv::apply_compact_changes(memo, back);
  body.clear();
  FUZZ_CHECK(tv::append_compact_changes(memo, stored, now, true, body, changes, differs));
  FUZZ_CHECK(tv::read_compact_changes(stored, body, values, slots, numbers).ok());
  for (size_t i = 0; i < n; ++i) FUZZ_CHECK(values[i] == now[i]);
}

// Whether a receiver's memo says what its values say.
void memo_holds(const tv::Template& t) {
  const tv::CompactMemo* m = t.compact.get();
  if (m == nullptr || !m->valid) return;
  tv::CompactMemo fresh;
  tv::build_compact_memo(*t.values, fresh);
  FUZZ_CHECK(m->order == fresh.order && m->slots.size() == fresh.slots.size());
  constexpr uint8_t kSaid = tv::kSlotNumber | tv::kSlotDot;
  for (size_t i = 0; i < fresh.slots.size(); ++i) {
    const tv::CompactSlot& a = m->slots[i];
    const tv::CompactSlot& b = fresh.slots[i];
    FUZZ_CHECK((a.flags & kSaid) == (b.flags & kSaid));
    if ((b.flags & tv::kSlotNumber) != 0) FUZZ_CHECK(a.number == b.number && a.zeros == b.zeros);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  values_round_trip(in);

  tv::FusionState state;
  tv::MutexLock lock(state.mu);
  {
    const tv::Result<tv::DecomposedFact> fact =
        tv::decompose_fact("dev7.U.AYvP5WgA|t1>ok.C:yC|p1>ok.Pa:GvVq|");
    FUZZ_CHECK(fact.ok());
    FUZZ_CHECK(tv::learn_template(state, kAid, 24, fact->template_text, fact->values).ok());
    tv::note_compact_full(state, kAid, 24, kBase);
  }
  tv::CompactStaged staged;
  size_t pos = 0;
  while (pos < size) {
    const size_t len = std::min<size_t>(data[pos], size - pos - 1);
    const std::string_view packet = in.substr(pos + 1, len);
    pos += 1 + len;
    const tv::Result<tv::CompactFrame> f = tv::parse_compact_frame(packet, kAid);
    const tv::Result<tv::CompactFrame> unnamed = tv::parse_compact_frame(packet);
    if (f.ok() && f->h.link_source) {
      FUZZ_CHECK(!unnamed.ok() && unnamed.error() == tv::Error::kNotFound);
    } else {
      FUZZ_CHECK(f.ok() == unnamed.ok());
      if (f.ok()) {
        FUZZ_CHECK(unnamed->h.aid == f->h.aid && unnamed->body.data() == f->body.data() &&
                   unnamed->body.size() == f->body.size() && unnamed->check == f->check);
      }
    }
    if (!f.ok()) continue;
    if (f->h.link_source) FUZZ_CHECK(f->h.aid == kAid);
    FUZZ_CHECK(f->before_check.size() + tv::kCompactCheckBytes == packet.size());
    FUZZ_CHECK(f->body.data() >= packet.data() &&
               f->body.data() + f->body.size() <= f->before_mac.data() + f->before_mac.size());
    if (f->h.kind == tv::CompactKind::kFull) {
      (void)tv::compact_full_check_ok(*f);
      continue;
    }
    const tv::ValueList before = *state.find_source(kAid)->find_template(24)->values;
    const tv::Status s = tv::stage_compact_receive(state, *f, staged);
    tv::Template* t = state.find_source(kAid)->find_template(24);
    FUZZ_CHECK(*t->values == before);
    if (!s.ok()) continue;
    const tv::Result<std::string> text =
        tv::rebuild_fact_text(staged.values.sig, staged.ts_text(),
                              std::span<const std::string_view>(staged.values.values));
    FUZZ_CHECK(text.ok());
    const uint32_t crc = tv::crc32c_extend(tv::compact_check_seed(f->before_check, f->h),
                                           text->data(), text->size());
    FUZZ_CHECK(tv::compact_check_of(crc) == f->check);
    const tv::ValueList now(staged.values.values.begin(), staged.values.values.end());
    tv::commit_compact_receive(state, staged);
    FUZZ_CHECK(*t->values == now);
    memo_holds(*t);
  }
  return 0;
}
