// tvz serve: packets from the fleet's JetStream stream in, JSON lines out.
//
// Several serves share one durable consumer, so any of them may get any
// packet. A source's templates therefore live in the key-value bucket, one
// document per context and source, which the library loads and saves
// through the registry store of tvz_bucket.h; the document also holds
// "applied_seq", the stream sequence of the last packet it reflects, and for
// a keyed source its replay window. The gateway gives every packet the
// sequence of its source's packet before it (Tv-Prev): a packet is read only
// on the templates its predecessor left, and its document is stored with
// compare-and-set. A serve whose copy is behind makes its context forget the
// source and loads the document again; a packet whose predecessor has not
// been read yet waits (negative acknowledgement with a delay), and after
// --max-deliver deliveries goes to tv.dead.<ctx>.<aid> with its error,
// leaving the source without templates so that no later packet is read on
// values it missed. A packet that gave up waiting for its predecessor sends
// the unread packets before it to the dead letters too: once the source is
// past them, they would otherwise look read when they come again.
//
// With --keys, every context holds the file's keys. A packet refused as
// unauthenticated or as a replay goes to the dead letters at once, leaving
// the source as it was: its code does not become valid, nor its time newer,
// by trying again.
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

namespace tvz {
namespace {

using fleet::BucketStore;
using fleet::ErrorKind;
using fleet::Metrics;
using fleet::Owned;
using fleet::SourceCopy;

// Library contexts lie far above the ids a host would pick.
constexpr uint64_t kFirstLocalContext = uint64_t{1} << 48;

// The library context of each fleet context, with the fleet's keys.
class Contexts {
 public:
  explicit Contexts(const KeyFile& keys) : keys_(keys) {}

  struct Context {
    uint64_t id = 0;
    std::string root;  // the registry root the store receives: the fleet context
  };
  // The context of fleet context ctx; null with a message when its keys
  // cannot be set.
  const Context* get(uint64_t ctx, std::string& error) {
    auto [it, added] = contexts_.try_emplace(ctx);
    if (added) {
      it->second.id = kFirstLocalContext + contexts_.size();
      it->second.root = std::to_string(ctx);
      if (!keys_.apply(it->second.id, error)) {
        contexts_.erase(it);
        return nullptr;
      }
    }
    return &it->second;
  }

 private:
  const KeyFile& keys_;
  std::unordered_map<uint64_t, Context> contexts_;
};

// One delivered packet, as the receiver sees it.
struct Delivery {
  natsMsg* msg = nullptr;
  std::string_view packet;
  uint64_t seq = 0;
  uint64_t delivered = 0;
  uint64_t ctx = 0;
  uint32_t aid = 0;
  bool has_prev = false;
  uint64_t prev = 0;
};

class Server {
 public:
  Server(const Options& o, fleet::Link& link, kvStore* kv, const KeyFile& keys, Output& out,
         Metrics& m)
      : o_(o), link_(link), store_(kv), contexts_(keys), out_(out), m_(m), receiver_(0, {}) {}

  // False when the output failed: the run ends then.
  bool handle(natsMsg* msg) {
    Delivery d;
    if (!take(msg, d)) return true;
    std::string error;
    const Contexts::Context* ctx = contexts_.get(d.ctx, error);
    if (ctx == nullptr) return retry_or_dead(d, ErrorKind::kStore, error);
    SourceCopy& c = store_.copy(d.ctx, d.aid);
    if (!(c.current && d.has_prev && d.prev == c.applied) && !refresh(*ctx, d, c, error)) {
      return retry_or_dead(d, ErrorKind::kStore, error);
    }
    if (d.seq <= c.applied) {  // its reading is out already
      Metrics::add(m_.duplicates);
      natsMsg_Ack(msg, nullptr);
      return true;
    }
    if (d.has_prev && d.prev != 0 && d.prev != c.applied) {
      return retry_or_dead(d, ErrorKind::kOrder,
                           "the packet before it (stream sequence " + std::to_string(d.prev) +
                               ") has not been read");
    }
    bool refused = false;
    if (!decode(*ctx, d, error, refused)) {
      c.current = false;  // a failed packet may have changed some values
      if (!refused) return retry_or_dead(d, ErrorKind::kDecode, error);
      m_.count(ErrorKind::kRefused);
      return dead_letter(d, error, false);
    }
    if (!deliver(d)) return false;
    std::optional<uint64_t> window = c.window;
    if (uint64_t ts = 0; tv_source_replay_window_v1(ctx->id, d.aid, &ts) == 1) window = ts;
    commit(d, c, window, false);
    return true;
  }

  // Ends the waits of a packet that cannot be read: its dead letter and, for
  // a packet of the source's sequence, the source without templates as of
  // this packet (later packets must not be read on values it changed).
  bool dead_letter(const Delivery& d, const std::string& reason, bool in_sequence = true) {
    if (!letter(d, reason)) {
      natsMsg_NakWithDelay(d.msg, 1000, nullptr);
      return true;
    }
    if (in_sequence) leave_without_templates(d);
    natsMsg_Term(d.msg, nullptr);
    return true;
  }

 private:
  // Publishes d's dead letter and says so on standard error; false when it
  // could not be published.
  bool letter(const Delivery& d, const std::string& reason) {
    natsMsg* raw = nullptr;
    const std::string subject = "tv.dead." + fleet::subject_key(d.ctx, d.aid);
    natsStatus s = natsMsg_Create(&raw, subject.c_str(), nullptr, d.packet.data(),
                                  static_cast<int>(d.packet.size()));
    Owned<natsMsg> letter(raw);
    if (s == NATS_OK) s = natsMsgHeader_Set(raw, fleet::kErrorHeader, reason.c_str());
    if (s == NATS_OK) {
      s = natsMsgHeader_Set(raw, "Tv-Seq", std::to_string(d.seq).c_str());
    }
    uint64_t seq = 0;
    std::string error;
    const std::string id = "dead-" + std::to_string(d.seq);
    if (s != NATS_OK || !link_.publish(raw, id.c_str(), seq, error, fleet::stopping)) {
      m_.count(ErrorKind::kPublish);
      return false;
    }
    Metrics::add(m_.dead_letters);
    std::fprintf(stderr, "tvz serve: tv.pkt.%s stream sequence %" PRIu64 ": dead letter: %s\n",
                 fleet::subject_key(d.ctx, d.aid).c_str(), d.seq, reason.c_str());
    return true;
  }

  // d's dead letter moves the source past the packets before it: once it
  // has, a later delivery of one of them looks like a packet already read
  // (d may have given up waiting for them, or have failed on a bucket it
  // could not read). So each of them that has not been read goes
  // to the dead letters first, taken from the stream; false when one could
  // not be published (d waits then).
  bool give_up_predecessors(const Delivery& d) {
    std::string error;
    const Contexts::Context* ctx = contexts_.get(d.ctx, error);
    if (ctx == nullptr) return false;
    SourceCopy& c = store_.copy(d.ctx, d.aid);
    if (!refresh(*ctx, d, c, error)) return false;
    const std::string reason = "not read in time: a later packet of its source (stream sequence " +
                               std::to_string(d.seq) + ") went to the dead letters";
    for (uint64_t seq = d.prev; seq > c.applied;) {
      natsMsg* raw = nullptr;
      jsErrCode code = static_cast<jsErrCode>(0);
      const natsStatus s = js_GetMsg(&raw, link_.js(), fleet::kPacketStream, seq, nullptr, &code);
      Owned<natsMsg> msg(raw);
      if (s != NATS_OK) return s == NATS_NOT_FOUND || code == JSNoMessageFoundErr;  // gone
      uint64_t ctx_of = 0;
      uint32_t aid_of = 0;
      if (!fleet::parse_subject(natsMsg_GetSubject(raw), ctx_of, aid_of) || ctx_of != d.ctx ||
          aid_of != d.aid) {
        return true;  // not this source's: not its chain
      }
      Delivery p = d;
      p.seq = seq;
      p.packet = std::string_view(natsMsg_GetData(raw),
                                  static_cast<size_t>(natsMsg_GetDataLength(raw)));
      const char* prev = nullptr;
      p.has_prev = natsMsgHeader_Get(raw, fleet::kPrevHeader, &prev) == NATS_OK && prev != nullptr;
      p.prev = p.has_prev ? std::strtoull(prev, nullptr, 10) : 0;
      if (!letter(p, reason)) return false;
      seq = p.prev < seq ? p.prev : 0;  // a chain only goes back
    }
    return true;
  }

  // Reads the delivery's facts; a packet that is not the fleet's goes to
  // the dead letters at once.
  bool take(natsMsg* msg, Delivery& d) {
    d.msg = msg;
    d.packet =
        std::string_view(natsMsg_GetData(msg), static_cast<size_t>(natsMsg_GetDataLength(msg)));
    jsMsgMetaData* raw = nullptr;
    if (natsMsg_GetMetaData(&raw, msg) == NATS_OK) {
      Owned<jsMsgMetaData> meta(raw);
      d.seq = meta->Sequence.Stream;
      d.delivered = meta->NumDelivered;
      m_.consumer_lag.store(meta->NumPending, std::memory_order_relaxed);
    }
    if (d.delivered > 1) Metrics::add(m_.redeliveries);
    Metrics::add(m_.bytes_in, d.packet.size());
    const char* prev = nullptr;
    if (natsMsgHeader_Get(msg, fleet::kPrevHeader, &prev) == NATS_OK && prev != nullptr) {
      d.has_prev = true;
      d.prev = std::strtoull(prev, nullptr, 10);
    }
    uint64_t header[9];
    const bool framed = tv_parse_header_min(d.packet.data(), d.packet.size(), header, 9) == 1;
    if (framed) m_.count(packet_kind(static_cast<uint8_t>(header[0])));
    if (!fleet::parse_subject(natsMsg_GetSubject(msg), d.ctx, d.aid)) {
      m_.count(ErrorKind::kSubject);
      natsMsg_Term(msg, nullptr);  // not a packet subject: nothing to publish it under
      return false;
    }
    if (!framed || header[5] != d.aid) {
      m_.count(ErrorKind::kSubject);
      dead_letter(d,
                  framed ? "the packet's source is not the one its subject names" : "not a packet",
                  false);
      return false;
    }
    return true;
  }

  // Brings c up to the bucket's document. When that is not what the context
  // holds, the context forgets the source (its next packet loads the
  // document) and takes the document's replay window.
  bool refresh(const Contexts::Context& ctx, const Delivery& d, SourceCopy& c,
               std::string& error) {
    const bool was_current = c.current;
    const uint64_t revision = c.revision;
    if (!store_.fetch(d.ctx, d.aid, c, error)) return false;
    if (was_current && c.revision == revision) return true;
    tv_context_forget_source_v1(ctx.id, d.aid);
    if (c.window) {
      tv_source_replay_set_v1(ctx.id, d.aid, *c.window);
    } else {
      tv_source_replay_reset_v1(ctx.id, d.aid);
    }
    return true;
  }

  // The one call that reads a packet: the reading line, or why not; refused
  // tells a packet the source's key refused.
  bool decode(const Contexts::Context& ctx, const Delivery& d, std::string& error,
              bool& refused) {
    receiver_.use(ctx.id, ctx.root);
    receiver_.add(d.packet);
    bool read = false;
    const bool ran = receiver_.flush(
        [&](size_t, std::string_view reply) {
          read = reply_line(o_, receiver_, reply, reading_, line_, error);
        },
        error);
    refused = ran && !read && is_auth_refusal(error);
    return ran && read;
  }

  // Writes the reading line and publishes it; false when the output failed.
  bool deliver(const Delivery& d) {
    out_.write(line_);
    if (std::string error; !out_.finish(error)) {
      report(o_, out_.name(), error);
      natsMsg_Nak(d.msg, nullptr);
      return false;
    }
    Metrics::add(m_.readings);
    Metrics::add(m_.bytes_out, line_.size());
    const std::string subject = "tv.reading." + fleet::subject_key(d.ctx, d.aid);
    // Without the line break: one message is one reading.
    if (natsConnection_Publish(link_.connection(), subject.c_str(), line_.data(),
                               static_cast<int>(line_.size() - 1)) != NATS_OK) {
      m_.count(ErrorKind::kPublish);
    }
    return true;
  }

  // Stores the source after d, then acknowledges d. A receiver that stored
  // the same packet first makes this one's line a duplicate.
  void commit(const Delivery& d, SourceCopy& c, std::optional<uint64_t> window, bool empty) {
    std::string error;
    switch (store_.commit(d.ctx, d.aid, c, d.seq, window, empty, error)) {
      case BucketStore::Commit::kStored:
        break;
      case BucketStore::Commit::kRaced:
        Metrics::add(m_.lost_races);
        break;
      case BucketStore::Commit::kFailed:
        m_.count(ErrorKind::kStore);
        if (!empty) natsMsg_NakWithDelay(d.msg, 500, nullptr);
        return;
    }
    if (!empty) natsMsg_Ack(d.msg, nullptr);
  }

  // The source without templates as of packet d, unless the bucket is past
  // it already; the context loads that next time.
  void leave_without_templates(const Delivery& d) {
    std::string error;
    const Contexts::Context* ctx = contexts_.get(d.ctx, error);
    if (ctx == nullptr) return;
    SourceCopy& c = store_.copy(d.ctx, d.aid);
    if (refresh(*ctx, d, c, error) && d.seq > c.applied) commit(d, c, c.window, true);
    c.current = false;
  }

  bool retry_or_dead(const Delivery& d, ErrorKind kind, const std::string& reason) {
    m_.count(kind);
    if (d.delivered >= o_.max_deliver) {
      if (give_up_predecessors(d)) return dead_letter(d, reason);
      natsMsg_NakWithDelay(d.msg, 1000, nullptr);
      return true;
    }
    const int64_t delay =
        std::min<int64_t>(int64_t{100} << std::min<uint64_t>(d.delivered, 5), 2000);
    natsMsg_NakWithDelay(d.msg, delay, nullptr);
    return true;
  }

  const Options& o_;
  fleet::Link& link_;
  BucketStore store_;
  Contexts contexts_;
  Output& out_;
  Metrics& m_;
  Receiver receiver_;
  Reading reading_;
  std::string line_;
};

using Clock = std::chrono::steady_clock;

}  // namespace

int run_serve(const Options& o) {
  fleet::catch_stop_signals();
  Output out;
  if (std::string error; !out.open_append(o.output, error)) {
    report(o, o.output, error);
    return kExitFailure;
  }
  KeyFile keys;
  if (std::string error; !o.keys.empty() && !keys.load(o.keys, error)) {
    report(o, "--keys", error);
    return kExitFailure;
  }
  Metrics metrics;
  fleet::MetricsServer metrics_server;
  fleet::Link link;
  if (!fleet::start(o, link, metrics_server, metrics)) return kExitFailure;
  std::string error;
  Owned<natsSubscription> sub;
  Owned<kvStore> kv;
  if (!link.ensure_stream(fleet::kDeadStream, fleet::kDeadSubjects, error) ||
      !link.pull(sub, static_cast<int64_t>(o.ack_wait), error) || !link.bucket(kv, error)) {
    report(o, o.nats, error);
    return kExitFailure;
  }
  Server server(o, link, kv.get(), keys, out, metrics);
  auto last = Clock::now();
  while (!fleet::stopping()) {
    natsMsgList list{};
    jsErrCode code = static_cast<jsErrCode>(0);
    const natsStatus s =
        natsSubscription_Fetch(&list, sub.get(), static_cast<int>(o.batch), 1000, &code);
    if (s != NATS_OK) {
      natsMsgList_Destroy(&list);
      if (o.exit_idle > 0 && Clock::now() - last >= std::chrono::seconds(o.exit_idle)) break;
      if (s == NATS_TIMEOUT || fleet::transient(s)) continue;
      report(o, o.nats, fleet::nats_error("fetch", s, code));
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      continue;
    }
    last = Clock::now();
    bool ok = true;
    for (int i = 0; i < list.Count && ok; ++i) ok = server.handle(list.Msgs[i]);
    natsMsgList_Destroy(&list);
    if (!ok) return kExitFailure;
  }
  natsConnection_Flush(link.connection());
  return kExitOk;
}

}  // namespace tvz
