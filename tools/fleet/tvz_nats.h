// tvz's link to a NATS server with JetStream: one connection that reconnects
// on its own, the packet, readings and dead-letter streams, the consumers
// and the key-value buckets of the fleet. A thin layer over the C client
// (libnats) that turns its status codes into messages. Any number of
// processes may create the same stream, bucket or consumer at once: the
// losers of such a race read what the winner made and go on.
#pragma once

#include <nats/nats.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tvz::fleet {

// Names the gateway and the receivers agree on.
inline constexpr char kPacketStream[] = "TV_PACKETS";
inline constexpr char kPacketSubjects[] = "tv.pkt.>";
inline constexpr char kDeadStream[] = "TV_DEAD";
inline constexpr char kDeadSubjects[] = "tv.dead.>";
// Readings out: tv.reading.<ctx>.<aid>, one message per reading, its message
// id the stream sequence of its packet.
inline constexpr char kReadingStream[] = "TV_READINGS";
inline constexpr char kReadingSubjects[] = "tv.reading.>";
// Readings in (tvz gateway --subscribe), e.g. over the MQTT listener.
inline constexpr char kInStream[] = "TV_IN";
inline constexpr char kInSubjects[] = "tv.in.>";
// Serve's snapshots: per source its registry document, per partition the
// stream sequence the snapshot covers (key "p<n>").
inline constexpr char kBucket[] = "tv_registry";
// Requests to send a source's next reading whole: tv.resync.<ctx>.<aid>.
inline constexpr char kResyncSubjects[] = "tv.resync.>";
// Who reads which partition: leases "p<n>" and heartbeats "s.<id>".
inline constexpr char kOwnerBucket[] = "tv_owners";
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
  // The server's user and password (--creds FILE, or the environment);
  // empty user: none.
  std::string user;
  std::string password;
};

class Link {
 public:
  // Connects, retrying while the server is not up yet, and reconnects
  // without end once connected. False with a message when it cannot start.
  bool open(const LinkOptions& o, std::string& error);

  jsCtx* js() const { return js_.get(); }
  natsConnection* connection() const { return nc_.get(); }

  // Creates the stream when it is missing; a cluster that is still forming
  // (timeouts) is asked again for up to 30 s. duplicates_s: how long the
  // stream remembers message ids.
  bool ensure_stream(const char* name, const char* subjects, std::string& error,
                     int64_t duplicates_s = 600);
  // A durable pull consumer of the subjects in filter, bound (created when
  // missing) with redeliveries after ack_wait_s seconds.
  bool pull(Owned<natsSubscription>& sub, const char* stream, const char* filter,
            const char* durable, int64_t ack_wait_s, std::string& error);
  // An ephemeral pull consumer of the packet stream's subjects in filter
  // that delivers from stream sequence start on, each message once (no
  // acknowledgements); the server drops it after idle_s seconds without a
  // pull. name is its name, for pull requests.
  bool reader(const char* filter, uint64_t start, int64_t idle_s, std::string& name,
              std::string& error);
  // Deletes consumer name of the packet stream (gone already: fine).
  void drop_reader(const std::string& name);
  // The bucket, created when missing (history: revisions kept per key).
  bool bucket(Owned<kvStore>& kv, const char* name, int64_t history, std::string& error);
  // The packet stream's last sequence (0: empty).
  bool stream_last(uint64_t& seq, std::string& error);

  // Publishes msg and waits for the stream's acknowledgement; a failure that
  // may pass is tried again (same message id: the stream keeps one copy)
  // until it succeeds or stop() is true. seq is the stream's sequence.
  bool publish(natsMsg* msg, const char* msg_id, uint64_t& seq, std::string& error, bool (*stop)());
  // The messages of stream on subject (wildcards allowed) from stream
  // sequence start on, in order, through an ephemeral consumer.
  bool read_from(Owned<natsSubscription>& sub, const char* stream, const char* subject,
                 uint64_t start, std::string& error);
  // How many asynchronous publishes (js_PublishMsgAsync on js()) the stream
  // did not take since the last call.
  uint64_t take_async_failures() { return async_failures_.exchange(0); }
  // Stream sequence of the last message on subject, 0 when there is none.
  bool last_seq(const char* stream, const char* subject, uint64_t& seq, std::string& error);

 private:
  natsStatus try_ensure_stream(const char* name, const char* subjects, int64_t duplicates_s,
                               std::string& error);
  static void on_async_failure(jsCtx*, jsPubAckErr*, void* link);
  LinkOptions o_;
  std::atomic<uint64_t> async_failures_{0};
  Owned<natsConnection> nc_;
  Owned<jsCtx> js_;
};

// Publishes to JetStream without waiting for each acknowledgement: at most
// window messages are outstanding at a time, and send() waits for room. A
// message whose acknowledgement does not come (a timeout, the server away)
// is sent again with its message id, so the stream keeps one copy; the
// acknowledgements are handed to on_ack on the caller's thread (in send,
// poll and drain), each with the number send() gave its message. libnats
// runs the acknowledgement callbacks on a thread of its own.
class Publisher {
 public:
  using AckFn = std::function<void(uint64_t number, uint64_t seq)>;
  ~Publisher();

  // run: a text that makes this process's message ids its own.
  bool open(const Link& link, size_t window, std::string_view run, AckFn on_ack,
            std::string& error);

  // Publishes msg (taken) under the next number, which is returned in
  // number. False with a message when it cannot be sent and trying again
  // cannot help, or stop() became true while waiting.
  bool send(Owned<natsMsg> msg, uint64_t& number, std::string& error, bool (*stop)());
  // Hands over the acknowledgements that arrived and sends again the
  // messages that need it; false once a message has failed for good.
  bool poll(std::string& error);
  // Waits until every message is acknowledged (false with a message when
  // one failed for good, or stop() is true while the server is away).
  bool drain(std::string& error, bool (*stop)());
  // Hands over acknowledgements until done() is true (false as drain).
  bool wait(const std::function<bool()>& done, std::string& error, bool (*stop)());
  size_t outstanding();

 private:
  static void on_ack(jsCtx* js, natsMsg* msg, jsPubAck* pa, jsPubAckErr* pae, void* closure);
  bool resend(std::string& error, bool (*stop)());
  void deliver();
  void kick();

  natsConnection* nc_ = nullptr;
  Owned<jsCtx> js_;
  size_t window_ = 256;
  std::string run_;
  AckFn ack_fn_;
  uint64_t sent_ = 0;
  int64_t backoff_ms_ = 0;

  std::mutex mu_;
  std::condition_variable changed_;
  size_t outstanding_ = 0;                           // sent and not yet acknowledged
  std::vector<std::pair<uint64_t, uint64_t>> acks_;  // (number, stream sequence)
  std::vector<natsMsg*> again_;                      // to send again
  std::string failed_;                               // why a message cannot go
};

}  // namespace tvz::fleet
