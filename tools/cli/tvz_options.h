// The command line of tvz: the options of each command and the help texts.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "tvz_streams.h"
#include "tvz_wire.h"

namespace tvz {

struct Options {
  std::string command;
  std::string input;  // empty or "-": standard input
  std::string output;
  bool force = false;  // -o may replace an existing file
  bool b64 = false;
  bool raw = false;
  std::string registry;
  bool journal = false;  // --journal: the registry directory keeps a journal
  std::string keys;  // --keys FILE: source keys, empty for none
  uint64_t ctx = 1;
  size_t batch = 256;
  size_t max_line = kDefaultMaxLine;
  CodecOptions codec;
  SendMode mode;            // check route, strict mode, keyframes
  uint64_t full_after = 0;  // seconds of reading time between full packets; 0: off
  // stats, and gateway with --test-link: the simulated lossy link
  bool test_link = false;   // gateway: --test-link given
  double drop = 0;          // percent of packets lost on the simulated link
  double swap = 0;          // percent delivered after the source's next packet
  uint64_t seed = 1;        // of the simulated link
  // gateway and serve
  std::string nats;      // server URL
  std::string creds;     // --creds FILE: the server's user and password
  size_t window = 256;   // gateway: packets waiting for the stream's acknowledgement at most
  std::string metrics;   // HOST:PORT for the Prometheus text, empty: none
  std::string subscribe;     // gateway: readings from this subject instead of FILE
  uint64_t exit_idle = 0;    // seconds without packets (readings) before it ends, 0: never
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

// The help of command (send, recv, stats, gateway or serve; anything else:
// the general help), printed from the same table the parser reads.
void print_help(std::string_view command, std::FILE* out);

// A decimal number of at most max, digits only; false for anything else.
bool parse_uint(std::string_view text, uint64_t max, uint64_t& out);

}  // namespace tvz
