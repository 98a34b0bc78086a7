// tvz send: JSON lines in, packets out.
#include <unistd.h>

#include <cstdio>

#include "tvz_command.h"

namespace tvz {
namespace {

// Passes the packets that send_readings produces to a PacketWriter over out. put accepts every
// packet and never sets its error argument.
class FileSink : public PacketSink {
 public:
  FileSink(Output& out, bool b64) : packets_(out, b64) {}
  bool put(std::string_view packet, std::string&) override {
    packets_.write(packet);
    return true;
  }

 private:
  PacketWriter packets_;
};

}  // namespace

int run_send(const Options& o) {
  // Checked before any file is opened. A pipe, a redirect, -o or --b64 gets past it.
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
  FileSink sink(out, o.b64);
  const int status = send_readings(o, in, sender, sink);
  // Runs even when send_readings has failed, and a failure here replaces its status.
  if (!ended(o, in, out)) return kExitFailure;
  return status;
}

}  // namespace tvz
