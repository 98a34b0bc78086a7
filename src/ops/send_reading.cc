#include "ops/send_reading.h"

#include "fusion/encoder.h"
#include "store/registry_files.h"
#include "wire/frame.h"
#include "wire/frame_mac.h"

namespace tv {

Status send_reading(FusionState& state, uint32_t aid, bool force_full, std::string_view line,
                    const DecomposedFact& fact, std::string_view root, SendScratch& scratch,
                    std::string& out) {
  SourceKey* const key = state.keys.find(aid);
  if (key == nullptr && state.keys.require_keys) return Error::kUnsupported;
  registry_load(state, aid, root);
  TV_ASSIGN_OR_RETURN(const EncodedReading r,
                      encode_reading(state, aid, force_full, fact.template_text, fact.values,
                                     scratch.payload));
  if ((r.flags & (kFlagNewTemplate | kFlagValuesStored)) != 0) registry_save(state, aid, root);
  const std::string_view body = (r.flags & kFlagFullBody) != 0 ? line : r.payload;
  const size_t frame_at = out.size();
  TV_RETURN_IF_ERROR(append_frame(out, r.cmd, aid, r.tid, fact.ts_text, body));
  if (key == nullptr) return Status::Ok();
  const Status sealed = seal_frame(out, frame_at, key->mac);
  if (!sealed.ok()) out.resize(frame_at);
  return sealed;
}

}  // namespace tv
