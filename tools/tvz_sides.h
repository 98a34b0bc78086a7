// The two ends of the wire as the library runs them: the sending side turns
// readings into packets with tv_pipeline_batch_v1, the receiving side turns
// packets back into readings with tv_fusion_receive_batch_v1, a batch at a
// time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tvz_reading.h"
#include "tvz_reply.h"
#include "tvz_wire.h"

namespace tvz {

// Readings queued into one batch request, run through the library when the
// caller flushes.
class Sender {
 public:
  Sender(const CodecOptions& codec, uint64_t ctx, const std::string& registry)
      : codec_(codec), compressor_(codec), request_(compressor_.handle(), ctx, registry) {}

  // False when the library refused the compressor configuration.
  bool ok() const { return compressor_.handle() != 0; }
  uint64_t compressor() const { return compressor_.handle(); }
  size_t pending() const { return count_; }
  const Reading& reading(size_t i) const { return readings_[i]; }

  // Reads one JSON line and queues it; false with a message for a bad line.
  bool add(std::string_view line, std::string& error);

  // Runs the queued readings; calls f(i, packet) for each, in order (an
  // empty packet for a reading the library gave none for). False when the
  // library refused the batch or its result is malformed.
  template <typename F>
  bool flush(F&& f, std::string& error) {
    const size_t count = count_;
    if (count == 0) return true;
    std::string_view result;
    if (!run(result, error)) return false;
    size_t seen = 0;
    const bool well_formed = for_each_packet(result, [&](uint32_t i, std::string_view packet) {
      if (i < count) f(static_cast<size_t>(i), packet);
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

  const CodecOptions& codec_;
  Compressor compressor_;
  BatchRequest request_;
  ReadingParser parser_;
  std::vector<Reading> readings_;
  size_t count_ = 0;
  std::unique_ptr<char[]> result_;
  size_t result_cap_ = 0;
};

// Packets queued into one receive batch, run through the library when the
// caller flushes; one context, values read with the sender's precision.
class Receiver {
 public:
  Receiver(uint64_t ctx, const std::string& registry, uint32_t precision = 4)
      : request_(ctx, precision, registry) {}

  size_t pending() const { return request_.count(); }
  void add(std::string_view frame) { request_.add(frame); }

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

  ReceiveBatchRequest request_;
  std::unique_ptr<char[]> result_;
  size_t cap_ = 0;
  ReplyParser parser_;
};

}  // namespace tvz
