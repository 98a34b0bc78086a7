/*
 * Gives the fleet commands their common start-up and their common naming of sources. start brings
 * up the metrics endpoint if asked for, finds the credentials, then opens the link and makes sure
 * the packet stream exists, reporting the first step that fails. The subject functions turn a
 * context and source into text and back, and partition_of maps the same pair to a partition.
 * Signals only set a flag, which long-running loops must poll through stopping.
 */
#include "tvz_fleet.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tvz_command.h"
#include "tvz_keys.h"
#include "tvz_parse.h"

namespace tvz::fleet {
namespace {

// A signal handler may portably write little more than a volatile sig_atomic_t, so the handler
// does nothing else.
volatile std::sig_atomic_t g_stop = 0;

void on_stop(int) { g_stop = 1; }

}  // namespace

void catch_stop_signals() {
  // The flags stay zero: without SA_RESTART, a blocking system call that can be interrupted
  // returns early, and its caller gets to check stopping.
  struct sigaction sa {};
  sa.sa_handler = on_stop;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

bool stopping() { return g_stop != 0; }

namespace {

// Expects error to be empty on entry, because the result is judged by it. A later user or password
// line replaces an earlier one.
bool read_credentials(const std::string& path, std::string& user, std::string& password,
                      std::string& error) {
  std::string text;
  if (!read_private_file(path, "credentials file", text, error)) return false;
  std::string_view rest = text;
  for (size_t n = 1; !rest.empty(); ++n) {
    const size_t end = std::min(rest.find('\n'), rest.size());
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(std::min(end + 1, rest.size()));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    // The first equals sign splits the line, so a value may contain more of them: password=a=b
    // gives a=b.
    const size_t eq = line.find('=');
    const std::string_view name = line.substr(0, eq);
    if (eq != std::string_view::npos && name == "user") {
      user = line.substr(eq + 1);
    } else if (eq != std::string_view::npos && name == "password") {
      password = line.substr(eq + 1);
    } else {
      // Names the line by number only, so that a mistyped password is not printed. The loop is
      // left by break, not return, so that the wipe below still runs.
      error = "line " + std::to_string(n) + ": expected user=NAME or password=SECRET";
      break;
    }
  }
  // A plain memset before the string dies could be optimised away.
  explicit_bzero(text.data(), text.size());
  if (error.empty() && user.empty()) error = "no user=NAME line";
  return error.empty();
}

// The server's user and password: --creds FILE, else TVZ_NATS_USER and
// TVZ_NATS_PASSWORD from the environment, else none. Never from the command
// line, where every user of the machine could read them.
bool credentials(const Options& o, LinkOptions& lo) {
  std::string error;
  const std::string_view url = o.nats;
  if (const size_t at = url.find('@');
      at != std::string_view::npos &&
      url.substr(0, at).find(':', url.find("//") + 1) != std::string_view::npos) {
    report(o, "--nats", "a password does not belong on the command line; use --creds FILE");
    return false;
  }
  if (!o.creds.empty()) {
    if (read_credentials(o.creds, lo.user, lo.password, error)) return true;
    report(o, "--creds " + o.creds, error);
    return false;
  }
  // The password variable is read only when a user is set; a user without one gets an empty
  // password.
  if (const char* user = std::getenv("TVZ_NATS_USER"); user != nullptr && *user != '\0') {
    lo.user = user;
    const char* password = std::getenv("TVZ_NATS_PASSWORD");
    lo.password = password == nullptr ? "" : password;
  }
  return true;
}

}  // namespace

bool start(const Options& o, Link& link, MetricsServer& server, const Metrics& m) {
  std::string error;
  if (!o.metrics.empty() && !server.start(o.metrics, m, o.command.c_str(), error)) {
    report(o, "--metrics", error);
    return false;
  }
  LinkOptions lo;
  lo.url = o.nats;
  lo.replicas = static_cast<int>(o.replicas);
  if (!credentials(o, lo)) return false;
  if (!link.open(lo, error) || !link.ensure_stream(kPacketStream, kPacketSubjects, error)) {
    report(o, o.nats, error);
    return false;
  }
  return true;
}

// The same text is the source's key in the bucket, so another format would no longer find the
// documents stored there.
std::string subject_key(uint64_t ctx, uint32_t aid) {
  return std::to_string(ctx) + "." + std::to_string(aid);
}

bool parse_subject(std::string_view subject, uint64_t& ctx, uint32_t& aid) {
  // tv.<kind>.<ctx>.<aid>, or tv.pkt.<partition>.<ctx>.<aid> as the
  // server's mapping makes it
  const size_t kind_end = subject.find('.', 3);
  if (!subject.starts_with("tv.") || kind_end == std::string_view::npos) return false;
  std::string_view rest = subject.substr(kind_end + 1);
  // Two dots left mean a partition comes first: tv.pkt.3.5.7 leaves 3.5.7, then 5.7, giving
  // context 5 and source 7.
  if (subject.starts_with("tv.pkt.") && std::count(rest.begin(), rest.end(), '.') == 2) {
    rest.remove_prefix(rest.find('.') + 1);
  }
  const size_t dot = rest.find('.');
  uint64_t a = 0;
  // ctx may already be overwritten when the source fails to parse, so callers must not use it
  // after false.
  if (dot == std::string_view::npos || !parse_uint(rest.substr(0, dot), UINT64_MAX, ctx) ||
      !parse_uint(rest.substr(dot + 1), UINT32_MAX, a)) {
    return false;
  }
  aid = static_cast<uint32_t>(a);
  return true;
}

bool parse_packet_subject(std::string_view subject, uint32_t& partition, uint64_t& ctx,
                          uint32_t& aid) {
  constexpr std::string_view kPrefix = "tv.pkt.";
  if (!subject.starts_with(kPrefix)) return false;
  subject.remove_prefix(kPrefix.size());
  const size_t dot = subject.find('.');
  uint64_t p = 0;
  if (dot == std::string_view::npos || !parse_uint(subject.substr(0, dot), UINT32_MAX, p)) {
    return false;
  }
  partition = static_cast<uint32_t>(p);
  // What follows has the form of the other fleet subjects' tails.
  return parse_subject("tv.pkt." + std::string(subject.substr(dot + 1)), ctx, aid);
}

// The two numbers are joined without a separator, so context 1 with source 23 and context 12 with
// source 3 share a partition. Adding one would break the match with the server's mapping. Zero
// partitions give 0 instead of a division by zero.
uint32_t partition_of(uint64_t ctx, uint32_t aid, uint32_t partitions) {
  uint32_t hash = 2166136261u;
  for (const char c : std::to_string(ctx) + std::to_string(aid)) {
    hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
  }
  return partitions == 0 ? 0 : hash % partitions;
}

}  // namespace tvz::fleet
