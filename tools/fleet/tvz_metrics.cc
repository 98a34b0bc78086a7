/*
 * Turns the counters in Metrics into text, as a Prometheus page in prometheus_text and as one
 * closing line in summary_line, and serves the page over HTTP through MetricsServer. The page is
 * built anew for each request: metric writes a family's header, sample writes one value, and
 * library_counters adds what the library reports about itself. The server's thread reads the same
 * Metrics that count() and add() change, with relaxed atomic loads and no lock, so the values on
 * one page may come from slightly different moments.
 */
#include "tvz_metrics.h"

#include <httplib.h>
#include <simdjson.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <thread>

#include "tesseravolta_veziza.h"

namespace tvz::fleet {
namespace {

// prometheus_text picks a name by the counter's index, so these must follow the order of the enum,
// with a name for each value before kCount.
constexpr const char* kPacketKinds[] = {"full", "unchanged", "diff", "other"};  // by PacketKind
constexpr const char* kErrorKinds[] = {"decode", "order",   "subject", "publish",
                                       "store",  "reading", "refused"};
constexpr const char* kDeadReasons[] = {"framing",          "source",        "damaged",
                                        "unauthenticated",  "replay",        "stale",
                                        "unknown_template", "source_let_go", "unreadable"};
// This checks the number of names, not their order: two swapped names still compile, and each
// count would then appear under the other's reason.
static_assert(std::size(kDeadReasons) == static_cast<size_t>(DeadReason::kCount));

// Call it once for each family, before the family's first sample.
void metric(std::string& out, const std::string& name, const char* type, const char* help) {
  for (const std::string_view piece :
       {"# HELP ", name.c_str(), " ", help, "\n# TYPE ", name.c_str(), " ", type, "\n"}) {
    out += piece;
  }
}

// labels goes between the braces as it is, so the caller writes the quotes and commas: the labels
// command="serve",kind="full" and the value 3 give tvz_packets_total{command="serve",kind="full"}
// 3.
void sample(std::string& out, const std::string& name, const std::string& labels, uint64_t v) {
  out += name;
  if (!labels.empty()) {
    out += '{';
    out += labels;
    out += '}';
  }
  out += ' ';
  out += std::to_string(v);
  out += '\n';
}

// name comes without its prefix: readings_total is written as tvz_readings_total.
void counter(std::string& out, const char* command, const char* name, const char* help,
             const Metrics::Counter& c) {
  const std::string full = std::string("tvz_") + name;
  metric(out, full, "counter", help);
  sample(out, full, std::string("command=\"") + command + "\"", c.load(std::memory_order_relaxed));
}

// The library's counters, one family per group with the key as a label.
void library_counters(std::string& out) {
  char buf[4096];
  // simdjson may read up to SIMDJSON_PADDING bytes past the end of its input, so that much of buf
  // is kept back from the library.
  const int32_t n = tv_counters_json_v1(buf, sizeof buf - simdjson::SIMDJSON_PADDING);
  if (n <= 0) return;
  // The parser owns the document that groups and keys point into, so it must live until both loops
  // are done.
  simdjson::dom::parser parser;
  simdjson::dom::object groups;
  if (parser.parse(buf, static_cast<size_t>(n), true).get(groups) != simdjson::SUCCESS) return;
  for (auto [group, members] : groups) {
    simdjson::dom::object keys;
    if (members.get(keys) != simdjson::SUCCESS) continue;
    const std::string name = "tv_library_" + std::string(group) + "_total";
    metric(out, name, "counter", "the library's process-wide counters (tv_counters_json_v1)");
    for (auto [key, value] : keys) {
      uint64_t v = 0;
      // A value that is not an unsigned integer, such as a string or a negative number, gets no
      // sample.
      if (value.get(v) == simdjson::SUCCESS) {
        sample(out, name, "kind=\"" + std::string(key) + "\"", v);
      }
    }
  }
}

}  // namespace

std::string prometheus_text(const Metrics& m, const char* command) {
  std::string out;
  const std::string cmd = std::string("command=\"") + command + "\"";
  metric(out, "tvz_packets_total", "counter", "packets by kind");
  for (size_t i = 0; i < m.packets.size(); ++i) {
    sample(out, "tvz_packets_total", cmd + ",kind=\"" + kPacketKinds[i] + "\"",
           m.packets[i].load(std::memory_order_relaxed));
  }
  metric(out, "tvz_errors_total", "counter", "errors by kind");
  for (size_t i = 0; i < m.errors.size(); ++i) {
    sample(out, "tvz_errors_total", cmd + ",kind=\"" + kErrorKinds[i] + "\"",
           m.errors[i].load(std::memory_order_relaxed));
  }
  counter(out, command, "readings_total", "readings read (gateway) or written (serve)", m.readings);
  counter(out, command, "redeliveries_total", "packets delivered more than once", m.redeliveries);
  counter(out, command, "duplicates_total", "packets seen again after their reading was out",
          m.duplicates);
  metric(out, "tvz_dead_letters_total", "counter", "packets sent to tv.dead, by reason");
  for (size_t i = 0; i < m.dead_letters.size(); ++i) {
    sample(out, "tvz_dead_letters_total", cmd + ",reason=\"" + kDeadReasons[i] + "\"",
           m.dead_letters[i].load(std::memory_order_relaxed));
  }
  counter(out, command, "lost_races_total", "sources another receiver stored first", m.lost_races);
  counter(out, command, "bytes_in_total", "bytes read: JSON (gateway) or packets (serve)",
          m.bytes_in);
  counter(out, command, "bytes_out_total", "bytes written: packets (gateway) or JSON (serve)",
          m.bytes_out);
  // partition_count stays 0 until set_partitions is called, and the partition gauges are then left
  // out altogether.
  if (m.partition_count > 0) {
    const int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now().time_since_epoch())
                               .count();
    const std::string owner = cmd + ",owner=\"" + m.owner + "\"";
    metric(out, "tvz_partition_owned", "gauge", "1 for each partition this serve reads");
    for (uint32_t p = 0; p < m.partition_count; ++p) {
      sample(out, "tvz_partition_owned", owner + ",partition=\"" + std::to_string(p) + "\"",
             m.partitions[p].owned.load(std::memory_order_relaxed) ? 1 : 0);
    }
    metric(out, "tvz_partition_lag", "gauge", "packets of an owned partition not yet delivered");
    metric(out, "tvz_partition_snapshot_age_seconds", "gauge",
           "seconds since an owned partition's last snapshot");
    std::string ages;
    for (uint32_t p = 0; p < m.partition_count; ++p) {
      const PartitionView& v = m.partitions[p];
      // A partition this process does not own appears as 0 in tvz_partition_owned and nowhere
      // else, so a lag or age left from an earlier ownership is not shown.
      if (!v.owned.load(std::memory_order_relaxed)) continue;
      const std::string labels = cmd + ",partition=\"" + std::to_string(p) + "\"";
      sample(out, "tvz_partition_lag", labels, v.lag.load(std::memory_order_relaxed));
      const int64_t at = v.snapshot_ms.load(std::memory_order_relaxed);
      if (at > 0) {
        // now_ms was read before the loop, so a snapshot stored since then can be later than it.
        // Without the max, a difference of -1500 ms would become -1 and then a huge unsigned
        // number. Otherwise the age is cut to whole seconds: 61500 - 60000 gives 1.
        sample(ages, "tvz_partition_snapshot_age_seconds", labels,
               static_cast<uint64_t>(std::max<int64_t>(0, now_ms - at) / 1000));
      }
    }
    out += ages;
  }
  library_counters(out);
  return out;
}

struct MetricsServer::Impl {
  httplib::Server server;
  std::thread thread;
};

MetricsServer::MetricsServer() : impl_(std::make_unique<Impl>()) {}

MetricsServer::~MetricsServer() {
  // The thread is joinable only after a start that succeeded. It uses impl_->server, so it has to
  // end before impl_ is freed: stop makes listen_after_bind return, and join waits for that.
  if (impl_->thread.joinable()) {
    impl_->server.stop();
    impl_->thread.join();
  }
}

bool MetricsServer::start(const std::string& address, const Metrics& m, const char* command,
                          std::string& error) {
  const size_t colon = address.rfind(':');
  int port = 0;
  // atoi gives 0 for text without a leading number, so the range check below refuses it together
  // with ports such as 70000.
  if (colon != std::string::npos) port = std::atoi(address.c_str() + colon + 1);
  if (colon == std::string::npos || port <= 0 || port > 65535) {
    error = "--metrics wants HOST:PORT, not \"" + address + "\"";
    return false;
  }
  const std::string host = address.substr(0, colon);
  // The handler runs after start has returned and holds m by reference and command by pointer, so
  // both must outlive this MetricsServer.
  impl_->server.Get("/metrics", [&m, command](const httplib::Request&, httplib::Response& res) {
    res.set_content(prometheus_text(m, command), "text/plain; version=0.0.4");
  });
  // Binding happens on the caller's thread, so a port in use is reported through error; only the
  // accept loop moves to the thread.
  if (!impl_->server.bind_to_port(host, port)) {
    error = "cannot listen on " + address;
    return false;
  }
  impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
  return true;
}

std::string summary_line(const Metrics& m, const char* command) {
  auto n = [](const Metrics::Counter& c) {
    return std::to_string(c.load(std::memory_order_relaxed));
  };
  auto kind = [&](PacketKind k) { return n(m.packets[static_cast<size_t>(k)]); };
  // The sum takes in the kind "other", which the line does not list: 5 full, 90 unchanged, 4
  // differential and 1 other make 100 packets.
  uint64_t packets = 0;
  for (const Metrics::Counter& c : m.packets) packets += c.load(std::memory_order_relaxed);
  uint64_t dead = 0;
  for (const Metrics::Counter& c : m.dead_letters) dead += c.load(std::memory_order_relaxed);
  const bool gateway = std::string_view(command) == "gateway";
  return "tvz " + std::string(command) + ": " + n(m.readings) + " readings, " +
         std::to_string(packets) + " packets (" + kind(PacketKind::kFull) + " full, " +
         kind(PacketKind::kUnchanged) + " unchanged, " + kind(PacketKind::kDifferential) +
         " differential), " + n(gateway ? m.bytes_out : m.bytes_in) + " packet bytes, " +
         std::to_string(dead) + " dead letters\n";
}

}  // namespace tvz::fleet
