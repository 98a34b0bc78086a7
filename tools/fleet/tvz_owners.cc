/*
 * Divides a fixed number of partitions among the running serves through leases in a key-value
 * bucket. start() settles the partition count and opens the watch that round() reads through
 * drain(), so it must succeed first. Each round() writes a heartbeat, brings seen_ up to date,
 * renews the leases in held_, then reports a surplus or takes free partitions up to an even share.
 * A lease write names the revision it replaces, so when two serves go for one partition the server
 * accepts only one.
 */
#include "tvz_owners.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <thread>

namespace tvz::fleet {

namespace {

constexpr char kHeartbeatPrefix[] = "s.";
constexpr char kPartitionsKey[] = "partitions";

// A bucket key may hold letters, digits and "-_=/." only.
std::string key_safe(std::string_view text) {
  std::string out;
  for (const char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    out += ok ? c : '_';
  }
  return out;
}

}  // namespace

std::string new_serve_id() {
  char host[64] = {};
  if (gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  std::random_device random;
  char tail[24];
  // The random part keeps ids apart when a restarted process on the same host gets the same pid
  // again.
  std::snprintf(tail, sizeof tail, "%ld-%04x", static_cast<long>(getpid()), random() & 0xffff);
  return key_safe(std::string(host).substr(0, 40)) + "-" + tail;
}

// kv is borrowed and must outlive this object; partitions must be at least 1, because round()
// takes a remainder by it.
Owners::Owners(kvStore* kv, std::string id, uint32_t partitions, std::chrono::milliseconds lease)
    : kv_(kv), id_(std::move(id)), partitions_(partitions), lease_(lease) {}

// Leases are not given back here: without leave() the other serves wait until they expire.
Owners::~Owners() {
  if (watcher_ != nullptr) kvWatcher_Destroy(watcher_);
}

bool Owners::start(std::string& error) {
  const std::string count = std::to_string(partitions_);
  // A bucket just made in a cluster may answer "not found" or time out for a
  // moment: asked again for up to 30 s.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    uint64_t revision = 0;
    // Create succeeds only for the first serve; the others read the stored count below and must
    // agree with it.
    natsStatus s = kvStore_CreateString(&revision, kv_, kPartitionsKey, count.c_str());
    if (s == NATS_OK) break;
    kvEntry* raw = nullptr;
    s = kvStore_Get(&raw, kv_, kPartitionsKey);
    Owned<kvEntry> entry(raw);
    if (s == NATS_OK) {
      const std::string held(static_cast<const char*>(kvEntry_Value(raw)),
                             static_cast<size_t>(kvEntry_ValueLen(raw)));
      if (held == count) break;
      error = "the fleet reads " + held + " partitions (bucket tv_owners), not " + count +
              " (--partitions, which must also be the server's mapping)";
      return false;
    }
    if ((s != NATS_NOT_FOUND && !transient(s)) || std::chrono::steady_clock::now() >= end) {
      error = nats_error("tv_owners", s);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  kvWatchOptions wo;
  kvWatchOptions_Init(&wo);
  const natsStatus s = kvStore_WatchAll(&watcher_, kv_, &wo);
  if (s != NATS_OK) {
    error = nats_error("tv_owners watch", s);
    return false;
  }
  return true;
}

void Owners::drain() {
  for (;;) {
    kvEntry* raw = nullptr;
    // Waits at most 1 ms, so the loop ends once no more updates are queued.
    if (kvWatcher_Next(&raw, watcher_, 1) != NATS_OK) return;
    if (raw == nullptr) continue;  // the end of the initial values
    Owned<kvEntry> entry(raw);
    Seen& s = seen_[kvEntry_Key(raw)];
    if (kvEntry_Revision(raw) < s.revision) continue;
    s.revision = kvEntry_Revision(raw);
    s.created = kvEntry_Created(raw);
    s.deleted = kvEntry_Operation(raw) != kvOp_Put;
    s.value.assign(static_cast<const char*>(kvEntry_Value(raw)),
                   static_cast<size_t>(kvEntry_ValueLen(raw)));
  }
}

// Writes only if the key is still at revision last, 0 meaning it must not exist. On false another
// serve may have written first, or the server was not reached.
bool Owners::put_lease(uint32_t p, uint64_t last, const std::string& value, uint64_t& revision) {
  const std::string k = key(p);
  const int len = static_cast<int>(value.size());
  const natsStatus s = last == 0
                           ? kvStore_Create(&revision, kv_, k.c_str(), value.data(), len)
                           : kvStore_Update(&revision, kv_, k.c_str(), value.data(), len, last);
  return s == NATS_OK;
}

bool Owners::holds(uint32_t p) const {
  const auto it = held_.find(p);
  // The holder stops relying on a lease after two thirds of it, while others wait for all of it:
  // with 30 s, 20 s against 30 s, which leaves 10 s of margin.
  return it != held_.end() && Clock::now() - it->second.renewed < lease_ * 2 / 3;
}

bool Owners::renew(uint32_t p) {
  const auto it = held_.find(p);
  if (it == held_.end()) return false;
  uint64_t revision = 0;
  // Taken before the write, so the local age of the lease is never less than its age on the
  // server.
  const Clock::time_point at = Clock::now();
  if (!put_lease(p, it->second.revision, id_, revision)) return holds(p);
  it->second = {revision, at};
  return true;
}

void Owners::release(uint32_t p) {
  const auto it = held_.find(p);
  if (it == held_.end()) return;
  uint64_t revision = 0;
  // An empty value marks the partition free at once. If another serve has taken it meanwhile, the
  // revision no longer matches and its lease stays untouched.
  put_lease(p, it->second.revision, "", revision);
  held_.erase(it);
}

void Owners::leave() {
  while (!held_.empty()) release(held_.begin()->first);
  const std::string heartbeat = std::string(kHeartbeatPrefix).append(id_);
  kvStore_Delete(kv_, heartbeat.c_str());
}

bool Owners::round(Round& r, std::string& error) {
  r = Round{};
  const Clock::time_point started = Clock::now();
  next_ = started + lease_ / 3;
  // The heartbeat, and with it the server's time now.
  const std::string heartbeat = std::string(kHeartbeatPrefix).append(id_);
  uint64_t revision = 0;
  natsStatus s = kvStore_PutString(&revision, kv_, heartbeat.c_str(), id_.c_str());
  kvEntry* raw = nullptr;
  if (s == NATS_OK) s = kvStore_Get(&raw, kv_, heartbeat.c_str());
  Owned<kvEntry> mine(raw);
  bool reached = s == NATS_OK;
  if (!reached) error = nats_error("tv_owners", s);
  // Ages of other serves' entries are measured from this server timestamp, so the hosts' clocks
  // need not agree.
  const int64_t now = reached ? kvEntry_Created(raw) : 0;
  const int64_t lease_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(lease_).count();
  drain();

  // Renewals first: a lease this serve cannot renew in time is lost.
  for (auto it = held_.begin(); it != held_.end();) {
    uint64_t rev = 0;
    const uint32_t p = it->first;
    if (reached && put_lease(p, it->second.revision, id_, rev)) {
      it->second = {rev, started};
      ++it;
      continue;
    }
    const auto seen = seen_.find(key(p));
    const bool taken_by_other =
        reached && seen != seen_.end() && seen->second.revision > it->second.revision;
    // A failed renewal alone does not lose the partition; it stays until a newer revision shows up
    // or two thirds of the lease have passed. r.lost is filled even when the round returns false.
    if (taken_by_other || Clock::now() - it->second.renewed >= lease_ * 2 / 3) {
      r.lost.push_back(p);
      it = held_.erase(it);
    } else {
      ++it;
    }
  }
  if (!reached) return false;

  live_ = 1;
  for (const auto& [k, seen] : seen_) {
    if (k.starts_with(kHeartbeatPrefix) && k != heartbeat && !seen.deleted &&
        now - seen.created < lease_ns) {
      ++live_;
    }
  }
  // The first round only says this serve is there, so that serves started
  // together see each other before they take their shares.
  if (!announced_) {
    announced_ = true;
    return true;
  }
  // Rounded up so that the shares cover every partition: 16 partitions and 3 live serves give (16
  // + 2) / 3 = 6.
  const size_t share = (partitions_ + live_ - 1) / live_;
  // Above the share: the highest partitions go back (the caller snapshots
  // them first, then releases them).
  size_t keep = held_.size();
  for (auto it = held_.rbegin(); it != held_.rend() && keep > share; ++it, --keep) {
    // Still in held_ and renewed until the caller releases it. With 16 held and a share of 8,
    // partitions 15 down to 8 are listed if all 16 exist.
    r.surplus.push_back(it->first);
  }
  // Free partitions, starting at a place of this serve's own so that serves
  // starting together try different ones first.
  const uint32_t offset = static_cast<uint32_t>(std::hash<std::string>{}(id_) % partitions_);
  for (uint32_t i = 0; i < partitions_ && held_.size() < share; ++i) {
    // Wraps around: with 8 partitions and offset 5 the order is 5, 6, 7, 0, 1 and so on.
    const uint32_t p = (offset + i) % partitions_;
    if (held_.count(p) != 0) continue;
    const auto seen = seen_.find(key(p));
    uint64_t last = 0;
    if (seen != seen_.end()) {
      const Seen& e = seen->second;
      const bool free = e.deleted || e.value.empty() || now - e.created >= lease_ns;
      if (!free) continue;
      last = e.deleted ? 0 : e.revision;  // a deleted key is created again
    }
    uint64_t rev = 0;
    // seen_ may be out of date; the revision check then makes the write fail and the partition is
    // skipped until a later round.
    if (put_lease(p, last, id_, rev)) {
      held_[p] = {rev, started};
      r.taken.push_back(p);
    }
  }
  return true;
}

}  // namespace tvz::fleet
