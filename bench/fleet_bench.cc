// The receiver fleet through one local NATS server with JetStream: a log of
// readings (default: the checked-in sample; scripts/bench gives it the
// generated day) as packets, read by 1, 2, 4 and 8 `tvz serve` processes,
// against the anchor: the same JSON lines read by one pull consumer.
//
//   serves, pre-published: the log's packets (the library's sending side,
//            as tvz gateway makes them) are in TV_PACKETS before the serves
//            start; timed from the first reading stored in TV_READINGS to
//            the last;
//   serves, live: the serves hold their partitions first, then the packets
//            are published (asynchronously, a window of 4096); timed from the
//            first publish to the last reading stored;
//   anchor:  the log's JSON lines in a stream, read by one durable pull
//            consumer with serve's fetch size (256), each line written to a
//            file and its message acknowledged; timed from the first fetch
//            (pre-published) or from the first publish (live);
//   gateway: `tvz gateway` itself sending the log into TV_PACKETS (its window
//            of acknowledgements, its defaults); timed from its start to its
//            exit, which waits for the last acknowledgement.
//
// Every run starts from empty streams and buckets; the serves are the real
// tool (the tvz next to this build), with the server's partition mapping as
// deploy/nats-server.conf has it. A run that does not store every reading
// within a minute fails. Ends with a table and the two ratios the fleet is
// held to: one serve against one anchor subscriber (at least 0.5) and four
// serves against one (at least 3.5), and the gateway's own rate (at least
// 100 000 readings a second).
//
// It starts its own nats-server (a free loopback port, a temporary store)
// and stops it at the end; without nats-server it says so and runs nothing.
//
// usage: fleet_bench [benchmark flags] [LOG]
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
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tesseravolta_veziza.h"
#include "tvz_sides.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kBatch = 256;  // serve's --batch and the anchor's fetch
constexpr int kPartitions = 16;
constexpr char kAnchorStream[] = "BENCH_JSON";

std::vector<std::string> g_lines;  // the log's readings
std::string g_log;                 // the log's file
std::string g_dir;                 // the server's store and the outputs
natsConnection* g_nc = nullptr;
jsCtx* g_js = nullptr;
std::string g_url;

int free_port() {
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

// Runs args, its standard error to err (or nowhere).
pid_t spawn(const std::vector<std::string>& args, const std::string& err = "/dev/null") {
  const pid_t pid = fork();
  if (pid == 0) {
    std::freopen("/dev/null", "w", stdout);
    std::freopen(err.c_str(), "w", stderr);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

void stop(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
}

std::string find_server() {
  for (const char* p :
       {"/usr/sbin/nats-server", "/usr/bin/nats-server", "/usr/local/bin/nats-server"}) {
    if (access(p, X_OK) == 0) return p;
  }
  return "";
}

// nats-server with JetStream and the fleet's partition mapping.
pid_t start_server(const std::string& binary) {
  const int port = free_port();
  const std::string conf = g_dir + "/nats.conf";
  std::ofstream(conf) << "listen: 127.0.0.1:" << port << "\njetstream { store_dir: \"" << g_dir
                      << "/store\" }\nmappings {\n  \"tv.pkt.*.*\": \"tv.pkt.{{partition("
                      << kPartitions << ",1,2)}}.{{wildcard(1)}}.{{wildcard(2)}}\"\n}\n";
  g_url = "nats://127.0.0.1:" + std::to_string(port);
  return spawn({binary, "-c", conf});
}

bool connect() {
  for (int i = 0; i < 100; ++i) {
    if (natsConnection_ConnectTo(&g_nc, g_url.c_str()) == NATS_OK) {
      jsOptions jo;
      jsOptions_Init(&jo);
      jo.PublishAsync.MaxPending = 4096;
      return natsConnection_JetStream(&g_js, g_nc, &jo) == NATS_OK;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

uint64_t stream_messages(const char* stream) {
  jsStreamInfo* si = nullptr;
  jsErrCode code{};
  if (js_GetStreamInfo(&si, g_js, stream, nullptr, &code) != NATS_OK) return 0;
  const uint64_t n = si->State.Msgs;
  jsStreamInfo_Destroy(si);
  return n;
}

bool add_stream(const char* name, const char* subjects) {
  jsErrCode code{};
  js_DeleteStream(g_js, name, nullptr, &code);
  jsStreamConfig sc;
  jsStreamConfig_Init(&sc);
  sc.Name = name;
  const char* list[] = {subjects};
  sc.Subjects = list;
  sc.SubjectsLen = 1;
  sc.Storage = js_FileStorage;
  return js_AddStream(nullptr, g_js, &sc, nullptr, &code) == NATS_OK;
}

// Everything a fleet run leaves behind, gone.
void clear_fleet(bool packets) {
  jsErrCode code{};
  for (const char* s : {"TV_READINGS", "TV_DEAD"}) js_DeleteStream(g_js, s, nullptr, &code);
  for (const char* b : {"tv_registry", "tv_owners"}) js_DeleteKeyValue(g_js, b);
  if (packets) add_stream("TV_PACKETS", "tv.pkt.>");
}

// Publishes payloads without waiting for each acknowledgement.
bool publish(const std::string& subject, std::string_view payload) {
  return js_PublishAsync(g_js, subject.c_str(), payload.data(), static_cast<int>(payload.size()),
                         nullptr) == NATS_OK;
}

bool settle() {
  jsPubOptions po;
  jsPubOptions_Init(&po);
  po.MaxWait = 60000;
  return js_PublishAsyncComplete(g_js, &po) == NATS_OK;
}

// The log's packets, as the gateway makes them, to tv.pkt.1.<aid>; each
// run's from a sending context of its own, so it starts with whole packets.
bool publish_packets() {
  static uint64_t context = 1000;
  const tvz::CodecOptions codec;
  tvz::Sender sender(codec, ++context, "");
  std::string error, subject;
  bool ok = true;
  for (size_t at = 0; at < g_lines.size() && ok; at += kBatch) {
    for (size_t i = at; i < std::min(at + kBatch, g_lines.size()); ++i) {
      ok = ok && sender.add(g_lines[i], error);
    }
    ok = ok && sender.flush(
                   [&](size_t i, std::string_view packet) {
                     subject = "tv.pkt.1." + std::to_string(tvz::source_id(sender.reading(i)));
                     ok = ok && publish(subject, packet);
                   },
                   error);
  }
  return ok && settle();
}

std::vector<pid_t> start_serves(int n) {
  std::vector<pid_t> pids;
  for (int i = 0; i < n; ++i) {
    const std::string name = g_dir + "/serve-" + std::to_string(i);
    pids.push_back(spawn({TVZ_BINARY, "serve", "--nats", g_url, "-o", name + ".jsonl", "--lease",
                          "2", "--partitions", std::to_string(kPartitions)},
                         name + ".err"));
  }
  return pids;
}

// Waits until every partition has an owner and min(n, 16) serves own them.
bool wait_owned(int n) {
  const auto end = Clock::now() + std::chrono::seconds(30);
  const size_t owners = static_cast<size_t>(std::min(n, kPartitions));
  while (Clock::now() < end) {
    kvStore* kv = nullptr;
    if (js_KeyValue(&kv, g_js, "tv_owners") == NATS_OK) {
      std::set<std::string> seen;
      int held = 0;
      for (int p = 0; p < kPartitions; ++p) {
        kvEntry* e = nullptr;
        const std::string key = std::string("p").append(std::to_string(p));
        if (kvStore_Get(&e, kv, key.c_str()) == NATS_OK) {
          const std::string owner(kvEntry_ValueString(e));
          if (!owner.empty()) {
            ++held;
            seen.insert(owner);
          }
          kvEntry_Destroy(e);
        }
      }
      kvStore_Destroy(kv);
      if (held == kPartitions && seen.size() == owners) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Waits until TV_READINGS holds every reading; the time its first reading
// was seen, or false after a minute without progress.
bool wait_readings(Clock::time_point& first) {
  uint64_t last = 0;
  auto progress = Clock::now();
  bool seen = false;
  for (;;) {
    const uint64_t n = stream_messages("TV_READINGS");
    if (n > 0 && !seen) {
      seen = true;
      first = Clock::now();
    }
    if (n >= g_lines.size()) return true;
    if (n != last) {
      last = n;
      progress = Clock::now();
    } else if (Clock::now() - progress > std::chrono::seconds(60)) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

std::map<std::string, double> g_rates;  // readings a second by row name

void record(benchmark::State& state, const std::string& row, double seconds) {
  const double rate = static_cast<double>(g_lines.size()) / seconds;
  g_rates[row] = rate;
  state.SetIterationTime(seconds);
  state.counters["readings/s"] = rate;
}

void BM_Serves(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const bool live = state.range(1) != 0;
  const std::string row =
      std::to_string(n) + (n == 1 ? " serve" : " serves") + (live ? ", live" : ", pre-published");
  for (auto _ : state) {
    clear_fleet(true);
    if (!live && !publish_packets()) {
      state.SkipWithError("cannot publish the packets");
      return;
    }
    std::vector<pid_t> serves = start_serves(n);
    bool ok = true;
    Clock::time_point t0{}, first{};
    if (live) {
      ok = wait_owned(n);
      t0 = Clock::now();
      ok = ok && publish_packets();
    }
    ok = ok && wait_readings(first);
    const Clock::time_point t1 = Clock::now();
    for (const pid_t pid : serves) stop(pid);
    if (!ok) {
      std::fprintf(stderr, "fleet_bench: %s: %" PRIu64 " of %zu readings out; the serves said:\n",
                   row.c_str(), stream_messages("TV_READINGS"), g_lines.size());
      for (int i = 0; i < n; ++i) {
        std::ifstream err(g_dir + "/serve-" + std::to_string(i) + ".err");
        std::string line;
        for (int shown = 0; shown < 5 && std::getline(err, line); ++shown) {
          std::fprintf(stderr, "  %s\n", line.c_str());
        }
      }
      state.SkipWithError("the readings did not all come out");
      return;
    }
    record(state, row, std::chrono::duration<double>(t1 - (live ? t0 : first)).count());
  }
}

void BM_Anchor(benchmark::State& state) {
  const bool live = state.range(0) != 0;
  const std::string row = std::string("anchor, ") + (live ? "live" : "pre-published");
  for (auto _ : state) {
    if (!add_stream(kAnchorStream, "b.>")) {
      state.SkipWithError("cannot create the stream");
      return;
    }
    auto put_all = [] {
      std::string subject;
      for (size_t i = 0; i < g_lines.size(); ++i) {
        subject = "b.jsn.1." + std::to_string(i % 300 + 1000000000);  // as long as an aid
        if (!publish(subject, g_lines[i])) return false;
      }
      return settle();
    };
    if (!live && !put_all()) {
      state.SkipWithError("cannot publish");
      return;
    }
    jsSubOptions so;
    jsSubOptions_Init(&so);
    so.Stream = kAnchorStream;
    so.Config.AckPolicy = js_AckExplicit;
    so.Config.MaxAckPending = 4096;
    natsSubscription* sub = nullptr;
    jsErrCode code{};
    if (js_PullSubscribe(&sub, g_js, "b.>", "anchor", nullptr, &so, &code) != NATS_OK) {
      state.SkipWithError("cannot create the consumer");
      return;
    }
    FILE* out = std::fopen((g_dir + "/anchor.jsonl").c_str(), "w");
    const Clock::time_point t0 = Clock::now();
    std::thread publisher;
    bool published = true;
    if (live) publisher = std::thread([&] { published = put_all(); });
    bool ok = true;
    for (size_t got = 0; got < g_lines.size() && ok;) {
      natsMsgList list{};
      ok = natsSubscription_Fetch(&list, sub, kBatch, 10000, &code) == NATS_OK;
      for (int i = 0; ok && i < list.Count; ++i) {
        std::fwrite(natsMsg_GetData(list.Msgs[i]), 1,
                    static_cast<size_t>(natsMsg_GetDataLength(list.Msgs[i])), out);
        std::fputc('\n', out);
        natsMsg_Ack(list.Msgs[i], nullptr);
      }
      std::fflush(out);
      got += static_cast<size_t>(list.Count);
      natsMsgList_Destroy(&list);
    }
    const Clock::time_point t1 = Clock::now();
    if (publisher.joinable()) publisher.join();
    std::fclose(out);
    natsSubscription_Destroy(sub);
    if (!ok || !published) {
      state.SkipWithError("the lines did not all come back");
      return;
    }
    record(state, row, std::chrono::duration<double>(t1 - t0).count());
  }
}

void BM_Gateway(benchmark::State& state) {
  for (auto _ : state) {
    clear_fleet(true);
    const Clock::time_point t0 = Clock::now();
    const pid_t pid =
        spawn({TVZ_BINARY, "gateway", "--nats", g_url, g_log}, g_dir + "/gateway.err");
    int status = 0;
    const bool exited = pid > 0 && waitpid(pid, &status, 0) == pid;
    const Clock::time_point t1 = Clock::now();
    if (!exited || !WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
        stream_messages("TV_PACKETS") != g_lines.size()) {
      std::fprintf(stderr, "fleet_bench: gateway: %" PRIu64 " of %zu packets stored\n",
                   stream_messages("TV_PACKETS"), g_lines.size());
      state.SkipWithError("the gateway did not store every packet");
      return;
    }
    record(state, "gateway", std::chrono::duration<double>(t1 - t0).count());
  }
}

BENCHMARK(BM_Anchor)->ArgName("live")->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(
    benchmark::kMillisecond);
BENCHMARK(BM_Gateway)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Serves)
    ->ArgNames({"serves", "live"})
    ->ArgsProduct({{1, 2, 4, 8}, {0, 1}})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void print_table() {
  std::printf("\nfleet_bench: %zu readings through one local nats-server, %d partitions\n\n",
              g_lines.size(), kPartitions);
  std::printf("| row | readings/s |\n|---|---:|\n");
  for (const auto& [row, rate] : g_rates) std::printf("| %s | %.0f |\n", row.c_str(), rate);
  auto ratio = [](const char* a, const char* b) {
    const auto x = g_rates.find(a), y = g_rates.find(b);
    return x == g_rates.end() || y == g_rates.end() || y->second == 0 ? 0.0 : x->second / y->second;
  };
  std::printf(
      "\none serve / one anchor subscriber: %.2f pre-published, %.2f live (target >= 0.5)\n",
      ratio("1 serve, pre-published", "anchor, pre-published"),
      ratio("1 serve, live", "anchor, live"));
  std::printf("four serves / one serve: %.2f pre-published, %.2f live (target >= 3.5)\n",
              ratio("4 serves, pre-published", "1 serve, pre-published"),
              ratio("4 serves, live", "1 serve, live"));
  if (const auto g = g_rates.find("gateway"); g != g_rates.end()) {
    std::printf("gateway: %.0f readings/s (target >= 100000)\n", g->second);
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const std::string binary = find_server();
  if (binary.empty()) {
    std::puts("fleet_bench: skipped: no nats-server (Debian's nats-server package)");
    return 0;
  }
  if (std::string_view(TVZ_BINARY).empty()) {
    std::puts("fleet_bench: skipped: tvz was built without gateway and serve");
    return 0;
  }
  g_log = argc > 1 ? argv[1] : TV_SAMPLE_LOG;
  std::ifstream log(g_log);
  for (std::string line; std::getline(log, line);) {
    if (!line.empty()) g_lines.push_back(line);
  }
  if (g_lines.empty()) {
    std::fputs("fleet_bench: no readings\n", stderr);
    return 1;
  }
  char dir[] = "/tmp/fleet-bench-XXXXXX";
  if (mkdtemp(dir) == nullptr) return 1;
  g_dir = dir;
  const pid_t server = start_server(binary);
  if (server <= 0 || !connect()) {
    std::fputs("fleet_bench: cannot start nats-server\n", stderr);
    stop(server);
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  print_table();
  jsCtx_Destroy(g_js);
  natsConnection_Destroy(g_nc);
  stop(server);
  std::error_code ec;
  std::filesystem::remove_all(g_dir, ec);
  benchmark::Shutdown();
  return 0;
}
