// The options of a tvz run, as the command line gives them: what each
// command and the shared core read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "tvz_streams.h"
#include "tvz_wire.h"

namespace tvz {

struct Options {
  std::string command;
  std::string input;  // empty or "-": standard input
  std::string output;
  bool force = false;   // -o may replace an existing file
  bool append = false;  // -o adds to an existing file
  int verbosity = 0;    // -q: -1 (errors only), -v: 1 (a summary line from every command)
  bool b64 = false;
  bool raw = false;
  std::string registry;
  bool journal = false;     // --journal given
  bool no_journal = false;  // --no-journal: the registry directory is plain files
  // --journal-sync MS: a journal's records are flushed at most every MS
  // milliseconds (and when the run ends); 0: before every library call returns.
  uint32_t journal_sync_ms = 100;
  std::string keys;  // --keys FILE: source keys, empty for none
  uint64_t ctx = 1;
  size_t batch = 256;
  size_t max_line = kDefaultMaxLine;
  CodecOptions codec;
  SendMode mode;            // check route, strict mode, keyframes
  uint64_t full_after = 0;  // seconds of reading time between full packets; 0: off
  // stats, and gateway with --test-link: the simulated lossy link
  bool test_link = false;  // gateway: --test-link given
  double drop = 0;         // percent of packets lost on the simulated link
  double swap = 0;         // percent delivered after the source's next packet
  uint64_t seed = 1;       // of the simulated link
  // gateway and serve
  std::string nats;          // server URL
  std::string creds;         // --creds FILE: the server's user and password
  size_t window = 256;       // gateway: packets waiting for the stream's acknowledgement at most
  std::string metrics;       // HOST:PORT for the Prometheus text, empty: none
  std::string subscribe;     // gateway: readings from this subject instead of FILE
  uint64_t exit_idle = 0;    // seconds without packets (readings) before it ends, 0: never
  uint64_t replicas = 1;     // copies of the streams and bucket this run creates
  uint64_t partitions = 16;  // serve: partitions of the packet stream (the server's mapping)
  uint64_t lease_ms = 6000;  // serve: a partition's lease
  uint64_t snapshot_every = 4096;  // serve: packets of a partition between snapshots
  uint64_t snapshot_ms = 5000;     // serve: longest time between snapshots
  uint64_t context_bytes = 0;      // serve: learned state a context holds at most, 0: default
};

}  // namespace tvz
