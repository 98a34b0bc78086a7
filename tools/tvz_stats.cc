// tvz stats: both sides in one process over a log of readings, a check that
// every reading came back as sent, and the savings table.
#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>

#include "tvz_command.h"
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
  // Indexed by the numeric value of the packet kind; slots 0 to 2 get named rows in the table and
  // slot 3 is shown as "other".
  uint64_t kinds[4] = {0, 0, 0, 0};  // packets by PacketKind
  uint64_t no_packet = 0;
  uint64_t unreadable = 0;
  uint64_t mismatched = 0;
  Clock::duration send_time{};
  Clock::duration recv_time{};
};

// v with a k, M or G prefix from 1000 on.
std::string with_unit(double v, const char* unit) {
  // The loop stops at the last entry, so larger values stay in G. With unit "B", 1234567 is
  // divided twice to 1.234567 and prints as "1.23 MB"; 950 is not divided and prints without
  // decimals.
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

double ratio(uint64_t a, uint64_t b) {
  // A zero divisor gives 0, so the table still prints for an input without readings or packets.
  return b ? static_cast<double>(a) / static_cast<double>(b) : 0.0;
}

// Readings per second.
double rate(uint64_t readings, Clock::duration d) {
  const double s = std::chrono::duration<double>(d).count();
  return s > 0 ? static_cast<double>(readings) / s : 0.0;
}

void print_packets(const Tally& t) {
  // Counts packets, not readings: a reading that got no packet is missing here, so the shares
  // below are of what was sent. Slot 3 is part of the total even though its row appears only when
  // it is not zero.
  const uint64_t total = t.kinds[0] + t.kinds[1] + t.kinds[2] + t.kinds[3];
  std::printf("  %-24s %12" PRIu64 "\n", "packets", total);
  const char* const names[] = {"full", "unchanged", "differential"};
  for (int k = 0; k < 3; ++k) {
    const double share =
        total ? 100.0 * static_cast<double>(t.kinds[k]) / static_cast<double>(total) : 0.0;
    std::printf("    %-22s %12" PRIu64 "  %5.1f %%\n", names[k], t.kinds[k], share);
  }
  if (t.kinds[3]) std::printf("    %-22s %12" PRIu64 "\n", "other", t.kinds[3]);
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
  std::printf("  %-24s %12" PRIu64 "\n", "round-trip mismatches", t.mismatched);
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
  // The empty case is kept apart because joining would turn "no registry" into the path "/send". A
  // registry "reg" gives "reg/send" and "reg/recv", so the two sides never share a directory.
  return registry.empty() ? "" : registry + "/" + side;
}

// The round trip of one input. The two sides run in different contexts, as
// they would on two machines.
class RoundTrip {
 public:
  // Members are built in declaration order, and units_ asks sender_ for its compressor handle, so
  // sender_ has to stay declared before units_ and feed_.
  RoundTrip(const Options& o, Input& in)
      : o_(o), in_(in), sender_(o.codec, kSendContext, side_root(o.registry, "send")),
        receiver_(kRecvContext, side_root(o.registry, "recv")), units_(sender_.compressor()),
        feed_(in, sender_, "stats") {}

  const Sender& sender() const { return sender_; }
  int run();

 private:
  bool run_batch();
  bool send_batch(size_t count);
  void receive_batch(size_t count);
  void check_reading(size_t i);

  const Options& o_;
  Input& in_;
  Sender sender_;
  Receiver receiver_;
  WireUnits units_;
  ReadingFeed feed_;
  Tally tally_;
  // Grows to the largest batch met and is then reused; entries past the current count are left
  // over from earlier batches.
  std::vector<std::string> packets_;
  std::vector<Reading> received_;
  std::vector<bool> got_;  // packets read back
  std::vector<Mismatch> diffs_;
  PacketMeta meta_;
  std::string error_;
};

// Feeds readings to the sender and runs a round trip whenever o_.batch of them are pending. A bad
// line or a refused batch ends the run without a table.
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
      // The clock restarts after the batch because send_batch and receive_batch add their own
      // time; keeping the old start would count both twice.
      t0 = Clock::now();
    }
  }
  tally_.send_time += Clock::now() - t0;
  // Runs the last, partly filled batch. With nothing pending, flush returns true at once and the
  // loops over the batch do nothing.
  if (!run_batch() || !read_through(o_, in_)) return kExitFailure;
  tally_.readings = feed_.readings();
  tally_.json_bytes = feed_.json_bytes();
  print_table(in_.name(), tally_);
  // The table is printed either way, but a single mismatched, missing or unreadable packet makes
  // the exit code a failure.
  return tally_.mismatched || tally_.no_packet || tally_.unreadable ? kExitFailure : kExitOk;
}

bool RoundTrip::run_batch() {
  // Taken before sending, since flush sets the sender's pending count back to zero.
  const size_t count = sender_.pending();
  if (!send_batch(count)) {
    report(o_, in_.name(), error_);
    return false;
  }
  receive_batch(count);
  // Checking comes after both timed phases, so comparing and reporting count towards neither rate.
  // It also comes before batch_done, because check_reading still asks feed_ where each reading of
  // this batch came from.
  for (size_t i = 0; i < count; ++i) check_reading(i);
  feed_.batch_done();
  return true;
}

bool RoundTrip::send_batch(size_t count) {
  packets_.resize(std::max(packets_.size(), count));
  received_.resize(std::max(received_.size(), count));
  const Clock::time_point t0 = Clock::now();
  // The packet is copied because the view belongs to the result of this flush, while receive_batch
  // reads the packets after flush has returned.
  const bool ok = sender_.flush(
      [&](size_t i, std::string_view packet) { packets_[i].assign(packet); }, error_);
  tally_.send_time += Clock::now() - t0;
  return ok;
}

void RoundTrip::receive_batch(size_t count) {
  // Starts as all false, so a reading with an empty packet, skipped below, stays marked as not
  // read back.
  got_.assign(count, false);
  const Clock::time_point t0 = Clock::now();
  for (size_t i = 0; i < count; ++i) {
    if (packets_[i].empty()) continue;
    // The receiver holds one reply at a time, so each is parsed before the next frame replaces it.
    // A refused packet skips the parse, which would otherwise see the previous reply.
    got_[i] = receiver_.frame(packets_[i], error_) && receiver_.read(received_[i], meta_, error_);
  }
  tally_.recv_time += Clock::now() - t0;
}

void RoundTrip::check_reading(size_t i) {
  const std::string where = feed_.where(i);
  const std::string& packet = packets_[i];
  if (packet.empty()) {
    ++tally_.no_packet;
    report(o_, where, "the library made no packet for this reading");
    return;
  }
  // Counted before the read-back check, so unreadable packets still add to the wire bytes and
  // kinds.
  tally_.wire_bytes += packet.size();
  ++tally_.kinds[static_cast<int>(packet_kind(packet))];
  if (!got_[i]) {
    ++tally_.unreadable;
    report(o_, where, "its packet could not be read back");
    return;
  }
  diffs_.clear();
  // The sent reading is still there after the flush: the sender only resets its count and
  // overwrites the slots when new lines are added. This must therefore run before the next reading
  // is fed.
  compare_readings(sender_.reading(i), received_[i], o_.codec, units_, diffs_);
  // The counter rises only when there are differences. The eleventh mismatched reading makes it 11
  // and returns here, counted but not reported.
  if (diffs_.empty() || ++tally_.mismatched > 10) return;  // the first ten are detailed
  for (const Mismatch& m : diffs_) {
    report(o_, where, m.field + ": sent " + m.sent + ", received " + m.received);
  }
}

}  // namespace

int run_stats(const Options& o) {
  Input in(o.input);
  if (!opened(o, in.ok(), o.input)) return kExitFailure;
  RoundTrip trip(o, in);
  // Both contexts are passed to use_keys before the first packet is made or read.
  if (!ready(o, trip.sender()) || !use_keys(o, {kSendContext, kRecvContext})) return kExitFailure;
  return trip.run();
}

}  // namespace tvz
