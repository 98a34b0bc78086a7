#include "tvz_fleet.h"

#include <csignal>
#include <cstdio>

#include "tvz_command.h"

namespace tvz::fleet {
namespace {

volatile std::sig_atomic_t g_stop = 0;

void on_stop(int) { g_stop = 1; }

}  // namespace

void catch_stop_signals() {
  struct sigaction sa {};
  sa.sa_handler = on_stop;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

bool stopping() { return g_stop != 0; }

bool start(const Options& o, Link& link, MetricsServer& server, const Metrics& m) {
  std::string error;
  if (!o.metrics.empty() && !server.start(o.metrics, m, o.command.c_str(), error)) {
    report(o, "--metrics", error);
    return false;
  }
  LinkOptions lo;
  lo.url = o.nats;
  lo.replicas = static_cast<int>(o.replicas);
  if (!link.open(lo, error) || !link.ensure_stream(kPacketStream, kPacketSubjects, error)) {
    report(o, o.nats, error);
    return false;
  }
  return true;
}

std::string subject_key(uint64_t ctx, uint32_t aid) {
  return std::to_string(ctx) + "." + std::to_string(aid);
}

bool parse_subject(std::string_view subject, uint64_t& ctx, uint32_t& aid) {
  // tv.<kind>.<ctx>.<aid>
  const size_t kind_end = subject.find('.', 3);
  if (!subject.starts_with("tv.") || kind_end == std::string_view::npos) return false;
  const std::string_view rest = subject.substr(kind_end + 1);
  const size_t dot = rest.find('.');
  uint64_t a = 0;
  if (dot == std::string_view::npos || !parse_uint(rest.substr(0, dot), UINT64_MAX, ctx) ||
      !parse_uint(rest.substr(dot + 1), UINT32_MAX, a)) {
    return false;
  }
  aid = static_cast<uint32_t>(a);
  return true;
}

}  // namespace tvz::fleet
