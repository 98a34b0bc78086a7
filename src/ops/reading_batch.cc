/*
 * Adapts callers that deal in single readings and packets to the batch's sending path and the
 * per-packet receiving path. For sending, the caller is wrapped in a feed: the batch pulls an
 * item, serialized into a reused buffer, and hands back its answer, which moves the feed on.
 * Receiving runs its own loop under the context's lock and offers each staged packet's fields to
 * the caller, whose reply decides whether the loop goes on. Both directions return the index they
 * stopped at as the number answered.
 */
#include "ops/reading_batch.h"

#include <memory>
#include <string>

#include "store/pending_saves.h"
#include "wire/thread_buffers.h"

namespace tv {
namespace {

// The binary record of the reading being sent, reused from reading to
// reading.
struct SendBuffers {
  FactRecord record;
  std::string bytes;

  void release_large() { tv::release_large(record.sensors, bytes); }
};

// The readings as the batch's items: each written as its binary record, the
// form the batch's sending path reads (and splits by its source's send key).
class ReadingFeed final : public BatchFeed {
 public:
  ReadingFeed(size_t count, OutgoingReadings& readings, SendBuffers& buffers)
      : count_(count), readings_(readings), b_(buffers) {}

  bool next(BatchItem& item, uint64_t max_replacement) override {
    for (; next_ < count_; ++next_) {
      uint32_t aid = 0;
      b_.bytes.clear();
      // A reading that fails either step is answered here and skipped, so the batch never sees it,
      // yet it counts as answered because the loop advances next_.
      if (!readings_.reading(next_, b_.record, aid) ||
          !append_fact_record(b_.bytes, b_.record).ok()) {
        readings_.sent(next_, BatchStatus::kBadRecord, {});
        continue;
      }
      // With max_replacement 10 and a 40-byte record the bound is (6 + 10) * (9 + 40) = 784 bytes.
      // On a refusal next_ stays at this reading, so answered() leaves it out.
      if (!readings_.fits(next_, (kBatchExpansion + max_replacement) *
                                     (kBatchItemHeaderSize + b_.bytes.size()))) {
        return false;
      }
      item = BatchItem{aid, false, b_.bytes};
      return true;
    }
    return false;
  }

  void answer(BatchStatus status, std::string_view frame) override {
    // next_ moves on here and not when next() returns an item, so an item must be answered before
    // another is asked for, or the same reading would be produced again.
    readings_.sent(next_++, status, frame);
  }

  size_t answered() const { return next_; }

 private:
  size_t count_;
  OutgoingReadings& readings_;
  SendBuffers& b_;
  size_t next_ = 0;
};

// Buffers reused by the receives of one thread.
struct ReceiveBuffers {
  ReceiveScratch recv;
  PendingSaves saves;
  FactFields fields;

  // recv points at this object's own saves, so a copy would still point into the original; copying
  // is deleted for that reason.
  ReceiveBuffers() { recv.deferred_saves = &saves; }
  ReceiveBuffers(const ReceiveBuffers&) = delete;
  ReceiveBuffers& operator=(const ReceiveBuffers&) = delete;

  void release_large() {
    tv::release_large(recv, fields.url, fields.msg, fields.sensors, fields.sensor_order);
  }
};

// Reads a staged packet's text into fields and hands them on.
class FieldsTaker final : public ReadingTaker {
 public:
  FieldsTaker(IncomingPackets& packets, FactFields& fields, uint32_t precision)
      : packets_(packets), fields_(fields), precision_(precision) {}

  bool take(const ReceivedPacket& p, std::string_view text) override {
    read_fact_fields(text, fields_, precision_);
    taken = packets_.reading(i, p.h, fields_);
    return taken;
  }

  size_t i = 0;
  bool taken = false;

 private:
  IncomingPackets& packets_;
  FactFields& fields_;
  uint32_t precision_;
};

}  // namespace

Result<size_t> send_readings(const ReadingSendOptions& options, size_t count,
                             OutgoingReadings& readings, ContextTable& contexts) {
  SendBuffers& buffers = thread_buffers<SendBuffers>();
  const ReleaseAtEnd release(buffers);
  ReadingFeed feed(count, readings, buffers);
  TV_RETURN_IF_ERROR(pipeline_batch_feed(options.compressor, options.ctx_id, options.flags,
                                         options.full_every, options.root, feed, contexts));
  return feed.answered();
}

Result<size_t> receive_readings(const ReadingReceiveOptions& options, size_t count,
                                IncomingPackets& packets, ContextTable& contexts) {
  if (options.precision > kMaxValuePrecision) return Error::kInvalid;
  const std::string_view root = batch_registry_root(options.root);
  const std::shared_ptr<FusionState> state = contexts.get_or_create(options.ctx_id);
  ReceiveBuffers& b = thread_buffers<ReceiveBuffers>();
  const ReleaseAtEnd release(b);
  FieldsTaker taker(packets, b.fields, options.precision);
  size_t answered = 0;
  {
    MutexLock lock(state->mu);
    for (; answered < count; ++answered) {
      taker.i = answered;
      // Reset for each packet, since a true left from the one before would hide that this one was
      // not taken.
      taker.taken = false;
      const Receipt r = receive_packet_reading(*state, packets.packet(answered), root, taker,
                                               b.recv, packets.link_aid(answered));
      if (!r.staged) {
        packets.refused(answered, r.refusal);
      } else if (!taker.taken) {
        break;
      }
    }
    // Also reached after the break, so changes from packets already answered are still flushed,
    // with the lock held.
    b.saves.flush(*state, root);
  }
  b.recv.tally.flush();
  return answered;
}

}  // namespace tv
