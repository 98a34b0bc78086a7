#include "ops/pipeline_batch.h"

#include <algorithm>
#include <memory>
#include <optional>

#include "compress/compressor.h"
#include "compress/record_memo.h"
#include "compress/record_splitter.h"
#include "handles/context_table.h"
#include "handles/process_tables.h"
#include "ops/send_reading.h"
#include "store/pending_saves.h"
#include "wire/bytes.h"
#include "wire/frame.h"
#include "wire/limits.h"
#include "wire/thread_buffers.h"

namespace tv {
namespace {

// Buffers reused from item to item and from call to call.
struct Scratch {
  RecordSplitter rec;  // its units under the call's compressor; cleared at each call
  SendScratch send;
  std::string memo;                 // a record's record memo
  std::vector<FrameSpan> unsummed;  // the call's frames whose checksums are still to write

  // By the rule of wire/thread_buffers.h, after every call.
  void release_large() { tv::release_large(rec, send.payload, memo, unsummed); }
};

using Item = BatchItem;

// What the two forms of the request ask for beyond the items.
// The frame of a fed item, handed to the feed and then reused.
struct FeedFrame {
  std::string bytes;
};

struct BatchForm {
  bool with_status = false;  // the second form: a status byte per entry
  bool strict = false;
  SendOptions send;
};

BatchStatus strict_status(StrictRefusal r) {
  switch (r) {
    case StrictRefusal::kNone:
      break;
    case StrictRefusal::kSeparator:
      return BatchStatus::kStrictSeparator;
    case StrictRefusal::kNonFiniteValue:
      return BatchStatus::kStrictNonFinite;
    case StrictRefusal::kValueRange:
      return BatchStatus::kStrictValueRange;
    case StrictRefusal::kTimestamp:
      return BatchStatus::kStrictTimestamp;
    case StrictRefusal::kUrl:
      return BatchStatus::kStrictUrl;
    case StrictRefusal::kUnit:
      return BatchStatus::kStrictUnit;
    case StrictRefusal::kState:
      return BatchStatus::kStrictState;
  }
  return BatchStatus::kPacket;
}

// The line of a record split directly, written when a packet carries it.
// A record split by its source's record memo is read only then.
class LineOnDemand final : public ReadingLine {
 public:
  LineOnDemand(const Compressor& compressor, const Item& item, Scratch& s, bool parsed)
      : compressor_(compressor), item_(item), s_(s), parsed_(parsed) {}
  Result<std::string_view> text() override {
    if (!parsed_) {
      TV_RETURN_IF_ERROR(parse_fact_record(item_.record, s_.rec.record));
      parsed_ = true;
    }
    TV_RETURN_IF_ERROR(write_record_line(compressor_, item_.aid, s_.rec));
    return std::string_view(s_.rec.line);
  }

 private:
  const Compressor& compressor_;
  const Item& item_;
  Scratch& s_;
  bool parsed_;
};

// A record its source's record memo splits: its values and time go to s.rec.fact,
// and known names the template the memo was kept with. The record is not
// read. In strict mode only a memo of a record that passed the checks
// serves, and the record's changed values and its time are checked: a
// refusal is set in refused, before anything changed.
bool split_by_memo(const Compressor& compressor, FusionState& state, const Item& item,
                   const BatchForm& form, Scratch& s, KnownTemplate& known, BatchStatus& refused)
    TV_REQUIRES(state.mu) {
  SourceTemplates* reg = state.find_source(item.aid);
  if (reg == nullptr) return false;
  RecordMemo* memo = reg->held_record_memo();
  StrictRefusal strict = StrictRefusal::kNone;
  if (memo == nullptr ||
      !split_by_record_memo(compressor, item.record, memo->text, s.rec.split, s.rec.fact,
                            kMaxFactTextBytes, form.strict ? &strict : nullptr)) {
    return false;
  }
  refused = strict_status(strict);
  if (refused != BatchStatus::kPacket) return true;
  Template* t = reg->find_template(memo->tid);
  if (t == nullptr) return false;
  known = KnownTemplate{reg, memo->tid, t};
  return true;
}

// Sends a reading split directly (or, in strict mode, written and split
// where its writer put its separators) and keeps its record memo for the
// source's next record. Line is the line or a ReadingLine that writes it.
template <class Line>
Status send_and_keep(const Compressor& compressor, FusionState& state, const Item& item, Line& line,
                     std::string_view root, const BatchForm& form, Scratch& s, std::string& out)
    TV_REQUIRES(state.mu) {
  const Status sent = send_reading(state, item.aid, item.force_full, line, s.rec.fact, root, s.send,
                                   out, form.send);
  if (sent.ok() && state.record_memos_on() &&
      make_record_memo(compressor, item.record, s.rec.record, s.rec.fact.values,
                       s.rec.fact.template_text.size(), s.memo, kMaxRecordMemoBytes,
                       form.strict) != 0) {
    state.keep_record_memo(item.aid, s.memo, s.send.tid, s.rec.fact.template_text);
  }
  return sent;
}

BatchStatus sent_status(const Status& sent) {
  if (sent.ok()) return BatchStatus::kPacket;
  return is_limit(sent.error()) ? BatchStatus::kLimit : BatchStatus::kNoFrame;
}

// Appends the frame of one item to out, or leaves out as it was when the
// item produces no packet. State changes made before a failure stay; a
// strict refusal comes before any.
BatchStatus run_item(const Compressor& compressor, FusionState& state, std::string_view root,
                     const Item& item, const BatchForm& form, Scratch& s, std::string& out)
    TV_REQUIRES(state.mu) {
  // A source whose record repeats its last one but for time and values has
  // its template and most of its values at hand.
  {
    KnownTemplate known;
    BatchStatus refused = BatchStatus::kPacket;
    if (split_by_memo(compressor, state, item, form, s, known, refused)) {
      if (refused != BatchStatus::kPacket) return refused;
      LineOnDemand line(compressor, item, s, false);
      return sent_status(send_known_reading(state, item.aid, item.force_full, line, s.rec.fact,
                                            known, root, s.send, out, form.send));
    }
  }
  if (!parse_fact_record(item.record, s.rec.record).ok()) return BatchStatus::kBadRecord;

  const SplitResult split = split_record(compressor, item.aid, form.strict, s.rec);
  switch (split.way) {
    case SplitWay::kDirect: {
      // The text is written only for a packet that carries it.
      LineOnDemand line(compressor, item, s, true);
      return sent_status(send_and_keep(compressor, state, item, line, root, form, s, out));
    }
    case SplitWay::kFromText:
      break;
    case SplitWay::kChecked: {
      // Its memo lets the source's next records skip all but the checks
      // of their values and time.
      const std::string_view line = s.rec.line;
      return sent_status(send_and_keep(compressor, state, item, line, root, form, s, out));
    }
    case SplitWay::kStrictRefused:
      return strict_status(split.refusal);
    case SplitWay::kNoText:
      return BatchStatus::kNoFrame;
    case SplitWay::kNotDecomposable:
      return BatchStatus::kNotDecomposable;
  }
  return sent_status(send_reading(state, item.aid, item.force_full, s.rec.line, s.rec.fact, root,
                                  s.send, out, form.send));
}

Result<std::string> run_batch(ByteReader& in, uint64_t handle, uint64_t ctx_id, uint32_t count,
                              std::string_view root, const BatchForm& form,
                              ContextTable& contexts) {
  root = batch_registry_root(root);

  // The compressor first: an unknown handle must not create or refresh the
  // context.
  const std::shared_ptr<const Compressor> compressor = compressor_table().get(handle);
  if (compressor == nullptr) return Error::kNotFound;
  const std::shared_ptr<FusionState> state = contexts.get_or_create(ctx_id);

  // Sized from the input, never from the declared count: the result is
  // usually about as long as the items it answers.
  std::string out;
  out.reserve(std::min<size_t>(9 + in.remaining(), kMaxResultBytes));
  append_u32be(out, count);

  // Kept by the thread, so a batch in steady state allocates nothing for
  // its readings, not even while the buffers first grow in each call.
  Scratch& scratch = thread_buffers<Scratch>();
  const ReleaseAtEnd release(scratch);
  PendingSaves saves;  // each changed source's file, written once at the end
  scratch.send.deferred_saves = root.empty() ? nullptr : &saves;
  scratch.rec.units.clear();
  // The checksums wait until the lock is let go: threads sharing the
  // context sum their frames side by side.
  scratch.unsummed.clear();
  scratch.send.unsummed = &scratch.unsummed;
  bool too_long = false;
  {
    MutexLock lock(state->mu);
    for (uint32_t i = 0; i < count; ++i) {
      const size_t status_at = out.size();
      if (form.with_status) append_u8(out, static_cast<uint8_t>(BatchStatus::kCutOff));
      const size_t entry = out.size();
      append_u32be(out, 0);  // the length, filled in once the frame is there

      Item item;
      uint8_t flag;
      uint32_t record_len;
      if (!in.u32(item.aid) || !in.u8(flag) || !in.u32(record_len) ||
          !in.bytes(record_len, item.record)) {
        break;  // a cut-off item: its empty entry ends the result
      }
      item.force_full = flag != 0;
      // The next item's source is fetched while this one is worked on.
      if (uint32_t next; in.peek_u32(next) && next != item.aid) state->prefetch_source(next);

      const BatchStatus status = run_item(*compressor, *state, root, item, form, scratch, out);
      if (form.with_status) out[status_at] = static_cast<char>(status);
      if (status == BatchStatus::kPacket) {
        store_u32be(reinterpret_cast<uint8_t*>(out.data() + entry),
                    static_cast<uint32_t>(out.size() - entry - 4));
      }
      // A result past the limit is refused whole; the remaining items still
      // run for their state changes, but their bytes are not kept.
      if (out.size() > kMaxResultBytes) {
        too_long = true;
        out.clear();
        scratch.unsummed.clear();
      }
    }
    saves.flush(*state, root);
  }
  if (too_long) return Error::kTooLong;
  for (const FrameSpan& f : scratch.unsummed) {
    sum_frame(reinterpret_cast<uint8_t*>(out.data() + f.at), f.size);
  }
  return out;
}

}  // namespace

Result<std::string> pipeline_batch(std::string_view request, ContextTable& contexts) {
  ByteReader in(request);
  uint64_t handle, ctx_id;
  uint32_t count, root_len;
  std::string_view root;
  if (!in.u64(handle) || !in.u64(ctx_id) || !in.u32(count) || !in.u32(root_len) ||
      !in.bytes(root_len, root)) {
    return Error::kInvalid;
  }
  return run_batch(in, handle, ctx_id, count, root, BatchForm{}, contexts);
}

Result<std::string> pipeline_batch(std::string_view request) {
  return pipeline_batch(request, context_table());
}

namespace {

// The form of a batch that answers each item with a status, from its flags
// (valid by batch_flags_valid) and its keyframe interval.
BatchForm status_form(uint32_t flags, uint32_t full_every) {
  BatchForm form;
  form.with_status = true;
  form.strict = (flags & kBatchStrict) != 0;
  form.send.check = (flags & kBatchCheck) != 0;
  form.send.compact = (flags & kBatchCompact) != 0;
  form.send.link_source = (flags & kBatchLinkSource) != 0;
  form.send.compact_reach_back = (flags & kBatchReachBack) != 0;
  form.send.full_every = full_every;
  return form;
}

}  // namespace

Status pipeline_batch_feed(uint64_t handle, uint64_t ctx_id, uint32_t flags, uint32_t full_every,
                           std::string_view root, BatchFeed& feed, ContextTable& contexts) {
  if (!batch_flags_valid(flags)) return Error::kInvalid;
  const BatchForm form = status_form(flags, full_every);
  root = batch_registry_root(root);
  const std::shared_ptr<const Compressor> compressor = compressor_table().get(handle);
  if (compressor == nullptr) return Error::kNotFound;
  uint64_t max_replacement = 0;
  for (const TextTable* table : {&compressor->unit_table(), &compressor->state_table()}) {
    for (const TextTable::Entry& e : *table) {
      max_replacement = std::max<uint64_t>(max_replacement, e.second.size());
    }
  }
  const std::shared_ptr<FusionState> state = contexts.get_or_create(ctx_id);

  Scratch& scratch = thread_buffers<Scratch>();
  const ReleaseAtEnd release(scratch);
  PendingSaves saves;
  scratch.send.deferred_saves = root.empty() ? nullptr : &saves;
  scratch.send.unsummed = nullptr;  // each frame goes out as it is made
  scratch.rec.units.clear();
  std::string& frame = thread_buffers<FeedFrame>().bytes;
  MutexLock lock(state->mu);
  for (Item item; feed.next(item, max_replacement);) {
    frame.clear();
    const BatchStatus status = run_item(*compressor, *state, root, item, form, scratch, frame);
    feed.answer(status,
                status == BatchStatus::kPacket ? std::string_view(frame) : std::string_view());
  }
  release_large(frame);
  saves.flush(*state, root);
  return Status::Ok();
}

Result<std::string> pipeline_batch_v2(std::string_view request, ContextTable& contexts) {
  ByteReader in(request);
  uint64_t handle, ctx_id;
  uint32_t flags, full_every, count, root_len;
  std::string_view root;
  if (!in.u64(handle) || !in.u64(ctx_id) || !in.u32(flags) || !in.u32(full_every) ||
      !in.u32(count) || !in.u32(root_len) || !in.bytes(root_len, root)) {
    return Error::kInvalid;
  }
  if (!batch_flags_valid(flags)) return Error::kInvalid;
  const BatchForm form = status_form(flags, full_every);
  return run_batch(in, handle, ctx_id, count, root, form, contexts);
}

Result<std::string> pipeline_batch_v2(std::string_view request) {
  return pipeline_batch_v2(request, context_table());
}

}  // namespace tv
