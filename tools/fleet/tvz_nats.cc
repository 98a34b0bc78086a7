/*
 * Wraps the NATS C client for JetStream: Link connects, sets up streams, consumers and key-value
 * buckets, and publishes one message at a time, while Publisher sends many without waiting for
 * each answer. Link::open must succeed before Link's other methods or Publisher::open are used. In
 * Publisher, send and resend hand messages to the client, which reports each result to on_ack;
 * that files it under mu_ in acks_, again_ or failed_. The calling thread picks the results up in
 * poll, send and wait, so acknowledgement callbacks and repeated sends run there.
 */
#include "tvz_nats.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace tvz::fleet {

namespace {

// A cluster still electing its JetStream leader answers with timeouts for a
// while: attempt() is made again, for up to 30 s.
template <class Attempt>
natsStatus while_forming(Attempt&& attempt) {
  // The first attempt is made in any case, and one begun just before the end still runs its full
  // time, so the whole can take longer than 30 s. A status other than NATS_TIMEOUT is returned at
  // once.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  natsStatus s = attempt();
  while (s == NATS_TIMEOUT && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    s = attempt();
  }
  return s;
}

}  // namespace

std::string nats_error(const char* what, natsStatus s, jsErrCode code) {
  std::string text = std::string(what) + ": " + natsStatus_GetText(s);
  // A code of 0 means that JetStream itself reported no error, so only the client's status is
  // shown.
  if (code != 0) text += " (JetStream error " + std::to_string(static_cast<int>(code)) + ")";
  return text;
}

// These are the failures after which the same message is worth sending again. A full client
// buffer, NATS_INSUFFICIENT_BUFFER, is not among them; Publisher tests for it separately.
bool transient(natsStatus s) {
  return s == NATS_TIMEOUT || s == NATS_NO_RESPONDERS || s == NATS_CONNECTION_DISCONNECTED ||
         s == NATS_NOT_YET_CONNECTED || s == NATS_IO_ERROR || s == NATS_STALE_CONNECTION ||
         s == NATS_NO_SERVER;
}

void Link::on_async_failure(jsCtx*, jsPubAckErr*, void* link) {
  static_cast<Link*>(link)->async_failures_.fetch_add(1, std::memory_order_relaxed);
}

bool Link::open(const LinkOptions& o, std::string& error) {
  // Kept because the streams, consumers and buckets made later take their replica count from it.
  o_ = o;
  natsOptions* raw = nullptr;
  natsStatus s = natsOptions_Create(&raw);
  Owned<natsOptions> opts(raw);
  // One URL, or several separated by commas (the nodes of a cluster).
  std::vector<std::string> urls;
  // Each turn takes the text up to the next comma or the end: "a,b" gives "a" with at moving to 2,
  // then "b" with at moving to 4, past the size of 3. An empty url still yields one empty entry.
  for (size_t at = 0; at <= o.url.size();) {
    const size_t comma = std::min(o.url.find(',', at), o.url.size());
    urls.push_back(o.url.substr(at, comma - at));
    at = comma + 1;
  }
  // The pointers lead into urls, so they are collected only once urls has stopped growing; a later
  // push_back could move the strings.
  std::vector<const char*> servers;
  for (const std::string& u : urls) servers.push_back(u.c_str());
  if (s == NATS_OK)
    s = natsOptions_SetServers(raw, servers.data(), static_cast<int>(servers.size()));
  if (s == NATS_OK) s = natsOptions_SetMaxReconnect(raw, -1);  // for ever
  if (s == NATS_OK) s = natsOptions_SetReconnectWait(raw, 250);
  // While the link is down, publishes wait in an 8 MiB buffer.
  if (s == NATS_OK) s = natsOptions_SetReconnectBufSize(raw, 8 << 20);
  if (s == NATS_OK && !o.user.empty()) {
    s = natsOptions_SetUserInfo(raw, o.user.c_str(), o.password.c_str());
  }
  if (s != NATS_OK) {
    error = nats_error("options", s);
    return false;
  }
  // The first connection is tried for a while (a server starting up); once
  // connected, the client reconnects for ever on its own.
  natsConnection* nc = nullptr;
  // Only NATS_NO_SERVER is tried again: up to 41 attempts with 40 pauses of 250 ms, which is 10 s
  // of waiting plus the time of the attempts.
  for (int attempt = 0;; ++attempt) {
    s = natsConnection_Connect(&nc, raw);
    if (s != NATS_NO_SERVER || attempt >= 40) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  nc_.reset(nc);
  if (s != NATS_OK) {
    error = nats_error("connect", s);
    return false;
  }
  jsOptions jo;
  jsOptions_Init(&jo);
  // In milliseconds: a JetStream request without an answer ends after 5 s, and while_forming may
  // then ask again.
  jo.Wait = 5000;
  // Asynchronous publishes: at most 4096 unanswered, then a publish waits.
  jo.PublishAsync.MaxPending = 4096;
  jo.PublishAsync.StallWait = 30000;
  jo.PublishAsync.ErrHandler = &Link::on_async_failure;
  jo.PublishAsync.ErrHandlerClosure = this;
  jsCtx* js = nullptr;
  s = natsConnection_JetStream(&js, nc, &jo);
  js_.reset(js);
  if (s != NATS_OK) error = nats_error("JetStream", s);
  return s == NATS_OK;
}

natsStatus Link::try_ensure_stream(const char* name, const char* subjects, int64_t duplicates_s,
                                   std::string& error) {
  jsErrCode code = static_cast<jsErrCode>(0);
  jsStreamInfo* si = nullptr;
  natsStatus s = js_GetStreamInfo(&si, js(), name, nullptr, &code);
  Owned<jsStreamInfo> info(si);
  // A stream that exists is taken as it is; its subjects, replicas and duplicate window are not
  // compared with those wanted here.
  if (s == NATS_OK) return NATS_OK;
  // Either sign of a missing stream, the status or the JetStream code, is enough to go on and
  // create it.
  if (s != NATS_NOT_FOUND && code != JSStreamNotFoundErr) {
    error = nats_error(name, s, code);
    return s;
  }
  jsStreamConfig sc;
  jsStreamConfig_Init(&sc);
  sc.Name = name;
  const char* list[] = {subjects};
  sc.Subjects = list;
  sc.SubjectsLen = 1;
  sc.Storage = js_FileStorage;
  sc.Replicas = o_.replicas;
  // JetStream durations are in nanoseconds: 120 s becomes 120000000000.
  sc.Duplicates = duplicates_s * 1000 * 1000 * 1000;
  si = nullptr;
  s = js_AddStream(&si, js(), &sc, nullptr, &code);
  info.reset(si);
  if (s == NATS_OK) return NATS_OK;
  // Another process may have created it at the same time: the server then
  // says the name exists (10058) or, while the other's stream is being set
  // up, that the subjects overlap (10065). Whatever it said, a stream that
  // is there now is the one wanted.
  const jsErrCode created = code;
  si = nullptr;
  if (js_GetStreamInfo(&si, js(), name, nullptr, &code) == NATS_OK) {
    info.reset(si);
    return NATS_OK;
  }
  // The lookup above has overwritten code, so the message uses the one saved from js_AddStream. s
  // is still that call's status too, which lets while_forming repeat a creation that timed out.
  error = nats_error(name, s, created);
  return s;
}

bool Link::ensure_stream(const char* name, const char* subjects, std::string& error,
                         int64_t duplicates_s) {
  // An attempt that timed out leaves its text in error even if a later one succeeds, so go by the
  // return value.
  return while_forming([&] { return try_ensure_stream(name, subjects, duplicates_s, error); }) ==
         NATS_OK;
}

// Creates a consumer without a name of its own choosing: the server picks one, which the caller
// gets in name and gives to drop_reader when done.
bool Link::reader(const char* filter, uint64_t start, int64_t idle_s, std::string& name,
                  std::string& error) {
  jsConsumerConfig cc;
  jsConsumerConfig_Init(&cc);
  cc.AckPolicy = js_AckNone;
  cc.FilterSubject = filter;
  // Stream sequences begin at 1, so a start of 0 or 1 means the whole stream.
  if (start > 1) {
    cc.DeliverPolicy = js_DeliverByStartSequence;
    cc.OptStartSeq = start;
  } else {
    cc.DeliverPolicy = js_DeliverAll;
  }
  // The server removes the consumer by itself after it has been idle this long, which covers a
  // reader that ends without calling drop_reader.
  cc.InactiveThreshold = idle_s * 1000 * 1000 * 1000;
  jsErrCode code = static_cast<jsErrCode>(0);
  jsConsumerInfo* raw = nullptr;
  const natsStatus s =
      while_forming([&] { return js_AddConsumer(&raw, js(), kPacketStream, &cc, nullptr, &code); });
  Owned<jsConsumerInfo> info(raw);
  if (s != NATS_OK) {
    error = nats_error("consumer", s, code);
    return false;
  }
  // Copied here because raw is freed with info on return.
  name = raw->Name;
  return true;
}

void Link::drop_reader(const std::string& name) {
  if (name.empty()) return;
  jsErrCode code = static_cast<jsErrCode>(0);
  // The result is not looked at: a consumer that could not be deleted goes when its idle time is
  // over.
  js_DeleteConsumer(js(), kPacketStream, name.c_str(), nullptr, &code);
}

bool Link::stream_last(uint64_t& seq, std::string& error) {
  jsErrCode code = static_cast<jsErrCode>(0);
  jsStreamInfo* si = nullptr;
  const natsStatus s = js_GetStreamInfo(&si, js(), kPacketStream, nullptr, &code);
  Owned<jsStreamInfo> info(si);
  if (s != NATS_OK) {
    error = nats_error(kPacketStream, s, code);
    return false;
  }
  // The last sequence the stream has given out, 0 if it never held a message. On failure seq is
  // left unchanged.
  seq = si->State.LastSeq;
  return true;
}

bool Link::pull(Owned<natsSubscription>& sub, const char* stream, const char* filter,
                const char* durable, int64_t ack_wait_s, std::string& error) {
  jsSubOptions so;
  jsSubOptions_Init(&so);
  so.Stream = stream;
  so.Config.Durable = durable;
  so.Config.AckPolicy = js_AckExplicit;
  // A message not acknowledged within this time is delivered again, so a receiver must finish or
  // extend its work before then.
  so.Config.AckWait = ack_wait_s * 1000 * 1000 * 1000;
  // With 4096 messages delivered and unacknowledged, the server holds back further ones until some
  // are acknowledged.
  so.Config.MaxAckPending = 4096;
  so.Config.Replicas = o_.replicas;
  jsErrCode code = static_cast<jsErrCode>(0);
  natsSubscription* raw = nullptr;
  const natsStatus s = while_forming([&] {
    natsStatus r = js_PullSubscribe(&raw, js(), filter, durable, nullptr, &so, &code);
    if (r != NATS_OK && code == JSConsumerNameExistErr) {
      // Two receivers started together: bind to the one the other created.
      r = js_PullSubscribe(&raw, js(), filter, durable, nullptr, &so, &code);
    }
    return r;
  });
  sub.reset(raw);
  if (s != NATS_OK) error = nats_error("consumer", s, code);
  return s == NATS_OK;
}

bool Link::bucket(Owned<kvStore>& kv, const char* name, int64_t history, std::string& error) {
  kvStore* raw = nullptr;
  const natsStatus s = while_forming([&] {
    natsStatus r = js_KeyValue(&raw, js(), name);
    // An existing bucket is used with the settings it has; history and replicas count only for one
    // created here.
    if (r == NATS_OK) return r;
    kvConfig kc;
    kvConfig_Init(&kc);
    kc.Bucket = name;
    kc.History = history;
    kc.Replicas = o_.replicas;
    kc.StorageType = js_FileStorage;
    r = js_CreateKeyValue(&raw, js(), &kc);
    if (r == NATS_OK) return r;
    // Created meanwhile by another process; in a cluster the bucket may not
    // be found for a moment after that, which is asked again like a timeout.
    r = js_KeyValue(&raw, js(), name);
    // while_forming repeats nothing but NATS_TIMEOUT, hence the change of status. A bucket that
    // stays missing for the whole 30 s is therefore reported as a timeout.
    return r == NATS_NOT_FOUND ? NATS_TIMEOUT : r;
  });
  kv.reset(raw);
  if (s != NATS_OK) error = nats_error(name, s);
  return s == NATS_OK;
}

bool Link::publish(natsMsg* msg, const char* msg_id, uint64_t& seq, std::string& error,
                   bool (*stop)()) {
  jsPubOptions po;
  jsPubOptions_Init(&po);
  // Every attempt carries the same id, so if only the acknowledgement was lost, the stream
  // recognises the repeat within its duplicate window and does not store it twice.
  po.MsgId = msg_id;
  int64_t wait_ms = 50;
  for (;;) {
    jsErrCode code = static_cast<jsErrCode>(0);
    jsPubAck* raw = nullptr;
    const natsStatus s = js_PublishMsg(&raw, js(), msg, &po, &code);
    Owned<jsPubAck> ack(raw);
    if (s == NATS_OK) {
      seq = ack->Sequence;
      return true;
    }
    // stop is asked only after a failed attempt, so a message is tried at least once even when
    // stopping.
    if (!transient(s) || stop()) {
      error = nats_error(natsMsg_GetSubject(msg), s, code);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
    // The pauses grow from 50 ms through 100, 200, 400, 800 and 1600 to 2000 ms and stay there.
    wait_ms = std::min<int64_t>(wait_ms * 2, 2000);
  }
}

bool Link::read_from(Owned<natsSubscription>& sub, const char* stream, const char* subject,
                     uint64_t start, std::string& error) {
  jsSubOptions so;
  jsSubOptions_Init(&so);
  so.Stream = stream;
  so.Config.DeliverPolicy = js_DeliverByStartSequence;
  so.Config.OptStartSeq = start;
  so.Config.AckPolicy = js_AckNone;
  so.Config.FilterSubject = subject;
  jsErrCode code = static_cast<jsErrCode>(0);
  natsSubscription* raw = nullptr;
  // Not wrapped in while_forming: a timeout here goes straight back to the caller.
  const natsStatus s = js_SubscribeSync(&raw, js(), subject, nullptr, &so, &code);
  sub.reset(raw);
  if (s != NATS_OK) error = nats_error(subject, s, code);
  return s == NATS_OK;
}

bool Link::last_seq(const char* stream, const char* subject, uint64_t& seq, std::string& error) {
  jsErrCode code = static_cast<jsErrCode>(0);
  natsMsg* raw = nullptr;
  const natsStatus s = js_GetLastMsg(&raw, js(), stream, subject, nullptr, &code);
  Owned<natsMsg> msg(raw);
  // A result of true with seq 0 means that the subject has no message yet, which is not an error.
  seq = 0;
  if (s == NATS_NOT_FOUND || code == JSNoMessageFoundErr) return true;
  if (s != NATS_OK) {
    error = nats_error(subject, s, code);
    return false;
  }
  seq = natsMsg_GetSequence(raw);
  return true;
}

namespace {

// How long a published message waits for its acknowledgement before it is
// sent again (the stream's duplicate window is far longer).
constexpr int64_t kAckWaitMs = 10000;

// The number in a message id "<run>-<number>".
uint64_t message_number(natsMsg* msg) {
  const char* id = nullptr;
  if (natsMsgHeader_Get(msg, "Nats-Msg-Id", &id) != NATS_OK || id == nullptr) return 0;
  // The last dash is the one that counts, so the run may contain dashes itself: "a-7-42" gives 42.
  // An id without a dash gives 0.
  const char* dash = std::strrchr(id, '-');
  return dash == nullptr ? 0 : std::strtoull(dash + 1, nullptr, 10);
}

bool by_number(natsMsg* a, natsMsg* b) { return message_number(a) < message_number(b); }

}  // namespace

Publisher::~Publisher() {
  js_.reset();  // libnats drops what is still outstanding
  // Messages in again_ belong to this object, not to libnats, so they are freed here.
  for (natsMsg* m : again_) natsMsg_Destroy(m);
}

bool Publisher::open(const Link& link, size_t window, std::string_view run, AckFn on_ack,
                     std::string& error) {
  // With a window of 0, send would never find room and would wait until stopped.
  window_ = std::max<size_t>(window, 1);
  run_ = run;
  ack_fn_ = std::move(on_ack);
  // Borrowed for kick, not owned: the Link must outlive this Publisher.
  nc_ = link.connection();
  // A JetStream context apart from Link's, because the handler and its closure are set for a whole
  // context. The closure is this object, so it must stay at its address while js_ exists.
  jsOptions jo;
  jsOptions_Init(&jo);
  jo.Wait = kAckWaitMs;
  // This class keeps the window; libnats' own limit only backs it up.
  jo.PublishAsync.MaxPending = static_cast<int64_t>(window_) + 16;
  jo.PublishAsync.AckHandler = &Publisher::on_ack;
  jo.PublishAsync.AckHandlerClosure = this;
  jsCtx* js = nullptr;
  const natsStatus s = natsConnection_JetStream(&js, link.connection(), &jo);
  js_.reset(js);
  if (s != NATS_OK) error = nats_error("JetStream", s);
  return s == NATS_OK;
}

// Called by libnats, which leaves msg to this handler. An acknowledged or refused message leaves
// outstanding_ and is freed; one with a transient error moves to again_ and keeps its place in the
// window, so resending it needs no new room.
void Publisher::on_ack(jsCtx*, natsMsg* msg, jsPubAck* pa, jsPubAckErr* pae, void* closure) {
  auto* self = static_cast<Publisher*>(closure);
  const uint64_t number = message_number(msg);
  bool keep = false;
  {
    std::lock_guard<std::mutex> lock(self->mu_);
    if (pa != nullptr) {
      // Only noted here; deliver calls ack_fn_ later on the caller's thread, so a slow callback
      // does not hold up libnats.
      self->acks_.emplace_back(number, pa->Sequence);
      --self->outstanding_;
    } else if (pae != nullptr && transient(pae->Err)) {
      self->again_.push_back(msg);
      keep = true;
    } else {
      // The first failure is kept and not cleared, so each later poll, send or wait fails with it.
      if (self->failed_.empty()) {
        self->failed_ = nats_error(natsMsg_GetSubject(msg), pae ? pae->Err : NATS_ERR,
                                   pae ? pae->ErrCode : static_cast<jsErrCode>(0));
        if (pae != nullptr && pae->ErrText != nullptr) {
          self->failed_ += std::string(": ") + pae->ErrText;
        }
      }
      --self->outstanding_;
    }
  }
  self->changed_.notify_all();
  if (!keep) natsMsg_Destroy(msg);
}

// Counts messages waiting in again_ as well. An acknowledgement leaves this count when on_ack
// receives it, before deliver has passed it on.
size_t Publisher::outstanding() {
  std::lock_guard<std::mutex> lock(mu_);
  return outstanding_;
}

void Publisher::deliver() {
  std::vector<std::pair<uint64_t, uint64_t>> acks;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The swap keeps the lock short and lets ack_fn_ run without it; a callback that called
    // outstanding() under mu_ would deadlock.
    acks.swap(acks_);
    if (!acks.empty()) backoff_ms_ = 0;  // the stream is taking messages again
  }
  for (const auto& [number, seq] : acks) ack_fn_(number, seq);
}

// Returns false only when stopped. A send that fails for good is put in failed_ instead, which
// poll and wait check after this call. backoff_ms_ is read here without mu_, so sending, polling
// and waiting belong on one thread.
bool Publisher::resend(std::string& error, bool (*stop)()) {
  std::vector<natsMsg*> again;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (again_.empty()) return true;
    again.swap(again_);
  }
  if (stop()) {
    std::lock_guard<std::mutex> lock(mu_);
    // Put back at the front, ahead of anything on_ack added meanwhile, so the messages still have
    // an owner.
    again_.insert(again_.begin(), again.begin(), again.end());
    error =
        "stopped with " + std::to_string(outstanding_) + " packets the stream has not acknowledged";
    return false;
  }
  if (backoff_ms_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(backoff_ms_));
  // The first resend goes out without a pause; the next ones wait 50, 100, 200 ms and so on up to
  // 2 s, until deliver sees an acknowledgement and sets this to 0.
  backoff_ms_ = std::min<int64_t>(std::max<int64_t>(backoff_ms_ * 2, 50), 2000);
  // In the order they were first sent, so a source's packets stay in order.
  std::sort(again.begin(), again.end(), by_number);
  jsPubOptions po;
  jsPubOptions_Init(&po);
  po.MaxWait = kAckWaitMs;
  for (size_t i = 0; i < again.size(); ++i) {
    // On success libnats takes the message over; on failure it stays in again[i] and has to be
    // freed or queued here.
    const natsStatus s = js_PublishMsgAsync(js_.get(), &again[i], &po);
    if (s == NATS_OK) continue;
    std::lock_guard<std::mutex> lock(mu_);
    // An error that repeating cannot cure ends this message and those behind it: with 5 messages
    // and a failure at i = 2, three are freed and outstanding_ drops by 3.
    if (!transient(s) && s != NATS_INSUFFICIENT_BUFFER) {
      for (size_t j = i; j < again.size(); ++j) natsMsg_Destroy(again[j]);
      outstanding_ -= again.size() - i;
      if (failed_.empty()) failed_ = nats_error("publish", s);
      break;
    }
    // Still not through: these go first next time.
    again_.insert(again_.begin(), again.begin() + static_cast<std::ptrdiff_t>(i), again.end());
    break;
  }
  return true;
}

bool Publisher::poll(std::string& error) {
  // Comes before resend, since an acknowledgement resets the backoff and so spares resend its
  // pause.
  deliver();
  if (!resend(error, [] { return false; })) return false;
  std::lock_guard<std::mutex> lock(mu_);
  if (failed_.empty()) return true;
  error = failed_;
  return false;
}

bool Publisher::send(Owned<natsMsg> msg, uint64_t& number, std::string& error, bool (*stop)()) {
  for (;;) {
    if (!poll(error)) return false;
    {
      std::unique_lock<std::mutex> lock(mu_);
      if (outstanding_ < window_) {
        // The place is taken under the same lock as the test; each failing path below must give it
        // back.
        ++outstanding_;
        break;
      }
    }
    {
      std::unique_lock<std::mutex> lock(mu_);
      // Tested again under the lock, so a result that came in since the last check is not slept
      // through. The 100 ms limit makes sure that stop is asked regularly.
      if (outstanding_ >= window_ && again_.empty() && acks_.empty()) {
        changed_.wait_for(lock, std::chrono::milliseconds(100));
      }
    }
    if (stop()) {
      error = "stopped while the stream had " + std::to_string(window_) + " packets to acknowledge";
      return false;
    }
  }
  // Numbers start at 1 and rise in the order of sending, which is what resend sorts by. Run "a"
  // and number 42 give the id "a-42".
  number = ++sent_;
  const std::string id = run_ + "-" + std::to_string(number);
  natsStatus s = natsMsgHeader_Set(msg.get(), "Nats-Msg-Id", id.c_str());
  if (s != NATS_OK) {
    std::lock_guard<std::mutex> lock(mu_);
    --outstanding_;
    error = nats_error("message", s);
    return false;
  }
  natsMsg* raw = msg.release();
  {
    // Behind messages waiting to go again, never ahead of them.
    std::lock_guard<std::mutex> lock(mu_);
    // True here means accepted, not sent: the message goes out with a later resend.
    if (!again_.empty()) {
      again_.push_back(raw);
      return true;
    }
  }
  jsPubOptions po;
  jsPubOptions_Init(&po);
  po.MaxWait = kAckWaitMs;
  s = js_PublishMsgAsync(js_.get(), &raw, &po);
  if (s == NATS_OK) return true;
  std::lock_guard<std::mutex> lock(mu_);
  if (transient(s) || s == NATS_INSUFFICIENT_BUFFER) {
    again_.push_back(raw);  // the server is away or the buffer full: later
    return true;
  }
  // Unlike a failure reported to on_ack, this one is not put in failed_, so it ends this call but
  // not the ones after it.
  error = nats_error(natsMsg_GetSubject(raw), s);
  natsMsg_Destroy(raw);
  --outstanding_;
  return false;
}

bool Publisher::drain(std::string& error, bool (*stop)()) {
  // wait calls the predicate with mu_ held, so it reads outstanding_ directly; calling
  // outstanding() would lock mu_ twice.
  return wait([this] { return outstanding_ == 0; }, error, stop);
}

bool Publisher::wait(const std::function<bool()>& done, std::string& error, bool (*stop)()) {
  for (;;) {
    deliver();
    // stop is asked only inside resend, when messages are waiting to go again.
    if (!resend(error, stop)) return false;
    std::unique_lock<std::mutex> lock(mu_);
    // Checked before done, because a refused message also lowers outstanding_: drain would
    // otherwise report success for a packet the stream did not take.
    if (!failed_.empty()) {
      error = failed_;
      return false;
    }
    if (done()) return true;
    if (!again_.empty() || !acks_.empty()) continue;
    // kick can take up to a second, and on_ack needs mu_ to file the answers it brings in. They
    // may arrive before the lock is taken again, hence the second look before waiting.
    lock.unlock();
    kick();
    lock.lock();
    if (again_.empty() && acks_.empty()) changed_.wait_for(lock, std::chrono::milliseconds(100));
  }
}

// The result is ignored: after a failed flush the caller simply waits and tries again on its next
// turn.
void Publisher::kick() {
  // What the client buffers goes out at its next flush, a while away; a
  // waiting caller sends it now (a round trip, which the wait costs anyway).
  natsConnection_FlushTimeout(nc_, 1000);
}

}  // namespace tvz::fleet
