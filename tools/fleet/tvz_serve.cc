// tvz serve: packets from the fleet's JetStream stream in, readings out.
//
// The server's mapping puts every packet in one of --partitions partitions
// (subject tv.pkt.<p>.<ctx>.<aid>), so all packets of a source lie in one
// partition. Each partition has one owner at a time (tvz_owners.h), which
// reads it in stream order through a consumer of its own and keeps the
// templates of its sources in its library context. The owner decodes many
// packets per library call, writes each reading to -o and publishes it to
// tv.reading.<ctx>.<aid> (stream TV_READINGS, message id: the packet's
// stream sequence, so a packet read twice stores one reading), and now and
// then writes a snapshot (tvz_bucket.h): the documents of the sources that
// changed, then the partition's marker. The readings a snapshot covers are
// out, acknowledged by the stream, before it is written. A serve that takes
// a partition over reads its marker and goes on from the packet after it; a
// source whose document is ahead of the marker skips its packets up to the
// document's "applied_seq" (their readings are out already).
//
// A packet that cannot be read goes to tv.dead.<ctx>.<aid> (stream TV_DEAD,
// header Tv-Error) at once and changes nothing: not its source's templates,
// nor the sequence its document reflects. For a packet built on a base the
// owner does not hold (stale, an unknown template, or a source the context
// let go of to stay within --max-context-bytes) it also asks the
// source's gateway to send the source's next reading whole
// (tv.resync.<ctx>.<aid>, at most once a second per source), and the dead
// letter says so. A document in the bucket that does not read, or whose
// sequence lies beyond the stream, is refused with a message, and the
// source is rebuilt from its packets in the stream.
//
// With --keys, every context holds the file's keys, and a packet refused as
// unauthenticated or as a replay is a dead letter like any other.
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <unordered_map>

#include "tesseravolta_veziza.h"
#include "tvz_bucket.h"
#include "tvz_command.h"
#include "tvz_commands.h"
#include "tvz_fleet.h"
#include "tvz_keys.h"
#include "tvz_owners.h"
#include "tvz_parse.h"

namespace tvz {
namespace {

using fleet::DeadReason;
using fleet::ErrorKind;
using fleet::Metrics;
using fleet::Owned;
using fleet::Source;
using fleet::SourceStore;
using Clock = std::chrono::steady_clock;

// Library contexts lie far above the ids a host would pick.
constexpr uint64_t kFirstLocalContext = uint64_t{1} << 48;
// Fleet contexts one process reads: a packet of one more is a dead letter
// (each costs a library context).
constexpr size_t kMaxContexts = 1024;
// How long a pull request waits for packets.
constexpr int64_t kPullExpiresMs = 2000;
// A source asks for a whole packet at most this often.
constexpr auto kResyncEvery = std::chrono::seconds(1);

// The library context of each fleet context, with the fleet's keys.
class Contexts {
 public:
  Contexts(const KeyFile& keys, uint64_t budget) : keys_(keys), budget_(budget) {}

  struct Context {
    uint64_t id = 0;
    std::string root;  // the registry root the store receives: the fleet context
  };
  // The context of fleet context ctx; null with a message when its keys
  // cannot be set, or when the process holds kMaxContexts already.
  const Context* get(uint64_t ctx, std::string& error) {
    if (contexts_.size() >= kMaxContexts && contexts_.count(ctx) == 0) {
      error = "more than " + std::to_string(kMaxContexts) + " contexts";
      return nullptr;
    }
    auto [it, added] = contexts_.try_emplace(ctx);
    if (added) {
      it->second.id = kFirstLocalContext + contexts_.size();
      it->second.root = std::to_string(ctx);
      if (!keys_.apply(it->second.id, error) || !limit(it->second.id, error)) {
        contexts_.erase(it);
        return nullptr;
      }
    }
    return &it->second;
  }

 private:
  // The context's byte budget, when one is given (0: the library's).
  bool limit(uint64_t id, std::string& error) const {
    if (budget_ == 0) return true;
    tv_limits_v1 limits{};
    limits.templates_per_source = TV_LIMIT_TEMPLATES_PER_SOURCE;
    limits.values_per_template = TV_LIMIT_VALUES_PER_TEMPLATE;
    limits.signature_bytes = TV_LIMIT_SIGNATURE_BYTES;
    limits.context_bytes = budget_;
    if (tv_context_set_limits_v1(id, &limits) == 1) return true;
    error = "the library refused the context's limits";
    return false;
  }

  const KeyFile& keys_;
  uint64_t budget_;
  std::unordered_map<uint64_t, Context> contexts_;
};

// What the reply subject of a JetStream delivery tells:
// $JS.ACK.<stream>.<consumer>.<delivered>.<stream seq>.<consumer seq>.<time>.<pending>,
// or the same with a domain and an account hash before the stream (and a
// token more at the end).
struct Delivery {
  std::string_view consumer;
  uint64_t seq = 0;      // in the stream
  uint64_t cseq = 0;     // in the consumer
  uint64_t pending = 0;  // what the consumer holds beyond it
};

bool parse_delivery(std::string_view reply, Delivery& d) {
  std::string_view tokens[12];
  size_t n = 0;
  while (n < 12) {
    const size_t dot = reply.find('.');
    tokens[n++] = reply.substr(0, dot);
    if (dot == std::string_view::npos) break;
    reply.remove_prefix(dot + 1);
  }
  if (n < 9 || tokens[0] != "$JS" || tokens[1] != "ACK") return false;
  const size_t at = n == 9 ? 2 : 4;  // the stream's token
  if (at + 7 > n) return false;
  d.consumer = tokens[at + 1];
  return parse_uint(tokens[at + 3], UINT64_MAX, d.seq) &&
         parse_uint(tokens[at + 4], UINT64_MAX, d.cseq) &&
         parse_uint(tokens[at + 6], UINT64_MAX, d.pending);
}

// One partition as its owner reads it.
struct Partition {
  bool open = false;
  bool closing = false;  // lost in the middle of a batch: close after it
  std::string consumer;  // its reader's name
  std::string inbox;     // where its pull requests are answered
  uint64_t generation = 0;
  uint64_t next = 1;  // the stream sequence after the last one read
  uint64_t cseq = 0;  // the reader's sequence of the last delivery
  int64_t want = 0;   // packets asked for and not yet delivered
  Clock::time_point asked{};
  uint64_t marker_revision = 0;
  uint64_t stream_last = 0;  // as of opening, or of the last document refused
  uint64_t since = 0;        // packets since the last snapshot
  Clock::time_point snapshot_at{};
  std::vector<Source*> sources;
};

// A packet handed to the library, and what it belongs to.
struct Item {
  Source* source = nullptr;
  uint32_t partition = 0;
  uint64_t seq = 0;
  std::string_view packet;
};

class Server {
 public:
  Server(const Options& o, fleet::Link& link, kvStore* registry, kvStore* owners,
         const KeyFile& keys, Output& out, Metrics& m)
      : o_(o),
        link_(link),
        store_(registry),
        owners_(owners, m.owner, static_cast<uint32_t>(o.partitions),
                std::chrono::milliseconds(o.lease_ms)),
        contexts_(keys, o.context_bytes),
        out_(out),
        m_(m),
        // A packet's subject names its source: the link of a compact frame
        // that leaves its id out.
        receiver_(0, {}, 4, true),
        parts_(o.partitions) {}

  bool start(std::string& error) {
    if (!owners_.start(error)) return false;
    prefix_ = "_INBOX.tvz." + m_.owner;
    natsSubscription* raw = nullptr;
    const std::string all = prefix_ + ".>";
    const natsStatus s = natsConnection_SubscribeSync(&raw, link_.connection(), all.c_str());
    sub_.reset(raw);
    if (s != NATS_OK) {
      error = fleet::nats_error("subscribe", s);
      return false;
    }
    return true;
  }

  // Reads until stopped (or idle with --exit-idle); false when the output
  // failed.
  bool run() {
    last_packet_ = Clock::now();
    std::vector<natsMsg*> batch;
    while (!fleet::stopping()) {
      if (Clock::now() >= owners_.next_round()) round();
      pull();
      collect(batch);
      const bool ok = take(batch);
      for (natsMsg* msg : batch) natsMsg_Destroy(msg);
      batch.clear();
      if (!ok) return false;
      snapshots_due();
      if (o_.exit_idle > 0 && Clock::now() - last_packet_ >= std::chrono::seconds(o_.exit_idle)) {
        break;
      }
    }
    return true;
  }

  // A clean stop: snapshots of what was read, the leases given back.
  void stop() {
    for (uint32_t p = 0; p < parts_.size(); ++p) {
      if (!parts_[p].open) continue;
      snapshot(p);
      close(p);
    }
    owners_.leave();
  }

 private:
  // ---- ownership -----------------------------------------------------------

  void round() {
    fleet::Owners::Round r;
    std::string error;
    if (!owners_.round(r, error) && error != round_error_) report(o_, o_.nats, error);
    round_error_ = error;
    for (const uint32_t p : r.lost) {
      std::fprintf(stderr, "tvz serve: partition %" PRIu32 ": lease lost, stopped reading it\n", p);
      close(p);
    }
    for (const uint32_t p : r.surplus) {
      if (parts_[p].open && !snapshot(p)) continue;  // given back once its snapshot is written
      close(p);
      owners_.release(p);
    }
    for (uint32_t p = 0; p < parts_.size(); ++p) {
      if (!parts_[p].open && owners_.holds(p)) open(p);
    }
  }

  // Starts reading p after its marker.
  void open(uint32_t p) {
    Partition& part = parts_[p];
    std::string error, refused;
    uint64_t marker = 0;
    if (!store_.read_marker(p, marker, part.marker_revision, refused, error) ||
        !link_.stream_last(part.stream_last, error)) {
      report(o_, o_.nats, error);
      return;
    }
    if (!refused.empty()) {
      std::fprintf(stderr, "tvz serve: partition %" PRIu32 ": %s: read from its start\n", p,
                   refused.c_str());
    }
    part.next = marker + 1;
    if (!start_reader(p, error)) {
      report(o_, o_.nats, error);
      return;
    }
    part.open = true;
    part.since = 0;
    last_packet_ = Clock::now();  // a partition taken over is not idle yet
    part.snapshot_at = Clock::now();
    m_.partitions[p].owned.store(true, std::memory_order_relaxed);
    m_.partitions[p].snapshot_ms.store(now_ms(), std::memory_order_relaxed);
  }

  // A reader of p from part.next on, with a new inbox.
  bool start_reader(uint32_t p, std::string& error) {
    Partition& part = parts_[p];
    link_.drop_reader(part.consumer);
    part.consumer.clear();
    const std::string filter = "tv.pkt." + std::to_string(p) + ".*.*";
    if (!link_.reader(filter.c_str(), part.next, 60, part.consumer, error)) return false;
    ++part.generation;
    part.inbox = prefix_ + "." + std::to_string(p) + "." + std::to_string(part.generation);
    part.want = 0;
    part.cseq = 0;
    return true;
  }

  // Stops reading p and forgets its sources (they load from the snapshot
  // when p is read again).
  void close(uint32_t p) {
    Partition& part = parts_[p];
    for (Source* s : part.sources) {
      std::string error;
      if (const Contexts::Context* c = contexts_.get(s->ctx, error)) {
        tv_context_forget_source_v1(c->id, s->aid);
      }
      store_.erase(s->ctx, s->aid);
    }
    part.sources.clear();
    link_.drop_reader(part.consumer);
    part.consumer.clear();
    part.inbox.clear();
    part.open = false;
    part.closing = false;
    m_.partitions[p].owned.store(false, std::memory_order_relaxed);
    m_.partitions[p].lag.store(0, std::memory_order_relaxed);
  }

  // Reads every open partition again from its marker (after a reading or
  // dead letter that the stream did not take).
  void rewind() {
    for (uint32_t p = 0; p < parts_.size(); ++p) {
      if (!parts_[p].open) continue;
      close(p);
      open(p);
    }
  }

  // ---- reading -------------------------------------------------------------

  // Keeps a pull request out for each open partition.
  void pull() {
    const int64_t batch = static_cast<int64_t>(o_.batch);
    const Clock::time_point now = Clock::now();
    for (uint32_t p = 0; p < parts_.size(); ++p) {
      Partition& part = parts_[p];
      if (!part.open) continue;
      // No answer (a reconnect, a reader lost with its server): a new
      // reader from where the partition stands.
      if (part.want > 0 && now - part.asked > std::chrono::milliseconds(kPullExpiresMs + 5000)) {
        std::string error;
        if (!start_reader(p, error)) {
          report(o_, o_.nats, error);
          part.asked = now;
          continue;
        }
      }
      if (part.want > batch / 2) continue;
      char body[96];
      const int len =
          std::snprintf(body, sizeof body, "{\"batch\":%" PRId64 ",\"expires\":%" PRId64 "}", batch,
                        kPullExpiresMs * 1000 * 1000);
      const std::string subject =
          std::string("$JS.API.CONSUMER.MSG.NEXT.") + fleet::kPacketStream + "." + part.consumer;
      if (natsConnection_PublishRequest(link_.connection(), subject.c_str(), part.inbox.c_str(),
                                        body, len) == NATS_OK) {
        part.want += batch;
        part.asked = now;
      }
    }
  }

  // Waits a little for deliveries and takes what has come.
  void collect(std::vector<natsMsg*>& batch) {
    const auto until_round =
        std::chrono::duration_cast<std::chrono::milliseconds>(owners_.next_round() - Clock::now());
    const int64_t wait = std::clamp<int64_t>(until_round.count(), 1, 100);
    natsMsg* msg = nullptr;
    if (natsSubscription_NextMsg(&msg, sub_.get(), wait) != NATS_OK) return;
    batch.push_back(msg);
    const size_t most = 4 * o_.batch;
    int queued = 0;
    while (batch.size() < most &&
           natsSubscription_GetPending(sub_.get(), &queued, nullptr) == NATS_OK && queued > 0) {
      if (natsSubscription_NextMsg(&msg, sub_.get(), 1) != NATS_OK) break;
      batch.push_back(msg);
    }
  }

  // The answer of a pull request that carries no packet: its end.
  void status(natsMsg* msg) {
    const std::string_view inbox = natsMsg_GetSubject(msg);
    for (uint32_t p = 0; p < parts_.size(); ++p) {
      Partition& part = parts_[p];
      if (!part.open || inbox != part.inbox) continue;
      const char* code = nullptr;
      natsMsgHeader_Get(msg, "Status", &code);
      const std::string_view status = code == nullptr ? "" : code;
      if (status == "100") return;               // a heartbeat
      if (status == "409" || status == "503") {  // the reader is gone (deleted, a new leader)
        std::string error;
        if (!start_reader(p, error)) report(o_, o_.nats, error);
        return;
      }
      const char* left = nullptr;
      uint64_t n = 0;
      if (natsMsgHeader_Get(msg, "Nats-Pending-Messages", &left) == NATS_OK && left != nullptr &&
          parse_uint(left, INT64_MAX, n)) {
        part.want = std::max<int64_t>(0, part.want - static_cast<int64_t>(n));
      } else {
        part.want = 0;
      }
      return;
    }
  }

  // The batch's deliveries, in order; false when the output failed.
  bool take(const std::vector<natsMsg*>& batch) {
    for (natsMsg* msg : batch) {
      if (natsMsg_GetReply(msg) == nullptr || natsMsg_GetDataLength(msg) == 0) {
        if (std::string_view(natsMsg_GetSubject(msg)).starts_with(prefix_)) {
          status(msg);
          continue;
        }
      }
      Delivery d;
      const char* reply = natsMsg_GetReply(msg);
      if (reply == nullptr || !parse_delivery(reply, d)) continue;
      uint32_t p = 0;
      while (p < parts_.size() && (!parts_[p].open || parts_[p].consumer != d.consumer)) ++p;
      if (p == parts_.size() || parts_[p].closing) continue;  // a reader let go of
      Partition& part = parts_[p];
      --part.want;
      part.asked = Clock::now();
      if (d.cseq != part.cseq + 1) {  // a delivery lost on the way: read again from there
        if (!flush()) return false;
        std::string error;
        if (!start_reader(p, error)) report(o_, o_.nats, error);
        continue;
      }
      part.cseq = d.cseq;
      m_.partitions[p].lag.store(d.pending, std::memory_order_relaxed);
      if (d.seq < part.next) continue;
      if (!owners_.holds(p)) {
        std::fprintf(stderr,
                     "tvz serve: partition %" PRIu32
                     ": lease not renewed in time, stopped "
                     "reading it\n",
                     p);
        part.closing = true;
        continue;
      }
      part.next = d.seq + 1;
      ++part.since;
      last_packet_ = Clock::now();
      if (!accept(msg, p, d.seq)) return false;
    }
    if (!flush()) return false;
    for (uint32_t p = 0; p < parts_.size(); ++p) {
      if (parts_[p].closing) close(p);
    }
    return true;
  }

  // Queues one packet of partition p, or sends it to the dead letters.
  bool accept(natsMsg* msg, uint32_t p, uint64_t seq) {
    const std::string_view packet(natsMsg_GetData(msg),
                                  static_cast<size_t>(natsMsg_GetDataLength(msg)));
    Metrics::add(m_.bytes_in, packet.size());
    uint32_t q = 0, aid = 0;
    uint64_t ctx = 0;
    if (!fleet::parse_packet_subject(natsMsg_GetSubject(msg), q, ctx, aid) || q != p) {
      m_.count(ErrorKind::kSubject);
      std::fprintf(stderr, "tvz serve: %s stream sequence %" PRIu64 ": not a packet subject\n",
                   natsMsg_GetSubject(msg), seq);
      return true;
    }
    uint32_t named = 0;
    // A compact frame without its source id is read for the subject's.
    const bool linked = link_names_source(packet);
    if (linked) named = aid;
    const bool framed = linked || packet_source(packet, named);
    if (framed) m_.count(packet_kind(packet));
    const uint32_t home = fleet::partition_of(ctx, aid, static_cast<uint32_t>(parts_.size()));
    if (!framed || named != aid || home != p) {
      const std::string why = !framed ? "not a packet"
                              : named != aid
                                  ? "the packet's source is not the one its subject names"
                                  : "the packet's source belongs to partition " +
                                        std::to_string(home) + ", not " + std::to_string(p);
      dead_letter(ctx, aid, seq, packet, framed ? DeadReason::kSource : DeadReason::kFraming, why,
                  nullptr);
      return true;
    }
    std::string error;
    const Contexts::Context* c = contexts_.get(ctx, error);
    if (c == nullptr) {
      dead_letter(ctx, aid, seq, packet, DeadReason::kUnreadable, error, nullptr);
      return true;
    }
    Source* s = source(*c, ctx, aid, p, seq);
    if (s == nullptr) {  // the bucket cannot be read now: this packet again later
      parts_[p].next = seq;
      if (!flush()) return false;
      if (!start_reader(p, error)) report(o_, o_.nats, error);
      return true;
    }
    if (seq <= s->applied) {  // its reading is out already
      Metrics::add(m_.duplicates);
      return true;
    }
    if (!items_.empty() && items_.back().source->ctx != ctx && !flush()) return false;
    if (items_.empty()) receiver_.use(c->id, c->root);
    receiver_.add(packet, aid);
    items_.push_back({s, p, seq, packet});
    return items_.size() < o_.batch || flush();
  }

  // This process's copy of a source, loaded from the bucket the first time
  // its partition meets it; null when the bucket cannot be read.
  Source* source(const Contexts::Context& c, uint64_t ctx, uint32_t aid, uint32_t p, uint64_t seq) {
    if (Source* s = store_.find(ctx, aid)) return s;
    Source& s = store_.add(ctx, aid, p);
    Partition& part = parts_[p];
    std::string why;
    SourceStore::Load load = store_.load(s, part.stream_last, why);
    if (load == SourceStore::Load::kRefused) {  // the stream may have grown since
      std::string error;
      if (link_.stream_last(part.stream_last, error)) load = store_.load(s, part.stream_last, why);
    }
    if (load == SourceStore::Load::kFailed) {
      report(o_, o_.nats, why);
      store_.erase(ctx, aid);
      return nullptr;
    }
    part.sources.push_back(&s);
    tv_context_forget_source_v1(c.id, aid);
    if (s.window) {
      tv_source_replay_set_v1(c.id, aid, *s.window);
    } else {
      tv_source_replay_reset_v1(c.id, aid);
    }
    if (load == SourceStore::Load::kRefused) {
      std::fprintf(stderr,
                   "tvz serve: tv_registry %s: refused the document (%s): the source is "
                   "rebuilt from its packets in the stream\n",
                   fleet::subject_key(ctx, aid).c_str(), why.c_str());
      rebuild(c, s, p, seq);
    }
    return &s;
  }

  // Reads the source's packets before seq in the stream again, on empty
  // templates, without putting out their readings (they are out already).
  void rebuild(const Contexts::Context& c, Source& s, uint32_t p, uint64_t seq) {
    const std::string subject =
        "tv.pkt." + std::to_string(p) + "." + fleet::subject_key(s.ctx, s.aid);
    jsSubOptions so;
    jsSubOptions_Init(&so);
    so.Stream = fleet::kPacketStream;
    so.Ordered = true;
    so.Config.DeliverPolicy = js_DeliverAll;
    jsErrCode code = static_cast<jsErrCode>(0);
    natsSubscription* raw = nullptr;
    if (js_SubscribeSync(&raw, link_.js(), subject.c_str(), nullptr, &so, &code) != NATS_OK) {
      std::fprintf(stderr, "tvz serve: %s: cannot be read again: the source starts empty\n",
                   subject.c_str());
      return;
    }
    Owned<natsSubscription> sub(raw);
    Receiver again(c.id, c.root, 4, true);
    uint64_t read = 0;
    std::vector<Owned<natsMsg>> held;
    auto run = [&] {
      std::string error;
      again.flush([](size_t, std::string_view) {}, error);
      held.clear();
    };
    for (;;) {
      natsMsg* m = nullptr;
      if (natsSubscription_NextMsg(&m, sub.get(), 5000) != NATS_OK) break;
      Owned<natsMsg> msg(m);
      jsMsgMetaData* meta_raw = nullptr;
      if (natsMsg_GetMetaData(&meta_raw, m) != NATS_OK) break;
      Owned<jsMsgMetaData> meta(meta_raw);
      const uint64_t at = meta->Sequence.Stream;
      if (at >= seq) break;
      again.add(std::string_view(natsMsg_GetData(m), static_cast<size_t>(natsMsg_GetDataLength(m))),
                s.aid);
      held.push_back(std::move(msg));
      s.applied = at;
      ++read;
      if (held.size() >= o_.batch) run();
    }
    run();
    if (uint64_t ts = 0; tv_source_replay_window_v1(c.id, s.aid, &ts) == 1) s.window = ts;
    s.dirty = true;  // the next snapshot puts a good document in its place
    std::fprintf(stderr, "tvz serve: %s: rebuilt from %" PRIu64 " packets\n", subject.c_str(),
                 read);
  }

  // Runs the queued packets: their readings out, or their dead letters.
  // False when the output failed.
  bool flush() {
    if (items_.empty()) return true;
    std::string error;
    const std::string* failure = nullptr;
    const bool ran = receiver_.flush(
        [&](size_t i, std::string_view reply) {
          const Item& item = items_[i];
          if (parts_[item.partition].closing) return;
          if (reply_line(o_, receiver_, reply, reading_, line_, error)) {
            deliver(item);
          } else {
            dead_letter(item.source->ctx, item.source->aid, item.seq, item.packet, reason(error),
                        error, item.source);
          }
        },
        error);
    if (!ran) failure = &error;
    if (failure != nullptr) {
      for (const Item& item : items_) {
        dead_letter(item.source->ctx, item.source->aid, item.seq, item.packet,
                    DeadReason::kUnreadable, *failure, item.source);
      }
    }
    items_.clear();
    if (!out_.finish(error)) {
      report(o_, out_.name(), error);
      return false;
    }
    return true;
  }

  static DeadReason reason(const std::string& error) {
    if (error.starts_with("refused (unauthenticated")) return DeadReason::kUnauthenticated;
    if (error.starts_with("refused (replay")) return DeadReason::kReplay;
    if (error.starts_with("stale packet")) return DeadReason::kStale;
    if (error.starts_with("unknown template")) return DeadReason::kUnknownTemplate;
    if (error.starts_with("source let go")) return DeadReason::kLetGo;
    if (error.find("CRC") != std::string::npos || error.find("crc") != std::string::npos) {
      return DeadReason::kDamaged;
    }
    return DeadReason::kUnreadable;
  }

  // The reading of item: its line, its message in TV_READINGS, and the
  // source moved on to its packet.
  void deliver(const Item& item) {
    Source& s = *item.source;
    out_.write(line_);
    Metrics::add(m_.readings);
    Metrics::add(m_.bytes_out, line_.size());
    const std::string subject = "tv.reading." + fleet::subject_key(s.ctx, s.aid);
    // Without the line break: one message is one reading.
    publish(subject, std::string_view(line_.data(), line_.size() - 1), std::to_string(item.seq),
            nullptr);
    s.applied = item.seq;
    s.dirty = true;
    std::string error;
    if (const Contexts::Context* c = contexts_.get(s.ctx, error)) {
      if (uint64_t ts = 0; tv_source_replay_window_v1(c->id, s.aid, &ts) == 1) s.window = ts;
    }
  }

  // Publishes without waiting; settle() waits for the stream's answers. A
  // dead letter carries its error and its packet's stream sequence.
  void publish(const std::string& subject, std::string_view data, const std::string& id,
               const std::string* error_header, uint64_t seq = 0) {
    natsMsg* raw = nullptr;
    natsStatus st =
        natsMsg_Create(&raw, subject.c_str(), nullptr, data.data(), static_cast<int>(data.size()));
    if (st == NATS_OK && error_header != nullptr) {
      st = natsMsgHeader_Set(raw, fleet::kErrorHeader, error_header->c_str());
      if (st == NATS_OK) st = natsMsgHeader_Set(raw, "Tv-Seq", std::to_string(seq).c_str());
    }
    jsPubOptions po;
    jsPubOptions_Init(&po);
    po.MsgId = id.c_str();
    if (st == NATS_OK) st = js_PublishMsgAsync(link_.js(), &raw, &po);  // takes raw
    if (raw != nullptr) natsMsg_Destroy(raw);
    if (st != NATS_OK) {
      m_.count(ErrorKind::kPublish);
      failed_publish_ = true;
    }
  }

  void dead_letter(uint64_t ctx, uint32_t aid, uint64_t seq, std::string_view packet,
                   DeadReason why, std::string text, Source* s) {
    const std::string key = fleet::subject_key(ctx, aid);
    if (s != nullptr && (why == DeadReason::kStale || why == DeadReason::kUnknownTemplate ||
                         why == DeadReason::kLetGo)) {
      const std::string resync = "tv.resync." + key;
      const Clock::time_point now = Clock::now();
      if (now - s->resync >= kResyncEvery) {
        const std::string ask = "{\"seq\":" + std::to_string(seq) + "}";
        natsConnection_Publish(link_.connection(), resync.c_str(), ask.data(),
                               static_cast<int>(ask.size()));
        s->resync = now;
        text += " (resync requested: " + resync + ")";
      } else {
        text += " (resync requested less than a second before: " + resync + ")";
      }
    }
    m_.count(why);
    publish("tv.dead." + key, packet, "dead-" + std::to_string(seq), &text, seq);
    std::fprintf(stderr, "tvz serve: tv.pkt.%s stream sequence %" PRIu64 ": dead letter: %s\n",
                 key.c_str(), seq, text.c_str());
  }

  // Waits for the stream's answers to what was published; false when one
  // was not taken (everything is read again from the markers then).
  bool settle() {
    jsPubOptions po;
    jsPubOptions_Init(&po);
    po.MaxWait = 30000;
    const bool done = js_PublishAsyncComplete(link_.js(), &po) == NATS_OK;
    const bool failed =
        std::exchange(failed_publish_, false) || link_.take_async_failures() != 0 || !done;
    if (!failed) return true;
    m_.count(ErrorKind::kPublish);
    std::fputs(
        "tvz serve: the stream did not store all that was published: reading again "
        "from the last snapshot\n",
        stderr);
    rewind();
    return false;
  }

  // ---- snapshots -----------------------------------------------------------

  void snapshots_due() {
    const Clock::time_point now = Clock::now();
    for (uint32_t p = 0; p < parts_.size(); ++p) {
      const Partition& part = parts_[p];
      if (!part.open || part.since == 0) continue;
      if (part.since >= o_.snapshot_every ||
          now - part.snapshot_at >= std::chrono::milliseconds(o_.snapshot_ms)) {
        snapshot(p);
      }
    }
  }

  // Writes p's snapshot once its readings are out; false when it was not
  // written.
  bool snapshot(uint32_t p) {
    Partition& part = parts_[p];
    if (!owners_.renew(p)) {
      std::fprintf(stderr, "tvz serve: partition %" PRIu32 ": lease lost, stopped reading it\n", p);
      close(p);
      return false;
    }
    if (!settle() || !part.open) return false;
    std::string error;
    bool ok = true;
    for (Source* s : part.sources) {
      if (s->dirty && !store_.write(*s, error)) ok = false;
    }
    ok = ok && store_.write_marker(p, part.next - 1, part.marker_revision, error);
    if (!ok) {
      report(o_, o_.nats, error);
      return false;
    }
    part.since = 0;
    part.snapshot_at = Clock::now();
    m_.partitions[p].snapshot_ms.store(now_ms(), std::memory_order_relaxed);
    return true;
  }

  static int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
        .count();
  }

  const Options& o_;
  fleet::Link& link_;
  SourceStore store_;
  fleet::Owners owners_;
  Contexts contexts_;
  Output& out_;
  Metrics& m_;
  Receiver receiver_;
  std::vector<Partition> parts_;
  std::vector<Item> items_;
  Owned<natsSubscription> sub_;
  std::string prefix_;
  std::string round_error_;
  bool failed_publish_ = false;
  Clock::time_point last_packet_{};
  Reading reading_;
  std::string line_;
};

}  // namespace

int run_serve(const Options& o) {
  fleet::catch_stop_signals();
  Output out;
  if (std::string error; !out.open_direct(o.output, o.force, o.append, error)) {
    report(o, o.output, error);
    return kExitFailure;
  }
  KeyFile keys;
  if (std::string error; !o.keys.empty() && !keys.load(o.keys, error)) {
    report(o, "--keys", error);
    return kExitFailure;
  }
  Metrics metrics;
  metrics.owner = fleet::new_serve_id();
  metrics.set_partitions(static_cast<uint32_t>(o.partitions));
  fleet::MetricsServer metrics_server;
  fleet::Link link;
  if (!fleet::start(o, link, metrics_server, metrics)) return kExitFailure;
  std::string error;
  Owned<kvStore> registry, owners;
  if (!link.ensure_stream(fleet::kDeadStream, fleet::kDeadSubjects, error) ||
      !link.ensure_stream(fleet::kReadingStream, fleet::kReadingSubjects, error, 60) ||
      !link.bucket(registry, fleet::kBucket, 1, error) ||
      !link.bucket(owners, fleet::kOwnerBucket, 1, error)) {
    report(o, o.nats, error);
    return kExitFailure;
  }
  Server server(o, link, registry.get(), owners.get(), keys, out, metrics);
  if (!server.start(error)) {
    report(o, o.nats, error);
    return kExitFailure;
  }
  const bool ok = server.run();
  server.stop();
  natsConnection_Flush(link.connection());
  if (o.verbosity > 0) std::fputs(fleet::summary_line(metrics, "serve").c_str(), stderr);
  return ok ? kExitOk : kExitFailure;
}

}  // namespace tvz
