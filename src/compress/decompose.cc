#include "compress/decompose.h"

#include "wire/bytes.h"
#include "wire/utf8.h"

namespace tv {

namespace {

constexpr std::string_view kSlotPair = ">\x01:\x01";

}  // namespace

Status decompose_fact(std::string_view text, DecomposedFact& out) {
  out.template_text.clear();
  out.values.clear();

  // The source id in front of the ";" is the caller's business.
  if (size_t semi = text.find(';'); semi != std::string_view::npos) text.remove_prefix(semi + 1);

  // Everything after the cut ends up in the template or the values; a slot
  // byte or a second "{TS}" there would pull values into the wrong places.
  if (text.find(kValueSlot) != std::string_view::npos ||
      text.find(kTimeMark) != std::string_view::npos) {
    return Error::kInvalid;
  }

  const size_t bar = text.find('|');
  if (bar == std::string_view::npos) return Error::kInvalid;
  const std::string_view header = text.substr(0, bar);
  std::string_view rest = text.substr(bar + 1);

  const size_t dot = header.rfind('.');
  if (dot == std::string_view::npos) return Error::kInvalid;
  out.ts_text = header.substr(dot + 1);

  // The shortest sensor piece, ">:|", becomes ">\x01:\x01|": the template is
  // never more than twice the text plus a few bytes, so this is the only
  // allocation.
  out.template_text.reserve(2 * text.size() + 8);
  out.template_text.append(header.substr(0, dot));
  out.template_text.append(".{TS}|");

  // Pieces joined with "|", then one closing "|".
  bool first = true;
  while (!rest.empty()) {
    const size_t end = rest.find('|');
    const std::string_view piece = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (piece.empty()) continue;
    if (!first) out.template_text.push_back('|');
    first = false;

    // First ">" and last ":" after it: the value text (base62) never holds
    // ":", while a state or unit text may.
    const size_t gt = piece.find('>');
    const size_t colon = gt == std::string_view::npos ? gt : piece.rfind(':');
    if (colon == std::string_view::npos || colon < gt) {
      out.template_text.append(piece);
    } else {
      out.values.push_back(piece.substr(gt + 1, colon - gt - 1));
      out.values.push_back(piece.substr(colon + 1));
      out.template_text.append(piece.substr(0, gt));
      out.template_text.append(kSlotPair);
    }
  }
  out.template_text.push_back('|');
  return Status::Ok();
}

Result<DecomposedFact> decompose_fact(std::string_view text) {
  DecomposedFact fact;
  TV_RETURN_IF_ERROR(decompose_fact(text, fact));
  return fact;
}

Result<std::string> encode_decompose_reply(const DecomposedFact& fact) {
  constexpr uint64_t kU32Max = 0xFFFFFFFFu;
  uint64_t size = 12 + uint64_t{fact.ts_text.size()} + fact.template_text.size();
  if (fact.ts_text.size() > kU32Max || fact.template_text.size() > kU32Max ||
      fact.values.size() > kU32Max) {
    return Error::kTooLong;
  }
  for (std::string_view v : fact.values) {
    if (v.size() > kU32Max) return Error::kTooLong;
    size += 4 + uint64_t{v.size()};
  }

  std::string reply;
  reply.reserve(static_cast<size_t>(size));
  append_u32be(reply, static_cast<uint32_t>(fact.ts_text.size()));
  append_u32be(reply, static_cast<uint32_t>(fact.template_text.size()));
  append_u32be(reply, static_cast<uint32_t>(fact.values.size()));
  reply.append(fact.ts_text);
  reply.append(fact.template_text);
  for (std::string_view v : fact.values) {
    append_u32be(reply, static_cast<uint32_t>(v.size()));
    reply.append(v);
  }
  return reply;
}

Result<std::string> auto_decompose_input(std::string_view text) {
  if (!is_valid_utf8(text)) return Error::kInvalid;
  TV_ASSIGN_OR_RETURN(DecomposedFact fact, decompose_fact(text));
  return encode_decompose_reply(fact);
}

}  // namespace tv
