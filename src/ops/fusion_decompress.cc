#include "ops/fusion_decompress.h"

#include <algorithm>
#include <cstdint>
#include <memory>

#include "compress/decompose.h"
#include "handles/process_tables.h"
#include "handles/context_registry.h"
#include "fusion/fusion_state.h"
#include "fusion/receiver.h"
#include "ops/fact_reader.h"
#include "store/registry_files.h"
#include "wire/base64.h"
#include "wire/command.h"
#include "wire/frame.h"
#include "wire/json_reader.h"
#include "wire/json_writer.h"
#include "wire/mutex.h"
#include "wire/utf8.h"

namespace tv {

namespace {

constexpr std::string_view kRequestFields[] = {"ctx_id", "packet_b64", "registry_root"};
constexpr RecordShape kRequestShape{kRequestFields, 2};
enum : size_t { kCtxId, kPacketB64, kRegistryRoot };

struct Request {
  uint64_t ctx_id = 0;
  std::string packet;  // decoded
  std::string root;    // empty: no registry directory
};

// The request's fields, copied out so that the parser is free again before
// a registry file is read. Returns the fixed reply of a refusal, or an empty
// view.
std::string_view read_request(std::string_view text, Request& req) {
  req.ctx_id = 0;  // an absent ctx_id means context 0
  JsonDoc doc;
  if (doc.parse(text) != JsonError::kNone) return kReplyInvalidJson;
  RecordReader rec(doc.root(), kRequestShape);
  rec.require(kPacketB64);
  std::string_view b64, root;
  rec.get_uint(kCtxId, req.ctx_id);
  rec.get_string(kPacketB64, b64);
  rec.get_string(kRegistryRoot, root, RecordReader::Null::kAbsent);
  if (rec.error() != JsonError::kNone) return kReplyInvalidJson;

  if (!b64_decode(b64, req.packet).ok()) return kReplyInvalidPacketB64;
  req.root.assign(root);
  return {};
}

// Buffers reused by the calls of one thread, so that steady traffic
// decodes, rebuilds, reads and writes without allocating.
struct Scratch {
  Request req;
  std::string rebuilt;
  FactFields fields;
  std::string json;

  // Lets go of what an unusually large request left behind, so that one
  // such request does not stay resident in every thread that saw it.
  void release_large() {
    constexpr size_t kKeptBytes = size_t{64} << 10;
    for (std::string* b : {&req.packet, &req.root, &rebuilt, &json, &fields.url, &fields.msg}) {
      if (b->capacity() > kKeptBytes) std::string().swap(*b);
    }
    if (fields.sensors.capacity() * sizeof(SensorFields) > kKeptBytes) {
      std::vector<SensorFields>().swap(fields.sensors);
      std::vector<uint32_t>().swap(fields.sensor_order);
    }
  }
};

Scratch& scratch() {
  thread_local Scratch s;
  return s;
}

// Writes a reply through a cursor over the thread's buffer.
template <class Write>
void write_reply(std::string& reply, std::string& buffer, Write&& write) {
  JsonCursor j(buffer);
  write(j);
  reply.assign(j.text());
}

// {"__packet_meta__":{...} without the reply's closing brace.
void write_meta(JsonCursor& j, const PacketHeader& h, bool crc16_ok) {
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
  j.u64(h.timestamp_raw);
  j.raw('}');
}

void write_crc_mismatch(std::string& reply, const PacketHeader& h) {
  write_reply(reply, scratch().json, [&h](JsonCursor& j) {
    write_meta(j, h, false);
    j.raw(R"(,"error":"CRC16 mismatch"})");
  });
}

// A full packet: its body's template and values become the source's
// template tid. One past the state's limits is refused, found out while
// splitting it, so that it costs no more than the limits. A body that does
// not decompose teaches nothing, and then no file is read or written either;
// its reading is still read from the body, so it is refused too when it has
// more segments than a template may have values.
Status learn(FusionState& state, uint32_t aid, uint32_t tid, std::string_view body,
             std::string_view root) {
  StateLimits limits;
  {
    MutexLock lock(state.mu);
    limits = state.limits();
  }
  DecomposedFact fact;
  if (const Status split =
          decompose_fact(body, fact, DecomposeCaps{limits.values_per_template, limits.signature_bytes});
      !split.ok()) {
    if (is_limit(split.error())) return refuse(split.error());
    const auto segments = static_cast<size_t>(std::count(body.begin(), body.end(), '|'));
    if (segments > limits.values_per_template) return refuse(Error::kLimitValues);
    return Status::Ok();
  }

  MutexLock lock(state.mu);
  registry_load(state, aid, root);
  TV_RETURN_IF_ERROR(learn_template(state, aid, tid, fact.template_text, fact.values));
  registry_save(state, aid, root);
  return Status::Ok();
}

void refuse_by_limit(std::string& reply, Error e) { reply.assign(limit_reply(e)); }

// An unchanged or differential packet: the text rebuilt from the stored
// template. Only a differential one changes what the file would hold.
Status rebuild(FusionState& state, uint32_t aid, uint8_t cmd, uint32_t tid,
               std::string_view ts_text, std::string_view body, std::string_view root,
               std::string& text) {
  MutexLock lock(state.mu);
  registry_load(state, aid, root);
  TV_RETURN_IF_ERROR(fusion_receive(state, aid, cmd, tid, ts_text, body, text));
  if (cmd == kCmdDiff) registry_save(state, aid, root);
  return Status::Ok();
}

}  // namespace

// "__packet_meta__" sorts before every key of a reading (all lower case),
// so writing it first keeps the object in ascending key order.
//
// text is valid UTF-8 and every field is a piece of it cut at ASCII
// separators, or a decoded url or message checked on its own; keys are
// plain ASCII and values finite. So the reply needs no check on the way.
void write_reading_reply(std::string& reply, const PacketHeader& h, std::string_view text) {
  Scratch& s = scratch();
  read_fact_fields(text, s.fields);
  write_reply(reply, s.json, [&h, &fields = s.fields](JsonCursor& j) {
    write_meta(j, h, true);
    for_each_field(fields, [&j](std::string_view key, const FieldValue& v) {
      j.raw(",\"");
      j.raw(key);
      j.raw("\":");
      switch (v.kind) {
        case ReadingField::Kind::kString: j.string(v.text); break;
        case ReadingField::Kind::kUnsigned: j.u64(v.u); break;
        case ReadingField::Kind::kNumber: j.number(v.d); break;
      }
    });
    j.raw('}');
  });
}

void fusion_decompress(std::string_view request, std::string& reply) {
  fusion_decompress(request, reply, context_registry());
}

namespace {

// The operation, with the thread's buffers.
void decompress_with(std::string_view request, std::string& reply, ContextRegistry& contexts,
                     Scratch& s) {
  reply.clear();
  Request& req = s.req;
  if (std::string_view refused = read_request(request, req); !refused.empty()) {
    reply.assign(refused);
    return;
  }

  const std::string_view packet = req.packet;
  const auto* p = reinterpret_cast<const uint8_t*>(packet.data());
  if (packet.size() < kFrameMinBytes) {
    reply.assign(kReplyPacketTooShort);
    return;
  }
  if (packet.size() < frame_size(p[1], 0)) {
    reply.assign(kReplyIncompleteHeader);
    return;
  }
  Result<PacketHeader> parsed = parse_header(p, packet.size());
  if (!parsed.ok()) {  // the lengths were checked above
    reply.assign(kReplyIncompleteHeader);
    return;
  }
  const PacketHeader& h = *parsed;
  if (!h.crc16_ok) {
    write_crc_mismatch(reply, h);
    return;
  }

  const size_t routes = static_cast<size_t>(h.route_count);
  const size_t body_at = frame_body_offset(routes);
  const std::string_view body = packet.substr(body_at, packet.size() - frame_size(routes, 0));
  std::string ts_text;  // 8 characters: no allocation
  append_b64url(ts_text, packet.substr(frame_tid_offset(routes) + 1, kFrameTimestampBytes));

  const std::shared_ptr<FusionState> state = contexts.get_or_create(req.ctx_id);
  const auto aid = static_cast<uint32_t>(h.source_aid);
  const auto tid = static_cast<uint32_t>(h.tid);

  std::string& rebuilt = s.rebuilt;
  std::string_view text;
  switch (h.base_cmd) {
    case kCmdFull: {
      if (is_valid_utf8(body)) text = body;
      if (const Status learned = learn(*state, aid, tid, text, req.root); !learned.ok()) {
        refuse_by_limit(reply, learned.error());
        return;
      }
      // Only a full body carries the sender's "aid;" in front; a rebuilt
      // text keeps its header whole, ";" included.
      if (const size_t semi = text.find(';'); semi != std::string_view::npos) {
        text.remove_prefix(semi + 1);
      }
      break;
    }
    case kCmdUnchanged:
    case kCmdDiff: {
      const Status rebuilt_ok = rebuild(*state, aid, static_cast<uint8_t>(h.base_cmd), tid,
                                        ts_text, body, req.root, rebuilt);
      if (!rebuilt_ok.ok()) {
        if (is_limit(rebuilt_ok.error())) {
          refuse_by_limit(reply, rebuilt_ok.error());
        } else {
          reply.assign(kReplyReceiveFailed);
        }
        return;
      }
      if (is_valid_utf8(rebuilt)) text = rebuilt;
      break;
    }
    default:
      reply.assign(kReplyUnknownCommand);
      return;
  }
  write_reading_reply(reply, h, text);
}

}  // namespace

void fusion_decompress(std::string_view request, std::string& reply, ContextRegistry& contexts) {
  Scratch& s = scratch();
  decompress_with(request, reply, contexts, s);
  s.release_large();
}

std::string fusion_decompress(std::string_view request) {
  std::string reply;
  fusion_decompress(request, reply);
  return reply;
}

}  // namespace tv
