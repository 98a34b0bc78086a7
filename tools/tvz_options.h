// The command line of tvz: the options of each command and the help texts.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "tvz_wire.h"

namespace tvz {

struct Options {
  std::string command;
  std::string input;  // empty or "-": standard input
  std::string output;
  bool b64 = false;
  bool raw = false;
  std::string registry;
  uint64_t ctx = 1;
  size_t batch = 256;
  CodecOptions codec;
  // gateway and serve
  std::string nats;      // server URL
  std::string metrics;   // HOST:PORT for the Prometheus text, empty: none
  uint64_t exit_idle = 0;    // serve: seconds without packets before it ends, 0: never
  uint64_t replicas = 1;     // copies of the streams and bucket this run creates
  uint64_t max_deliver = 8;  // serve: deliveries of a packet before it is a dead letter
  uint64_t ack_wait = 30;    // serve: seconds before an unacknowledged packet goes again
};

enum class Parsed {
  kRun,    // o holds the options
  kHelp,   // -h or --help: print the command's help
  kUsage,  // a usage error, said in error
};

// Reads the options of the command argv[1] (send, recv, stats, gateway or
// serve) from the arguments after it. Stops at the first -h/--help or error.
Parsed parse_options(int argc, char** argv, Options& o, std::string& error);

// The help of command (send, recv, stats; anything else: the general help).
void print_help(std::string_view command, std::FILE* out);

}  // namespace tvz
