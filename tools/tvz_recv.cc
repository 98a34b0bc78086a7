// tvz recv: packets in, JSON lines out.
#include <cinttypes>
#include <cstdio>

#include "tvz_command.h"

namespace tvz {

// Each packet goes through the receiver and then reply_line; if either fails, the packet is
// reported and counted and the loop goes on, so one bad packet costs only its own output.
int run_recv(const Options& o) {
  Input in(o.input);
  if (!opened(o, in.ok(), o.input)) return kExitFailure;
  Output out(o.output);
  if (!opened(o, out.ok(), o.output)) return kExitFailure;
  Receiver receiver(o.ctx, o.registry);
  PacketReader packets(in, o.b64);
  Reading reading;
  std::string_view packet;
  std::string where;
  std::string text;
  std::string error;
  uint64_t bad = 0;
  Progress progress("recv", "packets");
  for (;;) {
    const PacketReader::Next next = packets.next(packet, where, error);
    if (next == PacketReader::Next::kEnd) break;
    // Broken input, unlike a packet that cannot be read, ends the run at once, without the summary
    // below.
    if (next == PacketReader::Next::kBroken) {
      report(o, where, error);
      return kExitFailure;
    }
    progress.tick(packets.count());
    const bool ok = o.b64 ? receiver.base64(packet, error) : receiver.frame(packet, error);
    if (ok && reply_line(o, receiver, reading, text, error)) {
      out.write(text);
    } else {
      report(o, where, error);
      ++bad;
    }
  }
  if (!ended(o, in, out)) return kExitFailure;
  // With 2 bad packets among 10, the other eight are still written, yet the exit status is a
  // failure.
  if (bad > 0) {
    std::fprintf(stderr, "tvz recv: %" PRIu64 " of %" PRIu64 " packets could not be read\n", bad,
                 packets.count());
    return kExitFailure;
  }
  return kExitOk;
}

}  // namespace tvz
