// tvz gateway: JSON lines in, packets out to the fleet's JetStream stream.
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <map>
#include <random>
#include <unordered_map>

#include "tesseravolta_veziza.h"
#include "tvz_command.h"
#include "tvz_keys.h"
#include "tvz_fleet.h"

namespace tvz {
namespace {

using fleet::Owned;

// Publishes each packet to tv.pkt.<ctx>.<aid> and waits for the stream to
// take it. Every packet names the stream sequence of its source's packet
// before it, so that receivers apply a source's packets in order.
class StreamSink : public PacketSink {
 public:
  StreamSink(fleet::Link& link, const Options& o, fleet::Metrics& m)
      : link_(link), ctx_(o.ctx), m_(m) {
    std::random_device random;
    std::snprintf(run_, sizeof run_, "%08x%08x", random(), random());
  }

  bool put(std::string_view packet, std::string& error) override {
    uint64_t header[9];
    if (tv_parse_header_min(packet.data(), packet.size(), header, 9) != 1) {
      error = "the library made a packet without a header";
      return false;
    }
    const uint32_t aid = static_cast<uint32_t>(header[5]);
    uint64_t prev = 0;
    if (!previous(aid, prev, error)) return false;
    const std::string subject = "tv.pkt." + fleet::subject_key(ctx_, aid);
    natsMsg* raw = nullptr;
    natsStatus s = natsMsg_Create(&raw, subject.c_str(), nullptr, packet.data(),
                                  static_cast<int>(packet.size()));
    Owned<natsMsg> msg(raw);
    if (s == NATS_OK) s = natsMsgHeader_Set(raw, fleet::kPrevHeader, std::to_string(prev).c_str());
    if (s != NATS_OK) {
      error = fleet::nats_error("message", s);
      return false;
    }
    char id[64];
    std::snprintf(id, sizeof id, "%s-%" PRIu64, run_, ++sent_);
    uint64_t seq = 0;
    if (!link_.publish(raw, id, seq, error, fleet::stopping)) {
      m_.count(fleet::ErrorKind::kPublish);
      return false;
    }
    prev_[aid] = seq;
    fleet::Metrics::add(m_.readings);
    m_.count(packet_kind(static_cast<uint8_t>(header[0])));
    fleet::Metrics::add(m_.bytes_out, packet.size());
    return true;
  }

 private:
  // The stream sequence of aid's last packet: what this run sent last, or
  // for a source it has not sent yet, the stream's last one on the subject.
  bool previous(uint32_t aid, uint64_t& prev, std::string& error) {
    const auto it = prev_.find(aid);
    if (it != prev_.end()) {
      prev = it->second;
      return true;
    }
    const std::string subject = "tv.pkt." + fleet::subject_key(ctx_, aid);
    return link_.last_seq(fleet::kPacketStream, subject.c_str(), prev, error);
  }

  fleet::Link& link_;
  uint64_t ctx_;
  fleet::Metrics& m_;
  char run_[24];
  uint64_t sent_ = 0;
  std::unordered_map<uint32_t, uint64_t> prev_;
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
    uint64_t header[9];
    if (tv_parse_header_min(packet.data(), packet.size(), header, 9) != 1) {
      return next_.put(packet, error);  // the stream's side says what is wrong
    }
    const uint32_t aid = static_cast<uint32_t>(header[5]);
    if (chance(o_.drop)) {
      ++lost_;
      std::fprintf(stderr,
                   "tvz gateway: test link: lost the packet of aid %" PRIu32 " ts %" PRIu64 "\n",
                   aid, header[7]);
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
// stream. A line that is not a reading, or that the library refuses, is named
// on standard error: the other lines of its message still go, and it is not
// tried again.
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
    if (!send()) {
      natsMsg_Nak(msg, nullptr);
      return false;
    }
    natsMsg_Ack(msg, nullptr);
    return true;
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
                     fleet::Metrics& m) {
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
    for (int i = 0; i < list.Count && ok; ++i) ok = feed.take(list.Msgs[i]);
    natsMsgList_Destroy(&list);  // messages not taken come again after the ack wait
    if (!ok) return SendEnd::kStopped;
  }
  return feed.refused() ? SendEnd::kSomeRefused : SendEnd::kAllSent;
}

}  // namespace

int run_gateway(const Options& o) {
  fleet::catch_stop_signals();
  Input in(o.input, o.max_line);
  if (!opened(o, in) || !registry_ready(o, o.registry)) return kExitFailure;
  fleet::Metrics metrics;
  fleet::MetricsServer server;
  fleet::Link link;
  if (!fleet::start(o, link, server, metrics)) return kExitFailure;
  Sender sender(o.codec, o.ctx, o.registry, o.mode, o.full_after);
  if (!ready(o, sender) || !use_keys(o, {o.ctx})) return kExitFailure;
  StreamSink sink(link, o, metrics);
  LossyLink lossy(o, sink);
  PacketSink& out = o.test_link ? static_cast<PacketSink&>(lossy) : sink;
  const SendEnd end = o.subscribe.empty() ? send_readings(o, in, sender, out)
                                           : read_subject(o, link, sender, out, metrics);
  if (std::string error; o.test_link && !lossy.drain(error)) {
    report(o, "test link", error);
    return kExitFailure;
  }
  if (end == SendEnd::kStopped || !read_through(o, in)) return kExitFailure;
  return end == SendEnd::kAllSent ? kExitOk : kExitFailure;
}

}  // namespace tvz
