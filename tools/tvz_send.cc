// tvz send: JSON lines in, packets out.
#include <unistd.h>

#include <cstdio>

#include "tvz_command.h"
#include "tvz_keys.h"

namespace tvz {
namespace {

// Runs the queued readings and writes their packets.
class BatchWriter {
 public:
  BatchWriter(const Options& o, Sender& sender, ReadingFeed& feed, Output& out, const Input& in)
      : o_(o), sender_(sender), feed_(feed), out_(out), packets_(out, o.b64), in_(in) {}

  // False when the library failed the batch; a reading it made no packet for
  // is reported and fails the run, but the batch goes on. The packets are
  // passed on at once.
  bool flush() {
    std::string error;
    const bool ok = sender_.flush(
        [&](size_t i, std::string_view packet) {
          if (packet.empty()) {
            report(o_, feed_.where(i), batch_status_reason(sender_.status(i)));
            failed_ = true;
          } else {
            packets_.write(packet);
          }
        },
        error);
    feed_.batch_done();
    out_.flush();
    if (!ok) {
      report(o_, in_.name(), error);
      failed_ = broken_ = true;
    }
    return ok;
  }
  bool failed() const { return failed_; }
  // The library refused a batch: the run stops.
  bool broken() const { return broken_; }

 private:
  const Options& o_;
  Sender& sender_;
  ReadingFeed& feed_;
  Output& out_;
  PacketWriter packets_;
  const Input& in_;
  bool failed_ = false;
  bool broken_ = false;
};

}  // namespace

int run_send(const Options& o) {
  if (!o.b64 && o.output.empty() && isatty(STDOUT_FILENO) == 1) {
    std::fputs("tvz send: refusing to write binary packets to a terminal; use --b64 or -o FILE\n",
               stderr);
    return kExitUsage;
  }
  Input in(o.input, o.max_line);
  if (!opened(o, in) || !registry_ready(o, o.registry)) return kExitFailure;
  Output out;
  if (!open_output(o, in, out)) return kExitFailure;
  Sender sender(o.codec, o.ctx, o.registry, o.mode, o.full_after);
  if (!ready(o, sender) || !use_keys(o, {o.ctx})) return kExitFailure;
  ReadingFeed feed(in, sender, "send");
  BatchWriter batches(o, sender, feed, out, in);
  // Readings that arrive slowly (a live pipe) go out as packets at once.
  in.on_pause([&] { batches.flush(); });
  std::string error;
  for (;;) {
    const ReadingFeed::Step step = feed.next(error);
    if (batches.broken()) return kExitFailure;
    if (step == ReadingFeed::Step::kEnd) break;
    if (step == ReadingFeed::Step::kBadLine) {
      batches.flush();  // the readings before the bad line still go out
      report(o, feed.where(), error);
      return kExitFailure;
    }
    if (sender.pending() >= o.batch && !batches.flush()) return kExitFailure;
  }
  if (!batches.flush()) return kExitFailure;
  if (!ended(o, in, out)) return kExitFailure;
  return batches.failed() ? kExitFailure : kExitOk;
}

}  // namespace tvz
