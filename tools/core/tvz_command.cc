/*
 * Checks, opens and finishes the inputs, outputs and registry of a tvz run, and drives readings
 * from an input through a sender to a packet sink. The check helpers print their own message on
 * standard error and return false, so a caller only has to stop. In a send run a feed queues one
 * line at a time in the sender, and a batch writer flushes when the batch is full, when the input
 * pauses and at the end. Feed and writer share the batch's line numbers, which must outlive the
 * packet callbacks and be cleared before more readings are queued.
 */
#include "tvz_command.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "tesseravolta_veziza.h"

namespace tvz {

void report(const Options& o, const std::string& where, const std::string& message) {
  std::fprintf(stderr, "tvz %s: %s: %s\n", o.command.c_str(), where.c_str(), message.c_str());
}

bool opened(const Options& o, const Input& in) {
  if (!in.ok()) report(o, in.name(), in.open_error());
  return in.ok();
}

bool open_output(const Options& o, const Input& in, Output& out) {
  std::string error;
  // The two openers take different arguments: with append set, o.force is not consulted.
  const bool opened = o.append ? out.open_direct(o.output, false, true, error, &in)
                               : out.open(o.output, o.force, in, error);
  if (opened) return true;
  report(o, out.name(), error);
  return false;
}

namespace {

// Whether the command journals its registry directory: send, recv and stats
// do unless --no-journal says otherwise; the others only with --journal.
bool journals(const Options& o) {
  if (o.no_journal) return false;
  return o.journal || o.command == "send" || o.command == "recv" || o.command == "stats";
}

}  // namespace

bool registry_ready(const Options& o, const std::string& dir) {
  if (dir.empty()) {
    if (o.journal) report(o, "--journal", "needs --registry DIR");
    return !o.journal;
  }
  std::error_code ec;
  // A failure here does not end the check by itself. The stat below decides whether the directory
  // is there, and ec only supplies the reason; errno fills in when ec is clear.
  std::filesystem::create_directories(dir, ec);
  std::string problem;
  struct stat st {};
  if (stat(dir.c_str(), &st) != 0) {
    problem = "cannot be created: " + (ec ? ec.message() : std::string(std::strerror(errno)));
  } else if (!S_ISDIR(st.st_mode)) {
    problem = "is not a directory";
  } else if (access(dir.c_str(), W_OK | X_OK) != 0) {
    problem = "is not a writable directory";
  } else if (journals(o) && tv_registry_journal_start_v1(dir.data(), dir.size()) != 1) {
    problem = "cannot be journaled (" + dir + "/.journal)";
  } else if (o.no_journal && tv_registry_journal_stop_v1(dir.data(), dir.size()) != 1) {
    problem = "has a journal that could not be merged into its files";
  }
  // Durability is set once the journal has started; the call names no directory.
  if (problem.empty() && journals(o)) tv_registry_journal_durability_v1(o.journal_sync_ms);
  if (problem.empty()) return true;
  report(o, "--registry " + dir, problem);
  return false;
}

void finish_registry(const Options& o, const std::string& dir) {
  if (dir.empty()) return;
  // What interval flushes left goes to the disk before the run ends.
  if (tv_registry_journal_sync_v1(dir.data(), dir.size()) != 1) {
    report(o, "--registry " + dir, "its journal could not be flushed to the disk");
  }
  std::string counters(4096, '\0');
  // 4096 bytes is a first guess; the second lambda lets call_with_room enlarge the buffer and ask
  // again.
  const int32_t n =
      call_with_room([&] { return tv_counters_json_v1(counters.data(), counters.size()); },
                     [&](size_t size) { counters.resize(size); });
  // Without counters there is nothing to warn about, so the run ends quietly.
  if (n <= 0) return;
  counters.resize(static_cast<size_t>(n));
  // Reads a counter straight from the JSON text. The key carries its quotes and colon, and
  // strtoull stops at the first non-digit: "journal_damage":3, gives 3. A missing key counts as 0,
  // which suppresses its message.
  const auto counter = [&](std::string_view key) -> uint64_t {
    const size_t at = counters.find(key);
    return at == std::string::npos ? 0
                                   : std::strtoull(counters.c_str() + at + key.size(), nullptr, 10);
  };
  if (const uint64_t stretches = counter("\"journal_damage\":")) {
    report(o, "--registry " + dir,
           "the journal holds " + std::to_string(stretches) +
               " damaged stretch(es); the records around them were read, and the next fold keeps "
               "the damaged journal as " +
               dir + "/.journal.bad-<time>");
  }
  if (const uint64_t refused = counter("\"journal_full\":")) {
    report(o, "--registry " + dir,
           std::to_string(refused) +
               " save(s) refused: the journal holds more templates than can be merged into the "
               "files (the limit of source files a root holds, or too many templates to read it in "
               "bounded memory); "
               "nothing saved before was lost");
  }
}

bool ready(const Options& o, const Sender& sender) {
  if (!sender.ok()) report(o, "options", "the library refused the compressor configuration");
  return sender.ok();
}

bool read_through(const Options& o, const Input& in) {
  if (in.failed()) report(o, in.name(), "read error: " + in.read_error());
  return !in.failed();
}

bool ended(const Options& o, const Input& in, Output& out) {
  // A read error returns before out.finish, so the output of a partly read input is not finished.
  if (!read_through(o, in)) return false;
  std::string error;
  if (out.finish(error)) return true;
  report(o, out.name(), error);
  return false;
}

// next_ is computed from start_, which works because start_ is declared first in the class. A run
// shorter than half a second shows nothing.
Progress::Progress(const char* what, const char* unit, bool wanted)
    : what_(what),
      unit_(unit),
      enabled_(wanted && isatty(STDERR_FILENO) == 1),
      start_(std::chrono::steady_clock::now()),
      next_(start_ + std::chrono::milliseconds(500)) {}

Progress::~Progress() {
  if (shown_) std::fputs("\r\033[K", stderr);
}

void Progress::tick(uint64_t count) {
  // The clock is read only when count is a multiple of 1024, which keeps the per-reading cost low.
  // The caller must therefore count up by ones, or the multiples could be skipped.
  if (!enabled_ || (count & 1023) != 0) return;
  const auto now = std::chrono::steady_clock::now();
  if (now < next_) return;
  next_ = now + std::chrono::milliseconds(250);
  // Never near zero: the first line appears at least 500 ms after start_, so the division below is
  // sound.
  const double s = std::chrono::duration<double>(now - start_).count();
  std::fprintf(stderr, "\r\033[Ktvz %s: %" PRIu64 " %s (%.0f/s)", what_, count, unit_,
               static_cast<double>(count) / s);
  shown_ = true;
}

bool reply_line(const Options& o, Receiver& receiver, std::string_view reply, Reading& reading,
                std::string& text, std::string& error) {
  text.clear();
  if (o.raw) {
    text.assign(reply).push_back('\n');
    return true;
  }
  PacketMeta meta;
  if (!receiver.read(reply, reading, meta, error)) return false;
  append_reading_json(text, reading, &o.codec);
  return true;
}

ReadingFeed::Step ReadingFeed::next(std::string& error) {
  std::string_view line;
  const Input::Line got = in_.content_line(line);
  if (got == Input::Line::kEnd) return Step::kEnd;
  if (got == Input::Line::kTooLong) {
    error = "the line is longer than " + std::to_string(in_.max_line()) + " bytes (--max-line)";
    return Step::kBadLine;
  }
  // Counted before the sender sees the line, so json_bytes_ includes a line it refuses, while
  // readings_ does not.
  json_bytes_ += line.size();
  if (!sender_.add(line, error)) return Step::kBadLine;
  // Recorded only after a successful add, so that index i here matches reading i of the sender's
  // batch. A refused line must not take a slot, or later messages would name the wrong lines.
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

  // False when the library failed the batch or the sink refused a packet:
  // the run stops. A reading the library made no packet for is reported and
  // fails the run, but the batch goes on. The packets are passed on at once.
  bool flush() {
    std::string error;
    bool delivered = true;
    // After the first packet the sink refuses, later packets are not offered to it, but readings
    // without a packet are still reported. The sink's error is printed inside the callback, so the
    // shared string is free for the sender's own error afterwards.
    const bool ok = sender_.flush(
        [&](size_t i, std::string_view packet) {
          if (packet.empty()) {
            report(o_, feed_.where(i), batch_status_reason(sender_.status(i)));
            failed_ = true;
          } else if (delivered && !sink_.put(packet, error)) {
            report(o_, feed_.where(i), error);
            delivered = false;
          }
        },
        error);
    // Must follow the sender's flush, because where(i) in the callback looks up these line
    // numbers.
    feed_.batch_done();
    sink_.flush();
    if (!ok) report(o_, in_.name(), error);
    // Both flags stay set for the rest of the run. broken_ lets the read loop notice a failure
    // that happened in a pause callback, where the return value is dropped.
    if (!ok || !delivered) failed_ = broken_ = true;
    return ok && delivered;
  }
  bool failed() const { return failed_; }
  bool broken() const { return broken_; }

 private:
  const Options& o_;
  Sender& sender_;
  ReadingFeed& feed_;
  PacketSink& sink_;
  const Input& in_;
  bool failed_ = false;
  bool broken_ = false;
};

}  // namespace

SendEnd send_readings(const Options& o, Input& in, Sender& sender, PacketSink& sink) {
  ReadingFeed feed(in, sender, o.command.c_str(), o.verbosity >= 0);
  BatchWriter batches(o, sender, feed, sink, in);
  // Readings that arrive slowly (a live pipe) go out as packets at once.
  in.on_pause([&] { batches.flush(); });
  // The loop sits in a lambda so that each of its returns passes through the reset of the pause
  // callback below.
  const SendEnd end = [&] {
    std::string error;
    for (;;) {
      const ReadingFeed::Step step = feed.next(error);
      // Checked before the step itself: a pause while waiting for the line may have flushed and
      // failed, and then even a good line or the end of input must stop the run.
      if (batches.broken()) return SendEnd::kStopped;
      if (step == ReadingFeed::Step::kEnd) break;
      if (step == ReadingFeed::Step::kBadLine) {
        batches.flush();  // the readings before the bad line still go out
        report(o, feed.where(), error);
        return SendEnd::kStopped;
      }
      if (sender.pending() >= o.batch && !batches.flush()) return SendEnd::kStopped;
    }
    // Sends the last partial batch: with a batch of 100 and 250 readings and no pauses, 50 are
    // left here.
    if (!batches.flush()) return SendEnd::kStopped;
    return batches.failed() ? SendEnd::kSomeRefused : SendEnd::kAllSent;
  }();
  // The callback refers to batches, a local of this function, and must not stay in the caller's
  // input after the return.
  in.on_pause(nullptr);
  return end;
}

}  // namespace tvz
