// What tvz gateway and tvz serve share: the server link opened from the
// options, a stop flag set by SIGINT and SIGTERM, and the metrics endpoint.
#pragma once

#include <string>

#include "tvz_metrics.h"
#include "tvz_nats.h"
#include "tvz_options.h"

namespace tvz::fleet {

// Makes SIGINT and SIGTERM ask the command to stop; stopping() tells.
void catch_stop_signals();
bool stopping();

// Opens the link to o.nats and, with --metrics, the metrics endpoint; reports
// what failed and returns false then.
bool start(const Options& o, Link& link, MetricsServer& server, const Metrics& m);

// The subject tokens of a packet's context and source: "<ctx>.<aid>".
std::string subject_key(uint64_t ctx, uint32_t aid);

// Reads "tv.pkt.<ctx>.<aid>" (and the other fleet subjects' tails) into ctx
// and aid; false for any other subject.
bool parse_subject(std::string_view subject, uint64_t& ctx, uint32_t& aid);

// Reads "tv.pkt.<partition>.<ctx>.<aid>", the subject a packet has in the
// stream once the server's mapping has put its partition in; false for any
// other subject.
bool parse_packet_subject(std::string_view subject, uint32_t& partition, uint64_t& ctx,
                          uint32_t& aid);

// The partition of source aid of context ctx among partitions, as the
// server's mapping partition(P,1,2) computes it: FNV-1a (32 bits) of the two
// tokens' text one after the other, modulo P.
uint32_t partition_of(uint64_t ctx, uint32_t aid, uint32_t partitions);

}  // namespace tvz::fleet
