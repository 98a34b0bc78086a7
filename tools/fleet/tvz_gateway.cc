// tvz gateway: JSON lines in, packets out to the fleet's JetStream stream.
#include <sys/stat.h>
#include <algorithm>
#include <atomic>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "tesseravolta_veziza.h"
#include "tvz_command.h"
#include "tvz_commands.h"
#include "tvz_fleet.h"
#include "tvz_keys.h"
#include "tvz_sent_registry.h"

namespace tvz {
namespace {

using fleet::Owned;

// Publishes each packet to tv.pkt.<ctx>.<aid> without waiting for it: up to
// --window packets wait for the stream's acknowledgement at a time, at most
// one of each source, since every packet names the stream sequence of its
// source's packet before it (Tv-Prev), so that receivers apply a source's
// packets in order. With --registry, each source's document goes to DIR once
// the stream holds the packets it reflects.
class StreamSink : public PacketSink {
 public:
  StreamSink(const Options& o, fleet::Metrics& m, fleet::SentRegistry* registry)
      : ctx_(o.ctx), m_(m), registry_(registry) {}

  bool open(fleet::Link& link, size_t window, std::string& error) {
    std::random_device random;
    char run[24];
    std::snprintf(run, sizeof run, "%08x%08x", random(), random());
    return publisher_.open(
        link, window, run, [this](uint64_t number, uint64_t seq) { acked(number, seq); }, error);
  }

  bool put(std::string_view packet, std::string& error) override {
    uint32_t aid = 0;
    if (!packet_source(packet, aid)) {
      error = "the library made a packet that names no source";
      return false;
    }
    const std::string subject = "tv.pkt." + fleet::subject_key(ctx_, aid);
    natsMsg* raw = nullptr;
    natsStatus s = natsMsg_Create(&raw, subject.c_str(), nullptr, packet.data(),
                                  static_cast<int>(packet.size()));
    Owned<natsMsg> msg(raw);
    Source& src = sources_[aid];
    if (src.open != 0 &&
        !publisher_.wait([&src] { return src.open == 0; }, error, fleet::stopping)) {
      m_.count(fleet::ErrorKind::kPublish);
      return false;
    }
    if (s == NATS_OK) {
      s = natsMsgHeader_Set(raw, fleet::kPrevHeader, std::to_string(src.last).c_str());
    }
    if (s != NATS_OK) {
      error = fleet::nats_error("message", s);
      return false;
    }
    uint64_t number = 0;
    if (!publisher_.send(std::move(msg), number, error, fleet::stopping)) {
      m_.count(fleet::ErrorKind::kPublish);
      return false;
    }
    ++src.open;
    open_[number] = aid;
    batch_last_[aid] = number;
    newest_ = number;
    m_.count(packet_kind(packet));
    fleet::Metrics::add(m_.bytes_out, packet.size());
    return true;
  }

  // After each batch: its documents wait for their packets.
  void flush() override { flush(false); }

  // Waits for the stream to take every packet sent.
  bool settle(std::string& error) {
    const bool ok = publisher_.drain(error, fleet::stopping);
    flush(true);
    return ok;
  }

 private:
  struct Source {
    uint64_t last = 0;  // stream sequence of the last packet acknowledged
    uint32_t open = 0;  // packets not acknowledged yet: 0 or 1
  };

  void flush(bool all) {
    std::string error;
    if (!publisher_.poll(error) && !all) return;  // put() or settle() says so
    if (registry_ == nullptr) return;
    registry_->seal(batch_last_, newest_);
    batch_last_.clear();
    if (!registry_->write_due(all, error)) {
      m_.count(fleet::ErrorKind::kStore);
      std::fprintf(stderr, "tvz gateway: --registry: %s\n", error.c_str());
    }
  }

  void acked(uint64_t number, uint64_t seq) {
    const auto it = open_.find(number);
    if (it == open_.end()) return;
    Source& src = sources_[it->second];
    --src.open;
    src.last = std::max(src.last, seq);
    open_.erase(it);
    fleet::Metrics::add(m_.readings);
    if (registry_ != nullptr) registry_->acked(number, seq);
  }

  uint64_t ctx_;
  fleet::Metrics& m_;
  fleet::SentRegistry* registry_;
  fleet::Publisher publisher_;
  std::unordered_map<uint32_t, Source> sources_;
  std::unordered_map<uint64_t, uint32_t> open_;        // packet number -> source
  std::unordered_map<uint32_t, uint64_t> batch_last_;  // the batch's last packet per source
  uint64_t newest_ = 0;
};

// A context of its own for bringing DIR's documents up to the stream.
uint64_t catch_up_context(uint64_t ctx) { return ctx == UINT64_MAX ? ctx - 1 : ctx + 1; }

// Before the first reading of a source, makes its DIR document what the
// stream's readers hold: a gateway killed mid-way may have left packets in
// the stream that it never saw acknowledged, so the document stands behind
// them. Those packets are read back from the stream and applied to the
// document on a context of its own, as a receiver would. A compact packet's
// time is read against its source's packet before it, which no document
// keeps: when the packets after the document do not apply, the source's
// packets are read again from the stream's first, as a receiver that reads
// the whole stream does. If that fails too, the source's next reading goes
// whole.
class CatchUp {
 public:
  CatchUp(const Options& o, fleet::Link& link, fleet::SentRegistry& registry, Sender& sender)
      : o_(o),
        link_(link),
        registry_(registry),
        sender_(sender),
        receiver_(catch_up_context(o.ctx), o.registry, o.codec.precision, true) {}

  void operator()(uint32_t aid) {
    if (!seen_.insert(aid).second) return;
    const uint64_t written = registry_.written_seq(aid);
    if (written == 0) return;  // a new source, or a document that cannot say
    std::string error;
    if (!bring_up(aid, written, error)) {
      std::fprintf(stderr,
                   "tvz gateway: --registry: source %" PRIu32 ": %s; its next reading goes whole\n",
                   aid, error.c_str());
      sender_.send_whole(aid);
    }
    tv_context_forget_source_v1(catch_up_context(o_.ctx), aid);
  }

 private:
  bool bring_up(uint32_t aid, uint64_t written, std::string& error) {
    // The server maps tv.pkt.<ctx>.<aid> to a partition's subject, or keeps it.
    const std::string key = fleet::subject_key(o_.ctx, aid);
    std::string subject = "tv.pkt.*." + key;
    uint64_t last = 0;
    if (!link_.last_seq(fleet::kPacketStream, subject.c_str(), last, error)) return false;
    if (last == 0) {
      subject = "tv.pkt." + key;
      if (!link_.last_seq(fleet::kPacketStream, subject.c_str(), last, error)) return false;
    }
    if (last <= written) return true;  // the stream holds nothing newer
    if (read_back(aid, subject, written + 1, last, error)) return true;
    std::string from_document = error;
    tv_context_forget_source_v1(catch_up_context(o_.ctx), aid);
    if (read_back(aid, subject, 1, last, error)) return true;
    error = std::move(from_document);
    return false;
  }

  // Applies the stream's packets of aid (on subject) from sequence first to
  // last.
  bool read_back(uint32_t aid, const std::string& subject, uint64_t first, uint64_t last,
                 std::string& error) {
    Owned<natsSubscription> sub;
    if (!link_.read_from(sub, fleet::kPacketStream, subject.c_str(), first, error)) {
      return false;
    }
    bool ok = true;
    for (uint64_t seq = 0; ok && seq < last;) {
      natsMsg* raw = nullptr;
      const natsStatus s = natsSubscription_NextMsg(&raw, sub.get(), 10000);
      Owned<natsMsg> msg(raw);
      if (s != NATS_OK) {
        error = fleet::nats_error("reading the stream back", s);
        ok = false;
        break;
      }
      seq = stream_seq(raw);
      if (seq == 0) {
        error = "a message read back from the stream has no stream sequence";
        ok = false;
        break;
      }
      receiver_.add(
          std::string_view(natsMsg_GetData(raw), static_cast<size_t>(natsMsg_GetDataLength(raw))),
          aid);
      if (receiver_.pending() >= 256 || seq >= last) {
        // What the batch saves reflects the stream up to its last packet.
        registry_.direct(seq);
        ok = apply(error);
      }
    }
    if (!ok) receiver_.use(catch_up_context(o_.ctx), o_.registry);  // drops what is queued
    registry_.end_direct();
    return ok;
  }

  bool apply(std::string& error) {
    bool ok = true;
    const bool ran = receiver_.flush(
        [&](size_t, std::string_view reply) {
          Reading r;
          PacketMeta meta;
          std::string why;
          if (ok && !receiver_.read(reply, r, meta, why)) {
            error = "a packet in the stream does not apply to it (" + why + ")";
            ok = false;
          }
        },
        error);
    return ran && ok;
  }

  static uint64_t stream_seq(natsMsg* msg) {
    jsMsgMetaData* raw = nullptr;
    if (natsMsg_GetMetaData(&raw, msg) != NATS_OK) return 0;
    Owned<jsMsgMetaData> meta(raw);
    return meta->Sequence.Stream;
  }

  const Options& o_;
  fleet::Link& link_;
  fleet::SentRegistry& registry_;
  Sender& sender_;
  Receiver receiver_;
  std::unordered_set<uint32_t> seen_;
};

// Requests to send a source's next reading whole (tv.resync.<ctx>.<aid>,
// published by a receiver that could not read the source's packet). They
// arrive on a thread of libnats and are taken on the gateway's.
class Resyncs {
 public:
  bool subscribe(fleet::Link& link, uint64_t ctx, std::string& error) {
    ctx_ = ctx;
    natsSubscription* raw = nullptr;
    const natsStatus s = natsConnection_Subscribe(&raw, link.connection(), fleet::kResyncSubjects,
                                                  &Resyncs::on_msg, this);
    sub_.reset(raw);
    if (s != NATS_OK) error = fleet::nats_error(fleet::kResyncSubjects, s);
    return s == NATS_OK;
  }

  // Hands the requests that arrived to sender.
  void take(Sender& sender) {
    if (!waiting_.load(std::memory_order_acquire)) return;
    std::vector<uint32_t> aids;
    {
      std::lock_guard<std::mutex> lock(mu_);
      aids.swap(aids_);
      waiting_.store(false, std::memory_order_release);
    }
    for (const uint32_t aid : aids) sender.send_whole(aid);
  }

 private:
  static void on_msg(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
    auto* self = static_cast<Resyncs*>(closure);
    Owned<natsMsg> owned(msg);
    uint64_t ctx = 0;
    uint32_t aid = 0;
    if (!fleet::parse_subject(natsMsg_GetSubject(msg), ctx, aid) || ctx != self->ctx_) return;
    {
      std::lock_guard<std::mutex> lock(self->mu_);
      // A flood of requests waits for no more than a batch's worth of room.
      if (self->aids_.size() >= kMaxWaiting) return;
      self->aids_.push_back(aid);
      self->waiting_.store(true, std::memory_order_release);
    }
    std::fprintf(stderr, "tvz gateway: %s: the next reading of aid %" PRIu32 " goes whole\n",
                 natsMsg_GetSubject(msg), aid);
  }

  static constexpr size_t kMaxWaiting = 65536;
  uint64_t ctx_ = 0;
  Owned<natsSubscription> sub_;
  std::mutex mu_;
  std::vector<uint32_t> aids_;
  std::atomic<bool> waiting_{false};
};

// A test option: a simulated lossy link between the sending side and the
// stream, as a radio link from devices to a gateway may be. It loses packets
// and delivers some after their source's next one; seeded, so a run can be
// repeated. Each lost packet is named on standard error (source and time), so
// that a test knows which readings cannot come out.
class LossyLink : public PacketSink {
 public:
  LossyLink(const Options& o, PacketSink& next) : o_(o), next_(next), random_(o.seed) {}

  bool put(std::string_view packet, std::string& error) override {
    uint32_t aid = 0;
    if (!packet_source(packet, aid)) {
      return next_.put(packet, error);  // the stream's side says what is wrong
    }
    if (chance(o_.drop)) {
      ++lost_;
      // A compact frame's time is relative to its source's last packet.
      uint64_t header[9];
      if (tv_cmd_is_data(static_cast<uint8_t>(packet[0])) == 1 &&
          tv_parse_header_min(packet.data(), packet.size(), header, 9) == 1) {
        std::fprintf(stderr,
                     "tvz gateway: test link: lost the packet of aid %" PRIu32 " ts %" PRIu64 "\n",
                     aid, header[7]);
      } else {
        std::fprintf(stderr, "tvz gateway: test link: lost the compact packet of aid %" PRIu32 "\n",
                     aid);
      }
      return true;
    }
    const auto held = held_.find(aid);
    if (held == held_.end()) {
      if (!chance(o_.swap)) return next_.put(packet, error);
      ++late_;
      held_.emplace(aid, std::string(packet));
      return true;
    }
    const std::string late = std::move(held->second);
    held_.erase(held);
    return next_.put(packet, error) && next_.put(late, error);
  }

  void flush() override { next_.flush(); }

  // Delivers the packets still held back (the link's last ones) and says
  // what the link did.
  bool drain(std::string& error) {
    bool ok = true;
    for (const auto& [aid, packet] : held_) ok = ok && next_.put(packet, error);
    held_.clear();
    next_.flush();
    std::fprintf(stderr,
                 "tvz gateway: test link: %" PRIu64 " packets lost, %" PRIu64 " delivered late\n",
                 lost_, late_);
    return ok;
  }

 private:
  bool chance(double percent) {
    return std::uniform_real_distribution<double>(0, 100)(random_) < percent;
  }

  const Options& o_;
  PacketSink& next_;
  std::mt19937_64 random_;
  std::map<uint32_t, std::string> held_;  // by source, in a repeatable order
  uint64_t lost_ = 0;
  uint64_t late_ = 0;
};

// The durable consumer of a --subscribe subject: its name (which may hold
// no '.', '*' or '>') and a hash of the subject, one consumer per subject.
std::string in_consumer(const std::string& subject) {
  std::string name = "tvz-gateway-";
  uint64_t hash = 14695981039346656037u;  // FNV-1a
  for (const char c : subject) {
    name += c == '.' || c == '*' || c == '>' ? '_' : c;
    hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211u;
  }
  char tail[20];
  std::snprintf(tail, sizeof tail, "-%08" PRIx64, hash >> 32);
  return name + tail;
}

// Readings from a subject of the server (--subscribe). A message holds one
// or more JSON lines; it is acknowledged once their packets are in the
// stream (the caller settles the messages it took). A line that is not a
// reading, or that the library refuses, is named on standard error: the
// other lines of its message still go, and it is not tried again.
class SubjectFeed {
 public:
  SubjectFeed(const Options& o, Sender& sender, PacketSink& sink, fleet::Metrics& m)
      : o_(o), sender_(sender), sink_(sink), m_(m) {}

  // False when a packet could not be published: the run stops then, and the
  // message comes again to the next run.
  bool take(natsMsg* msg) {
    uint64_t seq = natsMsg_GetSequence(msg);
    if (jsMsgMetaData* raw = nullptr; natsMsg_GetMetaData(&raw, msg) == NATS_OK) {
      fleet::Owned<jsMsgMetaData> meta(raw);
      seq = meta->Sequence.Stream;
    }
    where_ = std::string(natsMsg_GetSubject(msg)) + " message " + std::to_string(seq);
    std::string_view data(natsMsg_GetData(msg), static_cast<size_t>(natsMsg_GetDataLength(msg)));
    fleet::Metrics::add(m_.bytes_in, data.size());
    lines_.clear();
    for (uint64_t n = 1; !data.empty(); ++n) {
      const size_t end = std::min(data.find('\n'), data.size());
      queue(data.substr(0, end), n);
      data.remove_prefix(std::min(end + 1, data.size()));
    }
    return send();
  }

  bool refused() const { return refused_; }

 private:
  void queue(std::string_view line, uint64_t n) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
      line.remove_suffix(1);
    }
    if (line.find_first_not_of(" \t") == std::string_view::npos) return;
    std::string error;
    if (line.size() > o_.max_line) {
      error = "the line is longer than " + std::to_string(o_.max_line) + " bytes (--max-line)";
    } else if (sender_.add(line, error)) {
      lines_.push_back(n);
      return;
    }
    refuse(n, error);
  }

  void refuse(uint64_t line, const std::string& why) {
    report(o_, line == 0 ? where_ : where_ + " line " + std::to_string(line), why);
    m_.count(fleet::ErrorKind::kReading);
    refused_ = true;
  }

  // Runs the queued readings and publishes their packets.
  bool send() {
    std::string error;
    bool delivered = true;
    const bool ok = sender_.flush(
        [&](size_t i, std::string_view packet) {
          if (packet.empty()) {
            refuse(lines_[i], batch_status_reason(sender_.status(i)));
          } else if (delivered && !sink_.put(packet, error)) {
            report(o_, where_, error);
            delivered = false;
          }
        },
        error);
    sink_.flush();
    if (!ok) refuse(0, error);  // the whole message
    return delivered;
  }

  const Options& o_;
  Sender& sender_;
  PacketSink& sink_;
  fleet::Metrics& m_;
  std::string where_;
  std::vector<uint64_t> lines_;  // the message's line of each queued reading
  bool refused_ = false;
};

// Feeds the readings published to o.subscribe through sender into sink
// until stopped or, with --exit-idle, until the subject is quiet that long.
SendEnd read_subject(const Options& o, fleet::Link& link, Sender& sender, PacketSink& sink,
                     StreamSink& stream, fleet::Metrics& m) {
  std::string error;
  fleet::Owned<natsSubscription> sub;
  const std::string consumer = in_consumer(o.subscribe);
  if (!link.ensure_stream(fleet::kInStream, fleet::kInSubjects, error) ||
      !link.pull(sub, fleet::kInStream, o.subscribe.c_str(), consumer.c_str(), 30, error)) {
    report(o, o.nats, error);
    return SendEnd::kStopped;
  }
  SubjectFeed feed(o, sender, sink, m);
  using Clock = std::chrono::steady_clock;
  auto last = Clock::now();
  while (!fleet::stopping()) {
    natsMsgList list{};
    jsErrCode code = static_cast<jsErrCode>(0);
    const natsStatus s = natsSubscription_Fetch(&list, sub.get(), 64, 1000, &code);
    if (s != NATS_OK) {
      natsMsgList_Destroy(&list);
      if (o.exit_idle > 0 && Clock::now() - last >= std::chrono::seconds(o.exit_idle)) break;
      if (s != NATS_TIMEOUT && !fleet::transient(s)) {
        report(o, o.nats, fleet::nats_error("fetch", s, code));
        return SendEnd::kStopped;
      }
      continue;
    }
    last = Clock::now();
    bool ok = true;
    int taken = 0;
    for (; taken < list.Count && ok; ++taken) ok = feed.take(list.Msgs[taken]);
    if (ok && !stream.settle(error)) {
      report(o, o.nats, error);
      ok = false;
    }
    for (int i = 0; i < taken; ++i) {
      if (ok) {
        natsMsg_Ack(list.Msgs[i], nullptr);
      } else {
        natsMsg_Nak(list.Msgs[i], nullptr);
      }
    }
    natsMsgList_Destroy(&list);  // messages not taken come again after the ack wait
    if (!ok) return SendEnd::kStopped;
  }
  return feed.refused() ? SendEnd::kSomeRefused : SendEnd::kAllSent;
}

// A journaled DIR is merged into its files first: the gateway writes the
// files itself, and a journal's older entries would win over them.
bool plain_files(const Options& o) {
  if (o.registry.empty()) return true;
  const std::string journal = o.registry + "/.journal";
  struct stat st {};
  if (stat(journal.c_str(), &st) != 0) return true;
  if (tv_registry_journal_stop_v1(o.registry.data(), o.registry.size()) == 1) return true;
  report(o, "--registry " + o.registry, "its journal could not be merged into its files");
  return false;
}

}  // namespace

int run_gateway(const Options& o) {
  fleet::catch_stop_signals();
  Input in(o.input, o.max_line);
  if (!opened(o, in) || !registry_ready(o, o.registry) || !plain_files(o)) return kExitFailure;
  fleet::Metrics metrics;
  fleet::MetricsServer server;
  fleet::Link link;
  if (!fleet::start(o, link, server, metrics)) return kExitFailure;
  std::optional<fleet::SentRegistry> registry;
  if (!o.registry.empty()) registry.emplace(o.registry);
  Sender sender(o.codec, o.ctx, o.registry, o.mode, o.full_after);
  if (!ready(o, sender) || !use_keys(o, {o.ctx, catch_up_context(o.ctx)})) return kExitFailure;
  StreamSink sink(o, metrics, registry ? &*registry : nullptr);
  Resyncs resyncs;
  if (std::string error;
      !sink.open(link, o.window, error) || !resyncs.subscribe(link, o.ctx, error)) {
    report(o, o.nats, error);
    return kExitFailure;
  }
  std::optional<CatchUp> catch_up;
  if (registry) catch_up.emplace(o, link, *registry, sender);
  sender.on_source([&](uint32_t aid) {
    resyncs.take(sender);
    if (catch_up) (*catch_up)(aid);
  });
  LossyLink lossy(o, sink);
  PacketSink& out = o.test_link ? static_cast<PacketSink&>(lossy) : sink;
  const SendEnd end = o.subscribe.empty() ? send_readings(o, in, sender, out)
                                          : read_subject(o, link, sender, out, sink, metrics);
  if (std::string error; o.test_link && !lossy.drain(error)) {
    report(o, "test link", error);
    return kExitFailure;
  }
  // What went out is in the stream before the run ends, and in DIR.
  if (std::string error; !sink.settle(error)) {
    report(o, o.nats, error);
    return kExitFailure;
  }
  if (o.verbosity >= 0) std::fputs(fleet::summary_line(metrics, "gateway").c_str(), stderr);
  if (end == SendEnd::kStopped || !read_through(o, in)) return kExitFailure;
  return end == SendEnd::kAllSent ? kExitOk : kExitFailure;
}

}  // namespace tvz
