#include "ops/fusion_decompress.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "handles/process_tables.h"
#include "ops/reading_reply.h"
#include "ops/receive_packet.h"
#include "wire/base64.h"
#include "wire/counters.h"
#include "wire/json_reader.h"
#include "wire/mutex.h"
#include "wire/thread_buffers.h"

namespace tv {

namespace {

constexpr std::string_view kRequestFields[] = {"ctx_id", "packet_b64", "registry_root", "precision",
                                               "link_aid"};
// "precision" and "link_aid" are members of the object form only: the array
// form keeps its three fields.
constexpr RecordShape kRequestShape{kRequestFields, 2, 3};
enum : size_t { kCtxId, kPacketB64, kRegistryRoot, kPrecision, kLinkAid };

struct Request {
  uint64_t ctx_id = 0;
  std::string packet;  // decoded
  std::string root;    // empty: no registry directory
  uint32_t precision = kDefaultValuePrecision;
  std::optional<uint32_t> link_aid;  // the source the link names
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
  uint64_t link_aid = 0;
  req.link_aid.reset();
  if (rec.get_uint(kLinkAid, link_aid, UINT32_MAX, RecordReader::Null::kAbsent)) {
    req.link_aid = static_cast<uint32_t>(link_aid);
  }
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
// decodes and stages without allocating (the reply writer keeps its own).
struct Scratch {
  Request req;
  ReceiveScratch recv;

  // By the rule of wire/thread_buffers.h, after every call.
  void release_large() { tv::release_large(req.packet, req.root, recv); }
};

Scratch& scratch() { return thread_buffers<Scratch>(); }

// The operation, with the thread's buffers: the reply is in s.recv.reply
// or, for a reading, in the reply writer's buffer.
std::string_view decompress_with(std::string_view request, ContextTable& contexts, size_t room,
                                 Scratch& s) {
  std::string& reply = s.recv.reply;
  reply.clear();
  Request& req = s.req;
  if (std::string_view refused = read_request(request, req); !refused.empty()) {
    count(refused == kReplyInvalidPacketB64 ? Counter::kErrorInvalidPacket
                                            : Counter::kErrorInvalidJson);
    return refused;
  }
  // A packet answered without a context touches none.
  ReceivedPacket p;
  if (!read_packet(req.packet, p, reply, req.link_aid)) return reply;

  const std::shared_ptr<FusionState> state = contexts.get_or_create(req.ctx_id);
  Receipt got;
  {
    MutexLock lock(state->mu);
    got = receive_packet(*state, p, req.root, req.precision, SIZE_MAX, s.recv);
    s.recv.tally.flush();
  }
  if (got.staged) settle_reply(*state, p.h, s.recv.staged.auth, got.reply.size() <= room);
  return got.reply;
}

}  // namespace

std::string_view fusion_decompress_view(std::string_view request, ContextTable& contexts,
                                        size_t room) {
  return decompress_with(request, contexts, room, scratch());
}

std::string_view fusion_decompress_view(std::string_view request, size_t room) {
  return fusion_decompress_view(request, context_table(), room);
}

void fusion_decompress_trim() {
  scratch().release_large();
  reading_reply_trim();
}

void fusion_decompress(std::string_view request, std::string& reply, ContextTable& contexts,
                       size_t room) {
  reply.assign(fusion_decompress_view(request, contexts, room));
  fusion_decompress_trim();
}

void fusion_decompress(std::string_view request, std::string& reply, size_t room) {
  fusion_decompress(request, reply, context_table(), room);
}

std::string fusion_decompress(std::string_view request) {
  std::string reply;
  fusion_decompress(request, reply);
  return reply;
}

}  // namespace tv
