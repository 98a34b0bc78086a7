// tvz recv: packets in, JSON lines out, a receive batch at a time.
#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

#include "tvz_command.h"
#include "tvz_commands.h"
#include "tvz_keys.h"

namespace tvz {
namespace {

// Packets queued for the library, where each came from, and the lines of
// their replies.
class RecvRun {
 public:
  RecvRun(const Options& o, const std::string& input, Output& out)
      : o_(o), input_(input), out_(out), receiver_(o.ctx, o.registry, o.codec.precision) {}

  void add(std::string_view frame, const std::string& where) {
    if (wheres_.size() <= receiver_.pending()) wheres_.emplace_back();
    wheres_[receiver_.pending()] = where;
    receiver_.add(frame);
  }
  size_t pending() const { return receiver_.pending(); }
  void bad(const std::string& where, const std::string& error) {
    report(o_, where, error);
    ++bad_;
  }
  uint64_t bad_count() const { return bad_; }

  // Prints the queued packets' readings; false when the library refused the
  // batch.
  bool flush() {
    if (!receiver_.flush([this](size_t i, std::string_view reply) { print(i, reply); }, error_)) {
      report(o_, input_, error_);
      return false;
    }
    return true;
  }

 private:
  // The library's reply itself with --raw, else the reading as a JSON line.
  void print(size_t i, std::string_view reply) {
    if (!reply_line(o_, receiver_, reply, reading_, text_, error_)) {
      bad(wheres_[i], error_);
      return;
    }
    out_.write(text_);
  }

  const Options& o_;
  const std::string& input_;
  Output& out_;
  Receiver receiver_;
  std::vector<std::string> wheres_;
  Reading reading_;
  std::string text_;
  std::string error_;
  uint64_t bad_ = 0;
};

}  // namespace

int run_recv(const Options& o) {
  if (!use_keys(o, {o.ctx})) return kExitFailure;
  Input in(o.input, o.max_line);
  if (!opened(o, in) || !registry_ready(o, o.registry)) return kExitFailure;
  Output out;
  if (!open_output(o, in, out)) return kExitFailure;
  RecvRun run(o, in.name(), out);
  // Readings go out as the packets come: a pause in the input flushes the
  // queued packets and the output.
  in.on_pause([&] {
    if (run.flush()) out.flush();
  });
  PacketReader packets(in, o.b64);
  std::string_view packet;
  std::string frame;
  std::string where;
  std::string error;
  Progress progress("recv", "packets", o.verbosity >= 0);
  for (;;) {
    const PacketReader::Next next = packets.next(packet, where, error);
    if (next == PacketReader::Next::kEnd) break;
    if (next == PacketReader::Next::kBroken) {
      run.flush();  // the packets before it still come out
      report(o, where, error);
      return kExitFailure;
    }
    progress.tick(packets.count());
    if (o.b64) {
      if (!base64_decode(packet, frame)) {
        // Messages keep the input's order: the packets before it first.
        if (!run.flush()) return kExitFailure;
        run.bad(where, "the line is not standard base64");
        continue;
      }
      packet = frame;
    }
    run.add(packet, where);
    if (run.pending() >= o.batch && !run.flush()) return kExitFailure;
  }
  if (!run.flush()) return kExitFailure;
  finish_registry(o, o.registry);
  if (!ended(o, in, out)) return kExitFailure;
  if (o.verbosity > 0) {
    std::fprintf(stderr, "tvz recv: %" PRIu64 " packets, %" PRIu64 " readings\n", packets.count(),
                 packets.count() - run.bad_count());
  }
  if (run.bad_count() > 0) {
    std::fprintf(stderr, "tvz recv: %" PRIu64 " of %" PRIu64 " packets could not be read\n",
                 run.bad_count(), packets.count());
    return kExitFailure;
  }
  return kExitOk;
}

}  // namespace tvz
