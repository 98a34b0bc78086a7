// tvz: sensor readings in, tesseravolta_veziza packets out, and back.
//
//   tvz send  [options] [FILE]   JSON lines -> packets
//   tvz recv  [options] [FILE]   packets -> JSON lines
//   tvz stats [options] FILE     both in one process, with the savings table
//   tvz gateway --nats URL [FILE] JSON lines -> packets on a NATS JetStream stream
//   tvz serve --nats URL         packets from the stream -> JSON lines (a fleet)
//
// Uses the library through its public header only, so it doubles as the
// reference example of the C interface: the compressor is created from a
// configuration blob (tvz_wire), readings become binary fact records
// (tvz_reading), the sending side runs tv_pipeline_batch_v1 over a batch of
// them and the receiving side runs tv_fusion_decompress_json_v1 per packet
// (tvz_sides), and replies become readings again (tvz_reply). Output buffers
// are sized from the bounds the header documents, never by a size query on a
// call that changes state.
#include <cstdio>
#include <string>
#include <string_view>

#include "tesseravolta_veziza.h"
#include "tvz_command.h"
#include "tvz_commands.h"
#include "tvz_parse.h"

namespace tvz {
namespace {

int print_version() {
  char version[32];
  if (tv_veziza_version(version, sizeof version) != 1) return kExitFailure;
  std::printf("tvz, %s\n", version);
  return kExitOk;
}

int run(int argc, char** argv) {
  if (argc < 2) {
    print_help("", stderr);
    return kExitUsage;
  }
  const std::string_view command = argv[1];
  if (command == "-h" || command == "--help" || command == "help") {
    print_help(argc > 2 && command == "help" ? argv[2] : "", stdout);
    return kExitOk;
  }
  if (command == "--version") return print_version();
  const bool fleet = command == "gateway" || command == "serve";
  if (command != "send" && command != "recv" && command != "stats" && !fleet) {
    std::fprintf(stderr, "tvz: unknown command \"%s\" (see tvz --help)\n", argv[1]);
    return kExitUsage;
  }
#ifndef TVZ_FLEET
  if (fleet) {
    std::fprintf(stderr, "tvz: this tvz was built without the NATS client; no %s\n", argv[1]);
    return kExitFailure;
  }
#endif
  Options o;
  std::string error;
  switch (parse_options(argc, argv, o, error)) {
    case Parsed::kHelp:
      print_help(command, stdout);
      return kExitOk;
    case Parsed::kVersion:
      return print_version();
    case Parsed::kUsage:
      std::fprintf(stderr, "tvz %s: %s\n", argv[1], error.c_str());
      return kExitUsage;
    case Parsed::kRun:
      break;
  }
  if (command == "send") return run_send(o);
  if (command == "recv") return run_recv(o);
#ifdef TVZ_FLEET
  if (command == "gateway") return run_gateway(o);
  if (command == "serve") return run_serve(o);
#endif
  return run_stats(o);
}

}  // namespace
}  // namespace tvz

int main(int argc, char** argv) { return tvz::run(argc, argv); }
