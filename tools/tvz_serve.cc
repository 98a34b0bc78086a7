// tvz serve: packets from the fleet's JetStream stream in, JSON lines out.
//
// Several serves share one durable consumer, so any of them may get any
// packet. A source's templates therefore live in the key-value bucket, one
// document per context and source (the registry file's JSON with
// "applied_seq", the stream sequence of the last packet it holds). The
// gateway gives every packet the sequence of its source's packet before it
// (Tv-Prev): a packet is read only on the templates its predecessor left, and
// stored with compare-and-set. A serve whose copy is behind loads the
// document again; a packet whose predecessor has not been read yet waits
// (negative acknowledgement with a delay), and after --max-deliver deliveries
// goes to tv.dead.<ctx>.<aid> with its error, leaving the source without
// templates so that no later packet is read on values it missed. A packet
// that gave up waiting for its predecessor sends the unread packets before
// it to the dead letters too: once the source is past them, they would
// otherwise look read when they come again.
//
// The library keeps templates in contexts: this receiver reads each source
// in a context of its own, and when the bucket's document is newer than what
// that context holds, writes it to a private registry directory and opens a
// fresh context, which loads it from there.
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <unordered_map>

#include "tesseravolta_veziza.h"
#include "tvz_command.h"
#include "tvz_fleet.h"

namespace tvz {
namespace {

using fleet::ErrorKind;
using fleet::Metrics;
using fleet::Owned;

constexpr char kSeqKey[] = "{\"applied_seq\":";
// Local contexts lie far above the ids a host would pick.
constexpr uint64_t kFirstLocalContext = uint64_t{1} << 48;

// What this receiver holds of one source.
struct Held {
  uint64_t context = 0;   // the local context holding the templates; 0: none
  uint64_t revision = 0;  // the bucket revision they came from; 0: no entry
  uint64_t applied = 0;   // stream sequence of the last packet they reflect
  bool current = false;   // checked against the bucket since the last change
};

// The bucket document: the registry file with "applied_seq" as its first
// member (the library skips members it does not know).
std::string compose(uint64_t applied, std::string_view file) {
  // A file this receiver wrote from the bucket has the member already.
  if (file.starts_with(kSeqKey))
    file.remove_prefix(std::min(file.size(), file.find(',') + 1));
  else if (const size_t brace = file.find('{'); brace != std::string_view::npos)
    file.remove_prefix(brace + 1);
  std::string doc = kSeqKey + std::to_string(applied);
  if (file.find('"') == std::string_view::npos) {  // no templates (or no file)
    doc += ",\"templates\":{}}";
  } else {
    doc += ",";
    doc.append(file);
  }
  return doc;
}

uint64_t applied_of(std::string_view doc) {
  if (!doc.starts_with(kSeqKey)) return 0;
  return std::strtoull(std::string(doc.substr(sizeof kSeqKey - 1, 20)).c_str(), nullptr, 10);
}

// The templates of every source, in the bucket and in this process.
class Templates {
 public:
  Templates(kvStore* kv, std::string root) : kv_(kv), root_(std::move(root)) {}

  const std::string& root(uint64_t ctx) {
    auto [it, added] = roots_.try_emplace(ctx);
    if (added) it->second = root_ + "/" + std::to_string(ctx);
    return it->second;
  }

  // Brings h up to the bucket's document; a newer one goes to a new context.
  bool refresh(uint64_t ctx, uint32_t aid, Held& h, std::string& error) {
    kvEntry* raw = nullptr;
    const std::string key = fleet::subject_key(ctx, aid);
    const natsStatus s = kvStore_Get(&raw, kv_, key.c_str());
    Owned<kvEntry> entry(raw);
    if (s != NATS_OK && s != NATS_NOT_FOUND) {
      error = fleet::nats_error("template bucket", s);
      return false;
    }
    const uint64_t revision = s == NATS_OK ? kvEntry_Revision(raw) : 0;
    if (h.context == 0 || revision != h.revision || !h.current) {
      const std::string_view doc =
          s == NATS_OK ? std::string_view(static_cast<const char*>(kvEntry_Value(raw)),
                                          static_cast<size_t>(kvEntry_ValueLen(raw)))
                       : std::string_view();
      if (!write_file(ctx, aid, doc, error)) return false;
      h.context = next_context_++;
      h.revision = revision;
      h.applied = applied_of(doc);
    }
    h.current = true;
    return true;
  }

  enum class Saved { kStored, kRaced, kFailed };
  // Stores the source's templates (none with empty) as of packet seq, if the
  // bucket still holds the revision h came from.
  Saved save(uint64_t ctx, uint32_t aid, Held& h, uint64_t seq, bool empty, std::string& error) {
    const std::string doc = compose(seq, empty ? std::string() : read_file(ctx, aid));
    const std::string key = fleet::subject_key(ctx, aid);
    uint64_t revision = 0;
    const int len = static_cast<int>(doc.size());
    const natsStatus s =
        h.revision == 0 ? kvStore_Create(&revision, kv_, key.c_str(), doc.data(), len)
                        : kvStore_Update(&revision, kv_, key.c_str(), doc.data(), len, h.revision);
    if (s == NATS_OK) {
      h.revision = revision;
      h.applied = seq;
      return Saved::kStored;
    }
    h.current = false;
    if (fleet::transient(s)) {
      error = fleet::nats_error("template bucket", s);
      return Saved::kFailed;
    }
    return Saved::kRaced;
  }

 private:
  std::string path(uint64_t ctx, uint32_t aid) {
    char digits[11];
    std::snprintf(digits, sizeof digits, "%010" PRIu32, aid);
    const std::string d(digits);
    return root(ctx) + "/" + d.substr(0, 2) + "/" + d.substr(2, 2) + "/" + std::to_string(aid) +
           ".json";
  }

  bool write_file(uint64_t ctx, uint32_t aid, std::string_view doc, std::string& error) {
    const std::filesystem::path p = path(ctx, aid);
    std::error_code ec;
    if (doc.empty()) {
      std::filesystem::remove(p, ec);
      return true;
    }
    std::filesystem::create_directories(p.parent_path(), ec);
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(doc.data(), static_cast<std::streamsize>(doc.size()));
    if (f.flush()) return true;
    error = "cannot write " + p.string();
    return false;
  }

  std::string read_file(uint64_t ctx, uint32_t aid) {
    std::ifstream f(path(ctx, aid), std::ios::binary);
    std::ostringstream text;
    text << f.rdbuf();
    return text.str();
  }

  kvStore* kv_;
  std::string root_;
  std::unordered_map<uint64_t, std::string> roots_;
  uint64_t next_context_ = kFirstLocalContext;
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
  Server(const Options& o, fleet::Link& link, kvStore* kv, std::string root, Output& out,
         Metrics& m)
      : o_(o),
        link_(link),
        templates_(kv, std::move(root)),
        out_(out),
        m_(m),
        receiver_(0, std::string()) {}

  // False when the output failed: the run ends then.
  bool handle(natsMsg* msg) {
    Delivery d;
    if (!take(msg, d)) return true;
    const std::string key = fleet::subject_key(d.ctx, d.aid);
    Held& h = held_[key];
    std::string error;
    if (!(h.current && d.has_prev && d.prev == h.applied) &&
        !templates_.refresh(d.ctx, d.aid, h, error)) {
      return retry_or_dead(d, ErrorKind::kStore, error);
    }
    if (d.seq <= h.applied) {  // its reading is out already
      Metrics::add(m_.duplicates);
      natsMsg_Ack(msg, nullptr);
      return true;
    }
    if (d.has_prev && d.prev != 0 && d.prev != h.applied) {
      return retry_or_dead(d, ErrorKind::kOrder,
                           "the packet before it (stream sequence " + std::to_string(d.prev) +
                               ") has not been read");
    }
    if (!decode(h.context, d, error)) {
      h.current = false;  // a failed packet may have changed some values
      return retry_or_dead(d, ErrorKind::kDecode, error);
    }
    if (!deliver(d)) return false;
    store(d, h, false);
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
    std::string error;
    Held& h = held_[fleet::subject_key(d.ctx, d.aid)];
    if (in_sequence && templates_.refresh(d.ctx, d.aid, h, error) && d.seq > h.applied) {
      store(d, h, true);
    }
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
    Held& h = held_[fleet::subject_key(d.ctx, d.aid)];
    if (!templates_.refresh(d.ctx, d.aid, h, error)) return false;
    const std::string reason = "not read in time: a later packet of its source (stream sequence " +
                               std::to_string(d.seq) + ") went to the dead letters";
    const std::string subject = "tv.pkt." + fleet::subject_key(d.ctx, d.aid);
    for (uint64_t seq = d.prev; seq > h.applied;) {
      natsMsg* raw = nullptr;
      jsErrCode code = static_cast<jsErrCode>(0);
      const natsStatus s = js_GetMsg(&raw, link_.js(), fleet::kPacketStream, seq, nullptr, &code);
      Owned<natsMsg> msg(raw);
      if (s != NATS_OK) return s == NATS_NOT_FOUND || code == JSNoMessageFoundErr;  // gone
      if (subject != natsMsg_GetSubject(raw)) return true;  // not this source's: not its chain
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
    if (framed) m_.count(fleet::packet_kind(static_cast<uint8_t>(header[0])));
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

  // The one call that reads a packet: the reading line, or why not.
  bool decode(uint64_t context, const Delivery& d, std::string& error) {
    receiver_.use(context, templates_.root(d.ctx));
    receiver_.add(d.packet);
    bool read = false;
    const bool ran = receiver_.flush(
        [&](size_t, std::string_view reply) {
          read = reply_line(o_, receiver_, reply, reading_, line_, error);
        },
        error);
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
  void store(const Delivery& d, Held& h, bool empty) {
    std::string error;
    switch (templates_.save(d.ctx, d.aid, h, d.seq, empty, error)) {
      case Templates::Saved::kStored:
        break;
      case Templates::Saved::kRaced:
        Metrics::add(m_.lost_races);
        break;
      case Templates::Saved::kFailed:
        m_.count(ErrorKind::kStore);
        if (!empty) natsMsg_NakWithDelay(d.msg, 500, nullptr);
        return;
    }
    if (!empty) natsMsg_Ack(d.msg, nullptr);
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
  Templates templates_;
  Output& out_;
  Metrics& m_;
  Receiver receiver_;
  Reading reading_;
  std::string line_;
  std::unordered_map<std::string, Held> held_;
};

// A private registry directory, removed at the end.
class ScratchDir {
 public:
  ScratchDir() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/tvz-serve-XXXXXX";
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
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
  ScratchDir scratch;
  if (scratch.path().empty()) {
    report(o, "temporary directory", "cannot be made");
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
  Server server(o, link, kv.get(), scratch.path(), out, metrics);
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
