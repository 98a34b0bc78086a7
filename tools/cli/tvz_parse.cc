/*
 * Turns the words after a tvz command into an Options and prints the help, both from one table,
 * kOptions. parse_options walks the words with an Arguments cursor, finds the row that has the
 * word's name and the command's bit, and calls the row's setter, which takes its value from the
 * same cursor and writes into Options. Rules that span several options are tested after the last
 * word, so their order on the command line does not matter. A failure comes back as false with a
 * sentence in the shared error string, and the first one ends the parse. print_help picks its rows
 * by the same command bit.
 */
#include "tvz_parse.h"

#include <algorithm>

#include "tesseravolta_veziza.h"

namespace tvz {

// Builds the number digit by digit and writes out only at the end, so a refused text leaves the
// caller's value as it was. Signs, blanks and prefixes such as "0x" are refused because they are
// not digits; leading zeros are accepted.
bool parse_uint(std::string_view text, uint64_t max, uint64_t& out) {
  if (text.empty()) return false;
  uint64_t v = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // The limit is tested before the multiplication, by division, so that v * 10 + d is not
    // computed first and wrapped. With max 65535 and v 6553, the digit 5 passes (65530 / 10 is
    // 6553) and gives 65535, while the digit 6 is refused (65529 / 10 is 6552).
    if (v > (max - d) / 10) return false;
    v = v * 10 + d;
  }
  out = v;
  return true;
}

// Splits at the last colon, so a host that itself contains colons, such as "[::1]:9090", keeps
// them. The host must be non-empty but is not examined further; the port must be digits and not 0.
// The parsed port is dropped, as callers only learn whether the text has the right shape.
bool parse_host_port(std::string_view text) {
  const size_t colon = text.rfind(':');
  uint64_t port = 0;
  return colon != std::string_view::npos && colon > 0 &&
         parse_uint(text.substr(colon + 1), 65535, port) && port > 0;
}

namespace {

// Printed by print_help when the name it gets is not in kCommands. Like the other help texts it is
// a raw string, so its line breaks and indentation reach the terminal exactly as typed here.
constexpr char kMainHelp[] =
    R"(tvz: send sensor readings as tesseravolta_veziza packets and read them back

One packet per reading, for links that carry small messages (radio, MQTT,
UDP): a source's first packet carries the whole reading, later ones only
what changed. Not a file compressor.

usage: tvz <command> [options] [FILE]

commands:
  send    JSON lines in, packets out
  recv    packets in, JSON lines out
  stats   send and receive FILE in this process and print the savings table
  gateway JSON lines in, packets out to a NATS JetStream stream
  serve   packets from the NATS JetStream stream, JSON lines out (a receiver fleet)

`tvz <command> --help` lists a command's options; `tvz --version` (or
`tvz <command> --version`) prints the library version. Exit status: 0 ok, 1 failure (bad input, a reading that did
not come back as sent), 2 usage error.
)";

// print_help adds this after the option list for the commands in kSenders, the ones that read JSON
// lines; the receivers' help ends without it.
constexpr char kReadingHelp[] = R"(A reading is one JSON object per line:
  {"device":"th-0007","state":"online","ts":1718236800000,
   "sensors":[{"id":"t","state":"ok","unit":"celsius","value":21.4}],
   "geohash":"u4pruyd","url":"https://example.net/d/7","msg":"door opened"}
"device", "ts" and each sensor's "id" and "value" are required. "ts" is in
seconds or milliseconds since 1970 and must fit the packet's 48 bits of
milliseconds (0 to 281474976710655, until the year 10889: microseconds do
not). "aid" (the source id, 0..4294967295) may be given; by default it is a
hash of the device id, the same in every run. Ids, states, units and the
geohash may not hold the compact text's separators | @ ; (and
not "." in ids and states, not ">" in sensor ids).
)";

// What each command's help says before its options.
constexpr char kSendUsage[] = R"(usage: tvz send [options] [FILE]

Reads readings (JSON lines) from FILE or standard input and writes one packet
per reading to standard output: a 4-byte big-endian length and the frame, or
with --b64 one line of standard base64 per packet.
)";

constexpr char kRecvUsage[] = R"(usage: tvz recv [options] [FILE]

Reads packets written by `tvz send` from FILE or standard input and prints
one reading per packet as a JSON line, with "aid" the packet's source id and
"ts" in milliseconds. Values carry the sender's precision; states and units
that are replacement texts of --unit/--state are printed as their names as
given there, and a sensor sent without a unit has the unit "".
)";

constexpr char kStatsUsage[] = R"(usage: tvz stats [options] FILE

Sends every reading of FILE and receives the packets again in this process
(in two contexts), then prints: readings, packets by kind, bytes of JSON in,
bytes on the wire, their ratio, readings per second each way, and round-trip
mismatches (a reading that came back different from what the options allow,
detailed on standard error). Exits with 1 when there is any mismatch.

With --drop or --swap the packets travel a simulated lossy link, and the table
adds readings lost, stale packets and wrong readings (0 with the check on);
the exit status is then 1 only for a wrong reading or a reading without packet.
)";

constexpr char kGatewayUsage[] = R"(usage: tvz gateway --nats URL [options] [FILE]
       tvz gateway --nats URL --subscribe SUBJECT [options]

Reads readings (JSON lines) from FILE or standard input and publishes each
packet to the subject tv.pkt.<ctx>.<aid> of the JetStream stream TV_PACKETS
(created when missing), with up to --window packets waiting for the stream's
acknowledgement at a time (one per source) and all of them acknowledged
before it ends. A publish that fails while the server is away is tried
again, with the same message id, until the server takes it; the stream
keeps one copy. With --registry, a source's templates reach DIR only once
the stream holds the packets they reflect, and a source whose DIR stands
behind the stream (a gateway killed mid-way) is brought up to it from the
stream before its next reading. A request on tv.resync.<ctx>.<aid> (a
receiver lost track of the source) sends the source's next reading whole.

With --subscribe the readings come from the server instead: messages (one
or more JSON lines each) published to SUBJECT, for example over the server's
MQTT listener (the topic tv/in/site1 is the subject tv.in.site1). The stream
TV_IN keeps what is published to tv.in.> while no gateway runs; each
SUBJECT has a durable consumer of its own, acknowledged once the message's
packets are in TV_PACKETS. A message that is not a reading is named on
standard error and not tried again. Run one gateway per SUBJECT (it holds
the senders' templates; --registry keeps them across runs).
)";

constexpr char kServeUsage[] = R"(usage: tvz serve --nats URL [options]

A receiver of the fleet. The server's mapping puts each packet in one of
--partitions partitions of the stream TV_PACKETS (tv.pkt.<p>.<ctx>.<aid>);
serves share the partitions through leases in the bucket tv_owners, each
partition read by one serve at a time, in stream order. The owner keeps its
sources' templates in memory, prints each reading as `tvz recv` does and
publishes it to tv.reading.<ctx>.<aid> (stream TV_READINGS, one copy per
packet). Snapshots of the templates go to the bucket tv_registry every
--snapshot-every packets or --snapshot-secs seconds and at a clean stop; a
serve that takes a partition over reads it on from its snapshot. A packet
that cannot be read goes to tv.dead.<ctx>.<aid> (stream TV_DEAD) at once,
with its error; for a stale or unknown base it also asks the source's
gateway for a whole packet (tv.resync.<ctx>.<aid>). Creates the streams
and buckets when they are missing.
)";

// A percentage: digits with at most one ".", from 0 to 100.
bool parse_percent(std::string_view text, double& out) {
  // whole and frac hold the digits on either side of the dot, and scale is the power of ten that
  // frac is divided by. "12.5" gives 12, 5 and 10, so 12.5; "5." and ".5" are accepted as 5 and
  // 0.5.
  uint64_t whole = 0, frac = 0, scale = 1;
  const size_t dot = text.find('.');
  const std::string_view a = text.substr(0, dot);
  const std::string_view b =
      dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
  // A lone "." has no digit on either side and is refused here, since the loops below would let it
  // through as 0. At most six decimals keep frac and scale within a million, far from overflow.
  if (text.empty() || text == "." || b.size() > 6) return false;
  for (const char c : a) {
    // The test on whole runs before the next digit is added, so whole stops growing after one
    // digit too many: "1000" still gets through the loop as 1000 and is refused by the last line,
    // while "10000" is refused here at its fifth character.
    if (c < '0' || c > '9' || whole > 100) return false;
    whole = whole * 10 + static_cast<uint64_t>(c - '0');
  }
  for (const char c : b) {
    // A second dot ends up in b, because the split is at the first one, and is refused here as a
    // non-digit: "1.2.3" has b "2.3".
    if (c < '0' || c > '9') return false;
    frac = frac * 10 + static_cast<uint64_t>(c - '0');
    scale *= 10;
  }
  out = static_cast<double>(whole) + static_cast<double>(frac) / static_cast<double>(scale);
  // out is written before this test, so after a refusal it may hold a value above 100, for example
  // 100.5. Callers must go by the result, not by out.
  return out <= 100;
}

// The arguments after the command, one at a time; "--name=value" comes apart
// into the option's name and its value.
class Arguments {
 public:
  // Keeps the pointer to argv and later hands out views into its strings, so argv has to outlive
  // this object and the views taken from it.
  Arguments(int argc, char** argv) : argc_(argc), argv_(argv) {}

  // Steps to the next word and splits it when it has the long form with "=". The first call lands
  // on argv[2], since at_ starts on the command. False means the words are used up.
  bool next() {
    if (++at_ >= argc_) return false;
    name_ = argv_[at_];
    has_value_ = false;
    const size_t eq = name_.find('=');
    // Only words that start with "--" are split, and at the first "=" only. "--unit=NAME=TEXT"
    // becomes the name "--unit" and the value "NAME=TEXT", while an input file called "a=b" stays
    // whole, and so does "-o=x", which then matches no option.
    if (name_.starts_with("--") && eq != std::string_view::npos) {
      value_ = name_.substr(eq + 1);
      name_ = name_.substr(0, eq);
      has_value_ = true;
    }
    return true;
  }
  // Stays the name of the current option after value() has moved on to the following word; the
  // setters' error messages and the choice between paired options rely on that.
  std::string_view name() const { return name_; }
  // Whether the argument was "--name=value".
  bool has_value() const { return has_value_; }

  // The option's value: what follows "=", or else the next argument.
  bool value(std::string_view& out, std::string& error) {
    // An attached value wins even when it is empty, so "--registry=" yields an empty text and does
    // not reach for the next word.
    if (has_value_) {
      out = value_;
    } else if (at_ + 1 < argc_) {
      // Moving at_ here consumes the word, so the next call of next() does not see it as an option
      // or an input file. The word is taken whatever it looks like: in "-o -f" the file name is
      // "-f".
      out = argv_[++at_];
    } else {
      error = "option " + std::string(name_) + " needs a value";
      return false;
    }
    return true;
  }
  // Copies the value into out, which therefore does not depend on argv afterwards. If there is no
  // value, out keeps what it had.
  bool text(std::string& out, std::string& error) {
    std::string_view v;
    if (!value(v, error)) return false;
    out.assign(v);
    return true;
  }
  // Combines value() and parse_uint. A missing value and a malformed one get different messages:
  // the first is set by value(), the second here with the limit and the rejected text. In both
  // cases out is left alone.
  bool number(uint64_t max, uint64_t& out, std::string& error) {
    std::string_view v;
    if (!value(v, error)) return false;
    if (parse_uint(v, max, out)) return true;
    error = "option " + std::string(name_) + " takes a whole number up to " + std::to_string(max) +
            ", not \"" + std::string(v) + "\"";
    return false;
  }

 private:
  int argc_;
  char** argv_;
  // Index of the last word consumed, starting at the command's own position, argv[1].
  int at_ = 1;
  std::string_view name_;
  std::string_view value_;
  bool has_value_ = false;
};

// NAME=TEXT for a table. The texts end up inside the compact text, so they
// obey its separators.
bool table_pair(std::string_view arg, bool is_state, Table& table, std::string& error) {
  // The split is at the first "=", so TEXT may hold further ones: "a=b=c" gives the name "a" and
  // the text "b=c". Only TEXT is searched for separators here; NAME goes to table.add as it is.
  const size_t eq = arg.find('=');
  if (eq == std::string_view::npos) {
    error = "expected NAME=TEXT, got \"" + std::string(arg) + "\"";
    return false;
  }
  const std::string_view value = arg.substr(eq + 1);
  // States are searched for "." in addition to the common separators, because the compact text
  // does not allow it there, while units may hold it.
  const char c = reserved_char(value, is_state ? "." : "");
  // The result '{' stands for the whole marker "{TS}" and not for a single separator, hence a
  // message of its own; 0 means nothing reserved was found.
  if (c == '{') {
    error = "replacement text \"" + std::string(value) + "\" holds \"{TS}\"";
  } else if (c != 0) {
    error = "replacement text \"" + std::string(value) + "\" holds the separator '" +
            std::string(1, c) + "'";
  } else {
    return table.add(arg.substr(0, eq), value, !is_state, error);
  }
  return false;
}

// Serves both --unit and --state and tells them apart by the option's name, which selects the
// table and the separator rule. A table error gets the option's name put in front; a missing value
// does not, as that message already has it.
bool table_option(Arguments& args, CodecOptions& codec, std::string& error) {
  const bool is_state = args.name() == "--state";
  std::string_view pair;
  if (!args.value(pair, error)) return false;
  if (table_pair(pair, is_state, is_state ? codec.states : codec.units, error)) return true;
  error = std::string(args.name()) + ": " + error;
  return false;
}

// A whole number from min to max for the option.
bool bounded(Arguments& args, uint64_t min, uint64_t max, uint64_t& out, std::string& error) {
  // number() applies the upper limit and this function adds the lower one. A number below min has
  // already been stored in out when the refusal comes, so out counts only when the result is true.
  if (!args.number(max, out, error)) return false;
  if (out >= min) return true;
  error = std::string(args.name()) + " must be at least " + std::to_string(min);
  return false;
}

// --test-link drop=P,reorder=P,seed=S, each part optional.
bool test_link(Arguments& args, Options& o, std::string& error) {
  std::string_view spec;
  if (!args.value(spec, error)) return false;
  // Switched on before the parts are read, so "--test-link=" with an empty list still turns the
  // link on, with the percentages and seed as they were.
  o.test_link = true;
  while (!spec.empty()) {
    // Takes one part per round: "drop=5,seed=7" is cut at index 6 into "drop=5" and "seed=7".
    // find() gives npos for the last part, and min() turns that into the end of the text.
    const size_t comma = std::min(spec.find(','), spec.size());
    const std::string_view part = spec.substr(0, comma);
    // The second min() keeps remove_prefix within the text when no comma follows. One trailing
    // comma is therefore accepted, as nothing is left after it, but a leading or doubled one
    // leaves an empty part, which is refused below.
    spec.remove_prefix(std::min(comma + 1, spec.size()));
    const size_t eq = part.find('=');
    const std::string_view name = part.substr(0, eq);
    // A part without "=" gets an empty value, which both number parsers refuse, so a bare "drop"
    // ends in the same error as a wrong number.
    const std::string_view value = eq == std::string_view::npos ? "" : part.substr(eq + 1);
    // "reorder" fills o.swap, the same field that --swap sets for stats. When a part is repeated,
    // the later one wins.
    const bool ok = name == "drop"      ? parse_percent(value, o.drop)
                    : name == "reorder" ? parse_percent(value, o.swap)
                    : name == "seed"    ? parse_uint(value, UINT64_MAX, o.seed)
                                        : false;
    if (!ok) {
      error = "--test-link takes drop=P,reorder=P,seed=S (P a percentage from 0 to 100), not \"" +
              std::string(part) + "\"";
      return false;
    }
  }
  return true;
}

// The commands, as bits: an option names the commands that take it.
enum : unsigned {
  // Each command has one bit, so a table row can name several with "|" and a lookup is a single
  // "&". A new command needs its own bit, a place in one of the groups below and an entry in
  // kCommands. stats counts as a sender only, so its options come from the kSenders rows.
  kSend = 1u << 0,
  kRecv = 1u << 1,
  kStats = 1u << 2,
  kGateway = 1u << 3,
  kServe = 1u << 4,
  kSenders = kSend | kStats | kGateway,  // those that read JSON lines
  kReceivers = kRecv | kServe,
  kAll = kSenders | kReceivers,
};

// Ties the word typed on the command line to its bit and to the text that opens its help.
struct Command {
  std::string_view name;
  unsigned bit;
  const char* usage;  // the help before the options
};

// Both parse_options and print_help look commands up here; a name that is not listed gets no
// options from the first and the general help from the second.
constexpr Command kCommands[] = {
    {"send", kSend, kSendUsage},    {"recv", kRecv, kRecvUsage},
    {"stats", kStats, kStatsUsage}, {"gateway", kGateway, kGatewayUsage},
    {"serve", kServe, kServeUsage},
};

// Exact, case-sensitive match. The pointer refers to the static table, so it stays valid for the
// whole run; nullptr means there is no such command.
const Command* find_command(std::string_view name) {
  for (const Command& c : kCommands) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

using Setter = bool (*)(Arguments&, Options&, std::string&);

// One line of the option table: the parser takes name (or alias) for the
// commands given and hands it to set; the help lists it for them in table
// order. An option may have several lines for different commands, each
// with its own text.
struct OptionRow {
  // OR of the command bits that accept this row. Rows that repeat a name must have no bit in
  // common, since find_option returns the first match and the later row would still be listed in
  // the help.
  unsigned commands;
  std::string_view name;
  std::string_view alias;  // a second name, or empty
  // Also steers the parser: when this is empty, "--name=value" is refused. A row whose setter
  // reads a value must therefore fill it in, and a row for a plain flag must leave it empty.
  std::string_view value;  // what the help writes after the names, or empty
  // The help text, its lines after the first indented under it; empty: the
  // row shares the text of the next row (names joined on one line).
  std::string_view help;
  // A row without a setter ends the parse at once, and parse_options tells --version from the help
  // by the row's name.
  Setter set;  // nullptr: -h, the help itself
};

bool set_output(Arguments& a, Options& o, std::string& e) { return a.text(o.output, e); }
// Flags leave the cursor untouched, so the word after them is read as the next option or the input
// file. The clash with --append is left to parse_options, which sees both once all words are read.
bool set_force(Arguments&, Options& o, std::string&) {
  o.force = true;
  return true;
}
bool set_append(Arguments&, Options& o, std::string&) {
  o.append = true;
  return true;
}
// Shares o.verbosity with set_verbose, -1 against 1, so when both are given the later one wins.
bool set_quiet(Arguments&, Options& o, std::string&) {
  o.verbosity = -1;
  return true;
}
bool set_verbose(Arguments&, Options& o, std::string&) {
  o.verbosity = 1;
  return true;
}
bool set_b64(Arguments&, Options& o, std::string&) {
  o.b64 = true;
  return true;
}
bool set_raw(Arguments&, Options& o, std::string&) {
  o.raw = true;
  return true;
}
bool set_registry(Arguments& a, Options& o, std::string& e) { return a.text(o.registry, e); }
// Sets its own flag and clears the opposite one, as set_no_journal does the other way round. The
// last of the two on the command line wins, and they are not both true afterwards.
bool set_journal(Arguments&, Options& o, std::string&) {
  o.journal = true;
  o.no_journal = false;
  return true;
}
bool set_no_journal(Arguments&, Options& o, std::string&) {
  o.no_journal = true;
  o.journal = false;
  return true;
}
bool set_journal_sync(Arguments& a, Options& o, std::string& e) {
  uint64_t ms = 0;
  // The limit is one hour in milliseconds, which fits the 32-bit field, so the cast below loses
  // nothing. 0 is accepted and has a meaning of its own, given in kJournalSyncHelp.
  if (!a.number(3600000, ms, e)) return false;
  o.journal_sync_ms = static_cast<uint32_t>(ms);
  return true;
}
bool set_keys(Arguments& a, Options& o, std::string& e) { return a.text(o.keys, e); }
bool set_ctx(Arguments& a, Options& o, std::string& e) { return a.number(UINT64_MAX, o.ctx, e); }
bool set_nats(Arguments& a, Options& o, std::string& e) { return a.text(o.nats, e); }
bool set_metrics(Arguments& a, Options& o, std::string& e) {
  // The text is stored first and checked in place, so after a refusal o.metrics still holds the
  // bad address; the message below quotes it from there.
  if (!a.text(o.metrics, e)) return false;
  if (parse_host_port(o.metrics)) return true;
  e = "option --metrics takes HOST:PORT (PORT a whole number from 1 to 65535), not \"" + o.metrics +
      "\"";
  return false;
}
bool set_subscribe(Arguments& a, Options& o, std::string& e) { return a.text(o.subscribe, e); }
bool set_creds(Arguments& a, Options& o, std::string& e) { return a.text(o.creds, e); }
bool set_window(Arguments& a, Options& o, std::string& e) {
  // Read into a uint64_t because bounded() writes through a reference of that type, then narrowed
  // to the size_t field; the limit of 65536 makes the cast lossless. set_batch and set_max_line
  // take the same route.
  uint64_t n = 0;
  if (!bounded(a, 1, 65536, n, e)) return false;
  o.window = static_cast<size_t>(n);
  return true;
}
bool set_seed(Arguments& a, Options& o, std::string& e) { return a.number(UINT64_MAX, o.seed, e); }
// One setter for the --unit and --state rows; table_option finds out from the cursor which of them
// was typed. Each use adds a pair, so the options can be repeated.
bool set_table(Arguments& a, Options& o, std::string& e) { return table_option(a, o.codec, e); }

bool set_batch(Arguments& a, Options& o, std::string& e) {
  uint64_t n = 0;
  // From 1 to 1048576 readings or packets per call. The default differs by command and is set in
  // parse_options before any option is read.
  if (!bounded(a, 1, 1u << 20, n, e)) return false;
  o.batch = static_cast<size_t>(n);
  return true;
}
bool set_max_line(Arguments& a, Options& o, std::string& e) {
  uint64_t n = 0;
  if (!bounded(a, 1, kMaxMaxLine, n, e)) return false;
  o.max_line = static_cast<size_t>(n);
  return true;
}
bool set_precision(Arguments& a, Options& o, std::string& e) {
  uint64_t n = 0;
  if (!a.number(18, n, e)) return false;
  o.codec.precision = static_cast<uint32_t>(n);
  return true;
}
bool set_no_ms(Arguments&, Options& o, std::string&) {
  o.codec.ms_normalize = false;
  return true;
}
bool set_no_check(Arguments&, Options& o, std::string&) {
  o.mode.check = false;
  return true;
}
bool set_compact(Arguments&, Options& o, std::string&) {
  o.mode.compact = true;
  return true;
}
// Has an effect on the parse only together with --compact; parse_options checks the pair after the
// last word, so either may come first.
bool set_reach_back(Arguments&, Options& o, std::string&) {
  o.mode.reach_back = true;
  return true;
}
bool set_no_strict(Arguments&, Options& o, std::string&) {
  o.mode.strict = false;
  return true;
}
bool set_full_every(Arguments& a, Options& o, std::string& e) {
  uint64_t n = 0;
  // The limit is the largest value of the 32-bit field, so the cast below keeps the number as
  // typed. 0 is accepted.
  if (!a.number(UINT32_MAX, n, e)) return false;
  o.mode.full_every = static_cast<uint32_t>(n);
  return true;
}
bool set_full_after(Arguments& a, Options& o, std::string& e) {
  return a.number(UINT32_MAX, o.full_after, e);
}
bool set_replicas(Arguments& a, Options& o, std::string& e) {
  return bounded(a, 1, 5, o.replicas, e);
}
bool set_exit_idle(Arguments& a, Options& o, std::string& e) {
  // The upper end is 31536000 seconds, 365 days. A minimum of 0 lets the user write out the
  // default, which is never to end.
  return bounded(a, 0, 86400 * 365, o.exit_idle, e);
}
bool set_partitions(Arguments& a, Options& o, std::string& e) {
  return bounded(a, 1, 1024, o.partitions, e);
}
bool set_context_bytes(Arguments& a, Options& o, std::string& e) {
  return bounded(a, 4096, TV_LIMIT_PROCESS_BYTES, o.context_bytes, e);
}
bool set_snapshot_every(Arguments& a, Options& o, std::string& e) {
  return bounded(a, 1, uint64_t{1} << 30, o.snapshot_every, e);
}
// Seconds with at most three decimals, from min_ms milliseconds to an hour,
// into out in milliseconds.
bool milliseconds(Arguments& a, uint64_t min_ms, uint64_t& out, std::string& e) {
  std::string_view text;
  if (!a.value(text, e)) return false;
  // Whole seconds and decimals are read as two integers, so no floating-point rounding gets into
  // the result.
  const size_t dot = text.find('.');
  const std::string_view whole = text.substr(0, dot);
  std::string frac(dot == std::string_view::npos ? "" : text.substr(dot + 1));
  uint64_t s = 0, ms = 0;
  // The decimals are padded with zeros to three digits before they are read as milliseconds:
  // "0.25" has frac "25", becomes "250" and gives 250. The size test has to come before the
  // padding, because 3 - frac.size() is unsigned and would wrap for a longer text. "5." is
  // accepted as 5000, but ".5" is refused for want of whole seconds.
  const bool ok = !whole.empty() && parse_uint(whole, 3600, s) && frac.size() <= 3 &&
                  (frac.empty() || parse_uint(frac.append(3 - frac.size(), '0'), 999, ms));
  out = s * 1000 + ms;
  // The sum is tested again because the parts are limited separately: "3600.5" passes as 3600 and
  // 500 but adds up to 3600500. out has been written by then even if the text is refused.
  if (ok && out >= min_ms && out <= 3600 * 1000) return true;
  char least[32];
  // %g drops trailing zeros, so the lower limits used here read as "0.3" for 300 and "0.01" for
  // 10.
  std::snprintf(least, sizeof least, "%g", static_cast<double>(min_ms) / 1000);
  e = std::string(a.name()) + " wants seconds from " + least + " to 3600, not \"" +
      std::string(text) + "\"";
  return false;
}
bool set_lease(Arguments& a, Options& o, std::string& e) {
  return milliseconds(a, 300, o.lease_ms, e);
}
bool set_snapshot_secs(Arguments& a, Options& o, std::string& e) {
  return milliseconds(a, 10, o.snapshot_ms, e);
}
bool set_test_link(Arguments& a, Options& o, std::string& e) { return test_link(a, o, e); }

// --drop P and --swap P of the simulated link.
bool set_loss(Arguments& a, Options& o, std::string& e) {
  // Shared by the --drop and --swap rows. The option's name picks the field to fill, so a further
  // row using this setter would land in o.swap.
  std::string_view v;
  if (!a.value(v, e)) return false;
  if (parse_percent(v, a.name() == "--drop" ? o.drop : o.swap)) return true;
  e = "option " + std::string(a.name()) + " takes a percentage from 0 to 100, not \"" +
      std::string(v) + "\"";
  return false;
}

constexpr char kOutputHelp[] =
    "write to FILE (through a temporary file in its directory,\n"
    "renamed when the run succeeds); an existing FILE is\n"
    "refused unless -f or --append";
constexpr char kJournalHelp[] =
    "journal the --registry directory (the default): each call\n"
    "appends its changes to DIR/.journal instead of rewriting\n"
    "one file per source (stays on for DIR)";
constexpr char kNoJournalHelp[] =
    "keep the --registry directory as plain files, one per\n"
    "source (a journal there is merged into them first)";
constexpr char kJournalSyncHelp[] =
    "flush the journal at most every MS milliseconds and when\n"
    "the run ends (default 100); 0: before every library call\n"
    "returns. A crash of tvz loses nothing either way, a power\n"
    "loss at most the last MS";

// The order is the order of the help. Defaults quoted in the texts are written by hand, so a
// changed default must be changed here too: the 64 of the gateway's --batch, for instance, is set
// in parse_options. A row with an empty help text must be followed, for the same command, by one
// that has a text to share, as --precision and --unit of the receivers are by --state.
constexpr OptionRow kOptions[] = {
    {kGateway | kServe, "--nats", "", "URL", "the server, e.g. nats://127.0.0.1:4222", set_nats},
    {kGateway | kServe, "--creds", "", "FILE",
     "the server's user and password: lines user=NAME and\n"
     "password=SECRET; FILE must not be readable by group or\n"
     "others (default: TVZ_NATS_USER and TVZ_NATS_PASSWORD from\n"
     "the environment, else none)",
     set_creds},
    {kGateway, "--subscribe", "", "SUBJECT",
     "read readings from SUBJECT (tv.in.> or a subject in it)", set_subscribe},
    {kGateway, "--exit-idle", "", "S",
     "with --subscribe: end after S seconds without readings\n(default: never)", set_exit_idle},
    {kServe, "--exit-idle", "", "S", "end after S seconds without packets (default: never)",
     set_exit_idle},
    {kSend | kRecv, "-o", "", "FILE", kOutputHelp, set_output},
    {kServe, "-o", "", "FILE",
     "write to FILE as the readings come (after a takeover a\n"
     "reading may be written again, never wrong); an existing\n"
     "FILE is refused unless -f or --append",
     set_output},
    {kSend | kRecv | kServe, "-f", "--force", "", "let -o replace an existing file", set_force},
    {kSend | kRecv | kServe, "--append", "", "",
     "let -o add to an existing file (written directly, as the\nreadings come)", set_append},
    {kSend, "--b64", "", "", "base64 lines instead of length-prefixed binary", set_b64},
    {kRecv, "--b64", "", "", "the input is base64 lines", set_b64},
    {kSend, "--registry", "", "DIR",
     "keep each source's templates in DIR, so that a later run\n"
     "(or a receiver given DIR) goes on where this one stopped",
     set_registry},
    {kRecv, "--registry", "", "DIR",
     "the templates of sources whose full packet this run did\n"
     "not see (the sender's --registry DIR)",
     set_registry},
    {kStats, "--registry", "", "DIR", "sender's templates in DIR/send, receiver's in DIR/recv",
     set_registry},
    {kGateway, "--registry", "", "DIR", "keep each source's templates in DIR, as tvz send does",
     set_registry},
    {kSend | kRecv, "--journal", "", "", kJournalHelp, set_journal},
    {kStats, "--journal", "", "", "journal both directories (as for tvz send)", set_journal},
    {kSend | kRecv | kStats, "--no-journal", "", "", kNoJournalHelp, set_no_journal},
    {kSend | kRecv | kStats, "--journal-sync", "", "MS", kJournalSyncHelp, set_journal_sync},
    {kGateway, "--window", "", "N", "packets waiting for acknowledgement at most (default 256)",
     set_window},
    {kSend | kRecv | kGateway, "--ctx", "", "N", "context id (default 1)", set_ctx},
    {kSend | kStats, "--batch", "", "N", "readings per library call (default 256)", set_batch},
    {kRecv, "--batch", "", "N",
     "packets per library call (default 256); readings come\nout a batch at a time", set_batch},
    {kGateway, "--batch", "", "N", "readings per library call (default 64)", set_batch},
    {kServe, "--batch", "", "N", "packets read per library call (default 256)", set_batch},
    {kServe, "--partitions", "", "N", "partitions of the server's mapping (default 16)",
     set_partitions},
    {kServe, "--lease", "", "S",
     "a partition's lease, seconds (default 6): a serve that\ndied is replaced within about that",
     set_lease},
    {kServe, "--snapshot-every", "", "N", "packets of a partition between snapshots (default 4096)",
     set_snapshot_every},
    {kServe, "--snapshot-secs", "", "S", "longest time between snapshots (default 5)",
     set_snapshot_secs},
    {kServe, "--max-context-bytes", "", "N",
     "learned state one context holds at most (default 2 GiB);\n"
     "past it the least recently used sources are let go, and\n"
     "each asks for its next reading whole (a resync request)",
     set_context_bytes},
    {kGateway, "--replicas", "", "N", "copies of the stream when this run creates it (default 1)",
     set_replicas},
    {kServe, "--replicas", "", "N", "copies of streams and bucket this run creates (default 1)",
     set_replicas},
    {kGateway | kServe, "--metrics", "", "H:P", "serve Prometheus text at http://H:P/metrics",
     set_metrics},
    {kStats, "--drop", "", "P", "lose P percent of the packets (0-100, decimals allowed)",
     set_loss},
    {kStats, "--swap", "", "P", "deliver P percent of the packets after their source's next",
     set_loss},
    {kStats, "--seed", "", "S", "of the simulated link (default 1)", set_seed},
    {kRecv, "--raw", "", "", "print the library's JSON replies unchanged", set_raw},
    {kSend, "--keys", "", "FILE",
     "seal the packets of the sources with a key in FILE (lines\n"
     "aid=<64 hex digits>, \"#\" comments; FILE must not be\n"
     "readable by group or others)",
     set_keys},
    {kRecv, "--keys", "", "FILE",
     "the sources with a key in FILE (lines aid=<64 hex\n"
     "digits>, \"#\" comments; FILE must not be readable by\n"
     "group or others) must send sealed packets: one without\n"
     "a valid code, or not newer than the source's last one,\n"
     "is refused and named on standard error",
     set_keys},
    {kStats, "--keys", "", "FILE", "source keys for both sides (as for send and recv)", set_keys},
    {kGateway, "--keys", "", "FILE",
     "seal the packets of the sources with a key in FILE (as for\ntvz send)", set_keys},
    {kServe, "--keys", "", "FILE",
     "the sources with a key in FILE (as for tvz recv) must\n"
     "send sealed packets; their replay windows are kept in\n"
     "the snapshots with their templates, for the next owner.\n"
     "A packet refused (unauthenticated, or not newer than the\n"
     "source's last one) goes to the dead letters at once",
     set_keys},
    {kGateway, "--test-link", "", "drop=P,reorder=P,seed=S",
     "a test option: packets travel a simulated lossy link on\n"
     "their way to the stream, which loses P percent of them and\n"
     "delivers P percent after their source's next packet\n"
     "(percentages 0-100, decimals allowed; seed default 1;\n"
     "each part may be left out); each lost packet is named on\n"
     "standard error, and a count of both at the end",
     set_test_link},
    {kSenders, "--no-check", "", "",
     "leave out the 4-byte check of each packet (by default a\n"
     "receiver reports a packet it would rebuild wrongly, after a\n"
     "lost or reordered packet, as stale instead of reading it)",
     set_no_check},
    {kSend | kStats | kGateway, "--compact", "", "",
     "send compact frames: less than half the bytes, for radio\n"
     "links (every receiver reads them; the check is always in;\n"
     "without keyframes a receiver that lost packets stays stale\n"
     "longer than with plain ones: see --full-every)",
     set_compact},
    {kSend | kStats | kGateway, "--reach-back", "", "",
     "with --compact: write each changed value so that a\n"
     "receiver that lost packets reads it right at its next\n"
     "change, as with plain frames (about a quarter more bytes)",
     set_reach_back},
    {kSenders, "--no-strict", "", "",
     "send readings the packet cannot carry back exactly (NaN,\n"
     "values beyond 64 bits, urls without https://) by the\n"
     "compact text's rules instead of refusing them",
     set_no_strict},
    {kSenders, "--full-every", "", "N",
     "send a source's packet whole when none of its last N was\n"
     "(a receiver that lost track is back within N packets)",
     set_full_every},
    {kSenders, "--full-after", "", "S",
     "send a source's packet whole when its last whole one is\nS seconds of reading time old",
     set_full_after},
    {kSenders, "--precision", "", "P",
     "decimals kept for values, 0-18 (default 4, which is what\n"
     "the receiving side reads; give both sides the same P)",
     set_precision},
    {kSenders, "--no-ms", "", "",
     "take timestamps as they are (default: values below 1e11\n"
     "are seconds and become milliseconds)",
     set_no_ms},
    {kSenders, "--unit", "", "NAME=TEXT",
     "write the unit NAME as TEXT (repeatable; NAME ignores\n"
     "case; a second, different pair for it is refused)",
     set_table},
    {kSenders, "--state", "", "WORD=TEXT", "write the state WORD as TEXT (repeatable)", set_table},
    {kReceivers, "--precision", "", "P", "", set_precision},
    {kReceivers, "--unit", "", "NAME=TEXT", "", set_table},
    {kReceivers, "--state", "", "WORD=TEXT", "as given to the sender", set_table},
    {kAll, "--max-line", "", "BYTES", "refuse a longer line, or a longer packet (default 1048576)",
     set_max_line},
    {kAll, "-q", "--quiet", "", "say nothing on standard error but errors", set_quiet},
    {kAll, "-v", "--verbose", "", "end with a summary line on standard error", set_verbose},
    {kAll, "-h", "--help", "", "this text", nullptr},
    {kAll, "--version", "", "", "print the library version", nullptr},
};

// The row of the option arg for command, or nullptr.
const OptionRow* find_option(std::string_view arg, unsigned command) {
  for (const OptionRow& row : kOptions) {
    // The alias is compared only when there is one; otherwise an empty arg would match every row
    // without an alias.
    const bool named = arg == row.name || (!row.alias.empty() && arg == row.alias);
    // A row of the right name for another command is passed over and the search goes on, which is
    // how "--batch" finds a different row for send and for serve. A command of 0 matches nothing.
    if (named && (row.commands & command) != 0) return &row;
  }
  return nullptr;
}

// "-f, --force" or "--batch N": the names of a row as the help shows them.
std::string label(const OptionRow& row) {
  std::string out(row.name);
  if (!row.alias.empty()) out.append(", ").append(row.alias);
  if (!row.value.empty()) out.append(" ").append(row.value);
  return out;
}

// The options of command, one per line: names in a column of their own
// (text beside them, or below when they are too long), text lines after the
// first indented under the first.
void print_options(unsigned command, std::FILE* out) {
  // Width of the names' column, counting the two blanks of indentation; help lines start right
  // after it.
  constexpr size_t kTextColumn = 21;
  std::string joined;  // names of rows that share the next row's text
  for (const OptionRow& row : kOptions) {
    if ((row.commands & command) == 0) continue;
    // The names are collected until a row with a text comes along, and that row prints them all.
    // recv gets "--precision P, --unit NAME=TEXT, --state WORD=TEXT: as given to the sender" this
    // way. Names still waiting when the table ends would not be printed.
    if (row.help.empty()) {
      joined.append(label(row)).append(", ");
      continue;
    }
    std::string text = "  ";
    if (!joined.empty()) {
      // The shared text is added as it stands, without the indentation that the loop below gives
      // to later lines, so it should be a single line.
      text.append(joined).append(label(row)).append(": ").append(row.help).append("\n");
      joined.clear();
      std::fputs(text.c_str(), out);
      continue;
    }
    text.append(label(row));
    // At least two blanks must remain between the names and the text. "--snapshot-secs S" with its
    // indentation has 19 characters and just fits beside its text; "--snapshot-every N" has 20, so
    // its text starts on a line below.
    if (text.size() + 2 > kTextColumn) {
      text.append("\n").append(kTextColumn, ' ');
    } else {
      text.resize(kTextColumn, ' ');
    }
    std::string_view help = row.help;
    // Each round copies one line with its newline and then indents the next one. What is left in
    // help after the loop is the last line, or the only one, and is added below.
    for (size_t nl; (nl = help.find('\n')) != std::string_view::npos; help.remove_prefix(nl + 1)) {
      text.append(help.substr(0, nl + 1)).append(kTextColumn, ' ');
    }
    text.append(help).append("\n");
    std::fputs(text.c_str(), out);
  }
}

}  // namespace

// Needs argc of at least 2, as argv[1] is read without a test. Options are written into o as they
// are met, so after a usage error or a help request o is only partly filled.
Parsed parse_options(int argc, char** argv, Options& o, std::string& error) {
  o.command = argv[1];
  // Set before the loop so that a --batch on the command line still overrides it.
  if (o.command == "gateway") o.batch = 64;
  if (o.command == "serve") o.batch = 256;
  const Command* command = find_command(o.command);
  // A command that is not in the table gets the bit 0, which no row contains, so each option given
  // to it is reported as unknown.
  const unsigned bit = command != nullptr ? command->bit : 0;
  Arguments args(argc, argv);
  bool have_input = false;
  bool ok = true;
  while (ok && args.next()) {
    const std::string_view arg = args.name();
    // A lone "-" is one character long and so falls through to the input file, where it means
    // standard input. There is no "--" to end the options: it is looked up like any other name and
    // refused.
    if (arg.size() > 1 && arg[0] == '-') {
      const OptionRow* row = find_option(arg, bit);
      if (row == nullptr) {
        error = "unknown option " + std::string(arg);
        ok = false;
      } else if (row->value.empty() && args.has_value()) {
        error = "option " + std::string(arg) + " takes no value";
        ok = false;
      } else if (row->set == nullptr) {
        // Returns from inside the loop, before the checks further down, so "tvz gateway --help"
        // works without --nats. An error in an earlier word has already ended the loop and takes
        // precedence.
        return row->name == "--version" ? Parsed::kVersion : Parsed::kHelp;
      } else {
        // The setter may move the cursor past its value; arg stays valid because it is a view into
        // argv.
        ok = row->set(args, o, error);
      }
    } else if (have_input) {
      error = "more than one input file";
      ok = false;
    } else {
      // have_input is kept apart from o.input because "" and "-" are inputs too: a second file is
      // refused even after one of those.
      o.input = arg;
      have_input = true;
    }
  }
  // From here on come the rules between options. Each test starts with ok, so the error of the
  // loop or of the first broken rule is the one that is reported.
  if (ok && o.force && o.append) {
    error = "-f (--force) and --append exclude each other";
    ok = false;
  }
  if (ok && o.mode.reach_back && !o.mode.compact) {
    error = "--reach-back needs --compact";
    ok = false;
  }
  // Tests whether a word was given, not what it says.
  if (ok && o.command == "stats" && !have_input) {
    error = "stats needs a FILE";
    ok = false;
  }
  // An empty URL, as from "--nats=", counts as not given.
  if (ok && (o.command == "gateway" || o.command == "serve") && o.nats.empty()) {
    error = o.command + " needs --nats URL";
    ok = false;
  }
  if (ok && o.command == "gateway" && !o.subscribe.empty() && have_input) {
    error = "gateway reads FILE or --subscribe SUBJECT, not both";
    ok = false;
  }
  // Only the beginning of the subject is tested: "tv.in.>" and "tv.in.site1" pass, while "tv.in"
  // and "other.site1" do not.
  if (ok && o.command == "gateway" && !o.subscribe.empty() && !o.subscribe.starts_with("tv.in.")) {
    error = "--subscribe takes tv.in.> or a subject in it, not \"" + o.subscribe + "\"";
    ok = false;
  }
  // Even "-" is refused, since it counts as an input.
  if (ok && o.command == "serve" && have_input) {
    error = "serve reads no FILE";
    ok = false;
  }
  if (ok) return Parsed::kRun;
  // Added in one place, so the messages set by the setters and the checks above should not point
  // to the help themselves.
  error += " (see tvz " + o.command + " --help)";
  return Parsed::kUsage;
}

// Prints the usage text, then the options, then the format of a reading where it applies. An empty
// or unknown name gets the general text alone.
void print_help(std::string_view name, std::FILE* out) {
  const Command* command = find_command(name);
  if (command == nullptr) {
    std::fputs(kMainHelp, out);
    return;
  }
  std::fputs(command->usage, out);
  std::fputs("\noptions:\n", out);
  print_options(command->bit, out);
  if ((command->bit & kSenders) == 0) return;  // the receivers read no JSON lines
  std::fputs("\n", out);
  std::fputs(kReadingHelp, out);
}

}  // namespace tvz
