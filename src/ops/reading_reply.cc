#include "ops/reading_reply.h"

namespace tv {

TemplateForm::TemplateForm(std::string_view sig) {
  usable_ = sig.size() <= ReadingForm::kMaxSigBytes && form_.compile(sig);
}

}  // namespace tv
