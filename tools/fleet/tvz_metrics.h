// What tvz gateway and tvz serve count, and the Prometheus text they serve
// with --metrics HOST:PORT from a thread of their own.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "tvz_wire.h"

namespace tvz::fleet {

// kReading: a message of gateway --subscribe that holds no reading.
// kRefused: a packet its source's key refused (unauthenticated or a replay).
enum class ErrorKind { kDecode, kOrder, kSubject, kPublish, kStore, kReading, kRefused, kCount };

// Why a packet went to the dead letters: no packet frame; a frame of another
// source than its subject's, or in another partition than its source's; a
// frame the library refused as damaged (its checks); refused by its source's
// key (unauthenticated) or as a replay; a base the receiver does not hold
// (stale) or a template it does not know; a source the receiver let go of
// to stay within its memory budget; anything else the library said.
enum class DeadReason {
  kFraming,
  kSource,
  kDamaged,
  kUnauthenticated,
  kReplay,
  kStale,
  kUnknownTemplate,
  kLetGo,
  kUnreadable,
  kCount
};

// What serve shows of one partition: whether this process owns it, the
// packets its consumer holds beyond those delivered, and the time of its
// last snapshot (milliseconds on the steady clock; 0: none yet).
struct PartitionView {
  std::atomic<bool> owned{false};
  std::atomic<uint64_t> lag{0};
  std::atomic<int64_t> snapshot_ms{0};
};

struct Metrics {
  using Counter = std::atomic<uint64_t>;
  std::array<Counter, static_cast<size_t>(PacketKind::kCount)> packets{};
  std::array<Counter, static_cast<size_t>(ErrorKind::kCount)> errors{};
  Counter readings{};      // readings read (gateway) or written (serve)
  Counter redeliveries{};  // packets delivered more than once
  Counter duplicates{};    // packets seen again after their reading was out
  std::array<Counter, static_cast<size_t>(DeadReason::kCount)> dead_letters{};
  Counter lost_races{};  // another receiver stored the same source first
  Counter bytes_in{};
  Counter bytes_out{};

  void count(PacketKind k) {
    packets[static_cast<size_t>(k)].fetch_add(1, std::memory_order_relaxed);
  }
  void count(ErrorKind k) {
    errors[static_cast<size_t>(k)].fetch_add(1, std::memory_order_relaxed);
  }
  void count(DeadReason r) {
    dead_letters[static_cast<size_t>(r)].fetch_add(1, std::memory_order_relaxed);
  }
  // serve: its id and its view of the partitions (set before the metrics
  // server starts).
  std::string owner;
  std::unique_ptr<PartitionView[]> partitions;
  uint32_t partition_count = 0;
  void set_partitions(uint32_t n) {
    partitions = std::make_unique<PartitionView[]>(n);
    partition_count = n;
  }
  static void add(Counter& c, uint64_t n = 1) { c.fetch_add(n, std::memory_order_relaxed); }
};

// One line of what a run did, for the end of gateway and serve: readings,
// packets by kind and bytes (those of the packets a gateway published, or
// a serve read).
std::string summary_line(const Metrics& m, const char* command);

// The Prometheus text exposition of m and of the library's counters.
std::string prometheus_text(const Metrics& m, const char* command);

// Serves prometheus_text at /metrics on a thread until destroyed.
class MetricsServer {
 public:
  MetricsServer();
  ~MetricsServer();
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;
  // address is HOST:PORT; false with a message when it cannot listen.
  bool start(const std::string& address, const Metrics& m, const char* command, std::string& error);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tvz::fleet
