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

struct Metrics {
  using Counter = std::atomic<uint64_t>;
  std::array<Counter, static_cast<size_t>(PacketKind::kCount)> packets{};
  std::array<Counter, static_cast<size_t>(ErrorKind::kCount)> errors{};
  Counter readings{};      // readings read (gateway) or written (serve)
  Counter redeliveries{};  // packets delivered more than once
  Counter duplicates{};    // packets seen again after their reading was out
  Counter dead_letters{};
  Counter lost_races{};  // another receiver stored the same source first
  Counter bytes_in{};
  Counter bytes_out{};
  Counter consumer_lag{};  // packets the consumer holds that no one has fetched yet

  void count(PacketKind k) {
    packets[static_cast<size_t>(k)].fetch_add(1, std::memory_order_relaxed);
  }
  void count(ErrorKind k) {
    errors[static_cast<size_t>(k)].fetch_add(1, std::memory_order_relaxed);
  }
  static void add(Counter& c, uint64_t n = 1) { c.fetch_add(n, std::memory_order_relaxed); }
};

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
