// tvz send: JSON lines in, packets out.
#include <unistd.h>

#include <cstdio>

#include "tvz_command.h"
#include "tvz_commands.h"
#include "tvz_keys.h"

namespace tvz {
namespace {

class FileSink : public PacketSink {
 public:
  explicit FileSink(Output& out, bool b64) : out_(out), packets_(out, b64) {}
  bool put(std::string_view packet, std::string&) override {
    packets_.write(packet);
    return true;
  }
  void flush() override { out_.flush(); }

 private:
  Output& out_;
  PacketWriter packets_;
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
  FileSink sink(out, o.b64);
  const SendEnd end = send_readings(o, in, sender, sink);
  finish_registry(o, o.registry);
  if (end == SendEnd::kStopped || !ended(o, in, out)) return kExitFailure;
  return end == SendEnd::kAllSent ? kExitOk : kExitFailure;
}

}  // namespace tvz
