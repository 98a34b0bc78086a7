#include "tvz_bucket.h"

#include <algorithm>
#include <cstring>

#include "tesseravolta_veziza.h"
#include "tvz_fleet.h"
#include "tvz_parse.h"

namespace tvz::fleet {
namespace {

constexpr std::string_view kAppliedMember = "{\"applied_seq\":";
constexpr std::string_view kWindowMember = "\"replay_ts\":";

// Reads the digits at the front of text into out and drops them and the
// comma after them; false when there are none.
bool take_number(std::string_view& text, uint64_t& out) {
  const size_t end = text.find_first_not_of("0123456789");
  if (end == 0 || end == std::string_view::npos ||
      !parse_uint(text.substr(0, end), UINT64_MAX, out)) {
    return false;
  }
  text.remove_prefix(end);
  if (text.starts_with(',')) text.remove_prefix(1);
  return true;
}

}  // namespace

BucketDocument parse_bucket_document(std::string_view doc) {
  BucketDocument d;
  const size_t brace = doc.find('{');
  d.members = brace == std::string_view::npos ? std::string_view() : doc.substr(brace + 1);
  std::string_view rest = doc.substr(std::min(doc.size(), kAppliedMember.size()));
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
  if (members.find('"') == std::string_view::npos) {  // no templates
    doc += ",\"templates\":{}}";
  } else {
    doc += ",";
    doc.append(members);
  }
  return doc;
}

BucketStore::BucketStore(kvStore* kv) : kv_(kv) {
  const tv_registry_store_v1 store{this, &BucketStore::load, &BucketStore::save};
  tv_registry_store_set_v1(&store);
}

BucketStore::~BucketStore() { tv_registry_store_set_v1(nullptr); }

SourceCopy& BucketStore::copy(uint64_t ctx, uint32_t aid) { return copies_[{ctx, aid}]; }

SourceCopy* BucketStore::find(std::string_view root, uint32_t aid) {
  uint64_t ctx = 0;
  if (!parse_uint(root, UINT64_MAX, ctx)) return nullptr;
  auto it = copies_.find({ctx, aid});
  return it == copies_.end() ? nullptr : &it->second;
}

int64_t BucketStore::load(void* user, const char* root, size_t root_len, uint32_t aid, char* buf,
                          size_t cap) {
  const SourceCopy* c = static_cast<BucketStore*>(user)->find({root, root_len}, aid);
  if (c == nullptr || c->registry.empty()) return -1;
  if (c->registry.size() <= cap) std::memcpy(buf, c->registry.data(), c->registry.size());
  return static_cast<int64_t>(c->registry.size());
}

int32_t BucketStore::save(void* user, const char* root, size_t root_len, uint32_t aid,
                          const char* doc, size_t len) {
  SourceCopy* c = static_cast<BucketStore*>(user)->find({root, root_len}, aid);
  if (c == nullptr) return 0;
  c->registry.assign(doc, len);
  return 1;
}

bool BucketStore::fetch(uint64_t ctx, uint32_t aid, SourceCopy& c, std::string& error) {
  kvEntry* raw = nullptr;
  const std::string key = subject_key(ctx, aid);
  const natsStatus s = kvStore_Get(&raw, kv_, key.c_str());
  Owned<kvEntry> entry(raw);
  if (s != NATS_OK && s != NATS_NOT_FOUND) {
    error = nats_error("template bucket", s);
    return false;
  }
  c = SourceCopy{};
  c.current = true;
  if (s != NATS_OK) return true;
  c.revision = kvEntry_Revision(raw);
  // The library skips the fleet's members: the whole value is its document.
  c.registry.assign(static_cast<const char*>(kvEntry_Value(raw)),
                    static_cast<size_t>(kvEntry_ValueLen(raw)));
  const BucketDocument d = parse_bucket_document(c.registry);
  c.applied = d.applied;
  c.window = d.window;
  return true;
}

BucketStore::Commit BucketStore::commit(uint64_t ctx, uint32_t aid, SourceCopy& c,
                                        uint64_t applied, std::optional<uint64_t> window,
                                        bool empty, std::string& error) {
  value_ = compose_bucket_document(
      applied, window, empty ? std::string_view() : parse_bucket_document(c.registry).members);
  const std::string key = subject_key(ctx, aid);
  uint64_t revision = 0;
  const int len = static_cast<int>(value_.size());
  const natsStatus s =
      c.revision == 0 ? kvStore_Create(&revision, kv_, key.c_str(), value_.data(), len)
                      : kvStore_Update(&revision, kv_, key.c_str(), value_.data(), len, c.revision);
  if (s == NATS_OK) {
    c.revision = revision;
    c.applied = applied;
    c.window = window;
    if (empty) c.registry.clear();
    return Commit::kStored;
  }
  c.current = false;
  if (transient(s)) {
    error = nats_error("template bucket", s);
    return Commit::kFailed;
  }
  return Commit::kRaced;
}

}  // namespace tvz::fleet
