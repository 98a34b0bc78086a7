/*
 * Holds the steps the tvz commands share: reports to stderr, checks on opening and reading, the
 * progress display, the text of one reply, and the loop that sends readings. In that loop
 * ReadingFeed queues input lines on the Sender until a batch is full; BatchWriter then flushes the
 * Sender and hands its packets to the sink. Both work on the same Sender, and the feed turns a
 * packet's index back into the place of its reading for error messages, so batch_done must follow
 * the flush.
 */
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

// Call this right after the attempt to open: the message comes from errno, which any library call
// in between may change.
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

// Read errors are checked first, so after one the output is not finished here.
bool ended(const Options& o, const Input& in, Output& out) {
  if (!read_through(o, in)) return false;
  if (!out.finish()) {
    report(o, o.output.empty() ? "<stdout>" : o.output, "write error");
    return false;
  }
  return true;
}

Progress::Progress(const char* what, const char* unit)
    : what_(what),
      unit_(unit),
      enabled_(isatty(STDERR_FILENO) == 1),
      start_(std::chrono::steady_clock::now()),
      next_(start_ + std::chrono::milliseconds(500)) {}

Progress::~Progress() {
  if (shown_) std::fputs("\r\033[K", stderr);
}

void Progress::tick(uint64_t count) {
  // The clock is read only when count is a multiple of 1024, which keeps the cost per reading
  // small.
  if (!enabled_ || (count & 1023) != 0) return;
  const auto now = std::chrono::steady_clock::now();
  if (now < next_) return;
  next_ = now + std::chrono::milliseconds(250);
  // At least 500 ms have passed since start_ by now, so the division by s below cannot be by zero.
  const double s = std::chrono::duration<double>(now - start_).count();
  std::fprintf(stderr, "\r\033[Ktvz %s: %" PRIu64 " %s (%.0f/s)", what_, count, unit_,
               static_cast<double>(count) / s);
  shown_ = true;
}

// Raw mode copies the reply unparsed and leaves reading untouched. Otherwise reading ends up with
// rescaled values, so it must not go on to compare_readings, which rescales them itself.
bool reply_line(const Options& o, Receiver& receiver, Reading& reading, std::string& text,
                std::string& error) {
  if (o.raw) {
    text.assign(receiver.reply());
    text.push_back('\n');
    return true;
  }
  PacketMeta meta;
  if (!receiver.read(reading, meta, error)) return false;
  for (Sensor& s : reading.sensors) s.value = rescale_value(s.value, o.codec.precision);
  text.clear();
  append_reading_json(text, reading, &o.codec);
  return true;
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

namespace {

// Runs the queued readings and hands their packets to the sink.
class BatchWriter {
 public:
  BatchWriter(const Options& o, Sender& sender, ReadingFeed& feed, PacketSink& sink,
              const Input& in)
      : o_(o), sender_(sender), feed_(feed), sink_(sink), in_(in) {}

  // False when the library failed the batch or the sink refused a packet.
  bool flush(std::string& error) {
    // After the first refused packet the sink gets no more of this batch, but readings without a
    // packet are still reported.
    bool delivered = true;
    const bool ok = sender_.flush(
        [&](size_t i, std::string_view packet) {
          if (packet.empty()) {
            report(o_, feed_.where(i),
                   "the library made no packet for this reading (a source holds at most 232 "
                   "templates)");
            failed_ = true;
          } else if (delivered && !sink_.put(packet, error)) {
            report(o_, feed_.where(i), error);
            delivered = false;
          }
        },
        error);
    feed_.batch_done();
    if (!ok) report(o_, in_.name(), error);
    // An empty packet sets failed_ without making flush return false: later batches still go out,
    // and send_readings reports the failure in its exit code at the end.
    if (!ok || !delivered) failed_ = true;
    return ok && delivered;
  }
  bool failed() const { return failed_; }

 private:
  const Options& o_;
  Sender& sender_;
  ReadingFeed& feed_;
  PacketSink& sink_;
  const Input& in_;
  bool failed_ = false;
};

}  // namespace

int send_readings(const Options& o, Input& in, Sender& sender, PacketSink& sink) {
  ReadingFeed feed(in, sender, o.command.c_str());
  BatchWriter batches(o, sender, feed, sink, in);
  std::string error;
  for (;;) {
    const ReadingFeed::Step step = feed.next(error);
    if (step == ReadingFeed::Step::kEnd) break;
    if (step == ReadingFeed::Step::kBadLine) {
      batches.flush(error);  // the readings before the bad line still go out
      report(o, feed.where(), error);
      return kExitFailure;
    }
    if (sender.pending() >= o.batch && !batches.flush(error)) return kExitFailure;
  }
  // The last batch is usually smaller than o.batch, so the loop has not sent it.
  if (!batches.flush(error)) return kExitFailure;
  return batches.failed() ? kExitFailure : kExitOk;
}

}  // namespace tvz
