#include "ops/send_reading.h"

#include "fusion/encoder.h"
#include "store/registry_files.h"
#include "wire/frame.h"

namespace tv {

Status send_reading(FusionState& state, uint32_t aid, bool force_full, std::string_view line,
                    const DecomposedFact& fact, std::string_view root, SendScratch& scratch,
                    std::string& out) {
  registry_load(state, aid, root);
  TV_ASSIGN_OR_RETURN(const EncodedReading r,
                      encode_reading(state, aid, force_full, fact.template_text, fact.values,
                                     scratch.payload));
  if ((r.flags & (kFlagNewTemplate | kFlagValuesStored)) != 0) {
    if (scratch.deferred_saves != nullptr) {
      scratch.deferred_saves->note(aid);
    } else {
      registry_save(state, aid, root);
    }
  }
  const std::string_view body = (r.flags & kFlagFullBody) != 0 ? line : r.payload;
  return append_frame(out, r.cmd, aid, r.tid, fact.ts_text, body);
}

}  // namespace tv
