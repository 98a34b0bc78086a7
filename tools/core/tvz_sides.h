// The two ends of the wire as the library runs them: the sending side turns
// readings into packets with tv_pipeline_batch_v2, the receiving side turns
// packets back into readings with tv_fusion_receive_batch_v1, a batch at a
// time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "tvz_reading.h"
#include "tvz_reply.h"
#include "tvz_wire.h"

namespace tvz {

// Readings queued into one batch request, run through the library when the
// caller flushes.
class Sender {
 public:
  // full_after: seconds of reading time after which a source's packet is
  // sent whole (0: never).
  Sender(const CodecOptions& codec, uint64_t ctx, const std::string& registry,
         const SendMode& mode = {}, uint64_t full_after = 0)
      : codec_(codec),
        compressor_(codec),
        request_(compressor_.handle(), ctx, registry, mode),
        full_after_ms_(static_cast<double>(full_after) * 1000) {}

  // False when the library refused the compressor configuration.
  bool ok() const { return compressor_.handle() != 0; }
  uint64_t compressor() const { return compressor_.handle(); }
  size_t pending() const { return count_; }
  const Reading& reading(size_t i) const { return readings_[i]; }
  // The library's status for the i-th reading of the last flush.
  uint8_t status(size_t i) const { return statuses_[i]; }

  // Reads one JSON line and queues it; false with a message for a bad line.
  bool add(std::string_view line, std::string& error);

  // Sends source aid's next reading whole (a receiver lost track of it).
  // Requests for sources that send nothing wait in a set of bounded size.
  void send_whole(uint32_t aid) {
    if (whole_.size() < kMaxWholeWaiting) whole_.insert(aid);
  }
  // Calls f(aid) for every reading add() takes, before it is queued.
  void on_source(std::function<void(uint32_t)> f) { on_source_ = std::move(f); }

  // Runs the queued readings; calls f(i, packet) for each, in order (an
  // empty packet for a reading the library gave none for; status(i) then
  // says why). False when the library refused the batch or its result is
  // malformed.
  template <typename F>
  bool flush(F&& f, std::string& error) {
    const size_t count = count_;
    if (count == 0) return true;
    std::string_view result;
    if (!run(result, error)) return false;
    size_t seen = 0;
    statuses_.assign(count, 0);
    const bool well_formed =
        for_each_entry(result, [&](uint32_t i, uint8_t status, std::string_view packet) {
          if (i < count) {
            statuses_[i] = status;
            if (packet_kind(packet) == PacketKind::kFull) note_full(readings_[i]);
            f(static_cast<size_t>(i), packet);
          }
          ++seen;
        });
    if (!well_formed || seen != count) {
      error = "the batch result is malformed";
      return false;
    }
    return true;
  }

 private:
  // One library call for the queued readings; empties the queue.
  bool run(std::string_view& result, std::string& error);
  // The reading's time in milliseconds, as the packet carries it.
  double millis(const Reading& r) const;
  // Whether --full-after asks for r to be sent whole; remembers it if so.
  bool due_full(const Reading& r);
  void note_full(const Reading& r);

  const CodecOptions& codec_;
  Compressor compressor_;
  BatchRequest request_;
  ReadingParser parser_;
  std::vector<Reading> readings_;
  size_t count_ = 0;
  std::unique_ptr<char[]> result_;
  size_t result_cap_ = 0;
  std::vector<uint8_t> statuses_;
  double full_after_ms_;
  std::unordered_map<uint32_t, double> last_full_ms_;  // by source, for full_after
  static constexpr size_t kMaxWholeWaiting = 1 << 20;
  std::unordered_set<uint32_t> whole_;  // sources whose next reading goes whole
  std::function<void(uint32_t)> on_source_;
};

// Packets queued into one receive batch, run through the library when the
// caller flushes; one context, values read with the sender's precision.
class Receiver {
 public:
  // With link_aids, add() takes the source each packet's link names (see
  // ReceiveBatchRequest).
  Receiver(uint64_t ctx, const std::string& registry, uint32_t precision = 4,
           bool link_aids = false)
      : precision_(precision),
        link_aids_(link_aids),
        request_(ctx, precision, registry, link_aids) {}

  size_t pending() const { return request_.count(); }
  void add(std::string_view frame, uint32_t link_aid = 0) { request_.add(frame, link_aid); }
  // The context (and its registry directory) the next packets go to; drops
  // the queued ones.
  void use(uint64_t ctx, std::string_view registry) {
    request_ = ReceiveBatchRequest(ctx, precision_, registry, link_aids_);
  }

  // Runs the queued packets; calls f(i, reply) for each, in order, with the
  // library's JSON reply (error replies included). False when the library
  // refused the batch or its result is malformed. Empties the queue.
  template <typename F>
  bool flush(F&& f, std::string& error) {
    size_t done = 0;
    while (request_.count() > 0) {
      std::string_view result;
      if (!run(result, error)) return false;
      uint32_t answered = 0;
      const bool well_formed = for_each_packet(result, [&](uint32_t, std::string_view reply) {
        if (answered < request_.count()) f(done + answered, reply);
        ++answered;
      });
      if (!well_formed || answered == 0 || answered > request_.count()) {
        request_.clear();
        error = "the receive batch result is malformed";
        return false;
      }
      // A call answers the packets whose replies fit; the rest go again.
      request_.drop_front(answered);
      done += answered;
    }
    return true;
  }

  // A reply as a reading. reply must lie in a buffer of this receiver's.
  bool read(std::string_view reply, Reading& r, PacketMeta& meta, std::string& error) {
    return parser_.parse(reply.data(), reply.size(), r, meta, error);
  }

 private:
  // One library call for the queued packets: result holds the replies of
  // as many as fit (at least one).
  bool run(std::string_view& result, std::string& error);
  void reserve(size_t n);

  uint32_t precision_;
  bool link_aids_;
  ReceiveBatchRequest request_;
  std::unique_ptr<char[]> result_;
  size_t cap_ = 0;
  ReplyParser parser_;
};

}  // namespace tvz
