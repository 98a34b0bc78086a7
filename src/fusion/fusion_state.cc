#include "fusion/fusion_state.h"

namespace tv {

void SourceRegistry::install_template(uint32_t tid, std::string sig, ValueList values) {
  auto [it, inserted] = tid_by_sig.try_emplace(sig, tid);
  if (!inserted) it->second = tid;
  sig_by_tid[tid] = std::move(sig);
  vals_by_tid[tid] = std::move(values);
  note_changed(tid);
}

}  // namespace tv
