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
  std::string keys;  // --keys FILE: source keys, empty for none
  uint64_t ctx = 1;
  size_t batch = 256;
  CodecOptions codec;
};

enum class Parsed {
  kRun,    // o holds the options
  kHelp,   // -h or --help: print the command's help
  kUsage,  // a usage error, said in error
};

// Reads the options of the command argv[1] (send, recv or stats) from the
// arguments after it. Stops at the first -h/--help or error.
Parsed parse_options(int argc, char** argv, Options& o, std::string& error);

// The help of command (send, recv, stats; anything else: the general help).
void print_help(std::string_view command, std::FILE* out);

}  // namespace tvz
