#include "tvz_command.h"

#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace tvz {

void report(const Options& o, const std::string& where, const std::string& message) {
  std::fprintf(stderr, "tvz %s: %s: %s\n", o.command.c_str(), where.c_str(), message.c_str());
}

bool opened(const Options& o, bool ok, const std::string& name) {
  if (!ok) report(o, name, std::strerror(errno));
  return ok;
}

bool ready(const Options& o, const Sender& sender) {
  if (!sender.ok()) report(o, "options", "the library refused the compressor configuration");
  return sender.ok();
}

bool read_through(const Options& o, const Input& in) {
  if (in.failed()) report(o, in.name(), "read error");
  return !in.failed();
}

bool ended(const Options& o, const Input& in, Output& out) {
  if (!read_through(o, in)) return false;
  if (!out.finish()) {
    report(o, o.output.empty() ? "<stdout>" : o.output, "write error");
    return false;
  }
  return true;
}

Progress::Progress(const char* what, const char* unit)
    : what_(what), unit_(unit), enabled_(isatty(STDERR_FILENO) == 1),
      start_(std::chrono::steady_clock::now()), next_(start_ + std::chrono::milliseconds(500)) {}

Progress::~Progress() {
  if (shown_) std::fputs("\r\033[K", stderr);
}

void Progress::tick(uint64_t count) {
  if (!enabled_ || (count & 1023) != 0) return;
  const auto now = std::chrono::steady_clock::now();
  if (now < next_) return;
  next_ = now + std::chrono::milliseconds(250);
  const double s = std::chrono::duration<double>(now - start_).count();
  std::fprintf(stderr, "\r\033[Ktvz %s: %" PRIu64 " %s (%.0f/s)", what_, count, unit_,
               static_cast<double>(count) / s);
  shown_ = true;
}

ReadingFeed::Step ReadingFeed::next(std::string& error) {
  std::string_view line;
  if (!in_.content_line(line)) return Step::kEnd;
  json_bytes_ += line.size();
  if (!sender_.add(line, error)) return Step::kBadLine;
  line_of_.push_back(in_.line_no());
  progress_.tick(++readings_);
  return Step::kQueued;
}

}  // namespace tvz
