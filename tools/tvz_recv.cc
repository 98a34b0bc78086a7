// tvz recv: packets in, JSON lines out.
#include <cinttypes>
#include <cstdio>

#include "tvz_command.h"
#include "tvz_keys.h"

namespace tvz {
namespace {

// The line printed for the packet just decompressed: the library's reply
// itself with --raw, else the reading as a JSON line.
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

}  // namespace

int run_recv(const Options& o) {
  if (!use_keys(o, {o.ctx})) return kExitFailure;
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
  if (bad > 0) {
    std::fprintf(stderr, "tvz recv: %" PRIu64 " of %" PRIu64 " packets could not be read\n", bad,
                 packets.count());
    return kExitFailure;
  }
  return kExitOk;
}

}  // namespace tvz
