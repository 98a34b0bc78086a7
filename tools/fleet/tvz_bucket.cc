/*
 * Keeps each held source's registry document in memory, serves it to the library through
 * callbacks, and copies it to and from the key-value bucket. SourceStore::load checks a bucket
 * value and places it in Source::registry, where load_doc hands it out and save_doc replaces it.
 * SourceStore::write joins the library members of that document with the source's current sequence
 * and window. Documents and markers both go out through put, which needs the revision from the
 * last read or write and updates it for the next one.
 */
#include "tvz_bucket.h"

#include <simdjson.h>

#include <algorithm>
#include <cstring>

#include "tesseravolta_veziza.h"
#include "tvz_fleet.h"
#include "tvz_parse.h"

namespace tvz::fleet {
namespace {

constexpr std::string_view kAppliedMember = "{\"applied_seq\":";
constexpr std::string_view kWindowMember = "\"replay_ts\":";
constexpr std::string_view kMarkerMember = "{\"seq\":";

// Reads the digits at the front of text into out and drops them and the
// comma after them; false when there are none.
bool take_number(std::string_view& text, uint64_t& out) {
  const size_t end = text.find_first_not_of("0123456789");
  // Digits that run to the end of text are refused too, since a number inside a document is
  // followed at least by a brace. On failure text keeps its digits.
  if (end == 0 || end == std::string_view::npos ||
      !parse_uint(text.substr(0, end), UINT64_MAX, out)) {
    return false;
  }
  text.remove_prefix(end);
  if (text.starts_with(',')) text.remove_prefix(1);
  return true;
}

std::string value_of(kvEntry* e) {
  return std::string(static_cast<const char*>(kvEntry_Value(e)),
                     static_cast<size_t>(kvEntry_ValueLen(e)));
}

}  // namespace

// Splits by prefix, without a JSON parser, so it relies on the exact spelling and order that
// compose_bucket_document writes. {"applied_seq":7,"replay_ts":90,"aid":"3"} gives applied 7,
// window 90 and members "aid":"3"}.
BucketDocument parse_bucket_document(std::string_view doc) {
  BucketDocument d;
  const size_t brace = doc.find('{');
  d.members = brace == std::string_view::npos ? std::string_view() : doc.substr(brace + 1);
  // This runs before the prefix is checked, and substr throws when its start lies beyond the end,
  // hence the min for short documents.
  std::string_view rest = doc.substr(std::min(doc.size(), kAppliedMember.size()));
  // A document that does not begin with the sequence returns here with applied 0, no window, and
  // everything after its first brace as members.
  if (!doc.starts_with(kAppliedMember) || !take_number(rest, d.applied)) return d;
  if (uint64_t window = 0; rest.starts_with(kWindowMember)) {
    rest.remove_prefix(kWindowMember.size());
    if (take_number(rest, window)) d.window = window;
  }
  d.members = rest;
  return d;
}

std::string compose_bucket_document(uint64_t applied, std::optional<uint64_t> window,
                                    std::string_view members) {
  std::string doc(kAppliedMember);
  doc += std::to_string(applied);
  if (window) {
    doc += ",";
    doc += kWindowMember;
    doc += std::to_string(*window);
  }
  // Without a quote there is no member name, as with an empty registry or a bare closing brace;
  // appending that after a comma would not be JSON. Otherwise members brings its own closing
  // brace.
  if (members.find('"') == std::string_view::npos) {  // no templates
    doc += ",\"templates\":{}}";
  } else {
    doc += ",";
    doc.append(members);
  }
  return doc;
}

std::string check_bucket_document(std::string_view doc, uint32_t aid, BucketDocument& d) {
  d = BucketDocument{};
  simdjson::dom::parser parser;
  simdjson::dom::object root;
  const simdjson::padded_string text(doc);
  if (parser.parse(text).get(root) != simdjson::SUCCESS) return "it is not a JSON object";
  // Reading as unsigned makes a negative or fractional sequence fail here as well as a missing
  // one.
  if (root["applied_seq"].get(d.applied) != simdjson::SUCCESS) {
    return "it has no \"applied_seq\"";
  }
  if (simdjson::dom::element w; root["replay_ts"].get(w) == simdjson::SUCCESS) {
    uint64_t window = 0;
    if (w.get(window) != simdjson::SUCCESS) return "its \"replay_ts\" is not a number";
    d.window = window;
  }
  if (simdjson::dom::element t; root["templates"].get(t) == simdjson::SUCCESS && !t.is_object()) {
    return "its \"templates\" are not an object";
  }
  // Only a string "aid" that differs is refused; a document without one passes.
  if (std::string_view a; root["aid"].get(a) == simdjson::SUCCESS && a != std::to_string(aid)) {
    return "it is the document of source " + std::string(a);
  }
  return "";
}

SourceStore::SourceStore(kvStore* kv) : kv_(kv) {
  // The library gets this object's address as the user pointer, so the store must stay where it is
  // while registered.
  const tv_registry_store_v1 store{this, &SourceStore::load_doc, &SourceStore::save_doc};
  tv_registry_store_set_v1(&store);
}

SourceStore::~SourceStore() { tv_registry_store_set_v1(nullptr); }

Source* SourceStore::find(uint64_t ctx, uint32_t aid) {
  const auto it = sources_.find({ctx, aid});
  return it == sources_.end() ? nullptr : &it->second;
}

Source& SourceStore::add(uint64_t ctx, uint32_t aid, uint32_t partition) {
  auto [it, added] = sources_.try_emplace({ctx, aid});
  // A source already held keeps its partition and its state; the partition argument counts only
  // for a new one.
  if (added) {
    it->second.ctx = ctx;
    it->second.aid = aid;
    it->second.partition = partition;
  }
  return it->second;
}

void SourceStore::erase(uint64_t ctx, uint32_t aid) { sources_.erase({ctx, aid}); }

Source* SourceStore::find(std::string_view root, uint32_t aid) {
  uint64_t ctx = 0;
  // A root that is not a decimal context id finds no source, so load_doc answers -1 and save_doc
  // answers 0.
  if (!parse_uint(root, UINT64_MAX, ctx)) return nullptr;
  return find(ctx, aid);
}

int64_t SourceStore::load_doc(void* user, const char* root, size_t root_len, uint32_t aid,
                              char* buf, size_t cap) {
  const Source* s = static_cast<SourceStore*>(user)->find({root, root_len}, aid);
  if (s == nullptr || s->registry.empty()) return -1;
  // The full size is returned even when buf is too small and nothing was copied, so the caller can
  // tell how much room is needed.
  if (s->registry.size() <= cap) std::memcpy(buf, s->registry.data(), s->registry.size());
  return static_cast<int64_t>(s->registry.size());
}

int32_t SourceStore::save_doc(void* user, const char* root, size_t root_len, uint32_t aid,
                              const char* doc, size_t len) {
  Source* s = static_cast<SourceStore*>(user)->find({root, root_len}, aid);
  if (s == nullptr) return 0;
  s->registry.assign(doc, len);
  return 1;
}

SourceStore::Load SourceStore::load(Source& s, uint64_t stream_last, std::string& why) {
  kvEntry* raw = nullptr;
  const std::string key = subject_key(s.ctx, s.aid);
  const natsStatus st = kvStore_Get(&raw, kv_, key.c_str());
  Owned<kvEntry> entry(raw);
  if (st == NATS_NOT_FOUND) return Load::kNone;
  if (st != NATS_OK) {
    why = nats_error("tv_registry", st);
    return Load::kFailed;
  }
  // Taken before the checks, so that a refused document can still be replaced: with revision 0 the
  // next write would try to create a key that exists.
  s.revision = kvEntry_Revision(raw);
  std::string doc = value_of(raw);
  BucketDocument d;
  why = check_bucket_document(doc, s.aid, d);
  // With stream_last 100, a document at 120 claims packets the stream does not have, so its
  // templates cannot be matched to a position in it.
  if (why.empty() && d.applied > stream_last) {
    why = "its \"applied_seq\" " + std::to_string(d.applied) +
          " lies beyond the packet stream (last sequence " + std::to_string(stream_last) + ")";
  }
  if (!why.empty()) return Load::kRefused;
  s.applied = d.applied;
  s.window = d.window;
  s.registry = std::move(doc);
  return Load::kFound;
}

// Revision 0 means the key must not exist yet. If this call holds revision 5 and another process
// left 8, the first update fails, the read gives 8, and the second update runs against 8. Callers
// must go by the return value, since error keeps the first attempt's text even when the second
// succeeds.
bool SourceStore::put(const std::string& key, const std::string& value, uint64_t& revision,
                      std::string& error) {
  const int len = static_cast<int>(value.size());
  for (int attempt = 0; attempt < 2; ++attempt) {
    uint64_t written = 0;
    const natsStatus s =
        revision == 0 ? kvStore_Create(&written, kv_, key.c_str(), value.data(), len)
                      : kvStore_Update(&written, kv_, key.c_str(), value.data(), len, revision);
    if (s == NATS_OK) {
      revision = written;
      return true;
    }
    // A transient failure ends the call with revision unchanged, leaving the retry to the caller.
    if (transient(s)) {
      error = nats_error("tv_registry", s);
      return false;
    }
    // Another process wrote the key since: the revision it left.
    kvEntry* raw = nullptr;
    const natsStatus g = kvStore_Get(&raw, kv_, key.c_str());
    Owned<kvEntry> entry(raw);
    if (g != NATS_OK && g != NATS_NOT_FOUND) {
      error = nats_error("tv_registry", g);
      return false;
    }
    // A key that has been deleted resets the revision to 0, so the next attempt creates it. The
    // new revision is kept even if both attempts fail.
    revision = g == NATS_OK ? kvEntry_Revision(raw) : 0;
    error = nats_error("tv_registry", s);
  }
  return false;
}

bool SourceStore::write(Source& s, std::string& error) {
  // Parsing strips any fleet members a loaded document still carries, so the old sequence and
  // window are not written a second time beside the current ones.
  value_ = compose_bucket_document(s.applied, s.window, parse_bucket_document(s.registry).members);
  if (!put(subject_key(s.ctx, s.aid), value_, s.revision, error)) return false;
  // Cleared only after the bucket took the value, so a failed write leaves the source marked for
  // another try.
  s.dirty = false;
  return true;
}

bool SourceStore::read_marker(uint32_t p, uint64_t& seq, uint64_t& revision, std::string& refused,
                              std::string& error) {
  seq = 0;
  revision = 0;
  kvEntry* raw = nullptr;
  const std::string key = std::string("p").append(std::to_string(p));
  const natsStatus s = kvStore_Get(&raw, kv_, key.c_str());
  Owned<kvEntry> entry(raw);
  if (s == NATS_NOT_FOUND) return true;
  if (s != NATS_OK) {
    error = nats_error("tv_registry", s);
    return false;
  }
  revision = kvEntry_Revision(raw);
  const std::string value = value_of(raw);
  std::string_view rest(value);
  // The comma expression drops the prefix once it has matched and yields false, letting the chain
  // go on to the number. {"seq":42} leaves 42}, then a lone brace, which must be all that remains.
  if (!rest.starts_with(kMarkerMember) || (rest.remove_prefix(kMarkerMember.size()), false) ||
      !take_number(rest, seq) || rest != "}") {
    // The revision stays set, so write_marker can replace the refused marker.
    seq = 0;
    refused = "its marker " + key + " is not {\"seq\":N}";
  }
  return true;
}

bool SourceStore::write_marker(uint32_t p, uint64_t seq, uint64_t& revision, std::string& error) {
  const std::string value = std::string(kMarkerMember) + std::to_string(seq) + "}";
  return put(std::string("p").append(std::to_string(p)), value, revision, error);
}

}  // namespace tvz::fleet
