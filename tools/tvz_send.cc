// tvz send: JSON lines in, packets out.
#include <unistd.h>

#include <cstdio>

#include "tvz_command.h"

namespace tvz {
namespace {

// Runs the queued readings and writes their packets.
class BatchWriter {
 public:
  BatchWriter(const Options& o, Sender& sender, ReadingFeed& feed, Output& out, const Input& in)
      : o_(o), sender_(sender), feed_(feed), packets_(out, o.b64), in_(in) {}

  // False when the library failed the batch; a reading it made no packet for
  // is reported and fails the run, but the batch goes on.
  bool flush(std::string& error) {
    const bool ok = sender_.flush(
        [&](size_t i, std::string_view packet) {
          if (packet.empty()) {
            report(o_, feed_.where(i),
                   "the library made no packet for this reading (it would pass a limit of the "
                   "learned state, such as 1024 values a reading)");
            failed_ = true;
          } else {
            packets_.write(packet);
          }
        },
        error);
    feed_.batch_done();
    if (!ok) {
      report(o_, in_.name(), error);
      failed_ = true;
    }
    return ok;
  }
  bool failed() const { return failed_; }

 private:
  const Options& o_;
  Sender& sender_;
  ReadingFeed& feed_;
  PacketWriter packets_;
  const Input& in_;
  bool failed_ = false;
};

}  // namespace

int run_send(const Options& o) {
  if (!o.b64 && o.output.empty() && isatty(STDOUT_FILENO) == 1) {
    std::fputs("tvz send: refusing to write binary packets to a terminal; use --b64 or -o FILE\n",
               stderr);
    return kExitUsage;
  }
  Input in(o.input);
  if (!opened(o, in.ok(), o.input)) return kExitFailure;
  Output out(o.output);
  if (!opened(o, out.ok(), o.output)) return kExitFailure;
  Sender sender(o.codec, o.ctx, o.registry);
  if (!ready(o, sender)) return kExitFailure;
  ReadingFeed feed(in, sender, "send");
  BatchWriter batches(o, sender, feed, out, in);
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
  if (!batches.flush(error)) return kExitFailure;
  if (!ended(o, in, out)) return kExitFailure;
  return batches.failed() ? kExitFailure : kExitOk;
}

}  // namespace tvz
