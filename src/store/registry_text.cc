#include "store/registry_text.h"

#include <algorithm>
#include <charconv>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "store/store_memo.h"
#include "wire/ascii.h"
#include "wire/base64.h"
#include "wire/counters.h"
#include "wire/frame.h"
#include "wire/json_reader.h"
#include "wire/json_writer.h"
#include "wire/utf8.h"

namespace tv {

namespace {

constexpr std::string_view kFileFields[] = {"aid", "templates", "replay_window"};
constexpr RecordShape kFileShape{kFileFields, 0};
constexpr std::string_view kTemplateFields[] = {"sig", "last_vals_bin"};
constexpr RecordShape kTemplateShape{kTemplateFields, 1};

// Reads one template record into reg. Values: all elements decode, that
// list (even empty); any element fails, no values at all, so no value lands
// in another value's slot.
JsonError read_template(JsonValue v, uint32_t tid, SourceTemplates& reg) {
  RecordReader rec(v, kTemplateShape);
  rec.require(0);
  std::string_view sig;
  rec.get_string(0, sig);
  ValueList values;
  bool values_whole = true;
  if (rec.has(1)) {
    JsonArrayIter items;
    if (JsonError e = rec.value(1).get_array(items); e != JsonError::kNone) return e;
    values.reserve(items.size());
    JsonValue item;
    while (items.next(item)) {
      std::string_view text;
      if (JsonError e = item.get_string(text); e != JsonError::kNone) return e;
      if (!values_whole) continue;  // later elements are still type-checked
      Result<std::string> bytes = b64_decode(text);
      if (!bytes.ok()) {
        values_whole = false;
        continue;
      }
      values.push_back(std::move(bytes).value());
    }
  }
  if (rec.error() != JsonError::kNone) return rec.error();

  reg.install_template(tid, std::string(sig), values_whole ? std::move(values) : ValueList());
  if (!values_whole) reg.templates[tid].values.reset();
  reg.note_loaded_tid(tid);
  return JsonError::kNone;
}

// One template as a file shows it, from this state's template table or from the
// file on disk.
struct TemplateRef {
  uint32_t tid;
  const std::string* sig;
  const ValueList* vals;  // null: the template has no value list
};

TemplateRef template_ref(uint32_t tid, const Template& t) {
  return {tid, &t.sig, t.values ? &*t.values : nullptr};
}

// The file's text for these templates, in ascending id order, and the
// source's replay window when it has one (files of sources without a key
// read as before).
std::string write_text(uint32_t aid, std::vector<TemplateRef> refs,
                       std::optional<uint64_t> window) {
  std::sort(refs.begin(), refs.end(),
            [](const TemplateRef& a, const TemplateRef& b) { return a.tid < b.tid; });
  std::string out;
  JsonWriter w(out, JsonWriter::Style::kPretty);
  char num[16];
  w.begin_object();
  w.key("aid");
  w.string(std::string_view(num, std::to_chars(num, num + sizeof num, aid).ptr));
  w.key("templates");
  w.begin_object();
  for (const TemplateRef& t : refs) {
    w.key(std::string_view(num, std::to_chars(num, num + sizeof num, t.tid).ptr));
    w.begin_object();
    w.key("sig");
    w.string(is_valid_utf8(*t.sig) ? std::string_view(*t.sig) : std::string_view());
    w.key("last_vals_bin");
    w.begin_array();
    if (t.vals != nullptr) {
      for (const std::string_view v : *t.vals) w.string(b64_encode(v));
    }
    w.end_array();
    w.end_object();
  }
  w.end_object();
  if (window) {
    w.key("replay_window");
    w.u64(*window);
  }
  w.end_object();
  return out;
}

bool same_template(const SourceTemplates& a, const SourceTemplates& b, uint32_t tid) {
  const Template* ta = a.find_template(tid);
  const Template* tb = b.find_template(tid);
  return ta != nullptr && tb != nullptr && ta->sig == tb->sig && ta->values == tb->values;
}

// What a save writes: this state's templates that changed since the file
// was last read or written, and those the file lacks; the file's entries
// for everything else, so templates another context or process learned
// stay, and so do their newer values. whole tells whether mine holds every
// entry as written.
std::vector<TemplateRef> union_refs(const SourceTemplates& mine, const SourceTemplates& disk,
                                    bool& whole) {
  std::vector<TemplateRef> refs;
  refs.reserve(mine.templates.size() + disk.templates.size());
  for (const auto& [tid, t] : mine.templates) {
    if (mine.unsaved.contains(tid) || !disk.templates.contains(tid))
      refs.push_back(template_ref(tid, t));
  }
  whole = true;
  for (const auto& [tid, t] : disk.templates) {
    if (mine.unsaved.contains(tid) && mine.templates.contains(tid)) continue;
    refs.push_back(template_ref(tid, t));
    whole = whole && same_template(mine, disk, tid);
  }
  return refs;
}

}  // namespace

std::string registry_text(uint32_t aid, const SourceTemplates& reg) {
  std::vector<TemplateRef> refs;
  refs.reserve(reg.templates.size());
  for (const auto& [tid, t] : reg.templates) refs.push_back(template_ref(tid, t));
  return write_text(aid, refs, reg.replay_window);
}

Result<SourceTemplates> parse_registry_text(std::string_view text) {
  JsonDoc doc;
  if (doc.parse(text) != JsonError::kNone) return Error::kInvalid;
  RecordReader file(doc.root(), kFileShape);
  std::string_view aid;
  file.get_string(0, aid);  // type-checked only; the file name decides the source
  uint64_t window = 0;
  const bool has_window = file.get_uint(2, window, kMaxFrameTimestamp);
  if (file.error() != JsonError::kNone) return Error::kInvalid;

  SourceTemplates reg;
  if (has_window) reg.replay_window = window;
  if (!file.has(1)) return reg;
  JsonMemberIter members;
  if (file.value(1).get_object(members) != JsonError::kNone) return Error::kInvalid;

  // Members with template-id keys, in text order; when an id comes twice the
  // later member replaces the earlier one whole, before anything is entered.
  std::vector<std::pair<uint32_t, JsonValue>> picked;
  std::string_view key;
  JsonValue value;
  while (members.next(key, value)) {
    uint32_t tid;
    if (parse_u32_decimal(key, tid)) picked.emplace_back(tid, value);
  }
  std::stable_sort(picked.begin(), picked.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (size_t i = 0; i < picked.size(); ++i) {
    if (i + 1 < picked.size() && picked[i + 1].first == picked[i].first) continue;
    if (read_template(picked[i].second, picked[i].first, reg) != JsonError::kNone) {
      return Error::kInvalid;
    }
  }
  return reg;
}

uint64_t text_stamp(std::string_view text) {
  const uint64_t h = std::hash<std::string_view>{}(text);
  return h == 0 ? 1 : h;
}

MergeOutcome merge_registry_text(uint32_t aid, const SourceTemplates& mine,
                                 const std::string* current, std::string& out, uint64_t& stamp) {
  if (current != nullptr && (file_stamp(mine) == 0 || text_stamp(*current) != file_stamp(mine))) {
    Result<SourceTemplates> disk = parse_registry_text(*current);
    if (!disk.ok()) return MergeOutcome::kUnloadable;
    return merge_registry_templates(aid, mine, &*disk, out, stamp);
  }
  return merge_registry_templates(aid, mine, nullptr, out, stamp);
}

MergeOutcome merge_registry_templates(uint32_t aid, const SourceTemplates& mine,
                                      const SourceTemplates* disk, std::string& out,
                                      uint64_t& stamp) {
  const SourceTemplates none;
  const SourceTemplates& on_disk = disk != nullptr ? *disk : none;
  bool whole = true;
  std::vector<TemplateRef> refs = union_refs(mine, on_disk, whole);
  // The window of whoever moved it last: mine when it moved since the file
  // was read or written (a reset too), else the file's.
  std::optional<uint64_t> window = mine.replay_window;
  if (!mine.window_unsaved && on_disk.replay_window) window = on_disk.replay_window;
  if (window != mine.replay_window) whole = false;
  out = write_text(aid, std::move(refs), window);
  if (out.size() > kMaxRegistryFileBytes) {
    count(Counter::kRefusedFileBytes);
    return MergeOutcome::kTooLarge;
  }
  stamp = whole ? text_stamp(out) : 0;
  return MergeOutcome::kOk;
}

}  // namespace tv
