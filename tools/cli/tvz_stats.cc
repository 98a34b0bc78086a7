// tvz stats: both sides in one process over a log of readings, a check that
// every reading came back as sent, and the savings table.
#include <algorithm>
#include <array>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <random>
#include <unordered_map>

#include "tvz_command.h"
#include "tvz_commands.h"
#include "tvz_compare.h"
#include "tvz_keys.h"

namespace tvz {
namespace {

using Clock = std::chrono::steady_clock;

// What the table shows.
struct Tally {
  uint64_t readings = 0;
  uint64_t json_bytes = 0;
  uint64_t wire_bytes = 0;
  std::array<uint64_t, static_cast<size_t>(PacketKind::kCount)> kinds{};  // packets by kind
  uint64_t no_packet = 0;
  uint64_t unreadable = 0;
  uint64_t mismatched = 0;
  bool lossy = false;  // the simulated link is on
  uint64_t lost = 0;   // packets the link dropped
  uint64_t stale = 0;  // packets the receiver reported stale
  Clock::duration send_time{};
  Clock::duration recv_time{};
};

// v with a k, M or G prefix from 1000 on.
std::string with_unit(double v, const char* unit) {
  static const char* const kPrefixes[] = {"", " k", " M", " G"};
  int p = 0;
  while (std::fabs(v) >= 1000 && p < 3) {
    v /= 1000;
    ++p;
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, p == 0 ? "%.0f%s%s" : "%.2f%s%s", v, kPrefixes[p], unit);
  return buf;
}

// A receiver's reply that says the packet was stale.
bool is_stale(std::string_view reply) {
  return reply.find("\"stale_base\"") != std::string_view::npos;
}

double ratio(uint64_t a, uint64_t b) {
  return b ? static_cast<double>(a) / static_cast<double>(b) : 0.0;
}

// Readings per second.
double rate(uint64_t readings, Clock::duration d) {
  const double s = std::chrono::duration<double>(d).count();
  return s > 0 ? static_cast<double>(readings) / s : 0.0;
}

void print_packets(const Tally& t) {
  uint64_t total = 0;
  for (const uint64_t n : t.kinds) total += n;
  std::printf("  %-24s %12" PRIu64 "\n", "packets", total);
  const char* const names[] = {"full", "unchanged", "differential"};  // by PacketKind
  for (size_t k = 0; k < 3; ++k) {
    const double share =
        total ? 100.0 * static_cast<double>(t.kinds[k]) / static_cast<double>(total) : 0.0;
    std::printf("    %-22s %12" PRIu64 "  %5.1f %%\n", names[k], t.kinds[k], share);
  }
  const uint64_t other = t.kinds[static_cast<size_t>(PacketKind::kOther)];
  if (other) std::printf("    %-22s %12" PRIu64 "\n", "other", other);
}

void print_table(const std::string& name, const Tally& t) {
  std::printf("tvz stats: %s\n", name.c_str());
  std::printf("  %-24s %12" PRIu64 "\n", "readings", t.readings);
  print_packets(t);
  std::printf("  %-24s %12s  %7.1f B/reading\n", "JSON in",
              with_unit(double(t.json_bytes), "B").c_str(), ratio(t.json_bytes, t.readings));
  std::printf("  %-24s %12s  %7.1f B/reading\n", "on the wire",
              with_unit(double(t.wire_bytes), "B").c_str(), ratio(t.wire_bytes, t.readings));
  std::printf("  %-24s %12.1f : 1\n", "ratio", ratio(t.json_bytes, t.wire_bytes));
  std::printf("  %-24s %12s  (JSON parse, record, batch)\n", "send, readings/s",
              with_unit(rate(t.readings, t.send_time), "").c_str());
  std::printf("  %-24s %12s  (decompress, reply parse)\n", "recv, readings/s",
              with_unit(rate(t.readings, t.recv_time), "").c_str());
  if (t.lossy) {
    std::printf("  %-24s %12" PRIu64 "\n", "readings lost on the link", t.lost);
    std::printf("  %-24s %12" PRIu64 "\n", "stale packets", t.stale);
    std::printf("  %-24s %12" PRIu64 "\n", "wrong readings", t.mismatched);
  } else {
    std::printf("  %-24s %12" PRIu64 "\n", "round-trip mismatches", t.mismatched);
  }
  if (t.no_packet || t.unreadable) {
    std::printf("  %-24s %12" PRIu64 "\n", "readings without packet", t.no_packet);
    std::printf("  %-24s %12" PRIu64 "\n", "packets not read back", t.unreadable);
  }
  std::fflush(stdout);
}

// The contexts of the two sides.
constexpr uint64_t kSendContext = 1;
constexpr uint64_t kRecvContext = 2;

// DIR/send or DIR/recv, or no registry.
std::string side_root(const std::string& registry, const char* side) {
  return registry.empty() ? "" : registry + "/" + side;
}

// A source's packet held back by the simulated link until its next one has
// arrived, with what it must read back as.
struct Held {
  std::string packet;
  Reading sent;
  std::string where;
};

// The round trip of one input. The two sides run in different contexts, as
// they would on two machines.
class RoundTrip {
 public:
  static constexpr size_t kLate = SIZE_MAX;

  RoundTrip(const Options& o, Input& in)
      : o_(o),
        in_(in),
        sender_(o.codec, kSendContext, side_root(o.registry, "send"), o.mode, o.full_after),
        receiver_(kRecvContext, side_root(o.registry, "recv")),
        units_(sender_.compressor()),
        feed_(in, sender_, "stats"),
        link_(o.seed) {
    tally_.lossy = o.drop > 0 || o.swap > 0;
  }

  const Sender& sender() const { return sender_; }
  int run();

 private:
  bool run_batch();
  bool send_batch(size_t count);
  void receive_batch(size_t count);
  void check_reading(size_t i);
  // The order in which the batch's packets arrive; dropped ones are marked.
  void deliver_order(size_t count);
  // Queues a packet for the receiver; its reply goes to the batch's packet
  // i, or to the held packet late when i is kLate.
  void deliver(std::string_view packet, size_t i);
  // Runs the queued packets and judges the held ones among them.
  void receive_queued();
  // What came back for a held packet (after the one that followed it).
  void judge_held(const Held& held, std::string_view reply);
  // Counts what came back for sent (wrong readings detailed on stderr).
  void judge(const Reading& sent, const Reading& received, const std::string& where);
  bool chance(double percent) {
    return std::uniform_real_distribution<double>(0, 100)(link_) < percent;
  }

  const Options& o_;
  Input& in_;
  Sender sender_;
  Receiver receiver_;
  WireUnits units_;
  ReadingFeed feed_;
  Tally tally_;
  std::vector<std::string> packets_;
  std::vector<Reading> received_;
  std::vector<bool> got_;    // packets read back
  std::vector<bool> lost_;   // dropped by the simulated link
  std::vector<bool> stale_;  // reported stale by the receiver
  std::vector<size_t> order_;
  std::vector<bool> held_back_;  // delivered after the source's next packet
  std::unordered_map<uint32_t, Held> held_;
  std::vector<size_t> queued_;  // per queued packet: its reading, or kLate
  std::vector<Held> late_;      // held packets queued, in queue order
  Reading late_reading_;
  std::mt19937_64 link_;
  std::vector<Mismatch> diffs_;
  PacketMeta meta_;
  std::string error_;
};

int RoundTrip::run() {
  Clock::time_point t0 = Clock::now();
  for (;;) {
    const ReadingFeed::Step step = feed_.next(error_);
    if (step == ReadingFeed::Step::kEnd) break;
    if (step == ReadingFeed::Step::kBadLine) {
      report(o_, feed_.where(), error_);
      return kExitFailure;
    }
    if (sender_.pending() >= o_.batch) {
      tally_.send_time += Clock::now() - t0;  // JSON parsing and records belong to sending
      if (!run_batch()) return kExitFailure;
      t0 = Clock::now();
    }
  }
  tally_.send_time += Clock::now() - t0;
  if (!run_batch() || !read_through(o_, in_)) return kExitFailure;
  for (auto& [aid, held] : held_) {  // the link's last ones
    late_.push_back(std::move(held));
    deliver(late_.back().packet, kLate);
  }
  held_.clear();
  receive_queued();
  tally_.readings = feed_.readings();
  tally_.json_bytes = feed_.json_bytes();
  print_table(in_.name(), tally_);
  // On a lossy link, packets that are reported (stale, unreadable) are what
  // the check is for; only a wrong reading or a refused one fails the run.
  const bool failed = tally_.mismatched || tally_.no_packet || (!tally_.lossy && tally_.unreadable);
  return failed ? kExitFailure : kExitOk;
}

bool RoundTrip::run_batch() {
  const size_t count = sender_.pending();
  if (!send_batch(count)) {
    report(o_, in_.name(), error_);
    return false;
  }
  receive_batch(count);
  for (size_t i = 0; i < count; ++i) check_reading(i);
  feed_.batch_done();
  return true;
}

bool RoundTrip::send_batch(size_t count) {
  packets_.resize(std::max(packets_.size(), count));
  received_.resize(std::max(received_.size(), count));
  const Clock::time_point t0 = Clock::now();
  const bool ok =
      sender_.flush([&](size_t i, std::string_view packet) { packets_[i].assign(packet); }, error_);
  tally_.send_time += Clock::now() - t0;
  return ok;
}

void RoundTrip::deliver_order(size_t count) {
  lost_.assign(count, false);
  order_.clear();
  for (size_t i = 0; i < count; ++i) {
    if (packets_[i].empty()) continue;
    if (tally_.lossy && chance(o_.drop)) {
      lost_[i] = true;
    } else {
      order_.push_back(i);
    }
  }
}

void RoundTrip::deliver(std::string_view packet, size_t i) {
  receiver_.add(packet);
  queued_.push_back(i);
}

void RoundTrip::receive_batch(size_t count) {
  got_.assign(count, false);
  stale_.assign(count, false);
  held_back_.assign(count, false);
  deliver_order(count);
  const Clock::time_point t0 = Clock::now();
  for (const size_t i : order_) {
    const uint32_t aid = source_id(sender_.reading(i));
    auto held = held_.find(aid);
    if (held == held_.end() && o_.swap > 0 && chance(o_.swap)) {
      held_back_[i] = true;
      held_[aid] = Held{packets_[i], sender_.reading(i), feed_.where(i)};
      continue;
    }
    deliver(packets_[i], i);
    if (held == held_.end()) continue;
    late_.push_back(std::move(held->second));
    held_.erase(held);
    deliver(late_.back().packet, kLate);
  }
  receive_queued();
  tally_.recv_time += Clock::now() - t0;
}

void RoundTrip::receive_queued() {
  size_t late = 0;
  // A refused batch leaves every reading unread, which the checks report.
  (void)receiver_.flush(
      [&](size_t k, std::string_view reply) {
        const size_t i = queued_[k];
        if (i == kLate) {
          judge_held(late_[late++], reply);
          return;
        }
        got_[i] = receiver_.read(reply, received_[i], meta_, error_);
        stale_[i] = !got_[i] && is_stale(reply);
      },
      error_);
  queued_.clear();
  late_.clear();
}

void RoundTrip::judge_held(const Held& held, std::string_view reply) {
  if (receiver_.read(reply, late_reading_, meta_, error_)) {
    judge(held.sent, late_reading_, held.where);
  } else {
    ++tally_.unreadable;
    tally_.stale += is_stale(reply) ? 1 : 0;
  }
}

void RoundTrip::check_reading(size_t i) {
  const std::string where = feed_.where(i);
  const std::string& packet = packets_[i];
  if (packet.empty()) {
    ++tally_.no_packet;
    report(o_, where, std::string("refused: ") + batch_status_reason(sender_.status(i)));
    return;
  }
  tally_.wire_bytes += packet.size();
  ++tally_.kinds[static_cast<size_t>(packet_kind(packet))];
  if (lost_[i]) {
    ++tally_.lost;
    return;
  }
  if (held_back_[i]) return;  // judged when it arrives
  if (!got_[i]) {
    ++tally_.unreadable;
    if (stale_[i]) ++tally_.stale;
    if (!tally_.lossy) report(o_, where, "its packet could not be read back");
    return;
  }
  judge(sender_.reading(i), received_[i], where);
}

void RoundTrip::judge(const Reading& sent, const Reading& received, const std::string& where) {
  diffs_.clear();
  compare_readings(sent, received, o_.codec, units_, diffs_);
  if (diffs_.empty() || ++tally_.mismatched > 10) return;  // the first ten are detailed
  for (const Mismatch& m : diffs_) {
    report(o_, where, m.field + ": sent " + m.sent + ", received " + m.received);
  }
}

}  // namespace

int run_stats(const Options& o) {
  Input in(o.input, o.max_line);
  if (!opened(o, in) || !registry_ready(o, side_root(o.registry, "send")) ||
      !registry_ready(o, side_root(o.registry, "recv"))) {
    return kExitFailure;
  }
  RoundTrip trip(o, in);
  if (!ready(o, trip.sender()) || !use_keys(o, {kSendContext, kRecvContext})) return kExitFailure;
  const int exit_code = trip.run();
  finish_registry(o, side_root(o.registry, "send"));
  finish_registry(o, side_root(o.registry, "recv"));
  return exit_code;
}

}  // namespace tvz
