// Sender to receiver round trip of fuzz-chosen readings and sequences: each
// generated reading goes through the sending side (the pipeline batch, or
// tv_compress_fact_v1 and the fusion run) and its packet through the fusion
// decompress of a receiving side, whose reply must be byte for byte the one
// the round-trip test expects (the packet header, then what the fact text
// reader finds in the reading's compact text), and that text must hold the
// reading itself.
//
// Input: bytes 0-7 seed tv_test::ReadingGen (big-endian); byte 8 picks the
// registry roots (bits 0-2) and the first sending path (bit 3); each later
// byte, up to kMaxSteps of them, is one step: its low four bits the action
// (kActions), its high four bits the action's argument. Readings wait in a
// queue that is sent when a step asks, when it is full, and at the end.
//
// Every input runs on a context registry of its own and on empty registry
// directories, so it gives the same result each time and frees what it
// built (libFuzzer then skips its leak check, which would scan the heap after
// every input). The directories live in a temporary directory of the
// process, removed at exit.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/reading_gen.h"
#include "common/round_trip.h"
#include "fuzz_check.h"
#include "handles/context_table.h"
#include "ops/fusion_decompress.h"
#include "ops/fusion_run.h"
#include "ops/pipeline_batch.h"
#include "wire/frame.h"

namespace {

// A source gets a new template id per new signature and a frame carries ids
// up to 255, from 24 on: with at most one new signature per step (and one
// first reading), no sender ever runs out of ids, so every reading must
// give a packet.
constexpr size_t kMaxSteps = 200;
constexpr size_t kQueueLimit = 8;

enum class Action : uint8_t {
  kRepeat,
  kChangeOne,
  kChangeMany,  // 1 + argument values
  kNewSignature,
  kNewReading,
  kForceFull,     // the same reading again, as a full packet
  kSwitchSource,  // argument & 3
  kSendBatch,
  kSendRun,
  kRestartReceiver,
  kRestartSender,
};
constexpr Action kActions[16] = {
    Action::kRepeat,     Action::kRepeat,          Action::kChangeOne,     Action::kChangeOne,
    Action::kChangeMany, Action::kNewSignature,    Action::kNewSignature,  Action::kNewReading,
    Action::kForceFull,  Action::kSwitchSource,    Action::kSwitchSource,  Action::kSendBatch,
    Action::kSendRun,    Action::kRestartReceiver, Action::kRestartSender, Action::kChangeMany,
};

enum class ReceiverRoot { kNone, kOwn, kSenders };
struct Roots {
  bool sender;
  ReceiverRoot receiver;
};
constexpr Roots kRoots[8] = {
    {false, ReceiverRoot::kNone}, {true, ReceiverRoot::kNone},    {false, ReceiverRoot::kOwn},
    {true, ReceiverRoot::kOwn},   {true, ReceiverRoot::kSenders}, {false, ReceiverRoot::kNone},
    {true, ReceiverRoot::kOwn},   {false, ReceiverRoot::kOwn},
};

// The process's directory for registry roots, removed with everything in it
// when the process exits. In memory when the system offers a place there:
// each registry file written replaces the last by a rename, which ext4 follows
// with a write-back, and that more than halves the executions per second.
class TempDir {
 public:
  TempDir() {
    const std::filesystem::path bases[] = {"/dev/shm", std::filesystem::temp_directory_path()};
    for (const std::filesystem::path& base : bases) {
      std::string pattern = (base / "tv_fuzz_round_trip_XXXXXX").string();
      if (mkdtemp(pattern.data()) != nullptr) {
        path_ = pattern;
        return;
      }
    }
    std::fprintf(stderr, "cannot make a temporary directory\n");
    std::abort();
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  // name inside the directory, emptied.
  std::string fresh(const char* name) const {
    const std::filesystem::path dir = path_ / name;
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    std::filesystem::create_directories(dir, ec);
    FUZZ_CHECK(!ec);
    return dir.string();
  }

 private:
  std::filesystem::path path_;
};

struct Queued {
  uint32_t aid;
  bool force;
  tv_test::GenReading reading;
  std::string record;
  std::string compact;
};

[[noreturn]] void fail(const char* what, const Queued& q, std::string_view detail) {
  std::fprintf(stderr, "round trip of aid %u%s: %s\n  compact: %s\n  %.*s\n", q.aid,
               q.force ? " (forced full)" : "", what, q.compact.c_str(),
               static_cast<int>(detail.size()), detail.data());
  std::abort();
}

class RoundTrip {
 public:
  RoundTrip(Roots roots, const std::string& sender_root, const std::string& receiver_root,
            bool by_batch)
      : roots_(roots),
        sender_root_(sender_root),
        receiver_root_(receiver_root),
        by_batch_(by_batch) {}
  RoundTrip(const RoundTrip&) = delete;
  RoundTrip& operator=(const RoundTrip&) = delete;

  // A receiver that reads the sender's files sees the sender's state as of
  // the sender's last packet, so it gets each packet before the next is
  // made.
  size_t queue_limit() const { return roots_.receiver == ReceiverRoot::kSenders ? 1 : kQueueLimit; }

  void queue(uint32_t aid, bool force, const tv_test::GenReading& r) {
    Queued q{aid, force, r, r.record(), ""};
    q.compact = tv_test::compact_text(q.record);
    if (q.compact.empty()) fail("no compact text", q, "");
    queued_.push_back(std::move(q));
    if (queued_.size() >= queue_limit()) flush();
  }

  // Sends the queue, and the queues after it, this way.
  void send(bool by_batch) {
    by_batch_ = by_batch;
    flush();
  }
  void flush() {
    if (queued_.empty()) return;
    if (by_batch_) {
      send_batch();
    } else {
      send_run();
    }
    queued_.clear();
  }

  // The receiver starts again from its registry directory: without one it
  // would know no template, so there it goes on as it is.
  void restart_receiver() {
    if (roots_.receiver != ReceiverRoot::kNone) receiver_ctx_ = ++last_ctx_;
  }
  // The sender starts again from its registry directory, or from nothing.
  // Not while a receiver reads the sender's files: those would then hold the
  // restarted sender's state over the receiver's.
  void restart_sender() {
    if (roots_.receiver != ReceiverRoot::kSenders) sender_ctx_ = ++last_ctx_;
  }

 private:
  void send_batch() {
    std::vector<tv_test::BatchItem> items;
    items.reserve(queued_.size());
    for (const Queued& q : queued_)
      items.push_back({q.aid, static_cast<uint8_t>(q.force ? 1 : 0), q.record});
    const std::string request =
        tv_test::batch_request(tv_test::gen_compressor().handle, sender_ctx_, sender_root_, items);
    const tv::Result<std::string> result = tv::pipeline_batch(request, contexts_);
    FUZZ_CHECK(result.ok());
    const tv_test::BatchResult r = tv_test::parse_batch_result(*result);
    FUZZ_CHECK(r.well_formed && r.count == queued_.size() && r.entries.size() == queued_.size());
    for (size_t i = 0; i < queued_.size(); ++i) receive(queued_[i], r.entries[i]);
  }

  void send_run() {
    for (const Queued& q : queued_) {
      const std::string request =
          tv_test::run_request(sender_ctx_, q.aid, q.compact, sender_root_, q.force);
      const tv::Result<std::string> packet = tv::fusion_run(request, contexts_);
      if (!packet.ok())
        fail("fusion run failed", q, "error " + std::to_string(static_cast<int>(packet.error())));
      receive(q, *packet);
    }
  }

  void receive(const Queued& q, std::string_view packet) {
    tv::PacketHeader h{};
    if (std::string wrong = tv_test::packet_mismatch(packet, q.aid, q.force, q.compact, h);
        !wrong.empty()) {
      fail("packet", q, wrong);
    }
    if (std::string wrong = tv_test::reading_mismatch(q.compact, q.reading); !wrong.empty()) {
      fail("compact text", q, wrong);
    }
    const std::string want = tv_test::expected_reply(h, q.compact);
    FUZZ_CHECK(!want.empty());
    tv::fusion_decompress(tv_test::decompress_request(receiver_ctx_, packet, receiver_root()),
                          reply_, contexts_);
    if (reply_ != want)
      fail("reply", q,
           "cmd " + std::to_string(h.cmd) + "\n  got:  " + reply_ + "\n  want: " + want);
  }

  const std::string& receiver_root() const {
    static const std::string kNone;
    switch (roots_.receiver) {
      case ReceiverRoot::kOwn:
        return receiver_root_;
      case ReceiverRoot::kSenders:
        return sender_root_;
      case ReceiverRoot::kNone:
        break;
    }
    return kNone;
  }

  const Roots roots_;
  const std::string sender_root_;    // "" for none
  const std::string receiver_root_;  // the receiver's own directory
  // At most 2 + kMaxSteps contexts, far below the registry's cap.
  tv::ContextTable contexts_;
  uint64_t sender_ctx_ = 1;
  uint64_t receiver_ctx_ = 2;
  uint64_t last_ctx_ = 2;
  bool by_batch_;
  std::vector<Queued> queued_;
  std::string reply_;
};

}  // namespace

// Each input frees every string it built; a smaller quarantine than the
// default 256 MB still holds them far longer than an input runs, and keeps
// the process well under the fuzz runs' 512 MB limit.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=64"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 9) return 0;
  uint64_t seed = 0;
  for (size_t i = 0; i < 8; ++i) seed = seed << 8 | data[i];
  const Roots roots = kRoots[data[8] & 7];
  const std::string_view steps(reinterpret_cast<const char*>(data) + 9,
                               std::min(size - 9, kMaxSteps));

  static const TempDir dir;
  const std::string sender_root = roots.sender ? dir.fresh("sender") : "";
  const std::string receiver_root =
      roots.receiver == ReceiverRoot::kOwn ? dir.fresh("receiver") : "";
  RoundTrip trip(roots, sender_root, receiver_root, (data[8] & 8) == 0);

  tv_test::ReadingGen gen(seed);
  const uint32_t aids[4] = {0, 17, 4294967295u, static_cast<uint32_t>(gen.below(1000000))};
  tv_test::GenReading last[4];
  for (tv_test::GenReading& r : last) r = gen.reading();
  size_t source = 0;

  for (const char c : steps) {
    const auto step = static_cast<uint8_t>(c);
    const unsigned arg = step >> 4;
    tv_test::GenReading& r = last[source];
    switch (kActions[step & 15]) {
      case Action::kRepeat:
        r = gen.repeat(r);
        break;
      case Action::kChangeOne:
        r = gen.change_values(r, 1);
        break;
      case Action::kChangeMany:
        r = gen.change_values(r, 1 + arg);
        break;
      case Action::kNewSignature:
        r = gen.new_signature(r);
        break;
      case Action::kNewReading:
        r = gen.reading();
        break;
      case Action::kForceFull:
        r = gen.repeat(r);
        trip.queue(aids[source], true, r);
        continue;
      case Action::kSwitchSource:
        source = arg & 3;
        continue;
      case Action::kSendBatch:
        trip.send(true);
        continue;
      case Action::kSendRun:
        trip.send(false);
        continue;
      case Action::kRestartReceiver:
        trip.restart_receiver();
        continue;
      case Action::kRestartSender:
        trip.restart_sender();
        continue;
    }
    trip.queue(aids[source], false, r);
  }
  trip.flush();
  return 0;
}
