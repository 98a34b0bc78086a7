// The receiver fleet's path end to end through one local NATS server with
// JetStream, against the JSON readings themselves on the same path:
//
//   packets: the library's sending side (pipeline batch, 256 readings a
//            call) -> a JetStream publish with its acknowledgement -> a
//            durable pull consumer (fetches of 256, each message
//            acknowledged) -> the receive batch -> the reading's JSON line;
//   JSON:    the reading's JSON line published as it is -> the same
//            consumer -> the line.
//
// Each iteration sends the whole log into a new stream and reads it all back
// (sending first, then receiving: the figure is the log's readings over both
// times). Publishing waits for each acknowledgement as tvz gateway does
// (async:0), or sends a batch of 256 and then waits for its
// acknowledgements (async:1). Counters: stored_B/reading (the stream's bytes, message
// overhead included, over the readings) and payload_B/reading.
//
// It starts its own nats-server (-js, a free loopback port, a temporary
// store) and stops it at the end; without nats-server it says so and runs
// nothing. Ends with a table of the four rows.
//
// usage: fleet_bench [benchmark flags] [LOG]   (default: the checked-in sample)
#include <benchmark/benchmark.h>
#include <nats/nats.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tesseravolta_veziza.h"
#include "tvz_reply.h"
#include "tvz_sides.h"

namespace {

constexpr int kBatch = 256;
constexpr char kStream[] = "BENCH";

std::vector<std::string> g_lines;  // the log's readings
natsConnection* g_nc = nullptr;
jsCtx* g_js = nullptr;

// nats-server on a free loopback port with a store of its own.
class LocalServer {
 public:
  ~LocalServer() { stop(); }

  static std::string find() {
    for (const char* p : {"/usr/sbin/nats-server", "/usr/bin/nats-server",
                          "/usr/local/bin/nats-server"}) {
      if (access(p, X_OK) == 0) return p;
    }
    return "";
  }

  bool start(const std::string& binary) {
    char dir[] = "/tmp/fleet-bench-XXXXXX";
    if (mkdtemp(dir) == nullptr) return false;
    store_ = dir;
    port_ = std::to_string(free_port());
    pid_ = fork();
    if (pid_ == 0) {
      std::freopen("/dev/null", "w", stdout);
      std::freopen("/dev/null", "w", stderr);
      execl(binary.c_str(), binary.c_str(), "-js", "-a", "127.0.0.1", "-p", port_.c_str(), "-sd",
            store_.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    return pid_ > 0;
  }

  std::string url() const { return "nats://127.0.0.1:" + port_; }

  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    std::error_code ec;
    if (!store_.empty()) std::filesystem::remove_all(store_, ec);
    store_.clear();
  }

 private:
  static int free_port() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
  }

  pid_t pid_ = -1;
  std::string port_;
  std::string store_;
};

bool connect(const std::string& url) {
  for (int i = 0; i < 100; ++i) {
    if (natsConnection_ConnectTo(&g_nc, url.c_str()) == NATS_OK) {
      return natsConnection_JetStream(&g_js, g_nc, nullptr) == NATS_OK;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// A new empty stream for the subjects b.>, and its durable pull consumer.
natsSubscription* fresh_stream() {
  jsErrCode code{};
  js_DeleteStream(g_js, kStream, nullptr, &code);
  jsStreamConfig sc;
  jsStreamConfig_Init(&sc);
  sc.Name = kStream;
  const char* subjects[] = {"b.>"};
  sc.Subjects = subjects;
  sc.SubjectsLen = 1;
  sc.Storage = js_FileStorage;
  if (js_AddStream(nullptr, g_js, &sc, nullptr, &code) != NATS_OK) return nullptr;
  jsSubOptions so;
  jsSubOptions_Init(&so);
  so.Stream = kStream;
  so.Config.AckPolicy = js_AckExplicit;
  so.Config.MaxAckPending = 4096;
  natsSubscription* sub = nullptr;
  if (js_PullSubscribe(&sub, g_js, "b.>", "bench", nullptr, &so, &code) != NATS_OK) return nullptr;
  return sub;
}

uint64_t stream_bytes() {
  jsStreamInfo* si = nullptr;
  jsErrCode code{};
  if (js_GetStreamInfo(&si, g_js, kStream, nullptr, &code) != NATS_OK) return 0;
  const uint64_t bytes = si->State.Bytes;
  jsStreamInfo_Destroy(si);
  return bytes;
}

// Publishes payloads to subject with a message id (as the gateway does),
// waiting for each acknowledgement or, with async, for a whole batch's.
class Publisher {
 public:
  explicit Publisher(bool async) : async_(async) {}

  bool put(const std::string& subject, std::string_view payload) {
    jsPubOptions po;
    jsPubOptions_Init(&po);
    std::snprintf(id_, sizeof id_, "bench-%" PRIu64 "-%" PRIu64, run_, ++sent_);
    po.MsgId = id_;
    natsMsg* msg = nullptr;
    natsStatus s = natsMsg_Create(&msg, subject.c_str(), nullptr, payload.data(),
                                  static_cast<int>(payload.size()));
    if (s != NATS_OK) return false;
    if (!async_) {
      jsPubAck* ack = nullptr;
      s = js_PublishMsg(&ack, g_js, msg, &po, nullptr);
      jsPubAck_Destroy(ack);
      natsMsg_Destroy(msg);
      return s == NATS_OK;
    }
    s = js_PublishMsgAsync(g_js, &msg, &po);  // takes msg on success
    if (s != NATS_OK) natsMsg_Destroy(msg);
    return s == NATS_OK;
  }

  // Waits for the acknowledgements still out.
  bool settle() {
    if (!async_) return true;
    jsPubOptions po;
    jsPubOptions_Init(&po);
    po.MaxWait = 30000;
    return js_PublishAsyncComplete(g_js, &po) == NATS_OK;
  }

 private:
  static inline uint64_t runs_ = 0;
  bool async_;
  uint64_t run_ = ++runs_;
  uint64_t sent_ = 0;
  char id_[64];
};

// Fetches n messages and hands each batch to f(list); false on a failure.
template <typename F>
bool consume(natsSubscription* sub, size_t n, F&& f) {
  for (size_t got = 0; got < n;) {
    natsMsgList list{};
    jsErrCode code{};
    if (natsSubscription_Fetch(&list, sub, kBatch, 5000, &code) != NATS_OK) return false;
    f(list);
    for (int i = 0; i < list.Count; ++i) natsMsg_Ack(list.Msgs[i], nullptr);
    got += static_cast<size_t>(list.Count);
    natsMsgList_Destroy(&list);
  }
  return true;
}

using Clock = std::chrono::steady_clock;

// What the table at the end shows, by (packets?, async?).
struct Row {
  double per_second = 0;
  double stored = 0;
  double payload = 0;
};
std::map<std::pair<bool, bool>, Row> g_rows;

void report(benchmark::State& state, bool packets, Clock::duration timed, uint64_t stored,
            uint64_t payload) {
  const double n = static_cast<double>(g_lines.size());
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * g_lines.size()));
  Row& row = g_rows[{packets, state.range(0) != 0}];
  row.per_second = n * static_cast<double>(state.iterations()) /
                   std::chrono::duration<double>(timed).count();
  row.stored = static_cast<double>(stored) / n;
  row.payload = static_cast<double>(payload) / n;
  state.counters["stored_B/reading"] = row.stored;
  state.counters["payload_B/reading"] = row.payload;
}

void print_table() {
  const Row json_sync = g_rows[{false, false}], json_async = g_rows[{false, true}];
  std::printf("\nfleet_bench: %zu readings end to end through one local nats-server\n\n",
              g_lines.size());
  std::printf("| end to end | readings/s | vs JSON | stored B/reading | vs JSON | payload "
              "B/reading |\n|---|---:|---:|---:|---:|---:|\n");
  const char* const names[2][2] = {
      {"JSON readings, each publish waits for its ack", "JSON readings, acks per 256"},
      {"packets, each publish waits for its ack (as tvz gateway)", "packets, acks per 256"}};
  for (const bool packets : {true, false}) {
    for (const bool async : {false, true}) {
      const Row& r = g_rows[{packets, async}];
      const Row& json = async ? json_async : json_sync;
      std::printf("| %s | %.0f | %.2f | %.1f | %.2f | %.1f |\n", names[packets][async],
                  r.per_second, json.per_second > 0 ? r.per_second / json.per_second : 0.0,
                  r.stored, json.stored > 0 ? r.stored / json.stored : 0.0, r.payload);
    }
  }
}

// Both sides in their own contexts, new for every iteration.
uint64_t g_next_ctx = 1000;

void BM_Packets(benchmark::State& state) {
  const tvz::CodecOptions codec;
  tvz::Reading reading;
  tvz::PacketMeta meta;
  std::string line, error, subject;
  uint64_t stored = 0, payload = 0, unread = 0;
  Clock::duration timed{};
  for (auto _ : state) {
    state.PauseTiming();
    natsSubscription* sub = fresh_stream();
    if (sub == nullptr) {
      state.SkipWithError("cannot create the stream");
      break;
    }
    tvz::Sender sender(codec, g_next_ctx++, "");
    tvz::Receiver receiver(g_next_ctx++, "");
    Publisher pub(state.range(0) != 0);
    payload = 0;
    bool ok = true;
    state.ResumeTiming();
    const Clock::time_point t0 = Clock::now();
    for (size_t at = 0; at < g_lines.size() && ok; at += kBatch) {
      for (size_t i = at; i < std::min(at + kBatch, g_lines.size()); ++i) {
        ok = ok && sender.add(g_lines[i], error);
      }
      ok = ok && sender.flush(
                     [&](size_t i, std::string_view packet) {
                       subject = "b.pkt." + std::to_string(tvz::source_id(sender.reading(i)));
                       payload += packet.size();
                       ok = ok && pub.put(subject, packet);
                     },
                     error);
      ok = ok && pub.settle();
    }
    ok = ok && consume(sub, g_lines.size(), [&](natsMsgList& list) {
      for (int i = 0; i < list.Count; ++i) {
        receiver.add(std::string_view(natsMsg_GetData(list.Msgs[i]),
                                      static_cast<size_t>(natsMsg_GetDataLength(list.Msgs[i]))));
      }
      ok = ok && receiver.flush(
                     [&](size_t, std::string_view reply) {
                       line.clear();
                       if (receiver.read(reply, reading, meta, error)) {
                         tvz::append_reading_json(line, reading, &codec);
                       } else {
                         ++unread;
                       }
                       benchmark::DoNotOptimize(line.data());
                     },
                     error);
    });
    timed += Clock::now() - t0;
    state.PauseTiming();
    stored = stream_bytes();
    natsSubscription_Destroy(sub);
    if (!ok || unread != 0) {
      state.SkipWithError(unread ? "a packet was not read back" : "the server failed");
      break;
    }
    state.ResumeTiming();
  }
  report(state, true, timed, stored, payload);
}

void BM_Json(benchmark::State& state) {
  std::string line, subject;
  uint64_t stored = 0, payload = 0;
  Clock::duration timed{};
  for (auto _ : state) {
    state.PauseTiming();
    natsSubscription* sub = fresh_stream();
    if (sub == nullptr) {
      state.SkipWithError("cannot create the stream");
      break;
    }
    Publisher pub(state.range(0) != 0);
    payload = 0;
    bool ok = true;
    state.ResumeTiming();
    const Clock::time_point t0 = Clock::now();
    for (size_t at = 0; at < g_lines.size() && ok; at += kBatch) {
      for (size_t i = at; i < std::min(at + kBatch, g_lines.size()) && ok; ++i) {
        // The same subject length as the packets': the device's aid.
        subject = "b.jsn." + std::to_string(i % 300 + 1000000000);
        payload += g_lines[i].size();
        ok = pub.put(subject, g_lines[i]);
      }
      ok = ok && pub.settle();
    }
    ok = ok && consume(sub, g_lines.size(), [&](natsMsgList& list) {
      for (int i = 0; i < list.Count; ++i) {
        line.assign(natsMsg_GetData(list.Msgs[i]),
                    static_cast<size_t>(natsMsg_GetDataLength(list.Msgs[i])));
        line.push_back('\n');
        benchmark::DoNotOptimize(line.data());
      }
    });
    timed += Clock::now() - t0;
    state.PauseTiming();
    stored = stream_bytes();
    natsSubscription_Destroy(sub);
    if (!ok) {
      state.SkipWithError("the server failed");
      break;
    }
    state.ResumeTiming();
  }
  report(state, false, timed, stored, payload);
}

// A sending and receiving of the log takes a second or so: two seconds
// give each row a few.
BENCHMARK(BM_Packets)->ArgName("async")->Arg(0)->Arg(1)->MinTime(2)->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Json)->ArgName("async")->Arg(0)->Arg(1)->MinTime(2)->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const std::string binary = LocalServer::find();
  if (binary.empty()) {
    std::puts("fleet_bench: skipped: no nats-server (Debian's nats-server package)");
    return 0;
  }
  std::ifstream log(argc > 1 ? argv[1] : TV_SAMPLE_LOG);
  for (std::string line; std::getline(log, line);) {
    if (!line.empty()) g_lines.push_back(line);
  }
  if (g_lines.empty()) {
    std::fputs("fleet_bench: no readings\n", stderr);
    return 1;
  }
  LocalServer server;
  if (!server.start(binary) || !connect(server.url())) {
    std::fputs("fleet_bench: cannot start nats-server\n", stderr);
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  if (g_rows.size() == 4) print_table();
  jsCtx_Destroy(g_js);
  natsConnection_Destroy(g_nc);
  server.stop();
  benchmark::Shutdown();
  return 0;
}
