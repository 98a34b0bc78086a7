// tvz's link to a NATS server with JetStream: one connection that reconnects
// on its own, the packet stream, the dead-letter stream, the shared pull
// consumer and the key-value bucket of receiver templates. A thin layer over
// the C client (libnats) that turns its status codes into messages.
#pragma once

#include <nats/nats.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace tvz::fleet {

// Names the gateway and the receivers agree on.
inline constexpr char kPacketStream[] = "TV_PACKETS";
inline constexpr char kPacketSubjects[] = "tv.pkt.>";
inline constexpr char kDeadStream[] = "TV_DEAD";
inline constexpr char kDeadSubjects[] = "tv.dead.>";
inline constexpr char kConsumer[] = "tvz-serve";
// Readings in (tvz gateway --subscribe), e.g. over the MQTT listener.
inline constexpr char kInStream[] = "TV_IN";
inline constexpr char kInSubjects[] = "tv.in.>";
inline constexpr char kBucket[] = "tv_registry";
// Header of a packet: the stream sequence of the packet before it from the
// same source ("0": none), so a receiver applies a source's packets in order.
inline constexpr char kPrevHeader[] = "Tv-Prev";
// Header of a dead letter: why its packet could not be read.
inline constexpr char kErrorHeader[] = "Tv-Error";

struct NatsDeleter {
  void operator()(natsConnection* p) const { natsConnection_Destroy(p); }
  void operator()(natsOptions* p) const { natsOptions_Destroy(p); }
  void operator()(jsCtx* p) const { jsCtx_Destroy(p); }
  void operator()(natsSubscription* p) const { natsSubscription_Destroy(p); }
  void operator()(natsMsg* p) const { natsMsg_Destroy(p); }
  void operator()(kvStore* p) const { kvStore_Destroy(p); }
  void operator()(kvEntry* p) const { kvEntry_Destroy(p); }
  void operator()(jsPubAck* p) const { jsPubAck_Destroy(p); }
  void operator()(jsMsgMetaData* p) const { jsMsgMetaData_Destroy(p); }
  void operator()(jsStreamInfo* p) const { jsStreamInfo_Destroy(p); }
  void operator()(jsConsumerInfo* p) const { jsConsumerInfo_Destroy(p); }
};
template <typename T>
using Owned = std::unique_ptr<T, NatsDeleter>;

// "what: status text (JetStream error code)" for a failed call.
std::string nats_error(const char* what, natsStatus s, jsErrCode code = static_cast<jsErrCode>(0));

// True for failures that a later try may get past (no server right now, a
// timeout while the cluster elects a leader).
bool transient(natsStatus s);

struct LinkOptions {
  std::string url;
  int replicas = 1;  // for streams and the bucket this link creates
};

class Link {
 public:
  // Connects, retrying while the server is not up yet, and reconnects
  // without end once connected. False with a message when it cannot start.
  bool open(const LinkOptions& o, std::string& error);

  jsCtx* js() const { return js_.get(); }
  natsConnection* connection() const { return nc_.get(); }

  // Creates the stream when it is missing; a cluster that is still forming
  // (timeouts) is asked again for up to 30 s.
  bool ensure_stream(const char* name, const char* subjects, std::string& error);
  // The packet stream's shared durable pull consumer, bound (created when
  // missing) with redeliveries after ack_wait_s seconds.
  bool pull(Owned<natsSubscription>& sub, int64_t ack_wait_s, std::string& error);
  // The same for any stream: a durable pull consumer of the subjects in
  // filter.
  bool pull(Owned<natsSubscription>& sub, const char* stream, const char* filter,
            const char* durable, int64_t ack_wait_s, std::string& error);
  // The template bucket, created when missing.
  bool bucket(Owned<kvStore>& kv, std::string& error);

  // Publishes msg and waits for the stream's acknowledgement; a failure that
  // may pass is tried again (same message id: the stream keeps one copy)
  // until it succeeds or stop() is true. seq is the stream's sequence.
  bool publish(natsMsg* msg, const char* msg_id, uint64_t& seq, std::string& error, bool (*stop)());
  // Stream sequence of the last message on subject, 0 when there is none.
  bool last_seq(const char* stream, const char* subject, uint64_t& seq, std::string& error);

 private:
  natsStatus try_ensure_stream(const char* name, const char* subjects, std::string& error);
  LinkOptions o_;
  Owned<natsConnection> nc_;
  Owned<jsCtx> js_;
};

}  // namespace tvz::fleet
