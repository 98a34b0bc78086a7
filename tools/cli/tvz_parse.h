// The command line of tvz: reading the options of each command, and the
// help texts printed from the same table.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "tvz_options.h"

namespace tvz {

enum class Parsed {
  kRun,      // o holds the options
  kHelp,     // -h or --help: print the command's help
  kVersion,  // --version: print the version
  kUsage,    // a usage error, said in error
};

// Reads the options of the command argv[1] (send, recv, stats, gateway or
// serve) from the arguments after it. Stops at the first -h/--help or error.
Parsed parse_options(int argc, char** argv, Options& o, std::string& error);

// The help of command (send, recv, stats, gateway or serve; anything else:
// the general help), printed from the same table the parser reads.
void print_help(std::string_view command, std::FILE* out);

// A decimal number of at most max, digits only; false for anything else.
bool parse_uint(std::string_view text, uint64_t max, uint64_t& out);

// HOST:PORT with a host and a port from 1 to 65535, digits only.
bool parse_host_port(std::string_view text);

}  // namespace tvz
