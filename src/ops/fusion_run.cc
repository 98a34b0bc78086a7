/*
 * Turns one JSON request into a framed packet for a context. The request is parsed into views over
 * the JSON document, its line is split into the thread's reused buffers, and send_reading then
 * builds the packet from the split under the context's lock. The context is looked up twice: first
 * only to copy its limits for the split, then, once the line has split, to create it if needed.
 * Bad requests, failed splits and exceeded limits come back as reply texts inside a successful
 * Result; other sending errors are returned as errors.
 */
#include "ops/fusion_run.h"

#include <array>
#include <memory>

#include "compress/decompose.h"
#include "compress/separators.h"
#include "fusion/fusion_state.h"
#include "handles/process_tables.h"
#include "ops/send_reading.h"
#include "wire/ascii.h"
#include "wire/json_reader.h"
#include "wire/thread_buffers.h"
#include "wire/utf8.h"

namespace tv {
namespace {

enum Field : size_t {
  kCtxId,
  kRawInput,
  kStrategy,
  kSrcAid,
  kRegistryRoot,
  kCheck,
  kFullEvery,
  kCompact,
  kLinkSource,
  kReachBack
};
// Same order as Field, whose values serve as positions here; a name moved in only one of the two
// would be read as another field.
constexpr std::array<std::string_view, 10> kFieldNames = {
    "ctx_id", "raw_input",  "strategy", "src_aid",     "registry_root",
    "check",  "full_every", "compact",  "link_source", "reach_back"};
static_assert(kFieldNames.size() <= RecordReader::kMaxFields);
// The array form keeps its five fields; the sending options are members only.
constexpr RecordShape kRequestShape{kFieldNames, 2, 5};

struct RunRequest {
  uint64_t ctx_id = 0;
  std::string_view raw_input;
  std::string_view strategy;
  bool has_src_aid = false;
  uint64_t src_aid = 0;
  std::string_view registry_root;
  SendOptions send;
};

// Views point into doc.
bool read_request(const JsonDoc& doc, RunRequest& req) {
  RecordReader rec(doc.root(), kRequestShape);
  rec.get_uint(kCtxId, req.ctx_id);
  rec.require(kRawInput);
  rec.get_string(kRawInput, req.raw_input);
  rec.get_string(kStrategy, req.strategy);
  // The UINT32_MAX bound makes the later narrowing to 32 bits lossless. Presence is kept apart
  // from the value, so an explicit 0 is not mistaken for an absent id.
  req.has_src_aid = rec.get_uint(kSrcAid, req.src_aid, UINT32_MAX, RecordReader::Null::kAbsent);
  rec.get_string(kRegistryRoot, req.registry_root, RecordReader::Null::kAbsent);
  rec.get_bool(kCheck, req.send.check);
  rec.get_bool(kCompact, req.send.compact);
  rec.get_bool(kLinkSource, req.send.link_source);
  rec.get_bool(kReachBack, req.send.compact_reach_back);
  uint64_t full_every = 0;
  if (rec.get_uint(kFullEvery, full_every, UINT32_MAX))
    req.send.full_every = static_cast<uint32_t>(full_every);
  // Only a compact frame can leave its source to the link or write its
  // changes to reach back.
  if ((req.send.link_source || req.send.compact_reach_back) && !req.send.compact) return false;
  return rec.error() == JsonError::kNone;
}

// Letter case is ignored, so "FULL" counts too. Other texts, and an absent strategy, force
// nothing.
bool forces_full(std::string_view strategy) {
  return equals_folded_ascii(strategy, "full") || equals_folded_ascii(strategy, "full_packet");
}

}  // namespace

uint32_t source_id_of_line(std::string_view raw_input) {
  const size_t semi = raw_input.find(kAidEnd);
  if (semi == std::string_view::npos) return 0;
  uint32_t aid = 0;
  // A failed parse gives 0 whatever it left in aid: " 42;x" gives 42, "4x;y" gives 0.
  return parse_u32_decimal(trim_unicode_space(raw_input.substr(0, semi)), aid) ? aid : 0;
}

namespace {

// A thread's buffers for its fusion runs.
struct RunBuffers {
  DecomposedFact fact;
  SendScratch send;
};

}  // namespace

Result<std::string> fusion_run(std::string_view request) {
  return fusion_run(request, context_table());
}

Result<std::string> fusion_run(std::string_view request, ContextTable& contexts) {
  JsonDoc doc;
  RunRequest req;
  if (doc.parse(request) != JsonError::kNone || !read_request(doc, req)) {
    return std::string(kReplyInvalidJson);
  }

  // Split within the context's limits (the defaults for a context not made
  // yet), so that an oversized line costs no more than they allow. One
  // decomposition per thread, reused (wire/thread_buffers.h).
  StateLimits limits;
  // find rather than get_or_create, so a line that fails to split creates no context. The lock
  // covers only the copy of the limits, not the split itself.
  if (const std::shared_ptr<FusionState> known = contexts.find(req.ctx_id)) {
    MutexLock lock(known->mu);
    limits = known->limits();
  }
  RunBuffers& buffers = thread_buffers<RunBuffers>();
  DecomposedFact& fact = buffers.fact;
  const ReleaseAtEnd release(fact.template_text, fact.values, buffers.send.payload);
  if (const Status split = decompose_fact(
          req.raw_input, fact, DecomposeCaps{limits.values_per_template, limits.signature_bytes});
      !split.ok()) {
    if (is_limit(split.error())) return std::string(limit_reply(refuse(split.error())));
    return std::string(kReplyAutoDecomposeFailed);
  }

  const uint32_t aid =
      req.has_src_aid ? static_cast<uint32_t>(req.src_aid) : source_id_of_line(req.raw_input);
  const bool force_full = forces_full(req.strategy);

  const std::shared_ptr<FusionState> state = contexts.get_or_create(req.ctx_id);
  SendScratch& scratch = buffers.send;
  std::string packet;
  // Declared after state, so the lock is let go before this reference to the state is dropped.
  MutexLock lock(state->mu);
  const Status sent = send_reading(*state, aid, force_full, req.raw_input, fact, req.registry_root,
                                   scratch, packet, req.send);
  if (!sent.ok()) {
    if (!is_limit(sent.error())) return sent.error();
    return std::string(limit_reply(sent.error()));
  }
  return packet;
}

}  // namespace tv
