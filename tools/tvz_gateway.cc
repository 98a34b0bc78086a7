// tvz gateway: JSON lines in, packets out to the fleet's JetStream stream.
#include <cinttypes>
#include <cstdio>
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
    m_.count(fleet::packet_kind(static_cast<uint8_t>(header[0])));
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
  const SendEnd end = send_readings(o, in, sender, sink);
  if (end == SendEnd::kStopped || !read_through(o, in)) return kExitFailure;
  return end == SendEnd::kAllSent ? kExitOk : kExitFailure;
}

}  // namespace tvz
