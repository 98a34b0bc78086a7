// The two ends of the wire as the library runs them: the sending side turns
// readings into packets with tv_pipeline_batch_v1, a batch at a time; the
// receiving side turns one packet at a time back into a reading with
// tv_fusion_decompress_json_v1.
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

// One decompression per packet, in one context.
class Receiver {
 public:
  Receiver(uint64_t ctx, std::string registry) : ctx_(ctx), registry_(std::move(registry)) {}

  // The context (and its registry directory) the next packets go to.
  void use(uint64_t ctx, std::string_view registry) {
    ctx_ = ctx;
    registry_.assign(registry);
  }

  // Decompresses a packet given as frame bytes or as base64 text; the reply
  // is then in reply().
  bool frame(std::string_view packet, std::string& error);
  bool base64(std::string_view packet_b64, std::string& error);
  std::string_view reply() const { return std::string_view(reply_.get(), len_); }
  // The reply as a reading.
  bool read(Reading& r, PacketMeta& meta, std::string& error) {
    return parser_.parse(reply_.get(), len_, r, meta, error);
  }

 private:
  void reserve(size_t n);
  uint64_t ctx_;
  std::string registry_;
  std::string b64_;
  std::string request_;
  std::unique_ptr<char[]> reply_;
  size_t cap_ = 0;
  size_t len_ = 0;
  ReplyParser parser_;
};

}  // namespace tvz
