#include "compress/fact_rebuild.h"

#include <algorithm>

#include "compress/separators.h"
#include "wire/bytes.h"
#include "wire/routes.h"

namespace tv {

namespace {

// Hands the pieces of the rebuilt text, in order, to out.append. Whether sig
// has a slot for every value is known only at the end of the pass (one pass
// over sig, no count first), so a sink writing into sized room bounds itself.
template <class Str, class Sink>
Status rebuild_into(std::string_view sig, std::string_view ts_text, std::span<const Str> values,
                    Sink& out) {
  const size_t mark = sig.find(kTimeMark);
  if (mark == std::string_view::npos) return Error::kInvalid;
  const size_t n = values.size();

  // "{TS}" holds no slot byte, so the text splits cleanly around it.
  size_t next = 0;
  auto fill = [&](std::string_view part) {
    while (next < n) {
      const size_t slot = part.find(kValueSlot);
      if (slot == std::string_view::npos) break;
      out.append(part.substr(0, slot));
      out.append(std::string_view(values[next++]));
      part.remove_prefix(slot + 1);
    }
    out.append(part);
  };
  fill(sig.substr(0, mark));
  out.append(ts_text);
  fill(sig.substr(mark + kTimeMark.size()));
  if (next != n) return Error::kInvalid;
  return Status::Ok();
}

// Writes pieces one after another from d on, up to end. Only a sig with
// fewer slots than values (refused at the end of the pass) can reach end.
struct PlacedText {
  char* d;
  char* end;
  void append(std::string_view piece) {
    if (piece.size() > static_cast<size_t>(end - d)) {
      d = end;
      return;
    }
    copy_bytes(d, piece.data(), piece.size());
    d += piece.size();
  }
};

// The text is written in place into out sized to it beforehand: a sig that
// rebuild_into accepts holds the time mark and at least one slot per value,
// so the size is exact. Not cleared first, so only bytes past the previous
// text's size are filled by the resize.
template <class Str>
Status rebuild(std::string_view sig, std::string_view ts_text, std::span<const Str> values,
               std::string& out) {
  size_t size =
      sig.size() - std::min(sig.size(), kTimeMark.size() + values.size()) + ts_text.size();
  for (const Str& v : values) size += v.size();
  out.resize(size);
  PlacedText placed{out.data(), out.data() + out.size()};
  return rebuild_into(sig, ts_text, values, placed);
}

template <class Str>
Result<std::string> rebuild(std::string_view sig, std::string_view ts_text,
                            std::span<const Str> values) {
  std::string out;
  TV_RETURN_IF_ERROR(rebuild(sig, ts_text, values, out));
  return out;
}

}  // namespace

Result<std::string> rebuild_fact_text(std::string_view sig, std::string_view ts_text,
                                      std::span<const std::string> values) {
  return rebuild(sig, ts_text, values);
}

Result<std::string> rebuild_fact_text(std::string_view sig, std::string_view ts_text,
                                      std::span<const std::string_view> values) {
  return rebuild(sig, ts_text, values);
}

Status rebuild_fact_text(std::string_view sig, std::string_view ts_text,
                         std::span<const std::string_view> values, std::string& text) {
  return rebuild(sig, ts_text, values, text);
}

Status fact_cuts(std::string_view sig, size_t n, std::vector<FactCut>& cuts) {
  cuts.clear();
  if (sig.size() > UINT32_MAX) return Error::kInvalid;
  // The cuts where rebuild_into puts its pieces: slots are looked for
  // only in sig's own bytes.
  const size_t mark = sig.find(kTimeMark);
  if (mark == std::string_view::npos) return Error::kInvalid;
  size_t next = 0;
  auto fill = [&](size_t from, size_t to) {
    while (next < n) {
      const size_t slot = sig.substr(from, to - from).find(kValueSlot);
      if (slot == std::string_view::npos) break;
      cuts.push_back(FactCut{static_cast<uint32_t>(from + slot), static_cast<uint32_t>(next++)});
      from += slot + 1;
    }
  };
  fill(0, mark);
  cuts.push_back(FactCut{static_cast<uint32_t>(mark), kTimeCut});
  fill(mark + kTimeMark.size(), sig.size());
  if (next != n) {
    cuts.clear();
    return Error::kInvalid;
  }
  return Status::Ok();
}

void rebuild_fact_text_at(std::string_view sig, std::span<const FactCut> cuts,
                          std::string_view ts_text, std::span<const std::string_view> values,
                          std::string& text) {
  size_t size = sig.size() - values.size() - kTimeMark.size() + ts_text.size();
  for (const std::string_view v : values) size += v.size();
  text.resize(size);
  char* d = text.data();
  size_t from = 0;
  for (const FactCut& c : cuts) {
    copy_bytes(d, sig.data() + from, c.at - from);
    d += c.at - from;
    const std::string_view in = c.what == kTimeCut ? ts_text : values[c.what];
    copy_bytes(d, in.data(), in.size());
    d += in.size();
    from = c.at + (c.what == kTimeCut ? kTimeMark.size() : 1);
  }
  copy_bytes(d, sig.data() + from, sig.size() - from);
}

Result<uint32_t> rebuilt_text_hash(std::string_view sig, std::string_view ts_text,
                                   std::span<const std::string_view> values) {
  FactHash hash;
  TV_RETURN_IF_ERROR(rebuild_into(sig, ts_text, values, hash));
  return hash.value();
}

}  // namespace tv
