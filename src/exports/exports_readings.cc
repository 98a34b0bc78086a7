// Readings as structs: the compressor from a configuration struct, a batch
// of readings sent to packets and packets received to readings, each call
// with one status.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "compress/compressor.h"
#include "compress/fact_reader.h"
#include "exports/deliver.h"
#include "handles/process_tables.h"
#include "ops/reading_batch.h"
#include "tesseravolta_veziza.h"
#include "wire/bytes.h"
#include "wire/thread_buffers.h"

namespace tv {
namespace {

// Carries readings and packets between the caller's C structs and the batch operations. A call's
// result is a count or handle when not negative, and a negated status code otherwise. The batch
// operations work through CallerReadings and CallerPackets, which hand over one item, write its
// outcome to the caller's buffer and set that item's own status. Both fill their buffer from the
// front and track it in used_. The asserts hold the public codes equal to BatchStatus, which is
// cast to a status without a mapping.
static_assert(TV_E_BAD_READING == static_cast<int>(BatchStatus::kBadRecord));
static_assert(TV_E_NOT_DECOMPOSABLE == static_cast<int>(BatchStatus::kNotDecomposable));
static_assert(TV_E_NO_FRAME == static_cast<int>(BatchStatus::kNoFrame));
static_assert(TV_E_STRICT_SEPARATOR == static_cast<int>(BatchStatus::kStrictSeparator));
static_assert(TV_E_STRICT_NON_FINITE == static_cast<int>(BatchStatus::kStrictNonFinite));
static_assert(TV_E_STRICT_VALUE_RANGE == static_cast<int>(BatchStatus::kStrictValueRange));
static_assert(TV_E_STRICT_TIMESTAMP == static_cast<int>(BatchStatus::kStrictTimestamp));
static_assert(TV_E_STRICT_URL == static_cast<int>(BatchStatus::kStrictUrl));
static_assert(TV_E_LIMIT == static_cast<int>(BatchStatus::kLimit));
static_assert(TV_E_STRICT_UNIT == static_cast<int>(BatchStatus::kStrictUnit));
static_assert(TV_E_STRICT_STATE == static_cast<int>(BatchStatus::kStrictState));

// Negating keeps a failed call apart from a count or handle: code 7 would come back as -7.
// Statuses inside the item structs stay positive.
constexpr int64_t failed(int code) { return -static_cast<int64_t>(code); }

// Refusals have no numeric tie to the public codes, so they are mapped one by one. kNone ends as
// an internal error, since a refused packet must have a reason. Without a default case, a compiler
// that warns about unhandled enumerators can point out a new one.
int32_t refusal_status(PacketRefusal why) {
  switch (why) {
    case PacketRefusal::kNone:
      break;
    case PacketRefusal::kTooShort:
      return TV_E_PACKET_TOO_SHORT;
    case PacketRefusal::kIncompleteHeader:
      return TV_E_INCOMPLETE_HEADER;
    case PacketRefusal::kCrc16Mismatch:
      return TV_E_CRC16_MISMATCH;
    case PacketRefusal::kStaleBase:
      return TV_E_STALE_BASE;
    case PacketRefusal::kUnauthenticated:
      return TV_E_UNAUTHENTICATED;
    case PacketRefusal::kReplay:
      return TV_E_REPLAY;
    case PacketRefusal::kUnknownCommand:
      return TV_E_UNKNOWN_COMMAND;
    case PacketRefusal::kReceiveFailed:
      return TV_E_RECEIVE_FAILED;
    case PacketRefusal::kLimit:
      return TV_E_LIMIT;
    case PacketRefusal::kSourceLetGo:
      return TV_E_SOURCE_LET_GO;
    case PacketRefusal::kSourceUnnamed:
      return TV_E_SOURCE_UNNAMED;
  }
  return TV_E_INTERNAL;
}

// Borrows the text, so the view is good only as long as the caller's string; s must not be null.
std::string_view text_of(const char* s) { return {s, std::strlen(s)}; }

// Null means absent, which stays distinct from an empty text.
std::optional<std::string_view> optional_text(const char* s) {
  if (s == nullptr) return std::nullopt;
  return text_of(s);
}

// Writes the length, then the text without its NUL: "kg" adds the number 2 and the two letters.
// The narrowing cast relies on append_pairs having checked the length.
void append_text(std::string& blob, const char* s) {
  const size_t n = std::strlen(s);
  append_u32be(blob, static_cast<uint32_t>(n));
  blob.append(s, n);
}

// The blob tv_compressor_create_v1 reads, so that both ways make the same
// compressor. False for a null text or one past a length field.
bool append_pairs(std::string& blob, const tv_text_pair_v1* pairs, size_t n) {
  // A null array is accepted with a count of 0, which appends just that count.
  if (n != 0 && pairs == nullptr) return false;
  if (n > UINT32_MAX) return false;
  append_u32be(blob, static_cast<uint32_t>(n));
  for (size_t i = 0; i < n; ++i) {
    for (const char* s : {pairs[i].key, pairs[i].value}) {
      // A refusal here leaves a partial list in the blob, so the caller must discard it.
      if (s == nullptr || std::strlen(s) > UINT32_MAX) return false;
      append_text(blob, s);
    }
  }
  return true;
}

// The caller's readings as the sending path asks for them, and its packets
// written into out.
class CallerReadings final : public OutgoingReadings {
 public:
  // A null out must come with a cap of 0, which tv_send_readings_v1 sees to.
  CallerReadings(const tv_reading_v1* readings, tv_packet_v1* packets, unsigned char* out,
                 size_t cap)
      : readings_(readings), packets_(packets), out_(out), cap_(cap) {}

  // Fills record with views into the caller's structs, so those texts must stay unchanged while
  // the batch runs. False means a required pointer is null; the record may then be partly filled.
  bool reading(size_t i, FactRecord& record, uint32_t& aid) override {
    const tv_reading_v1& r = readings_[i];
    if (r.device == nullptr || r.state == nullptr ||
        (r.sensor_count != 0 && r.sensors == nullptr)) {
      return false;
    }
    aid = r.source;
    record.device_id = text_of(r.device);
    record.device_state = text_of(r.state);
    record.timestamp = r.time;
    // Sets the exact count whatever the record held before; the loop then overwrites each entry.
    record.sensors.resize(r.sensor_count);
    for (size_t k = 0; k < r.sensor_count; ++k) {
      const tv_sensor_v1& s = r.sensors[k];
      if (s.id == nullptr || s.state == nullptr || s.unit == nullptr) return false;
      record.sensors[k] = SensorEntry{text_of(s.id), text_of(s.state), s.value, text_of(s.unit)};
    }
    // Assigned even when null, so no optional text of an earlier reading can remain in the record.
    record.geohash = optional_text(r.geohash);
    record.url = optional_text(r.url);
    record.msg = optional_text(r.message);
    return true;
  }

  // Tests an upper bound, not the final size: with 100 bytes of room and 70 used, a bound of 30
  // fits and 31 does not. The subtraction cannot wrap, because sent never moves used_ past cap_.
  bool fits(size_t, uint64_t bound) override {
    if (bound <= cap_ - used_) return true;
    short_ = true;
    return false;
  }

  // Packs frames back to back and points the caller's packet into out, so the packet is valid only
  // as long as that buffer. A reading without a frame gets a null packet with its status and takes
  // no room.
  void sent(size_t i, BatchStatus status, std::string_view frame) override {
    tv_packet_v1& p = packets_[i];
    if (status != BatchStatus::kPacket || frame.size() > cap_ - used_) {
      // A frame past its bound would be a broken invariant; it is dropped
      // rather than written past the buffer.
      p = tv_packet_v1{
          nullptr, 0,
          status == BatchStatus::kPacket ? TV_E_INTERNAL : static_cast<int32_t>(status)};
      return;
    }
    copy_bytes(reinterpret_cast<char*>(out_ + used_), frame.data(), frame.size());
    // The address is taken before used_ moves: with 40 bytes used and a frame of 25, this packet
    // starts at 40 and the next at 65.
    p = tv_packet_v1{out_ + used_, frame.size(), TV_OK};
    used_ += frame.size();
  }

  // Lets tv_send_readings_v1 tell a 0 for want of room from another 0.
  bool out_short() const { return short_; }

 private:
  const tv_reading_v1* readings_;
  tv_packet_v1* packets_;
  unsigned char* out_;
  size_t cap_;
  // Bytes of out_ already filled, at most cap_.
  size_t used_ = 0;
  bool short_ = false;
};

// The caller's packets as the receiving path asks for them, and their
// readings written into the arena: the sensor array (aligned), then the
// texts, each with a NUL.
class CallerPackets final : public IncomingPackets {
 public:
  // received needs an entry for each packet, and so does link_aids unless it is null.
  CallerPackets(const tv_packet_v1* packets, tv_received_v1* received, unsigned char* arena,
                size_t cap, const uint32_t* link_aids = nullptr)
      : packets_(packets), received_(received), arena_(arena), cap_(cap), link_aids_(link_aids) {}

  // Absence is nullopt rather than 0, as 0 is a value the array could hold.
  std::optional<uint32_t> link_aid(size_t i) override {
    if (link_aids_ == nullptr) return std::nullopt;
    return link_aids_[i];
  }

  std::string_view packet(size_t i) override {
    const tv_packet_v1& p = packets_[i];
    // receive_packets has already refused null data with a length, so this covers only an empty
    // packet.
    if (p.data == nullptr) return {};
    return {reinterpret_cast<const char*>(p.data), p.len};
  }

  // Counts the full need before writing, so a reading is either complete in the arena or takes
  // nothing from it. Texts are copied, which leaves the caller's structs pointing only into its
  // own arena.
  bool reading(size_t i, const PacketHeader& h, const FactFields& f) override {
    tv_received_v1& out = received_[i];
    // Only the sensor array needs alignment; texts can start at any byte.
    const size_t pad = f.sensors.empty() ? 0 : sensor_padding();
    size_t need = pad + f.sensors.size() * sizeof(tv_sensor_v1);
    if (f.has_id) need += f.id.size() + f.s.size() + 2;
    // Three texts and their NULs: id "t1", state "ok" and unit "C" take 2 + 2 + 1 + 3 = 8 bytes.
    for (const SensorFields& s : f.sensors)
      need += s.id.size() + s.state.size() + s.unit.size() + 3;
    if (f.has_geohash) need += f.geohash.size() + 1;
    if (f.has_url) need += f.url.size() + 1;
    if (f.has_msg) need += f.msg.size() + 1;
    // An exact fit passes. Otherwise the entry is cleared of old pointers and arena_bytes says how
    // much this reading needs from the current position, while used_ stays put.
    if (need > cap_ - used_) {
      out = tv_received_v1{};
      out.status = TV_E_ARENA_TOO_SMALL;
      out.arena_bytes = need;
      return false;
    }
    // Taken before the padding, so that arena_bytes includes it, just as need does.
    const size_t start = used_;
    tv_sensor_v1* sensors = nullptr;
    if (!f.sensors.empty()) {
      used_ += pad;
      sensors = reinterpret_cast<tv_sensor_v1*>(arena_ + used_);
      used_ += f.sensors.size() * sizeof(tv_sensor_v1);
    }
    // Clearing first makes the pointers of absent fields null, as the lines below set only those
    // present.
    out = tv_received_v1{};
    out.status = TV_OK;
    out.cmd = static_cast<uint8_t>(h.cmd);
    out.tid = static_cast<uint8_t>(h.tid);
    tv_reading_v1& r = out.reading;
    r.source = static_cast<uint32_t>(h.source_aid);
    if (f.has_id) {
      r.device = put(f.id);
      r.state = put(f.s);
    }
    // A missing time becomes NaN, since 0 could be a real one. NaN is unequal even to itself, so
    // callers must test with isnan.
    r.time = f.has_t_raw ? static_cast<double>(f.t_raw) : std::nan("");
    for (size_t k = 0; k < f.sensors.size(); ++k) {
      const SensorFields& s = f.sensors[k];
      const char* id = put(s.id);
      const char* state = put(s.state);
      const char* unit = put(s.unit);
      // The arena is raw memory, so placement new creates the struct there, with its pointers
      // already set to the copied texts.
      new (&sensors[k]) tv_sensor_v1{id, state, unit, scaled_value(s.scaled, f.precision)};
    }
    r.sensors = sensors;
    r.sensor_count = f.sensors.size();
    if (f.has_geohash) r.geohash = put(f.geohash);
    if (f.has_url) r.url = put(f.url);
    if (f.has_msg) r.message = put(f.msg);
    out.arena_bytes = used_ - start;
    return true;
  }

  // Leaves null pointers and an arena_bytes of 0 beside the status; a refused packet takes no
  // arena room.
  void refused(size_t i, PacketRefusal why) override {
    received_[i] = tv_received_v1{};
    received_[i].status = refusal_status(why);
  }

 private:
  // Bytes up to the next aligned address. With an alignment of 8, a remainder of 5 gives 3; a
  // remainder of 0 gives 8, which the outer modulo turns into 0.
  size_t sensor_padding() const {
    const auto at = reinterpret_cast<uintptr_t>(arena_ + used_);
    return (alignof(tv_sensor_v1) - at % alignof(tv_sensor_v1)) % alignof(tv_sensor_v1);
  }
  // Copies t and a NUL to the arena; the room was counted first.
  const char* put(std::string_view t) {
    char* const at = reinterpret_cast<char*>(arena_ + used_);
    copy_bytes(at, t.data(), t.size());
    // An empty text still takes this one byte and gives a non-null pointer, which sets it apart
    // from an absent one.
    at[t.size()] = '\0';
    used_ += t.size() + 1;
    return at;
  }

  const tv_packet_v1* packets_;
  tv_received_v1* received_;
  unsigned char* arena_;
  size_t cap_;
  const uint32_t* link_aids_;
  // Arena bytes taken so far, padding included.
  size_t used_ = 0;
};

// Common path of both receive exports; a null link_aids means the packets come without link
// sources. The argument checks finish before the first packet is handed on, so a call they refuse
// leaves received untouched.
int64_t receive_packets(const tv_receive_options_v1* options, const uint32_t* link_aids,
                        const tv_packet_v1* packets, size_t count, tv_received_v1* received,
                        void* arena, size_t arena_cap) {
  if (options == nullptr || (count != 0 && (packets == nullptr || received == nullptr)) ||
      options->precision > kMaxValuePrecision) {
    return failed(TV_E_ARGUMENT);
  }
  for (size_t i = 0; i < count; ++i) {
    // Null data with length 0 is let through as an empty packet.
    if (packets[i].data == nullptr && packets[i].len != 0) return failed(TV_E_ARGUMENT);
  }
  // A null arena has no room, whatever size was stated.
  if (arena == nullptr) arena_cap = 0;
  ReadingReceiveOptions o;
  o.ctx_id = options->ctx_id;
  o.precision = options->precision;
  if (options->registry_root != nullptr) o.root = text_of(options->registry_root);
  CallerPackets caller(packets, received, static_cast<unsigned char*>(arena), arena_cap, link_aids);
  const Result<size_t> done = receive_readings(o, count, caller, context_table());
  if (!done.ok()) return failed(TV_E_ARGUMENT);
  // Nothing done out of a non-empty batch is reported as a lack of room. A partial run is no
  // error: 3 packets of 10 give 3.
  if (*done == 0 && count != 0) return failed(TV_E_ARENA_TOO_SMALL);
  return static_cast<int64_t>(*done);
}

}  // namespace
}  // namespace tv

extern "C" {

TV_API int32_t tv_is_error_v1(int64_t status) { return status < 0 ? 1 : 0; }

TV_API const char* tv_status_name_v1(int64_t status) {
  // Accepts an item's positive status as well as a call's negated one. INT64_MIN has no positive
  // counterpart, so it is replaced before the negation could overflow. Counts and handles share
  // the positive range with statuses, so a call's result should first pass tv_is_error_v1.
  if (status < 0) status = status == INT64_MIN ? INT64_MAX : -status;
  switch (status) {
    case TV_OK:
      return "ok";
    case TV_E_BAD_READING:
      return "bad_reading";
    case TV_E_NOT_DECOMPOSABLE:
      return "not_decomposable";
    case TV_E_NO_FRAME:
      return "no_frame";
    case TV_E_STRICT_SEPARATOR:
      return "strict_separator";
    case TV_E_STRICT_NON_FINITE:
      return "strict_non_finite";
    case TV_E_STRICT_VALUE_RANGE:
      return "strict_value_range";
    case TV_E_STRICT_TIMESTAMP:
      return "strict_timestamp";
    case TV_E_STRICT_URL:
      return "strict_url";
    case TV_E_LIMIT:
      return "limit";
    case TV_E_STRICT_UNIT:
      return "strict_unit";
    case TV_E_STRICT_STATE:
      return "strict_state";
    case TV_E_PACKET_TOO_SHORT:
      return "packet_too_short";
    case TV_E_INCOMPLETE_HEADER:
      return "incomplete_header";
    case TV_E_CRC16_MISMATCH:
      return "crc16_mismatch";
    case TV_E_STALE_BASE:
      return "stale_base";
    case TV_E_UNAUTHENTICATED:
      return "unauthenticated";
    case TV_E_REPLAY:
      return "replay";
    case TV_E_UNKNOWN_COMMAND:
      return "unknown_command";
    case TV_E_RECEIVE_FAILED:
      return "receive_failed";
    case TV_E_SOURCE_LET_GO:
      return "source_let_go";
    case TV_E_SOURCE_UNNAMED:
      return "source_unnamed";
    case TV_E_ARGUMENT:
      return "argument";
    case TV_E_BAD_CONFIG:
      return "bad_config";
    case TV_E_UNKNOWN_COMPRESSOR:
      return "unknown_compressor";
    case TV_E_OUT_TOO_SMALL:
      return "out_too_small";
    case TV_E_ARENA_TOO_SMALL:
      return "arena_too_small";
    case TV_E_INTERNAL:
      return "internal";
    default:
      return "unknown_status";
  }
}

// Serializes the struct into the blob form and parses that, so make_compressor applies the same
// checks as for tv_compressor_create_v1.
TV_API int64_t tv_compressor_from_config_v1(const tv_config_v1* config) {
  using tv::failed;
  return tv::guard(failed(TV_E_INTERNAL), [&]() -> int64_t {
    if (config == nullptr || config->precision > tv::kMaxPrecision) return failed(TV_E_ARGUMENT);
    std::string blob;
    // The order is part of the format: precision, the ms_normalize byte, the unit pairs, then the
    // state pairs.
    tv::append_u32be(blob, config->precision);
    tv::append_u8(blob, config->ms_normalize != 0 ? 1 : 0);
    if (!tv::append_pairs(blob, config->units, config->unit_count) ||
        !tv::append_pairs(blob, config->states, config->state_count)) {
      return failed(TV_E_BAD_CONFIG);
    }
    auto compressor = tv::make_compressor(blob);
    if (!compressor.ok()) return failed(TV_E_BAD_CONFIG);
    const uint64_t handle = tv::compressor_table().add(std::move(compressor).value());
    // A larger handle would turn negative in the cast and read as an error. It is removed again,
    // as the caller could never free it.
    if (handle > static_cast<uint64_t>(INT64_MAX)) {
      tv::compressor_table().remove(handle);
      return failed(TV_E_INTERNAL);
    }
    return static_cast<int64_t>(handle);
  });
}

TV_API int64_t tv_send_readings_v1(const tv_send_options_v1* options, const tv_reading_v1* readings,
                                   size_t count, tv_packet_v1* packets, void* out, size_t out_cap) {
  using tv::failed;
  return tv::guard(failed(TV_E_INTERNAL), [&]() -> int64_t {
    if (options == nullptr || (count != 0 && (readings == nullptr || packets == nullptr))) {
      return failed(TV_E_ARGUMENT);
    }
    // With no buffer the room is 0, so fits refuses any bound above 0.
    if (out == nullptr) out_cap = 0;
    tv::ReadingSendOptions o;
    o.compressor = options->compressor;
    o.ctx_id = options->ctx_id;
    o.flags = options->flags;
    o.full_every = options->full_every;
    // A null root leaves the default of the options in place.
    if (options->registry_root != nullptr) o.root = tv::text_of(options->registry_root);
    tv::CallerReadings caller(readings, packets, static_cast<unsigned char*>(out), out_cap);
    const tv::Result<size_t> sent = tv::send_readings(o, count, caller, tv::context_table());
    if (!sent.ok()) {
      return failed(sent.error() == tv::Error::kNotFound ? TV_E_UNKNOWN_COMPRESSOR : TV_E_ARGUMENT);
    }
    // Only a call that sent nothing and met a short buffer fails; otherwise the count reached is
    // returned, even if room ran out later.
    if (*sent == 0 && count != 0 && caller.out_short()) return failed(TV_E_OUT_TOO_SMALL);
    return static_cast<int64_t>(*sent);
  });
}

TV_API int64_t tv_receive_packets_v1(const tv_receive_options_v1* options,
                                     const tv_packet_v1* packets, size_t count,
                                     tv_received_v1* received, void* arena, size_t arena_cap) {
  return tv::guard(tv::failed(TV_E_INTERNAL), [&]() -> int64_t {
    return tv::receive_packets(options, nullptr, packets, count, received, arena, arena_cap);
  });
}

TV_API int64_t tv_receive_linked_packets_v1(const tv_receive_options_v1* options,
                                            const uint32_t* link_aids, const tv_packet_v1* packets,
                                            size_t count, tv_received_v1* received, void* arena,
                                            size_t arena_cap) {
  return tv::guard(tv::failed(TV_E_INTERNAL), [&]() -> int64_t {
    // The shared path would read a null array as no link sources at all, so it is refused here
    // unless the batch is empty.
    if (link_aids == nullptr && count != 0) return tv::failed(TV_E_ARGUMENT);
    return tv::receive_packets(options, link_aids, packets, count, received, arena, arena_cap);
  });
}

}  // extern "C"
