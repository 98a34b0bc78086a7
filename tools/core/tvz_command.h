// What the subcommands of tvz share: exit codes, messages on
// standard error, opening and finishing streams, progress on a terminal,
// and JSON lines fed into the sending side a batch at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tvz_options.h"
#include "tvz_sides.h"
#include "tvz_streams.h"

namespace tvz {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// The line printed for a packet's reply (in a buffer of receiver's): the
// library's reply itself with --raw, else the reading as a JSON line.
bool reply_line(const Options& o, Receiver& receiver, std::string_view reply, Reading& reading,
                std::string& text, std::string& error);

// "tvz <command>: where: message" on standard error.
void report(const Options& o, const std::string& where, const std::string& message);

// Reports an input that could not be opened; false then.
bool opened(const Options& o, const Input& in);

// Opens the output of -o (or standard output) for in; reports a refusal
// and gives false.
bool open_output(const Options& o, const Input& in, Output& out);

// Makes sure a --registry directory (when given) exists and is writable,
// creating it when it does not exist, and with --journal journals it;
// reports why not and gives false. --journal without a directory fails.
bool registry_ready(const Options& o, const std::string& dir);
// At the end of a run with a registry directory: flushes its journal and
// says so when the journal held damaged bytes that its reader stepped over
// (the library's counter).
void finish_registry(const Options& o, const std::string& dir);

// Reports a sender the library gave no compressor; false then.
bool ready(const Options& o, const Sender& sender);

// Reports a read error on the input; false then.
bool read_through(const Options& o, const Input& in);

// Finishes the output and reports a read error on the input or a failed
// write; false when either happened.
bool ended(const Options& o, const Input& in, Output& out);

// Shows how far a long run has come, on a terminal only, and clears the line
// when done.
class Progress {
 public:
  // Shown only when wanted (not under -q).
  Progress(const char* what, const char* unit, bool wanted = true);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;
  void tick(uint64_t count);

 private:
  const char* what_;
  const char* unit_;
  bool enabled_;
  bool shown_ = false;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point next_;
};

// Reads the readings of an input into a sender's batch, one JSON line at a
// time, and remembers the line of each queued reading for messages.
class ReadingFeed {
 public:
  ReadingFeed(Input& in, Sender& sender, const char* command, bool progress = true)
      : in_(in), sender_(sender), progress_(command, "readings", progress) {}

  enum class Step { kQueued, kBadLine, kEnd };
  // Queues the reading of the next line that is not blank; on kBadLine,
  // error says what is wrong with it.
  Step next(std::string& error);
  // The line just read, and the line of the i-th queued reading.
  std::string where() const { return in_.where(in_.line_no()); }
  std::string where(size_t i) const { return in_.where(line_of_[i]); }
  // Forgets the lines of the batch just flushed.
  void batch_done() { line_of_.clear(); }

  uint64_t readings() const { return readings_; }
  uint64_t json_bytes() const { return json_bytes_; }

 private:
  Input& in_;
  Sender& sender_;
  Progress progress_;
  std::vector<uint64_t> line_of_;
  uint64_t readings_ = 0;
  uint64_t json_bytes_ = 0;
};

// Where the packets of send_readings go.
class PacketSink {
 public:
  virtual ~PacketSink() = default;
  // False with a message when the packet could not be delivered.
  virtual bool put(std::string_view packet, std::string& error) = 0;
  // Passes on what was put (after every batch, and when the input pauses).
  virtual void flush() {}
};

// How a send run ended: every reading went out; some got no packet (each is
// reported, the others went out); or the run stopped (a bad line, a batch
// the library refused, a packet the sink could not take), and what it wrote
// should not stand.
enum class SendEnd { kAllSent, kSomeRefused, kStopped };

// Sends every reading of in through sender, a batch of o.batch at a time
// (and whenever the input pauses), and hands the packets to sink in order.
SendEnd send_readings(const Options& o, Input& in, Sender& sender, PacketSink& sink);

}  // namespace tvz
