/*
 * Keeps one process-wide array of atomic counters, indexed by the Counter value, and writes it out
 * as grouped JSON. Counting and reading touch a single slot with relaxed order, so they order no
 * other memory. The snapshot loads slot after slot while other threads may go on counting, so its
 * numbers need not belong to one instant.
 */
#include "wire/counters.h"

#include <array>
#include <atomic>
#include <string_view>

#include "wire/json_writer.h"

namespace tv {
namespace {

// kCount stands last in the enum, so its value is the number of counters.
constexpr size_t kCounters = static_cast<size_t>(Counter::kCount);

struct CounterName {
  std::string_view group;
  std::string_view name;
};

// In the order of the enum; consecutive entries of one group form one object.
constexpr std::array<CounterName, kCounters> kNames{{
    {"received", "full"},
    {"received", "unchanged"},
    {"received", "diff"},
    {"sent", "full"},
    {"sent", "unchanged"},
    {"sent", "diff"},
    {"errors", "invalid_json"},
    {"errors", "invalid_packet"},
    {"errors", "packet_too_short"},
    {"errors", "incomplete_header"},
    {"errors", "unknown_command"},
    {"errors", "crc16_mismatch"},
    {"errors", "receive_failed"},
    {"errors", "stale_base"},
    {"errors", "unauthenticated"},
    {"errors", "replay"},
    {"errors", "limit"},
    {"refused", "templates"},
    {"refused", "values"},
    {"refused", "signature_bytes"},
    {"refused", "context_bytes"},
    {"refused", "file_bytes"},
    {"refused", "registry_files"},
    {"registry", "loads"},
    {"registry", "load_failures"},
    {"registry", "saves"},
    {"registry", "save_failures"},
    {"registry", "moved_aside"},
    {"evicted", "contexts"},
    {"evicted", "sources"},
}};

std::array<std::atomic<uint64_t>, kCounters> g_counters{};

}  // namespace

void count(Counter c, uint64_t n) {
  g_counters[static_cast<size_t>(c)].fetch_add(n, std::memory_order_relaxed);
}

uint64_t counter_value(Counter c) {
  return g_counters[static_cast<size_t>(c)].load(std::memory_order_relaxed);
}

void append_counters_json(std::string& out) {
  JsonWriter j(out);
  j.begin_object();
  for (size_t i = 0; i < kCounters; ++i) {
    // A group opens where its name differs from the one before: "sent" at i = 3 first closes
    // "received". Entries of a group must stay adjacent, or its key would appear twice.
    if (i == 0 || kNames[i].group != kNames[i - 1].group) {
      if (i != 0) j.end_object();
      j.key(kNames[i].group);
      j.begin_object();
    }
    j.key(kNames[i].name);
    j.u64(g_counters[i].load(std::memory_order_relaxed));
  }
  j.end_object();
  j.end_object();
}

}  // namespace tv
