// tvz send: JSON lines in, packets out.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "tvz_command.h"
#include "tvz_commands.h"
#include "tvz_keys.h"

namespace tvz {
namespace {

// Each packet send_readings produces passes through this sink, which writes it to the output and
// tallies it for the closing summary. run_send checks the terminal, input, registry, output,
// sender and keys before any reading is sent, then turns the way sending ended into the exit code.
class FileSink : public PacketSink {
 public:
  explicit FileSink(Output& out, bool b64) : out_(out), packets_(out, b64) {}
  bool put(std::string_view packet, std::string&) override {
    packets_.write(packet);
    ++kinds_[static_cast<size_t>(packet_kind(packet))];
    // Counts the packet as handed in, before any base64 encoding.
    bytes_ += packet.size();
    return true;
  }
  // -v's line: packets by kind and their bytes.
  std::string summary() const {
    auto n = [this](PacketKind k) { return std::to_string(kinds_[static_cast<size_t>(k)]); };
    // The total covers every kind, so with kOther packets it exceeds the sum of the three named
    // counts.
    uint64_t all = 0;
    for (const uint64_t k : kinds_) all += k;
    return "tvz send: " + std::to_string(all) + " packets (" + n(PacketKind::kFull) + " full, " +
           n(PacketKind::kUnchanged) + " unchanged, " + n(PacketKind::kDifferential) +
           " differential), " + std::to_string(bytes_) + " packet bytes\n";
  }
  void flush() override { out_.flush(); }

 private:
  Output& out_;
  PacketWriter packets_;
  uint64_t kinds_[static_cast<size_t>(PacketKind::kCount)] = {};
  uint64_t bytes_ = 0;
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
  // Runs before the end is examined, so a stopped run finishes the registry too.
  finish_registry(o, o.registry);
  if (end == SendEnd::kStopped || !ended(o, in, out)) return kExitFailure;
  if (o.verbosity > 0) std::fputs(sink.summary().c_str(), stderr);
  // An end other than kAllSent or kStopped still gets its summary, but exits with failure.
  return end == SendEnd::kAllSent ? kExitOk : kExitFailure;
}

}  // namespace tvz
