#include "tvz_nats.h"

#include <chrono>
#include <thread>
#include <vector>

namespace tvz::fleet {

namespace {

// A cluster still electing its JetStream leader answers with timeouts for a
// while: attempt() is made again, for up to 30 s.
template <class Attempt>
natsStatus while_forming(Attempt&& attempt) {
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
  if (code != 0) text += " (JetStream error " + std::to_string(static_cast<int>(code)) + ")";
  return text;
}

bool transient(natsStatus s) {
  return s == NATS_TIMEOUT || s == NATS_NO_RESPONDERS || s == NATS_CONNECTION_DISCONNECTED ||
         s == NATS_NOT_YET_CONNECTED || s == NATS_IO_ERROR || s == NATS_STALE_CONNECTION ||
         s == NATS_NO_SERVER;
}

bool Link::open(const LinkOptions& o, std::string& error) {
  o_ = o;
  natsOptions* raw = nullptr;
  natsStatus s = natsOptions_Create(&raw);
  Owned<natsOptions> opts(raw);
  // One URL, or several separated by commas (the nodes of a cluster).
  std::vector<std::string> urls;
  for (size_t at = 0; at <= o.url.size();) {
    const size_t comma = std::min(o.url.find(',', at), o.url.size());
    urls.push_back(o.url.substr(at, comma - at));
    at = comma + 1;
  }
  std::vector<const char*> servers;
  for (const std::string& u : urls) servers.push_back(u.c_str());
  if (s == NATS_OK)
    s = natsOptions_SetServers(raw, servers.data(), static_cast<int>(servers.size()));
  if (s == NATS_OK) s = natsOptions_SetMaxReconnect(raw, -1);  // for ever
  if (s == NATS_OK) s = natsOptions_SetReconnectWait(raw, 250);
  // While the link is down, publishes wait in an 8 MiB buffer.
  if (s == NATS_OK) s = natsOptions_SetReconnectBufSize(raw, 8 << 20);
  if (s != NATS_OK) {
    error = nats_error("options", s);
    return false;
  }
  // The first connection is tried for a while (a server starting up); once
  // connected, the client reconnects for ever on its own.
  natsConnection* nc = nullptr;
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
  jo.Wait = 5000;
  jsCtx* js = nullptr;
  s = natsConnection_JetStream(&js, nc, &jo);
  js_.reset(js);
  if (s != NATS_OK) error = nats_error("JetStream", s);
  return s == NATS_OK;
}

natsStatus Link::try_ensure_stream(const char* name, const char* subjects, std::string& error) {
  jsErrCode code = static_cast<jsErrCode>(0);
  jsStreamInfo* si = nullptr;
  natsStatus s = js_GetStreamInfo(&si, js(), name, nullptr, &code);
  Owned<jsStreamInfo> info(si);
  if (s == NATS_OK) return NATS_OK;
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
  // Long enough for a gateway to retry through a server restart.
  sc.Duplicates = int64_t{10} * 60 * 1000 * 1000 * 1000;
  si = nullptr;
  s = js_AddStream(&si, js(), &sc, nullptr, &code);
  info.reset(si);
  // Another process may have created it at the same time.
  if (s == NATS_OK || code == JSStreamNameExistErr) return NATS_OK;
  error = nats_error(name, s, code);
  return s == NATS_OK ? NATS_ERR : s;
}

bool Link::ensure_stream(const char* name, const char* subjects, std::string& error) {
  return while_forming([&] { return try_ensure_stream(name, subjects, error); }) == NATS_OK;
}

bool Link::pull(Owned<natsSubscription>& sub, int64_t ack_wait_s, std::string& error) {
  return pull(sub, kPacketStream, kPacketSubjects, kConsumer, ack_wait_s, error);
}

bool Link::pull(Owned<natsSubscription>& sub, const char* stream, const char* filter,
                const char* durable, int64_t ack_wait_s, std::string& error) {
  jsSubOptions so;
  jsSubOptions_Init(&so);
  so.Stream = stream;
  so.Config.Durable = durable;
  so.Config.AckPolicy = js_AckExplicit;
  so.Config.AckWait = ack_wait_s * 1000 * 1000 * 1000;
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

bool Link::bucket(Owned<kvStore>& kv, std::string& error) {
  kvStore* raw = nullptr;
  const natsStatus s = while_forming([&] {
    natsStatus r = js_KeyValue(&raw, js(), kBucket);
    if (r == NATS_OK) return r;
    kvConfig kc;
    kvConfig_Init(&kc);
    kc.Bucket = kBucket;
    kc.History = 1;
    kc.Replicas = o_.replicas;
    kc.StorageType = js_FileStorage;
    r = js_CreateKeyValue(&raw, js(), &kc);
    return r == NATS_OK ? r : js_KeyValue(&raw, js(), kBucket);  // created meanwhile
  });
  kv.reset(raw);
  if (s != NATS_OK) error = nats_error(kBucket, s);
  return s == NATS_OK;
}

bool Link::publish(natsMsg* msg, const char* msg_id, uint64_t& seq, std::string& error,
                   bool (*stop)()) {
  jsPubOptions po;
  jsPubOptions_Init(&po);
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
    if (!transient(s) || stop()) {
      error = nats_error(natsMsg_GetSubject(msg), s, code);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
    wait_ms = std::min<int64_t>(wait_ms * 2, 2000);
  }
}

bool Link::last_seq(const char* stream, const char* subject, uint64_t& seq, std::string& error) {
  jsErrCode code = static_cast<jsErrCode>(0);
  natsMsg* raw = nullptr;
  const natsStatus s = js_GetLastMsg(&raw, js(), stream, subject, nullptr, &code);
  Owned<natsMsg> msg(raw);
  seq = 0;
  if (s == NATS_NOT_FOUND || code == JSNoMessageFoundErr) return true;
  if (s != NATS_OK) {
    error = nats_error(subject, s, code);
    return false;
  }
  seq = natsMsg_GetSequence(raw);
  return true;
}

}  // namespace tvz::fleet
