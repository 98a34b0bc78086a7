#include "ops/fusion_decompress.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "compress/decompose.h"
#include "compress/fact_reader.h"
#include "compress/reading_form.h"
#include "fusion/fusion_state.h"
#include "fusion/receiver.h"
#include "handles/context_registry.h"
#include "handles/process_tables.h"
#include "ops/packet_auth.h"
#include "store/registry_files.h"
#include "wire/base64.h"
#include "wire/command.h"
#include "wire/counters.h"
#include "wire/frame.h"
#include "wire/json_reader.h"
#include "wire/json_writer.h"
#include "wire/mutex.h"
#include "wire/routes.h"
#include "wire/thread_buffers.h"
#include "wire/utf8.h"

namespace tv {

namespace {

constexpr std::string_view kRequestFields[] = {"ctx_id", "packet_b64", "registry_root",
                                               "precision"};
// "precision" is a member of the object form only: the array form keeps
// its three fields.
constexpr RecordShape kRequestShape{kRequestFields, 2, 3};
enum : size_t { kCtxId, kPacketB64, kRegistryRoot, kPrecision };

struct Request {
  uint64_t ctx_id = 0;
  std::string packet;  // decoded
  std::string root;    // empty: no registry directory
  uint32_t precision = kDefaultValuePrecision;
};

// The request's fields, copied out so that the parser is free again before
// a registry file is read. Returns the fixed reply of a refusal, or an empty
// view.
std::string_view read_request(std::string_view text, Request& req) {
  req.ctx_id = 0;  // an absent ctx_id means context 0
  JsonDoc doc;
  RecordReader rec(text, kRequestShape, doc);
  rec.require(kPacketB64);
  std::string_view b64, root;
  rec.get_uint(kCtxId, req.ctx_id);
  rec.get_string(kPacketB64, b64);
  rec.get_string(kRegistryRoot, root, RecordReader::Null::kAbsent);
  if (rec.error() != JsonError::kNone) return kReplyInvalidJson;

  // Any precision but a whole number from 0 to 18 (or null) is refused by
  // name rather than read as something else.
  uint64_t precision = kDefaultValuePrecision;
  rec.get_uint(kPrecision, precision, kMaxValuePrecision, RecordReader::Null::kAbsent);
  if (rec.error() != JsonError::kNone) return kReplyInvalidPrecision;
  req.precision = static_cast<uint32_t>(precision);

  if (!b64_decode(b64, req.packet).ok()) return kReplyInvalidPacketB64;
  req.root.assign(root);
  return {};
}

// Buffers reused by the calls of one thread, so that steady traffic
// decodes, rebuilds, reads and writes without allocating.
struct Scratch {
  std::string reply;  // refusals; a reading is written in json
  Request req;
  StagedPacket staged;
  FactFields fields;
  std::string rebuilt;
  std::string json;

  // By the rule of wire/thread_buffers.h, after every call.
  void release_large() {
    tv::release_large(reply, req.packet, req.root, rebuilt, json, fields.url, fields.msg,
                      fields.sensors, fields.sensor_order, staged);
  }
};

Scratch& scratch() { return thread_buffers<Scratch>(); }

// Writes a reply through a cursor over the thread's buffer.
template <class Write>
void write_reply(std::string& reply, std::string& buffer, Write&& write) {
  JsonCursor j(buffer);
  write(j);
  reply.assign(j.text());
}

// {"__packet_meta__":{... up to "timestamp_raw":, the rest of the header
// object.
void write_meta_head(JsonCursor& j, const PacketHeader& h, bool crc16_ok) {
  j.raw(R"({"__packet_meta__":{"base_cmd":)");
  j.u64(h.base_cmd);
  j.raw(R"(,"cmd":)");
  j.u64(h.cmd);
  j.raw(crc16_ok ? R"(,"crc16_ok":true,"secure":)" : R"(,"crc16_ok":false,"secure":)");
  j.raw(h.secure != 0 ? "true" : "false");
  j.raw(R"(,"source_aid":)");
  j.u64(h.source_aid);
  j.raw(R"(,"tid":)");
  j.u64(h.tid);
  j.raw(R"(,"timestamp_raw":)");
}

// {"__packet_meta__":{...} without the reply's closing brace.
void write_meta(JsonCursor& j, const PacketHeader& h, bool crc16_ok) {
  write_meta_head(j, h, crc16_ok);
  j.u64(h.timestamp_raw);
  j.raw('}');
}

// The header object of an accepted packet through the head its template
// keeps: only the time (time_digits, h's in decimal) is written anew while
// the packets of one template keep their command and flags.
void write_meta(JsonCursor& j, const PacketHeader& h, ReplyHead& head, std::string_view time_digits) {
  if (head.cmd != h.cmd || head.base_cmd != h.base_cmd || head.secure != h.secure ||
      head.source_aid != h.source_aid || head.tid != h.tid) {
    JsonCursor text(head.text);
    write_meta_head(text, h, true);
    head.text.resize(text.text().size());
    head.cmd = h.cmd;
    head.base_cmd = h.base_cmd;
    head.secure = h.secure;
    head.source_aid = h.source_aid;
    head.tid = h.tid;
  }
  j.raw(head.text);
  j.raw(time_digits);
  j.raw('}');
}

// "00" to "99", two characters each.
constexpr std::array<char, 200> kDigitPairs = [] {
  std::array<char, 200> t{};
  for (size_t i = 0; i < 100; ++i) {
    t[2 * i] = static_cast<char>('0' + i / 10);
    t[2 * i + 1] = static_cast<char>('0' + i % 10);
  }
  return t;
}();

// v in decimal, at the end of buf: four digits a division, from the last.
// A packet's time is 13 digits, written for every reply.
std::string_view decimal(uint64_t v, char (&buf)[20]) {
  char* const end = buf + sizeof buf;
  char* p = end;
  for (; v >= 10000; v /= 10000) {
    const auto r = static_cast<uint32_t>(v % 10000);
    p -= 4;
    std::memcpy(p, &kDigitPairs[2 * (r / 100)], 2);
    std::memcpy(p + 2, &kDigitPairs[2 * (r % 100)], 2);
  }
  auto r = static_cast<uint32_t>(v);
  if (r >= 100) {
    p -= 2;
    std::memcpy(p, &kDigitPairs[2 * (r % 100)], 2);
    r /= 100;
  }
  if (r >= 10) {
    p -= 2;
    std::memcpy(p, &kDigitPairs[2 * r], 2);
  } else {
    *--p = static_cast<char>('0' + r);
  }
  return {p, static_cast<size_t>(end - p)};
}

void write_crc_mismatch(std::string& reply, const PacketHeader& h) {
  write_reply(reply, scratch().json, [&h](JsonCursor& j) {
    write_meta(j, h, false);
    j.raw(R"(,"error":"CRC16 mismatch"})");
  });
}

// Only a full body carries the sender's "aid;" in front; a rebuilt text
// keeps its header whole, ";" included.
std::string_view full_body_fact(std::string_view body) {
  const size_t semi = body.find(';');
  return semi == std::string_view::npos ? body : body.substr(semi + 1);
}

// {"__packet_meta__":{...},"error":"<error>"} for a packet refused after
// its CRC-16 held.
void write_refusal(std::string& reply, const PacketHeader& h, std::string_view error) {
  write_reply(reply, scratch().json, [&h, error](JsonCursor& j) {
    write_meta(j, h, true);
    j.raw(R"(,"error":")");
    j.raw(error);
    j.raw(R"("})");
  });
}

// A packet whose rebuild check does not match what this context would read.
void write_stale_base(std::string& reply, const PacketHeader& h) {
  write_refusal(reply, h, "stale_base");
  count(Counter::kErrorStaleBase);
}

}  // namespace

// "__packet_meta__" sorts before every key of a reading (all lower case),
// so writing it first keeps the object in ascending key order.
//
// text is valid UTF-8 and every field is a piece of it cut at ASCII
// separators, or a decoded url or message checked on its own; keys are
// plain ASCII and values finite. So the reply needs no check on the way.
std::string_view reading_reply(const PacketHeader& h, std::string_view text, uint32_t precision) {
  Scratch& s = scratch();
  read_fact_fields(text, s.fields, precision);
  JsonCursor j(s.json);
  write_meta(j, h, true);
  for_each_field(s.fields, [&j](std::string_view key, const FieldValue& v) {
    j.next_member(key);
    switch (v.kind) {
      case ReadingField::Kind::kString: j.string(v.text); break;
      case ReadingField::Kind::kUnsigned: j.u64(v.u); break;
      case ReadingField::Kind::kNumber: write_number(j, v); break;
    }
  });
  j.raw('}');
  return j.text();
}

std::string_view rebuilt_reading_reply(const PacketHeader& h, std::string_view sig,
                                       std::string_view ts_text,
                                       std::span<const std::string_view> values,
                                       uint32_t precision) {
  std::string& text = scratch().rebuilt;
  if (!rebuild_fact_text(sig, ts_text, values, text).ok() || !is_valid_utf8(text)) text.clear();
  return reading_reply(h, text, precision);
}

namespace {

// The form template t keeps, compiled into it when it holds none. It is the
// only reader a template holds.
TemplateForm& template_form(FusionState& state, uint32_t aid, uint32_t tid, Template& t)
    TV_REQUIRES(state.mu) {
  if (TemplateReader* held = t.reader.get()) return static_cast<TemplateForm&>(*held);
  auto made = std::make_unique<TemplateForm>(t.sig);
  TemplateForm& form = *made;
  if (SourceRegistry* reg = state.find_source(aid)) {
    reg->change_template(tid, [&] { t.reader.reset(std::move(made)); });
    state.settle(aid);
  } else {
    t.reader.reset(std::move(made));  // a template outside the state's sources
  }
  return form;
}

}  // namespace

std::string_view template_reading_reply(FusionState& state, const PacketHeader& h, Template& t,
                                        const PacketTime& ts,
                                        std::span<const std::string_view> values,
                                        uint32_t precision) {
  TemplateForm& f =
      template_form(state, static_cast<uint32_t>(h.source_aid), static_cast<uint32_t>(h.tid), t);
  ReadingForm* form = f.form();
  uint64_t t_raw = 0;
  if (form == nullptr || !form->takes(ts, values, t_raw)) {
    char buf[8];
    return rebuilt_reading_reply(h, t.sig, ts.text_in(buf), values, precision);
  }
  // A packet's time text is its header's time: written out once for both.
  char meta_buf[20], time_buf[20];
  const std::string_view meta_time = decimal(h.timestamp_raw, meta_buf);
  JsonCursor j(scratch().json);
  write_meta(j, h, f.head(h.cmd), meta_time);
  form->write(j, t_raw == h.timestamp_raw ? meta_time : decimal(t_raw, time_buf), values, precision);
  return j.text();
}

void write_reading_reply(std::string& reply, const PacketHeader& h, std::string_view text,
                         uint32_t precision) {
  reply.assign(reading_reply(h, text, precision));
}

bool read_packet(std::string_view packet, ReceivedPacket& p, std::string& reply) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(packet.data());
  if (packet.size() < kFrameMinBytes) {
    reply.assign(kReplyPacketTooShort);
    count(Counter::kErrorPacketTooShort);
    return false;
  }
  if (packet.size() < frame_size(bytes[1], 0)) {
    reply.assign(kReplyIncompleteHeader);
    count(Counter::kErrorIncompleteHeader);
    return false;
  }
  Result<PacketHeader> parsed = parse_header(bytes, packet.size());
  if (!parsed.ok()) {  // the lengths were checked above
    reply.assign(kReplyIncompleteHeader);
    count(Counter::kErrorIncompleteHeader);
    return false;
  }
  p.frame = packet;
  p.h = *parsed;
  if (!p.h.crc16_ok) {
    write_crc_mismatch(reply, p.h);
    count(Counter::kErrorCrc16);
    return false;
  }
  const auto routes = static_cast<size_t>(p.h.route_count);
  p.body = packet.substr(frame_body_offset(routes), packet.size() - frame_size(routes, 0));
  p.set_time_bytes(packet.data() + frame_tid_offset(routes) + 1);
  p.aid = static_cast<uint32_t>(p.h.source_aid);
  p.tid = static_cast<uint32_t>(p.h.tid);
  p.check.reset();
  if (const PacketRoutes r = parse_routes(bytes); r.has_check) p.check = r.check_hash;
  // A full body carries its text: its check is settled before any context
  // is looked up or made.
  if (p.h.base_cmd == kCmdFull && p.check && fact_check_hash(full_body_fact(p.body)) != *p.check) {
    write_stale_base(reply, p.h);
    return false;
  }
  return true;
}

namespace {

// A full packet's body (text, the empty text when not UTF-8) split into the
// template it teaches, within the state's limits, and the source's file
// loaded. One past the limits is refused, found out while splitting it, so
// that it costs no more than the limits. A body that does not decompose
// teaches nothing, and then no file is read; its reading is still read from
// the body, so it is refused too when it has more segments than a template
// may have values.
Status stage_full(FusionState& state, const ReceivedPacket& p, std::string_view root,
                  std::string_view text, StagedPacket& staged) TV_REQUIRES(state.mu) {
  const StateLimits& limits = state.limits();
  staged.learnable = false;
  const Status split = decompose_fact(
      text, staged.fact, DecomposeCaps{limits.values_per_template, limits.signature_bytes});
  if (!split.ok()) {
    if (is_limit(split.error())) return refuse(split.error());
    const auto segments = static_cast<size_t>(std::count(text.begin(), text.end(), '|'));
    if (segments > limits.values_per_template) return refuse(Error::kLimitValues);
    return Status::Ok();
  }
  registry_load(state, p.aid, root);
  if (state.find_source(p.aid) == nullptr && registry_root_full(root)) {
    return refuse(Error::kLimitRegistryFiles);
  }
  TV_RETURN_IF_ERROR(check_learn(state, p.aid, p.tid, staged.fact.template_text, staged.fact.values));
  staged.learnable = true;
  return Status::Ok();
}

// Stages an unchanged or differential packet. Only a source the context
// does not hold is looked for in the registry, and staged again (staging
// changed nothing then).
Status stage_values(FusionState& state, const ReceivedPacket& p, std::string_view root, StagedValues& staged)
    TV_REQUIRES(state.mu) {
  // The time text goes into the rebuilt text only for its check.
  const std::string_view ts = p.check ? p.ts_text() : std::string_view();
  const auto cmd = static_cast<uint8_t>(p.h.base_cmd);
  Status st = stage_receive(state, p.aid, cmd, p.tid, ts, p.body, staged, p.check);
  if (!st.ok() && st.error() == Error::kNotFound && !root.empty() && state.find_source(p.aid) == nullptr) {
    registry_load(state, p.aid, root);
    st = stage_receive(state, p.aid, cmd, p.tid, ts, p.body, staged, p.check);
  }
  return st;
}

}  // namespace

bool stage_packet(FusionState& state, const ReceivedPacket& p, std::string_view root,
                  StagedPacket& staged, std::string& reply) {
  std::string_view& text = staged.full_text;
  text = {};
  staged.auth = check_packet_auth(state, p.frame, p.h);
  if (staged.auth.refused()) {
    write_refusal(reply, p.h, staged.auth.error());
    return false;
  }
  switch (p.h.base_cmd) {
    case kCmdFull: {
      if (is_valid_utf8(p.body)) text = p.body;
      if (const Status st = stage_full(state, p, root, text, staged); !st.ok()) {
        reply.assign(limit_reply(st.error()));
        return false;
      }
      if (!text.empty()) text = full_body_fact(text);
      return true;
    }
    case kCmdUnchanged:
    case kCmdDiff: {
      const Status st = stage_values(state, p, root, staged.values);
      if (!st.ok()) {
        if (st.error() == Error::kMismatch) {
          write_stale_base(reply, p.h);
        } else if (is_limit(st.error())) {
          reply.assign(limit_reply(st.error()));
        } else {
          reply.assign(kReplyReceiveFailed);
          count(Counter::kErrorReceiveFailed);
        }
        return false;
      }
      return true;
    }
    default:
      reply.assign(kReplyUnknownCommand);
      count(Counter::kErrorUnknownCommand);
      return false;
  }
}

std::string_view staged_reading_reply(FusionState& state, const ReceivedPacket& p,
                                      const StagedPacket& staged, uint32_t precision) {
  if (p.h.base_cmd == kCmdFull) return reading_reply(p.h, staged.full_text, precision);
  return template_reading_reply(state, p.h, *staged.values.tmpl, p.time(), staged.values.values,
                                precision);
}

void StagedPacket::release_large() { tv::release_large(fact.template_text, fact.values); }

void AppliedTally::flush() {
  if (full != 0) count(Counter::kReceivedFull, full);
  if (unchanged != 0) count(Counter::kReceivedUnchanged, unchanged);
  if (diff != 0) count(Counter::kReceivedDiff, diff);
  full = unchanged = diff = 0;
}

SourceRegistry* apply_packet(FusionState& state, const ReceivedPacket& p, StagedPacket& staged) {
  AppliedTally tally;
  SourceRegistry* const save = apply_packet(state, p, staged, tally);
  tally.flush();
  return save;
}

SourceRegistry* apply_packet(FusionState& state, const ReceivedPacket& p, StagedPacket& staged,
                             AppliedTally& tally) {
  accept_packet_auth(state, p.h, staged.auth);
  ++(p.h.base_cmd == kCmdFull        ? tally.full
     : p.h.base_cmd == kCmdUnchanged ? tally.unchanged
                                     : tally.diff);
  if (p.h.base_cmd == kCmdFull) {
    if (!staged.learnable) return nullptr;
    install_learned(state, p.aid, p.tid, staged.fact.template_text, staged.fact.values);
    return state.find_source(p.aid);
  }
  commit_receive(state, staged.values);
  // Staged whole, so the staged registry is this packet's.
  return p.h.base_cmd == kCmdDiff ? staged.values.registry : nullptr;
}

namespace {

// The operation, with the thread's buffers: the reply is in s.reply or, for
// a reading, in s.json.
std::string_view decompress_with(std::string_view request, ContextRegistry& contexts,
                                 size_t room, Scratch& s) {
  std::string& reply = s.reply;
  reply.clear();
  Request& req = s.req;
  if (std::string_view refused = read_request(request, req); !refused.empty()) {
    count(refused == kReplyInvalidPacketB64 ? Counter::kErrorInvalidPacket
                                            : Counter::kErrorInvalidJson);
    return refused;
  }
  ReceivedPacket p;
  if (!read_packet(req.packet, p, reply)) return reply;

  const std::shared_ptr<FusionState> state = contexts.get_or_create(req.ctx_id);
  std::string_view reading;  // in the thread's reply buffer
  {
    MutexLock lock(state->mu);
    if (!stage_packet(*state, p, req.root, s.staged, reply)) return reply;
    reading = staged_reading_reply(*state, p, s.staged, req.precision);
    if (apply_packet(*state, p, s.staged)) registry_save(*state, p.aid, req.root);
  }
  settle_reply(*state, p.h, s.staged.auth, reading.size() <= room);
  return reading;
}

}  // namespace

std::string_view fusion_decompress_view(std::string_view request, ContextRegistry& contexts,
                                        size_t room) {
  return decompress_with(request, contexts, room, scratch());
}

std::string_view fusion_decompress_view(std::string_view request, size_t room) {
  return fusion_decompress_view(request, context_registry(), room);
}

void fusion_decompress_trim() { scratch().release_large(); }

void fusion_decompress(std::string_view request, std::string& reply, ContextRegistry& contexts,
                       size_t room) {
  reply.assign(fusion_decompress_view(request, contexts, room));
  fusion_decompress_trim();
}

void fusion_decompress(std::string_view request, std::string& reply, size_t room) {
  fusion_decompress(request, reply, context_registry(), room);
}

std::string fusion_decompress(std::string_view request) {
  std::string reply;
  fusion_decompress(request, reply);
  return reply;
}

}  // namespace tv
