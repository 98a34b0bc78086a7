/*
 * Turns a tvz command line into an Options value and holds the help texts. parse_options walks
 * argv with an Arguments cursor, hands each argument that starts with "-" to apply_option, takes
 * the remaining one as the input file, and then checks what can only be judged with the whole line
 * read. apply_option decides by the command stored in Options, so that has to be set before the
 * first option is read. Handlers write straight into Options; the first failure leaves a message
 * in the shared error string and ends the walk. print_help builds a command's help from the text
 * blocks here, which have to follow what apply_option accepts.
 */
#include "tvz_options.h"

#include <optional>

namespace tvz {

// Takes digits alone: an empty text, a sign, a space or a "0x" prefix fails, while leading zeros
// pass, so "007" gives 7. out is written at the very end, so a caller's default survives a failed
// call.
bool parse_uint(std::string_view text, uint64_t max, uint64_t& out) {
  if (text.empty()) return false;
  uint64_t v = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (max - d) / 10) return false;
    v = v * 10 + d;
  }
  out = v;
  return true;
}

namespace {

// print_help falls back to this text for an empty or unknown command name, so a new command has to
// be listed here. The long help texts are raw strings: quotes stand as typed, but a closing
// parenthesis directly followed by a double quote would end the literal.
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

`tvz <command> --help` lists a command's options; `tvz --version` prints the
library version. Exit status: 0 ok, 1 failure (bad input, a reading that did
not come back as sent), 2 usage error.
)";

// Goes last in the help of send, stats and gateway, the commands that read JSON lines.
// 281474976710655 is 2^48 - 1, the largest number six bytes hold.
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

// Shown for send, stats and gateway. recv and serve have a block of their own because apply_option
// refuses --no-ms for them, while --precision, --unit and --state are taken by every command.
constexpr char kCodecHelp[] =
    R"(  --precision P      decimals kept for values, 0-18 (default 4, which is what
                     the receiving side reads; give both sides the same P)
  --no-ms            take timestamps as they are (default: values below 1e11
                     are seconds and become milliseconds)
  --unit NAME=TEXT   write the unit NAME as TEXT (repeatable; NAME ignores
                     case; a later pair for the same NAME wins)
  --state WORD=TEXT  write the state WORD as TEXT (repeatable)
)";

// Like the other usage texts, this one ends inside its list of options, because print_help puts
// the shared blocks right behind it. Text that is not an option entry would break the list if
// added at the end.
constexpr char kSendHelp[] = R"(usage: tvz send [options] [FILE]

Reads readings (JSON lines) from FILE or standard input and writes one packet
per reading to standard output: a 4-byte big-endian length and the frame, or
with --b64 one line of standard base64 per packet.

options:
  -o FILE            write to FILE (through a temporary file in its directory,
                     renamed when the run succeeds)
  -f, --force        let -o replace an existing file
  --b64              base64 lines instead of length-prefixed binary
  --registry DIR     keep each source's templates in DIR, so that a later run
                     (or a receiver given DIR) goes on where this one stopped
  --journal          journal the --registry directory: each call appends its
                     changes to DIR/.journal and syncs once, instead of
                     rewriting one file per source (stays on for DIR)
  --ctx N            context id (default 1)
  --batch N          readings per library call (default 256)
  --keys FILE        seal the packets of the sources with a key in FILE (lines
                     aid=<64 hex digits>, "#" comments; FILE must not be
                     readable by group or others)
)";

// Printed for the same three commands that apply_option lets use these options: send, stats and
// gateway. The two conditions have to change together.
constexpr char kSendModeHelp[] = R"(  --no-check         leave out the 4-byte check of each packet (by default a
                     receiver reports a packet it would rebuild wrongly, after a
                     lost or reordered packet, as stale instead of reading it)
  --no-strict        send readings the packet cannot carry back exactly (NaN,
                     values beyond 64 bits, urls without https://) by the
                     compact text's rules instead of refusing them
  --full-every N     send a source's packet whole when none of its last N was
                     (a receiver that lost track is back within N packets)
  --full-after S     send a source's packet whole when its last whole one is
                     S seconds of reading time old
)";

constexpr char kRecvHelp[] = R"(usage: tvz recv [options] [FILE]

Reads packets written by `tvz send` from FILE or standard input and prints
one reading per packet as a JSON line, with "aid" the packet's source id and
"ts" in milliseconds. Values carry the sender's precision; states and units
that are replacement texts of --unit/--state are printed as their (lower
case) names.

options:
  -o FILE            write to FILE (through a temporary file in its directory,
                     renamed when the run succeeds)
  -f, --force        let -o replace an existing file
  --b64              the input is base64 lines
  --registry DIR     the templates of sources whose full packet this run did
                     not see (the sender's --registry DIR)
  --journal          journal the --registry directory: each call appends its
                     changes to DIR/.journal and syncs once, instead of
                     rewriting one file per source (stays on for DIR)
  --ctx N            context id (default 1)
  --batch N          packets per library call (default 256); readings come
                     out a batch at a time
  --raw              print the library's JSON replies unchanged
  --keys FILE        the sources with a key in FILE (lines aid=<64 hex
                     digits>, "#" comments; FILE must not be readable by
                     group or others) must send sealed packets: one without
                     a valid code, or not newer than the source's last one,
                     is refused and named on standard error
)";

// Lists no -o, --b64 or --ctx, although stats both sends and receives: apply_option refuses all
// three for it.
constexpr char kStatsHelp[] = R"(usage: tvz stats [options] FILE

Sends every reading of FILE and receives the packets again in this process
(in two contexts), then prints: readings, packets by kind, bytes of JSON in,
bytes on the wire, their ratio, readings per second each way, and round-trip
mismatches (a reading that came back different from what the options allow,
detailed on standard error). Exits with 1 when there is any mismatch.

With --drop or --swap the packets travel a simulated lossy link, and the table
adds readings lost, stale packets and wrong readings (0 with the check on);
the exit status is then 1 only for a wrong reading or a reading without packet.

options:
  --registry DIR     sender's templates in DIR/send, receiver's in DIR/recv
  --journal          journal both directories (as for tvz send)
  --batch N          readings per library call (default 256)
  --drop P           lose P percent of the packets (0-100, decimals allowed)
  --swap P           deliver P percent of the packets after their source's next
  --seed S           of the simulated link (default 1)
  --keys FILE        source keys for both sides (as for send and recv)
)";

// The default of 1 for --batch is set in parse_options; the number in this text is a copy to keep
// in step, as is the 16 in the text of serve.
constexpr char kGatewayHelp[] = R"(usage: tvz gateway --nats URL [options] [FILE]
       tvz gateway --nats URL --subscribe SUBJECT [options]

Reads readings (JSON lines) from FILE or standard input and publishes each
packet to the subject tv.pkt.<ctx>.<aid> of the JetStream stream TV_PACKETS
(created when missing), waiting for the stream's acknowledgement. A publish
that fails while the server is away is tried again, with the same message
id, until the server takes it; the stream keeps one copy.

With --subscribe the readings come from the server instead: messages (one
or more JSON lines each) published to SUBJECT, for example over the server's
MQTT listener (the topic tv/in/site1 is the subject tv.in.site1). The stream
TV_IN keeps what is published to tv.in.> while no gateway runs; each
SUBJECT has a durable consumer of its own, acknowledged once the message's
packets are in TV_PACKETS. A message that is not a reading is named on
standard error and not tried again. Run one gateway per SUBJECT (it holds
the senders' templates; --registry keeps them across runs).

options:
  --nats URL         the server, e.g. nats://127.0.0.1:4222
  --subscribe SUBJECT
                     read readings from SUBJECT (tv.in.> or a subject in it)
  --exit-idle S      with --subscribe: end after S seconds without readings
                     (default: never)
  --registry DIR     keep each source's templates in DIR, as tvz send does
  --journal          journal DIR, as for tvz send
  --ctx N            context id (default 1)
  --batch N          readings per library call (default 1)
  --replicas N       copies of the stream when this run creates it (default 1)
  --metrics H:P      serve Prometheus text at http://H:P/metrics
  --keys FILE        seal the packets of the sources with a key in FILE (as for
                     tvz send)
  --test-link drop=P,reorder=P,seed=S
                     a test option: packets travel a simulated lossy link on
                     their way to the stream, which loses P percent of them and
                     delivers P percent after their source's next packet
                     (percentages 0-100, decimals allowed; seed default 1;
                     each part may be left out); each lost packet is named on
                     standard error, and a count of both at the end
)";

// Lists no --registry and no --journal, because apply_option refuses both for serve, whose
// templates live in the bucket.
constexpr char kServeHelp[] = R"(usage: tvz serve --nats URL [options]

A receiver of the fleet: reads packets from the shared durable consumer
tvz-serve of the stream TV_PACKETS (several serves share its packets), prints
each reading as `tvz recv` does, publishes it to tv.reading.<ctx>.<aid> and
only then acknowledges the packet. Templates live in the key-value bucket
tv_registry, one key per context and source, stored with compare-and-set,
so every serve reads every source. A packet that cannot be read is delivered
again later; after --max-deliver deliveries it goes to tv.dead.<ctx>.<aid>
(stream TV_DEAD) with its error. Creates the streams, consumer and bucket
when they are missing.

options:
  --nats URL         the server, e.g. nats://127.0.0.1:4222
  -o FILE            write to FILE (appended to)
  --exit-idle S      end after S seconds without packets (default: never)
  --batch N          packets fetched at a time (default 16)
  --max-deliver N    deliveries before a packet is a dead letter (default 8)
  --ack-wait S       seconds before an unacknowledged packet goes again
                     (default 30; used when this run creates the consumer)
  --replicas N       copies of streams and bucket this run creates (default 1)
  --metrics H:P      serve Prometheus text at http://H:P/metrics
  --keys FILE        the sources with a key in FILE (as for tvz recv) must
                     send sealed packets; their replay windows are kept in
                     the bucket with their templates, shared by every serve.
                     A packet refused (unauthenticated, or not newer than the
                     source's last one) goes to the dead letters at once
)";

constexpr char kRecvCodecHelp[] =
    "  --precision P, --unit NAME=TEXT, --state WORD=TEXT: as given to the sender\n";
constexpr char kLimitHelp[] = R"(  --max-line BYTES   refuse a longer line, or a longer packet (default 1048576)
)";
constexpr char kHelpHelp[] = "  -h, --help         this text\n";

// A percentage: digits with at most one ".", from 0 to 100.
bool parse_percent(std::string_view text, double& out) {
  // Both sides of the point are gathered as integers and joined at the end: "12.5" gives whole 12,
  // frac 5 and scale 10, so 12 + 5 / 10. The scale keeps the leading zeros of the fraction: "0.05"
  // ends with frac 5 and scale 100.
  uint64_t whole = 0, frac = 0, scale = 1;
  const size_t dot = text.find('.');
  const std::string_view a = text.substr(0, dot);
  const std::string_view b = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
  // One side of the point may be empty, so ".5" is 0.5 and "5." is 5, but not both. Six decimals
  // at most keep frac and scale far below the range of uint64_t.
  if (text.empty() || text == "." || b.size() > 6) return false;
  for (const char c : a) {
    // whole is tested before the next digit is added, so it never grows past 1009 and a long run
    // of digits cannot wrap round to a small number. "1000" passes here and fails at the final
    // comparison.
    if (c < '0' || c > '9' || whole > 100) return false;
    whole = whole * 10 + static_cast<uint64_t>(c - '0');
  }
  // b is everything after the first point, so the second point of "1.2.3" is met here and refused
  // as not a digit.
  for (const char c : b) {
    if (c < '0' || c > '9') return false;
    frac = frac * 10 + static_cast<uint64_t>(c - '0');
    scale *= 10;
  }
  // out is written before the range is tested: for "100.5" it holds 100.5 although the result is
  // false. Callers must give up on false and not use the value.
  out = static_cast<double>(whole) + static_cast<double>(frac) / static_cast<double>(scale);
  return out <= 100;
}

// The arguments after the command, one at a time; "--name=value" comes apart
// into the option's name and its value.
class Arguments {
 public:
  Arguments(int argc, char** argv) : argc_(argc), argv_(argv) {}

  // Forgets the inline value of the argument before. Without that reset, "--ctx 5" after
  // "--batch=9" would take the 9.
  bool next() {
    if (++at_ >= argc_) return false;
    name_ = argv_[at_];
    has_value_ = false;
    const size_t eq = name_.find('=');
    // The first "=" splits, so "--unit=c=celsius" gives the name "--unit" and the value
    // "c=celsius". File names and options with a single dash stay whole, so a file named "a=b" is
    // not cut.
    if (name_.starts_with("--") && eq != std::string_view::npos) {
      value_ = name_.substr(eq + 1);
      name_ = name_.substr(0, eq);
      has_value_ = true;
    }
    return true;
  }
  std::string_view name() const { return name_; }

  // The option's value: what follows "=", or else the next argument.
  bool value(std::string_view& out, std::string& error) {
    // An inline value wins even when empty: "--registry=" gives an empty text and leaves the next
    // argument alone. Otherwise the next argument is taken even if it starts with "-", so
    // "--registry --journal" names a directory "--journal". Taking it moves at_, so a handler must
    // ask for the value just once per option.
    if (has_value_) {
      out = value_;
    } else if (at_ + 1 < argc_) {
      out = argv_[++at_];
    } else {
      error = "option " + std::string(name_) + " needs a value";
      return false;
    }
    return true;
  }
  bool text(std::string& out, std::string& error) {
    std::string_view v;
    if (!value(v, error)) return false;
    out.assign(v);
    return true;
  }
  // Fails with a message of its own for each cause: value() reports a missing value, and a value
  // that parse_uint refuses is quoted here. out is left alone in both cases, so the option's
  // default stays.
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
  // Index of the argument last read. It starts on the command, and next() moves it before reading,
  // so the first argument handed out is argv[2].
  int at_ = 1;
  // Both views point into the strings of argv, which outlive this object, so nothing is copied
  // until a handler stores the text.
  std::string_view name_;
  std::string_view value_;
  bool has_value_ = false;
};

// NAME=TEXT for a table. The texts end up inside the compact text, so they
// obey its separators.
bool table_pair(std::string_view arg, bool is_state, Table& table, std::string& error) {
  // The first "=" splits, so TEXT may hold further ones.
  const size_t eq = arg.find('=');
  if (eq == std::string_view::npos) {
    error = "expected NAME=TEXT, got \"" + std::string(arg) + "\"";
    return false;
  }
  const std::string_view value = arg.substr(eq + 1);
  // The extra "." is passed for states alone, in line with the reading help, which bars it from
  // ids and states but not from units.
  const char c = reserved_char(value, is_state ? "." : "");
  // A result of '{' is reported as the whole "{TS}", not as a single separator. Only 0 lets the
  // pair into the table, so a refused text leaves the table as it was.
  if (c == '{') {
    error = "replacement text \"" + std::string(value) + "\" holds \"{TS}\"";
  } else if (c != 0) {
    error = "replacement text \"" + std::string(value) + "\" holds the separator '" +
            std::string(1, c) + "'";
  } else {
    table.set(arg.substr(0, eq), value);
  }
  return c == 0;
}

// table_pair does not know which option it serves, so its message gets the name in front here, as
// in: --unit: expected NAME=TEXT, got "x". The message for a missing value already names the
// option and is passed on unchanged.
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
  // number() writes out before the lower limit is tested, so after a failure the field may hold
  // the number that was too small. That does no harm because parse_options stops there and reports
  // a usage error.
  if (!args.number(max, out, error)) return false;
  if (out >= min) return true;
  error = std::string(args.name()) + " must be at least " + std::to_string(min);
  return false;
}

// --test-link drop=P,reorder=P,seed=S, each part optional.
bool test_link(Arguments& args, Options& o, std::string& error) {
  std::string_view spec;
  if (!args.value(spec, error)) return false;
  // Set before the parts are read, so an empty value, "--test-link=", also turns the link on, with
  // drop, swap and seed as they were.
  o.test_link = true;
  while (!spec.empty()) {
    // For the last part find() gives npos, which the min calls turn into the end of the text. With
    // "drop=5,seed=7" the first round takes 6 characters and removes 7, the second takes and
    // removes 6. A trailing comma is therefore accepted, while an empty part before a comma is
    // refused.
    const size_t comma = std::min(spec.find(','), spec.size());
    const std::string_view part = spec.substr(0, comma);
    spec.remove_prefix(std::min(comma + 1, spec.size()));
    const size_t eq = part.find('=');
    const std::string_view name = part.substr(0, eq);
    // A part without "=" gets an empty value, which parse_percent and parse_uint both refuse, so
    // it needs no test of its own.
    const std::string_view value = eq == std::string_view::npos ? "" : part.substr(eq + 1);
    // reorder lands in o.swap, the field that stats fills from --swap. When a part is given twice,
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

// The options of gateway and serve alone: nothing when arg is none of them,
// else whether it was right.
std::optional<bool> fleet_option(Arguments& args, Options& o, std::string& error) {
  const std::string_view arg = args.name();
  if (arg == "--nats") return args.text(o.nats, error);
  if (arg == "--metrics") return args.text(o.metrics, error);
  if (arg == "--replicas") return bounded(args, 1, 5, o.replicas, error);
  if (arg == "--exit-idle") return bounded(args, 0, 86400 * 365, o.exit_idle, error);
  if (o.command == "gateway") {
    if (arg == "--test-link") return test_link(args, o, error);
    if (arg == "--subscribe") return args.text(o.subscribe, error);
  }
  // For gateway the search ends here, so --ack-wait and --max-deliver come back as nothing and
  // apply_option reports them as unknown.
  if (o.command != "serve") return std::nullopt;
  if (arg == "--ack-wait") return bounded(args, 1, 3600, o.ack_wait, error);
  if (arg == "--max-deliver") return bounded(args, 1, 1000, o.max_deliver, error);
  return std::nullopt;
}

// One option (an argument that starts with "-"), as the command takes it.
bool apply_option(Arguments& args, Options& o, std::string& error) {
  // Each test joins an option's name with the commands that take it. An option given to the wrong
  // command, such as --raw with send, therefore matches nothing and ends at the "unknown option"
  // message, so a new option has to return before that point.
  const std::string_view arg = args.name();
  const bool send = o.command == "send";
  const bool recv = o.command == "recv";
  const bool stats = o.command == "stats";
  const bool gateway = o.command == "gateway";
  const bool serve = o.command == "serve";
  const bool fleet = gateway || serve;
  // Takes numbers whose field is not a uint64_t. The limit given to number() keeps the narrowing
  // casts exact, for example 18 for the precision and UINT32_MAX for full_every.
  uint64_t n = 0;
  if (arg == "-o" && (send || recv || serve)) return args.text(o.output, error);
  if ((arg == "-f" || arg == "--force") && (send || recv)) {
    o.force = true;
    return true;
  }
  if (arg == "--max-line") {
    if (!args.number(kMaxMaxLine, n, error)) return false;
    o.max_line = static_cast<size_t>(n);
    // number() has no lower limit, so 0 is caught here and again for --batch. The message has to
    // be set together with the false result, because parse_options reports whatever error holds.
    if (o.max_line == 0) error = "--max-line must be at least 1";
    return o.max_line != 0;
  }
  if (fleet) {
    // Tests whether there is an answer, not whether it is true. A fleet option with a bad value
    // has to return its false here; if it went on, its message would be replaced by "unknown
    // option".
    if (const std::optional<bool> ok = fleet_option(args, o, error)) return *ok;
  }
  if (arg == "--b64" && (send || recv)) {
    o.b64 = true;
    return true;
  }
  if (arg == "--raw" && recv) {
    o.raw = true;
    return true;
  }
  if (arg == "--registry" && !serve) return args.text(o.registry, error);
  if (arg == "--journal" && !serve) {
    o.journal = true;
    return true;
  }
  if (arg == "--keys") return args.text(o.keys, error);
  if (arg == "--ctx" && (send || recv || gateway)) return args.number(UINT64_MAX, o.ctx, error);
  if (arg == "--batch") {
    if (!args.number(1u << 20, n, error)) return false;
    o.batch = static_cast<size_t>(n);
    if (o.batch == 0) error = "--batch must be at least 1";
    return o.batch != 0;
  }
  if (arg == "--precision") {
    if (!args.number(18, n, error)) return false;
    o.codec.precision = static_cast<uint32_t>(n);
    return true;
  }
  if (arg == "--no-ms" && (send || stats || gateway)) {
    o.codec.ms_normalize = false;
    return true;
  }
  if (arg == "--unit" || arg == "--state") return table_option(args, o.codec, error);
  if (send || stats || gateway) {
    if (arg == "--no-check") {
      o.mode.check = false;
      return true;
    }
    if (arg == "--no-strict") {
      o.mode.strict = false;
      return true;
    }
    if (arg == "--full-every") {
      if (!args.number(UINT32_MAX, n, error)) return false;
      o.mode.full_every = static_cast<uint32_t>(n);
      return true;
    }
    if (arg == "--full-after") return args.number(UINT32_MAX, o.full_after, error);
  }
  if (stats && (arg == "--drop" || arg == "--swap")) {
    std::string_view v;
    if (!args.value(v, error)) return false;
    if (parse_percent(v, arg == "--drop" ? o.drop : o.swap)) return true;
    error = "option " + std::string(arg) + " takes a percentage from 0 to 100, not \"" +
            std::string(v) + "\"";
    return false;
  }
  if (stats && arg == "--seed") return args.number(UINT64_MAX, o.seed, error);
  error = "unknown option " + std::string(arg);
  return false;
}

}  // namespace

// Needs argv[1], so the caller has to check argc first, as run does. o may be partly filled when
// the result is not kRun and is meant to be used only then; error is complete only with kUsage.
Parsed parse_options(int argc, char** argv, Options& o, std::string& error) {
  o.command = argv[1];
  // The defaults of a command are set before its options are read, so that --batch still overrides
  // them.
  if (o.command == "gateway") o.batch = 1;  // each packet is out before the next is made
  if (o.command == "serve") o.batch = 16;
  Arguments args(argc, argv);
  bool have_input = false;
  bool ok = true;
  // ok is tested before next(), so the first failure ends the walk and no later argument can
  // overwrite its message.
  while (ok && args.next()) {
    const std::string_view arg = args.name();
    // Returns ahead of the checks below, so "tvz stats --help" works without a FILE. It counts
    // only when reached: a bad option in front ends the loop first, and in "tvz send -o --help" it
    // has already been taken as a file name.
    if (arg == "-h" || arg == "--help") return Parsed::kHelp;
    // A lone "-" is not an option and becomes the input name. "--" does not end the options but is
    // refused as unknown, so a file whose name starts with "-" needs a path in front, such as
    // "./-x".
    if (arg.size() > 1 && arg[0] == '-') {
      ok = apply_option(args, o, error);
    } else if (have_input) {
      error = "more than one input file";
      ok = false;
    } else {
      o.input = arg;
      have_input = true;
    }
  }
  // Options and FILE may come in any order, so these checks wait until all arguments are read.
  // Each starts with ok, which keeps the first message.
  if (ok && o.command == "stats" && !have_input) {
    error = "stats needs a FILE";
    ok = false;
  }
  if (ok && (o.command == "gateway" || o.command == "serve") && o.nats.empty()) {
    error = o.command + " needs --nats URL";
    ok = false;
  }
  // An empty subject counts as not given in this check and the next, so "--subscribe=" together
  // with a FILE passes both.
  if (ok && o.command == "gateway" && !o.subscribe.empty() && have_input) {
    error = "gateway reads FILE or --subscribe SUBJECT, not both";
    ok = false;
  }
  // The prefix includes its last point: "tv.in.>" and "tv.in.site1" pass, "tv.in" and "tv.input"
  // do not.
  if (ok && o.command == "gateway" && !o.subscribe.empty() && !o.subscribe.starts_with("tv.in.")) {
    error = "--subscribe takes tv.in.> or a subject in it, not \"" + o.subscribe + "\"";
    ok = false;
  }
  if (ok && o.command == "serve" && have_input) {
    error = "serve reads no FILE";
    ok = false;
  }
  if (ok) return Parsed::kRun;
  // Failures from the loop and from the checks meet here, so the hint is added once: "stats needs
  // a FILE (see tvz stats --help)".
  error += " (see tvz " + o.command + " --help)";
  return Parsed::kUsage;
}

void print_help(std::string_view command, std::FILE* out) {
  // Stands for the receiving side, serve included: it picks the shorter codec block and leaves out
  // the sending options and the reading format.
  const bool recv = command == "recv" || command == "serve";
  const char* usage = nullptr;
  if (command == "gateway") usage = kGatewayHelp;
  if (command == "serve") usage = kServeHelp;
  if (command == "send") usage = kSendHelp;
  if (command == "recv") usage = kRecvHelp;
  if (command == "stats") usage = kStatsHelp;
  // No match leaves usage null, so "tvz help xyz" prints the main text and not an error.
  if (usage == nullptr) {
    std::fputs(kMainHelp, out);
    return;
  }
  // The order matters: the shared blocks carry on the option list in which the usage text ends,
  // and the list has to be complete before the blank line that sets off the reading format.
  std::fputs(usage, out);
  if (!recv) std::fputs(kSendModeHelp, out);
  std::fputs(recv ? kRecvCodecHelp : kCodecHelp, out);
  std::fputs(kLimitHelp, out);
  std::fputs(kHelpHelp, out);
  if (recv) return;  // the receiver reads no JSON lines
  std::fputs("\n", out);
  std::fputs(kReadingHelp, out);
}

}  // namespace tvz
