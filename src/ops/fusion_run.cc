#include "ops/fusion_run.h"

#include <array>

#include "compress/decompose.h"
#include "handles/process_tables.h"
#include "fusion/encoder.h"
#include "store/registry_files.h"
#include "wire/frame.h"
#include "wire/json_reader.h"
#include "wire/utf8.h"

namespace tv {
namespace {

enum Field : size_t { kCtxId, kRawInput, kStrategy, kSrcAid, kRegistryRoot };
constexpr std::array<std::string_view, 5> kFieldNames = {"ctx_id", "raw_input", "strategy", "src_aid",
                                                         "registry_root"};
constexpr RecordShape kRequestShape{kFieldNames, 2};

struct RunRequest {
  uint64_t ctx_id = 0;
  std::string_view raw_input;
  std::string_view strategy;
  bool has_src_aid = false;
  uint64_t src_aid = 0;
  std::string_view registry_root;
};

// Views point into doc.
bool read_request(const JsonDoc& doc, RunRequest& req) {
  RecordReader rec(doc.root(), kRequestShape);
  rec.get_uint(kCtxId, req.ctx_id);
  rec.require(kRawInput);
  rec.get_string(kRawInput, req.raw_input);
  rec.get_string(kStrategy, req.strategy);
  req.has_src_aid = rec.get_uint(kSrcAid, req.src_aid, UINT32_MAX, RecordReader::Null::kAbsent);
  rec.get_string(kRegistryRoot, req.registry_root, RecordReader::Null::kAbsent);
  return rec.error() == JsonError::kNone;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (x != b[i]) return false;
  }
  return true;
}

bool forces_full(std::string_view strategy) {
  return equals_ignoring_ascii_case(strategy, "full") || equals_ignoring_ascii_case(strategy, "full_packet");
}

}  // namespace

uint32_t source_id_of_line(std::string_view raw_input) {
  const size_t semi = raw_input.find(';');
  if (semi == std::string_view::npos) return 0;
  std::string_view digits = trim_unicode_space(raw_input.substr(0, semi));
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  if (digits.empty()) return 0;
  uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > UINT32_MAX) return 0;
  }
  return static_cast<uint32_t>(v);
}

Result<std::string> fusion_run(std::string_view request) { return fusion_run(request, context_registry()); }

Result<std::string> fusion_run(std::string_view request, ContextRegistry& contexts) {
  JsonDoc doc;
  RunRequest req;
  if (doc.parse(request) != JsonError::kNone || !read_request(doc, req)) {
    return std::string(kReplyInvalidJson);
  }

  // One decomposition per thread, reused: its buffers stay grown.
  thread_local DecomposedFact fact;
  if (!decompose_fact(req.raw_input, fact).ok()) return std::string(kReplyAutoDecomposeFailed);

  const uint32_t aid = req.has_src_aid ? static_cast<uint32_t>(req.src_aid) : source_id_of_line(req.raw_input);
  const bool force_full = forces_full(req.strategy);

  const std::shared_ptr<FusionState> state = contexts.get_or_create(req.ctx_id);
  FusionRecord record;
  {
    MutexLock lock(state->mu);
    registry_load(*state, aid, req.registry_root);
    TV_ASSIGN_OR_RETURN(const std::string bytes,
                        fusion_encode(*state, aid, force_full, fact.template_text, fact.values));
    TV_ASSIGN_OR_RETURN(record, read_fusion_record(bytes));
    if (record.flags & (kFlagNewTemplate | kFlagValuesStored)) registry_save(*state, aid, req.registry_root);
  }

  const std::string_view body = (record.flags & kFlagFullBody) ? req.raw_input : std::string_view(record.payload);
  return encode_frame(record.cmd, aid, record.tid, fact.ts_text, body);
}

}  // namespace tv
