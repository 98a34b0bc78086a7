// Who reads which partition of the packet stream. Every serve keeps a
// heartbeat in the bucket tv_owners (key "s.<id>") and holds leases there,
// one key per partition ("p<n>", value the owner's id), each written with
// compare-and-set: a serve renews its leases every third of the lease time,
// and takes a partition whose lease is free (no key, or an empty value) or
// whose last revision is older than the lease time. Ages are judged on the
// server's revision timestamps (the heartbeat the serve has just written
// tells the server's time), never on the serves' clocks. Each serve takes
// at most ceil(partitions / live serves), a live serve being one whose
// heartbeat is younger than the lease time, and gives back those above it,
// so a serve started later gets its share. A serve that could not renew a
// lease for two thirds of the lease time (on its own clock) stops reading
// that partition at once, before anyone may take it.
#pragma once

#include <nats/nats.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tvz_nats.h"

namespace tvz::fleet {

class Owners {
 public:
  using Clock = std::chrono::steady_clock;

  // Heartbeats and leases in kv, for a serve called id, of partitions
  // partitions, with leases of lease.
  Owners(kvStore* kv, std::string id, uint32_t partitions, std::chrono::milliseconds lease);
  ~Owners();
  Owners(const Owners&) = delete;
  Owners& operator=(const Owners&) = delete;

  // Starts watching the bucket; records the partition count, or refuses a
  // bucket kept for another count. False with a message.
  bool start(std::string& error);

  // What a round changed: partitions taken, lost (another owner holds them,
  // or this one could not renew in time) and held above this serve's share.
  struct Round {
    std::vector<uint32_t> taken, lost, surplus;
  };
  // One round of heartbeat, renewals and takes. False with a message when
  // the bucket could not be reached (leases not renewed in time are lost
  // then all the same).
  bool round(Round& r, std::string& error);
  // When the next round is due.
  Clock::time_point next_round() const { return next_; }

  // Whether this serve may still read p: it holds the lease and renewed it
  // within two thirds of the lease time.
  bool holds(uint32_t p) const;
  // Renews p's lease now (before a snapshot); false when it is not held.
  bool renew(uint32_t p);
  // Gives p back (an empty value, by compare-and-set) for another serve.
  void release(uint32_t p);
  // Gives every lease back and removes the heartbeat (a clean stop).
  void leave();

  const std::string& id() const { return id_; }
  uint32_t partitions() const { return partitions_; }
  size_t held() const { return held_.size(); }
  size_t live() const { return live_; }

 private:
  struct Seen {
    std::string value;
    uint64_t revision = 0;
    int64_t created = 0;  // server time of the revision, ns
    bool deleted = false;
  };
  struct Held {
    uint64_t revision = 0;
    Clock::time_point renewed;
  };
  void drain();
  bool put_lease(uint32_t p, uint64_t last, const std::string& value, uint64_t& revision);
  static std::string key(uint32_t p) {
    std::string k = "p";
    return k.append(std::to_string(p));
  }

  kvStore* kv_;
  std::string id_;
  uint32_t partitions_;
  std::chrono::milliseconds lease_;
  kvWatcher* watcher_ = nullptr;
  std::map<std::string, Seen> seen_;  // the bucket as the watcher told it
  std::map<uint32_t, Held> held_;
  size_t live_ = 1;
  bool announced_ = false;
  Clock::time_point next_{};
};

// A new serve id: host name and process id, with a random part.
std::string new_serve_id();

}  // namespace tvz::fleet
