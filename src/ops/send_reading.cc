/*
 * Turns one decomposed reading into a packet at the end of out. The public entry points only adapt
 * their arguments and meet in send, which gets the source's key and templates, lets the encoder
 * choose a full, unchanged or differential answer, saves or notes what was learned, and then
 * frames the answer as a compact or a plain packet. The order matters: the key rule is tested
 * before anything changes, compact changes are found before the encoder replaces the stored
 * values, and saving precedes framing, so a framing error does not undo what was learned.
 */
#include "ops/send_reading.h"

#include "compress/separators.h"
#include "fusion/encoder.h"
#include "fusion/receiver.h"
#include "store/registry_files.h"
#include "wire/base64.h"
#include "wire/command.h"
#include "wire/counters.h"
#include "wire/frame.h"
#include "wire/frame_mac.h"
#include "wire/routes.h"

namespace tv {

// fact.ts_bytes is a bare pointer from which send reads kFrameTimestampBytes with no length to
// test, so the two sizes must agree.
static_assert(kTimeBytes == kFrameTimestampBytes,
              "a split record's time bytes go into the frame as they are");

// Fits only a fact whose template_text is the reading's signature; with a KnownTemplate that text
// may hold anything, and the signature must be passed apart.
Result<uint32_t> packet_check_hash(bool full_body, std::string_view line,
                                   const DecomposedFact& fact) {
  return packet_check_hash(full_body, line, fact.template_text, fact);
}

Result<uint32_t> packet_check_hash(bool full_body, std::string_view line, std::string_view sig,
                                   const DecomposedFact& fact) {
  if (full_body) {
    const size_t semi = line.find(kAidEnd);
    // Only the first separator counts: "12;a;b" is hashed as "a;b".
    return fact_check_hash(semi == std::string_view::npos ? line : line.substr(semi + 1));
  }
  // An 8-character text that decodes is already canonical: 48 bits leave
  // no spare bits. Any other is framed by its first 6 bytes.
  char ts[kFrameTimestampBytes];
  // Declared outside the branch below because ts_text may point into it until the hash is taken.
  char canonical[8];
  std::string_view ts_text = fact.ts_text;
  if (ts_text.size() != sizeof canonical) {
    TV_ASSIGN_OR_RETURN(const std::string decoded, b64url_decode(ts_text));
    // A 12-character text decodes to 9 bytes, of which the first 6 are encoded again as 8
    // characters; fewer than 6 bytes cannot fill the frame's time field.
    if (decoded.size() < sizeof ts) return Error::kInvalid;
    decoded.copy(ts, sizeof ts);
    b64url_encode_to(std::string_view(ts, sizeof ts), canonical);
    ts_text = std::string_view(canonical, sizeof canonical);
  }
  return rebuilt_text_hash(sig, ts_text, fact.values);
}

namespace {

// Lets a caller that already has the text use the on-demand path. It holds a view, so the text
// must outlive the call.
class GivenLine final : public ReadingLine {
 public:
  explicit GivenLine(std::string_view line) : line_(line) {}
  Result<std::string_view> text() override { return line_; }

 private:
  std::string_view line_;
};

}  // namespace

Status send_reading(FusionState& state, uint32_t aid, bool force_full, std::string_view line,
                    const DecomposedFact& fact, std::string_view root, SendScratch& scratch,
                    std::string& out, const SendOptions& options) {
  GivenLine given(line);
  return send_reading(state, aid, force_full, given, fact, root, scratch, out, options);
}

namespace {

// The length of the text the values of fact fill template tid of reg with.
size_t fact_text_size(uint32_t tid, const SourceTemplates& reg, const DecomposedFact& fact) {
  // Each value replaces a mark of one byte and the time text replaces kTimeMark, so the marks are
  // taken off the sum. An unknown template gives 0, as does a sum no larger than its marks.
  const Template* t = reg.find_template(tid);
  if (t == nullptr) return 0;
  size_t size = t->sig.size() + fact.ts_text.size();
  for (const std::string_view v : fact.values) size += v.size();
  const size_t marks = kTimeMark.size() + fact.values.size();
  return size > marks ? size - marks : 0;
}

// send_reading, with the reading's template when the caller knows it.
Status send(FusionState& state, uint32_t aid, bool force_full, ReadingLine& line,
            const DecomposedFact& fact, const KnownTemplate* known, std::string_view root,
            SendScratch& scratch, std::string& out, const SendOptions& options)
    TV_REQUIRES(state.mu) {
  SourceKey* const key = state.keys.find(aid);
  if (key == nullptr && state.keys.require_keys) return Error::kUnsupported;
  SourceTemplates* found = known != nullptr ? known->reg : nullptr;
  // A known template brings its table along, so neither the registry file nor the source is looked
  // up. Otherwise the limit is tested before state.source is asked for a source that loading did
  // not find.
  if (found == nullptr) {
    registry_load(state, aid, root);
    found = state.find_source(aid);
    if (found == nullptr && registry_root_full(root)) return refuse(Error::kLimitRegistryFiles);
  }
  SourceTemplates& reg = found != nullptr ? *found : state.source(aid);
  // With full_every at 3, a full packet is followed by at most three others: the counter then
  // stands at 3 and the next one is forced full.
  if (options.full_every != 0 && reg.sent_since_full >= options.full_every) force_full = true;
  KnownTemplate found_template;
  if (options.compact) {
    // The changes are found against the values the encoder will replace,
    // and a template so found is the encoder's known one.
    if (known == nullptr) {
      found_template.t = compact_template_of(&reg, fact.template_text, found_template.tid);
      if (found_template.t != nullptr) {
        found_template.reg = &reg;
        known = &found_template;
      }
    }
    prepare_compact_changes(&reg, known != nullptr ? known->t : nullptr,
                            known != nullptr ? known->tid : 0, fact.values, scratch.compact,
                            options.compact_reach_back);
  }
  // A compact frame carries the changes found above, not the encoder's.
  std::string* const payload = options.compact ? nullptr : &scratch.payload;
  TV_ASSIGN_OR_RETURN(
      EncodedReading r,
      known != nullptr
          ? encode_known_reading(state, aid, reg, known->tid, *known->t, force_full, fact.values,
                                 payload,
                                 options.compact && scratch.compact.prepared
                                     ? std::span<const uint8_t>(scratch.compact.differs)
                                     : std::span<const uint8_t>())
          : encode_reading(state, aid, &reg, force_full, fact.template_text, fact.values, payload));
  scratch.tid = r.tid;
  if (options.compact && r.cmd == kCmdDiff &&
      scratch.compact.changes.size() > fact_text_size(r.tid, reg, fact)) {
    // Changes longer than the text they change (long texts, rarely) go as
    // the text: a compact frame is then never longer than the reading.
    r.cmd = kCmdFull;
    r.flags |= kFlagFullBody;
  }
  // Tested after the compact switch to full above, so that such a packet restarts the keyframe
  // count too. The counter stops at UINT32_MAX instead of wrapping to 0, which would look like a
  // full packet just sent.
  if (r.cmd == kCmdFull) {
    reg.sent_since_full = 0;
  } else if (reg.sent_since_full != UINT32_MAX) {
    ++reg.sent_since_full;
  }
  if ((r.flags & (kFlagNewTemplate | kFlagValuesStored)) != 0) {
    if (scratch.deferred_saves != nullptr) {
      scratch.deferred_saves->note(state, reg, aid);
    } else if (!root.empty()) {
      registry_save(state, aid, root);
    }
  }
  const bool full_body = (r.flags & kFlagFullBody) != 0;
  std::string_view line_text;
  if (full_body) {
    // The text is requested after the encoder's answer and the size test, the two places that can
    // ask for a full body.
    TV_ASSIGN_OR_RETURN(line_text, line.text());
  }
  if (options.compact) {
    std::optional<uint64_t> time;
    if (fact.ts_bytes != nullptr) {
      uint64_t t = 0;
      // The first byte is the highest: 00 00 00 00 01 02 gives 258.
      for (size_t i = 0; i < kFrameTimestampBytes; ++i)
        t = t << 8 | static_cast<uint8_t>(fact.ts_bytes[i]);
      time = t;
    } else {
      time = time_text_count(fact.ts_text);
    }
    if (!time) return Error::kInvalid;
    // A full frame's body is the reading's text without the "aid;" in front.
    const size_t semi = line_text.find(';');
    const std::string_view text =
        semi == std::string_view::npos ? line_text : line_text.substr(semi + 1);
    CompactSendOptions compact;
    compact.key = key != nullptr ? &key->mac : nullptr;
    compact.link_source = options.link_source;
    // A time text of 8 characters is the one its 48 bits have.
    TV_RETURN_IF_ERROR(append_compact_reading(state, reg, aid, r, text, fact.values, *time, compact,
                                              scratch.compact, out, fact.ts_text));
    count(r.cmd == kCmdFull        ? Counter::kSentFull
          : r.cmd == kCmdUnchanged ? Counter::kSentUnchanged
                                   : Counter::kSentDiff);
    return Status::Ok();
  }
  // Unlike the compact body, a plain full body keeps "aid;" in front, although the check hash
  // leaves it out.
  const std::string_view body = full_body ? line_text : r.payload;
  FrontRoutes front;
  if (options.check) {
    // The template is still the one the encoder answered for.
    const std::string_view sig =
        known != nullptr ? std::string_view(known->t->sig) : fact.template_text;
    TV_ASSIGN_OR_RETURN(const uint32_t hash, packet_check_hash(full_body, line_text, sig, fact));
    front.push(check_route(hash));
  }
  // out may already hold earlier frames; this offset marks where the new one starts, for sealing,
  // for its span and for cutting it off again.
  const size_t frame_at = out.size();
  if (fact.ts_bytes != nullptr) {
    const std::span<const char, kFrameTimestampBytes> ts(fact.ts_bytes, kFrameTimestampBytes);
    if (key == nullptr && scratch.unsummed != nullptr) {
      TV_RETURN_IF_ERROR(append_unsummed_frame(out, r.cmd, front.view(), aid, r.tid, ts, body));
      // Noted as an offset, which stays right when out grows and moves: a frame taking out from
      // 100 to 140 bytes is {100, 40}.
      scratch.unsummed->push_back({frame_at, out.size() - frame_at});
    } else {
      TV_RETURN_IF_ERROR(append_frame_ts_bytes(out, r.cmd, front.view(), aid, r.tid, ts, body));
    }
  } else {
    // Without raw time bytes the frame is built from the time text and is not noted in unsummed,
    // even when the caller set it.
    TV_RETURN_IF_ERROR(append_frame(out, r.cmd, front.view(), aid, r.tid, fact.ts_text, body));
  }
  if (key != nullptr) {
    const Status sealed = seal_frame(out, frame_at, key->mac);
    if (!sealed.ok()) {
      // The frame is already in out, so it is removed before failing; an unsealed packet of a
      // keyed source must not stay there.
      out.resize(frame_at);
      return sealed;
    }
  }
  // Counted last, so a reading whose framing or sealing failed is not counted as sent.
  count(r.cmd == kCmdFull        ? Counter::kSentFull
        : r.cmd == kCmdUnchanged ? Counter::kSentUnchanged
                                 : Counter::kSentDiff);
  return Status::Ok();
}

}  // namespace

Status send_reading(FusionState& state, uint32_t aid, bool force_full, ReadingLine& line,
                    const DecomposedFact& fact, std::string_view root, SendScratch& scratch,
                    std::string& out, const SendOptions& options) {
  return send(state, aid, force_full, line, fact, nullptr, root, scratch, out, options);
}

Status send_known_reading(FusionState& state, uint32_t aid, bool force_full, ReadingLine& line,
                          const DecomposedFact& fact, const KnownTemplate& known,
                          std::string_view root, SendScratch& scratch, std::string& out,
                          const SendOptions& options) {
  return send(state, aid, force_full, line, fact, &known, root, scratch, out, options);
}

}  // namespace tv
