// Readings sent and received as records of fields rather than as binary fact
// records and JSON replies: the pipeline batch's sending path and the
// receive batch's receiving path, one reading at a time through the caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "compress/fact_reader.h"
#include "compress/fact_record.h"
#include "handles/context_table.h"
#include "ops/pipeline_batch.h"
#include "ops/receive_packet.h"
#include "wire/frame.h"
#include "wire/result.h"

namespace tv {

// The readings of one send, asked for in order.
class OutgoingReadings {
 public:
  // Reading i into record, every field of it set (the views valid until
  // the next call; the sensor list reused), and its source into aid; false when it is no reading (a
  // required text missing), which is answered kBadRecord.
  virtual bool reading(size_t i, FactRecord& record, uint32_t& aid) = 0;
  // Whether a packet of bound bytes still fits; false ends the send before
  // reading i changes anything.
  virtual bool fits(size_t i, uint64_t bound) = 0;
  // Reading i's answer; frame holds its packet when status is kPacket and
  // is valid during the call.
  virtual void sent(size_t i, BatchStatus status, std::string_view frame) = 0;

 protected:
  ~OutgoingReadings() = default;
};

struct ReadingSendOptions {
  uint64_t compressor = 0;
  uint64_t ctx_id = 0;
  uint32_t flags = 0;  // the second batch form's flags (ops/pipeline_batch.h)
  uint32_t full_every = 0;
  std::string_view root;
};

// Sends readings 0 to count - 1 in order, as the second form of the pipeline
// batch sends its items. Returns how many were answered: all, or those
// before the first that fits said no to. Fails as pipeline_batch_feed.
Result<size_t> send_readings(const ReadingSendOptions& options, size_t count,
                             OutgoingReadings& readings, ContextTable& contexts);

// The packets of one receive, asked for in order, and where their readings go.
class IncomingPackets {
 public:
  // Packet i's bytes, valid until its answer is given.
  virtual std::string_view packet(size_t i) = 0;
  // Packet i's reading; false when the caller cannot take it (no room): the
  // packet is then not committed and the receive ends before it.
  virtual bool reading(size_t i, const PacketHeader& h, const FactFields& fields) = 0;
  // Packet i was refused; nothing changed.
  virtual void refused(size_t i, PacketRefusal why) = 0;
  // The source packet i's link named, for a compact frame that leaves its
  // id out; none by default.
  virtual std::optional<uint32_t> link_aid(size_t i) {
    (void)i;
    return std::nullopt;
  }

 protected:
  ~IncomingPackets() = default;
};

struct ReadingReceiveOptions {
  uint64_t ctx_id = 0;
  uint32_t precision = kDefaultValuePrecision;  // decimals the values are read with
  std::string_view root;
};

// Receives packets 0 to count - 1 in order, each as the receive batch does,
// its reading read from the compact text its reply is written from.
// Returns how many were answered: all, or those before the first whose
// reading the caller did not take. Fails with kInvalid for a precision
// above kMaxValuePrecision, before anything is looked up.
Result<size_t> receive_readings(const ReadingReceiveOptions& options, size_t count,
                                IncomingPackets& packets, ContextTable& contexts);

}  // namespace tv
