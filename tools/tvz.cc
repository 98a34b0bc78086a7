// tvz: sensor readings in, tesseravolta_veziza packets out, and back.
//
//   tvz send  [options] [FILE]   JSON lines -> packets
//   tvz recv  [options] [FILE]   packets -> JSON lines
//   tvz stats [options] FILE     both in one process, with the savings table
//
// Uses the library through its public header only, so it doubles as the
// reference example of the C interface: the compressor is created from a
// configuration blob, readings become binary fact records, the sending side
// runs tv_pipeline_batch_v1 over a batch of them, and the receiving side runs
// tv_fusion_decompress_json_v1 per packet. Output buffers are sized from the
// bounds the header documents, never by a size query on a call that changes
// state.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tesseravolta_veziza.h"
#include "tvz_compare.h"
#include "tvz_reading.h"
#include "tvz_reply.h"
#include "tvz_wire.h"

namespace tvz {
namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
// Returned for a mistake on the command line, either straight from run() or through UsageError;
// failures while processing data return 1 instead.
constexpr int kExitUsage = 2;

constexpr char kMainHelp[] = R"(tvz: send sensor readings as tesseravolta_veziza packets and read them back

usage: tvz <command> [options] [FILE]

commands:
  send    JSON lines in, packets out
  recv    packets in, JSON lines out
  stats   send and receive FILE in this process and print the savings table

`tvz <command> --help` lists a command's options; `tvz --version` prints the
library version. Exit status: 0 ok, 1 failure (bad input, a reading that did
not come back as sent), 2 usage error.
)";

constexpr char kReadingHelp[] = R"(A reading is one JSON object per line:
  {"device":"th-0007","state":"online","ts":1718236800000,
   "sensors":[{"id":"t","state":"ok","unit":"celsius","value":21.4}],
   "geohash":"u4pruyd","url":"https://example.net/d/7","msg":"door opened"}
"device", "ts" and each sensor's "id" and "value" are required; "ts" is in
seconds or milliseconds. "aid" (the source id, 0..4294967295) may be given;
by default it is a hash of the device id, the same in every run. Ids, states,
units and the geohash may not hold the compact text's separators | @ ; (and
not "." in ids and states, not ">" in sensor ids).
)";

constexpr char kCodecHelp[] = R"(  --precision P      decimals kept for values, 0-18 (default 4, which is what
                     the receiving side reads; give both sides the same P)
  --no-ms            take timestamps as they are (default: values below 1e11
                     are seconds and become milliseconds)
  --unit NAME=TEXT   write the unit NAME as TEXT (repeatable; NAME ignores
                     case; a later pair for the same NAME wins)
  --state WORD=TEXT  write the state WORD as TEXT (repeatable)
)";

constexpr char kSendHelp[] = R"(usage: tvz send [options] [FILE]

Reads readings (JSON lines) from FILE or standard input and writes one packet
per reading to standard output: a 4-byte big-endian length and the frame, or
with --b64 one line of standard base64 per packet.

options:
  -o FILE            write to FILE
  --b64              base64 lines instead of length-prefixed binary
  --registry DIR     keep each source's templates in DIR, so that a later run
                     (or a receiver given DIR) goes on where this one stopped
  --ctx N            context id (default 1)
  --batch N          readings per library call (default 256)
)";

constexpr char kRecvHelp[] = R"(usage: tvz recv [options] [FILE]

Reads packets written by `tvz send` from FILE or standard input and prints
one reading per packet as a JSON line, with "aid" the packet's source id and
"ts" in milliseconds. Values carry the sender's precision; states and units
that are replacement texts of --unit/--state are printed as their (lower
case) names.

options:
  -o FILE            write to FILE
  --b64              the input is base64 lines
  --registry DIR     the templates of sources whose full packet this run did
                     not see (the sender's --registry DIR)
  --ctx N            context id (default 1)
  --raw              print the library's JSON replies unchanged
)";

constexpr char kStatsHelp[] = R"(usage: tvz stats [options] FILE

Sends every reading of FILE and receives the packets again in this process
(in two contexts), then prints: readings, packets by kind, bytes of JSON in,
bytes on the wire, their ratio, readings per second each way, and round-trip
mismatches (a reading that came back different from what the options allow,
detailed on standard error). Exits with 1 when there is any mismatch.

options:
  --registry DIR     sender's templates in DIR/send, receiver's in DIR/recv
  --batch N          readings per library call (default 256)
)";

// A null or unknown command gets the main text. The recv text lists its codec options itself
// rather than reusing kCodecHelp, because that text also describes --no-ms, which parse_args
// refuses for recv.
void print_help(const char* command) {
  const std::string_view c = command ? command : "";
  if (c == "send") {
    std::fputs(kSendHelp, stdout);
    std::fputs(kCodecHelp, stdout);
    std::fputs("  -h, --help         this text\n\n", stdout);
    std::fputs(kReadingHelp, stdout);
  } else if (c == "recv") {
    std::fputs(kRecvHelp, stdout);
    std::fputs("  --precision P, --unit NAME=TEXT, --state WORD=TEXT: as given to the sender\n",
               stdout);
    std::fputs("  -h, --help         this text\n", stdout);
  } else if (c == "stats") {
    std::fputs(kStatsHelp, stdout);
    std::fputs(kCodecHelp, stdout);
    std::fputs("  -h, --help         this text\n\n", stdout);
    std::fputs(kReadingHelp, stdout);
  } else {
    std::fputs(kMainHelp, stdout);
  }
}

// Filled once by parse_args and constant afterwards. Sender keeps a reference to codec, so the
// Options object has to outlive it; run() holds it for the whole command.
struct Options {
  std::string command;
  std::string input;  // empty or "-": standard input
  // Empty or "-" means standard output. Only the empty default makes run_send check for a
  // terminal, so an explicit "-o -" writes binary there.
  std::string output;
  bool b64 = false;
  bool raw = false;
  std::string registry;
  // Used by send and recv; stats ignores it and runs its two sides in contexts 1 and 2.
  uint64_t ctx = 1;
  size_t batch = 256;
  CodecOptions codec;
};

// A usage error: message on stderr, exit status 2.
struct UsageError {
  std::string message;
};

// Accepts decimal digits only: no sign, space or empty text. out is written only on success. max
// must be at least 9, or max - d below could wrap around.
bool parse_uint(std::string_view text, uint64_t max, uint64_t& out) {
  if (text.empty()) return false;
  uint64_t v = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so v can neither pass max nor overflow. With max 18, "18" reaches
    // v = 1, d = 8 and (18 - 8) / 10 = 1 lets it through; for "19", (18 - 9) / 10 = 0 is below v
    // and it is refused.
    if (v > (max - d) / 10) return false;
    v = v * 10 + d;
  }
  out = v;
  return true;
}

// Table texts end up inside the compact text, so they obey its separators.
bool table_pair(std::string_view arg, bool is_state, Table& table, std::string& error) {
  // The first '=' splits the pair, so TEXT may hold further '=' signs but NAME cannot.
  const size_t eq = arg.find('=');
  if (eq == std::string_view::npos) {
    error = "expected NAME=TEXT, got \"" + std::string(arg) + "\"";
    return false;
  }
  const std::string_view value = arg.substr(eq + 1);
  for (const char c : value) {
    // A dot is refused for states only: "a.b" is a valid unit text but not a valid state text.
    if (c == '|' || c == '@' || c == ';' || c == '\x01' || (is_state && c == '.')) {
      error = "replacement text \"" + std::string(value) + "\" holds the separator '" +
              std::string(1, c) + "'";
      return false;
    }
  }
  if (value.find("{TS}") != std::string_view::npos) {
    error = "replacement text \"" + std::string(value) + "\" holds \"{TS}\"";
    return false;
  }
  table.set(arg.substr(0, eq), value);
  return true;
}

// Expects argv[1] to be one of the three commands, which run() has checked. Options and FILE may
// come in any order, and a repeated single-value option keeps its last value. Mistakes leave by
// throwing UsageError, while --help ends the process.
Options parse_args(int argc, char** argv) {
  Options o;
  o.command = argv[1];
  const bool send = o.command == "send";
  const bool recv = o.command == "recv";
  const bool stats = o.command == "stats";
  // Throws on each call, so the code after a fail() needs no return and can count on the checked
  // condition.
  auto fail = [&](const std::string& m) {
    throw UsageError{m + " (see tvz " + o.command + " --help)"};
  };
  bool have_input = false;
  for (int i = 2; i < argc; ++i) {
    std::string_view arg = argv[i];
    std::string_view value;
    bool inline_value = false;
    // Splits the "--name=value" form at the first '='. "--unit=celsius=C" becomes the option
    // "--unit" with the value "celsius=C". Short options are not split, so "-o=x" ends as an
    // unknown option.
    if (arg.starts_with("--") && arg.find('=') != std::string_view::npos) {
      // The value has to be taken first, because the next line shortens arg and drops the '='.
      value = arg.substr(arg.find('=') + 1);
      arg = arg.substr(0, arg.find('='));
      inline_value = true;
    }
    // Gives the option's value and, unless it was inline, moves the loop index past it. The
    // following argument is taken even when it starts with '-'. The returned view points into
    // argv, which lives as long as the program.
    auto next = [&]() -> std::string_view {
      if (inline_value) return value;
      if (i + 1 >= argc) fail("option " + std::string(arg) + " needs a value");
      return argv[++i];
    };
    auto number = [&](uint64_t max) {
      const std::string_view v = next();
      uint64_t n = 0;
      if (!parse_uint(v, max, n)) {
        fail("option " + std::string(arg) + " takes a whole number up to " + std::to_string(max) +
             ", not \"" + std::string(v) + "\"");
      }
      return n;
    };
    std::string error;
    // Acts as soon as it is reached, so a mistake further right on the command line goes
    // unreported, but one further left is reported first.
    if (arg == "-h" || arg == "--help") {
      print_help(argv[1]);
      std::exit(kExitOk);
    } else if (arg == "-o" && (send || recv)) {
      o.output = next();
    } else if (arg == "--b64" && (send || recv)) {
      o.b64 = true;
    } else if (arg == "--raw" && recv) {
      o.raw = true;
    } else if (arg == "--registry") {
      o.registry = next();
    } else if (arg == "--ctx" && (send || recv)) {
      o.ctx = number(UINT64_MAX);
    } else if (arg == "--batch" && (send || stats)) {
      // The limit of 1048576 keeps the conversion to size_t free of loss. parse_uint has no lower
      // limit, so zero is refused separately.
      o.batch = static_cast<size_t>(number(1u << 20));
      if (o.batch == 0) fail("--batch must be at least 1");
    } else if (arg == "--precision") {
      o.codec.precision = static_cast<uint32_t>(number(18));
    } else if (arg == "--no-ms" && (send || stats)) {
      o.codec.ms_normalize = false;
    } else if (arg == "--unit") {
      if (!table_pair(next(), false, o.codec.units, error)) fail("--unit: " + error);
    } else if (arg == "--state") {
      if (!table_pair(next(), true, o.codec.states, error)) fail("--state: " + error);
    } else if (arg.size() > 1 && arg[0] == '-') {
      // Options of another command end here too, since the branches above also test the command:
      // "tvz recv --batch 4" is an unknown option. A lone "-" is only one character long and goes
      // on to become the input name.
      fail("unknown option " + std::string(arg));
    } else if (have_input) {
      fail("more than one input file");
    } else {
      o.input = arg;
      have_input = true;
    }
  }
  // Tests have_input rather than an empty name, so "tvz stats -" is accepted and reads standard
  // input.
  if (stats && !have_input) fail("stats needs a FILE");
  return o;
}

// Shows how far a long run has come, on a terminal only, and clears the line
// when done.
class Progress {
 public:
  // Keeps the two pointers without copying the texts, so they must outlive the object; the callers
  // pass string literals. The first line appears after half a second at the earliest, so short
  // runs print nothing.
  Progress(const char* what, const char* unit)
      : what_(what), unit_(unit), enabled_(isatty(STDERR_FILENO) == 1),
        start_(std::chrono::steady_clock::now()), next_(start_ + std::chrono::milliseconds(500)) {}
  ~Progress() {
    if (shown_) std::fputs("\r\033[K", stderr);
  }
  void tick(uint64_t count) {
    // Reads the clock only at every 1024th count, which keeps the call cheap inside the per-line
    // loops. Other counts are never displayed.
    if (!enabled_ || (count & 1023) != 0) return;
    const auto now = std::chrono::steady_clock::now();
    if (now < next_) return;
    next_ = now + std::chrono::milliseconds(250);
    const double s = std::chrono::duration<double>(now - start_).count();
    // The division needs no zero check: this point is reached no sooner than 500 ms after start_,
    // so s is at least 0.5.
    std::fprintf(stderr, "\r\033[Ktvz %s: %" PRIu64 " %s (%.0f/s)", what_, count, unit_,
                 static_cast<double>(count) / s);
    shown_ = true;
  }

 private:
  const char* what_;
  const char* unit_;
  bool enabled_;
  bool shown_ = false;
  // Must stay declared before next_, whose initializer reads it; members are initialized in
  // declaration order.
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point next_;
};

// Owns the opened file and the line buffer, but never closes standard input. Opening can fail, so
// ok() has to be checked before line(), bytes() or failed() touches the stream.
class Input {
 public:
  explicit Input(const std::string& path) {
    if (path.empty() || path == "-") {
      file_ = stdin;
      name_ = "<stdin>";
    } else {
      file_ = std::fopen(path.c_str(), "rb");
      name_ = path;
    }
  }
  ~Input() {
    if (file_ && file_ != stdin) std::fclose(file_);
    // getline allocates this buffer with malloc, hence free rather than delete. It is null when no
    // line was read, which free accepts.
    std::free(line_);
  }
  // A copy would close the same file and free the same buffer a second time.
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;
  bool ok() const { return file_ != nullptr; }
  const std::string& name() const { return name_; }
  // The next line without its line break; false at the end.
  bool line(std::string_view& out) {
    // getline reuses and may move the buffer, so the view handed out holds only until the next
    // call. A last line without a line break is still delivered. A negative result means the end
    // or a read error, which failed() tells apart.
    const ssize_t n = getline(&line_, &cap_, file_);
    if (n < 0) return false;
    size_t len = static_cast<size_t>(n);
    while (len > 0 && (line_[len - 1] == '\n' || line_[len - 1] == '\r')) --len;
    // All trailing CR and LF characters are cut, so files with Windows line ends work: the four
    // bytes of "{}\r\n" give a view of length 2.
    out = std::string_view(line_, len);
    return true;
  }
  // Exactly n bytes; false at a clean end, error set when cut off.
  bool bytes(char* out, size_t n, bool& cut) {
    const size_t got = std::fread(out, 1, n, file_);
    // Three outcomes for n = 4: 4 bytes read give true, 0 bytes give false with cut unset, and 2
    // bytes give false with cut set. n must not be 0, since that would count as a successful read.
    cut = got != 0 && got != n;
    return got == n;
  }
  bool failed() const { return std::ferror(file_) != 0; }

 private:
  FILE* file_ = nullptr;
  std::string name_;
  char* line_ = nullptr;
  size_t cap_ = 0;
};

// Owns the file unless it is standard output. Individual writes report nothing; finish() must be
// called before destruction to learn whether they arrived, because the destructor ignores the
// result of fclose.
class Output {
 public:
  explicit Output(const std::string& path) {
    if (path.empty() || path == "-") {
      file_ = stdout;
    } else {
      // Opening truncates an existing file at once, before anything is written.
      file_ = std::fopen(path.c_str(), "wb");
    }
  }
  ~Output() {
    if (file_ && file_ != stdout) std::fclose(file_);
  }
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;
  bool ok() const { return file_ != nullptr; }
  // The result can be dropped because a failed write leaves the stream's error flag set until
  // finish() looks at it.
  void write(std::string_view bytes) { std::fwrite(bytes.data(), 1, bytes.size(), file_); }
  // Flushes before asking for the error flag, since buffered bytes may fail only when they are
  // really written, for instance on a full disk.
  bool finish() { return std::fflush(file_) == 0 && std::ferror(file_) == 0; }

 private:
  FILE* file_ = nullptr;
};

bool blank(std::string_view line) {
  return line.find_first_not_of(" \t") == std::string_view::npos;
}

// The sending side: readings queued into one batch request, run through
// tv_pipeline_batch_v1 when the batch is full.
class Sender {
 public:
  // Keeps a reference to the codec, which must outlive the sender. compressor_ has to be declared
  // before request_, because the request is built with its handle. Check ok() before queuing
  // anything.
  Sender(const CodecOptions& codec, uint64_t ctx, const std::string& registry)
      : codec_(codec), compressor_(codec), request_(compressor_.handle(), ctx, registry) {}

  bool ok() const { return compressor_.handle() != 0; }
  uint64_t compressor() const { return compressor_.handle(); }
  size_t pending() const { return count_; }
  // Stays valid after flush(), which resets only the count; the next add() starts overwriting from
  // index 0. run_stats depends on this when it compares a batch with what came back.
  const Reading& reading(size_t i) const { return readings_[i]; }

  // Reads one JSON line and queues it; false with a message for a bad line.
  bool add(std::string_view line, std::string& error) {
    // Slots are reused from batch to batch, so the vector grows only to the largest batch seen. A
    // slot whose line turned out bad is simply filled again by the next add().
    if (readings_.size() <= count_) readings_.emplace_back();
    Reading& r = readings_[count_];
    // Both checks come before the request is touched, so a refused line leaves the readings
    // already queued intact and ready to flush.
    if (!parser_.parse(line, r, error) || !check_texts(r, codec_, error)) return false;
    request_.begin_item(source_id(r), false);
    append_fact_record(request_.buffer(), r);
    request_.end_item();
    // Raised only once the item is complete, so item i of the request and readings_[i] stay the
    // same reading.
    ++count_;
    return true;
  }

  // Runs the queued readings; on success calls f(i, packet) for each, in
  // order (an empty packet for a reading the library gave none for).
  template <typename F>
  bool flush(F&& f, std::string& error) {
    // An empty queue is a success without a library call, which lets callers flush at the end of
    // input unconditionally.
    if (count_ == 0) return true;
    const std::string_view in = request_.bytes();
    // The header bounds the result, so one call with a buffer that large
    // always delivers: a second call would see the advanced state.
    const size_t bound = request_.result_bound(
        std::max(codec_.units.longest_value(), codec_.states.longest_value()));
    if (bound > result_cap_) {
      // The buffer only grows and its old content is not kept: after a bound of 5000, a batch that
      // needs 3000 reuses the larger one.
      result_.reset(new char[bound]);
      result_cap_ = bound;
    }
    const int32_t n = tv_pipeline_batch_v1(in.data(), in.size(), result_.get(), result_cap_);
    // The queue is emptied before the result is examined, so a failed batch is never sent twice.
    // The view in must not be read after this, and the old count is kept aside for the checks
    // below.
    request_.clear();
    const size_t count = count_;
    count_ = 0;
    if (n <= 0) {
      error = n == 0 ? "the library refused the batch"
                     : "the batch result exceeded the documented bound";
      return false;
    }
    size_t seen = 0;
    const bool well_formed = for_each_packet(
        std::string_view(result_.get(), static_cast<size_t>(n)),
        [&](uint32_t i, std::string_view packet) {
          // An index outside the batch never reaches f, so callbacks may use i directly to look up
          // their own per-reading data. Such a packet still counts as seen.
          if (i < count) f(static_cast<size_t>(i), packet);
          ++seen;
        });
    // Detected only after the walk, so f may already have run for some packets of a batch that is
    // then reported as failed.
    if (!well_formed || seen != count) {
      error = "the batch result is malformed";
      return false;
    }
    return true;
  }

 private:
  const CodecOptions& codec_;
  Compressor compressor_;
  BatchRequest request_;
  ReadingParser parser_;
  std::vector<Reading> readings_;
  size_t count_ = 0;
  std::unique_ptr<char[]> result_;
  size_t result_cap_ = 0;
};

// The receiving side: one tv_fusion_decompress_json_v1 call per packet.
class Receiver {
 public:
  Receiver(uint64_t ctx, std::string registry) : ctx_(ctx), registry_(std::move(registry)) {}

  // Decompresses a packet given as frame bytes or as base64 text; the reply
  // is then in reply().
  bool frame(std::string_view packet, std::string& error) {
    // The request carries the packet as base64, so raw frame bytes are encoded first and then take
    // the same path as text input.
    b64_.clear();
    base64_append(b64_, packet);
    return base64(b64_, error);
  }
  bool base64(std::string_view packet_b64, std::string& error) {
    decompress_request(request_, ctx_, packet_b64, registry_);
    // A reply is a few times the size of the fact text; the header promises
    // that repeating a decompression gives the same reply, so a reply that
    // does not fit is asked for again with the size the library named.
    int32_t n = call();
    // A negative result is the needed size with its sign flipped. With the first buffer of 65536
    // bytes, -70000 makes the buffer 70000 bytes and repeats the call once; a second negative
    // result counts as a refusal.
    if (n < 0) {
      // Widened to 64 bits before negating, because the smallest int32_t has no positive
      // counterpart.
      reserve(static_cast<size_t>(-static_cast<int64_t>(n)));
      n = call();
    }
    if (n <= 0) {
      error = "the library refused the packet";
      return false;
    }
    // Set on success only, so reply() and read() may be used only after frame() or base64()
    // returned true, and only until the next packet.
    len_ = static_cast<size_t>(n);
    return true;
  }
  std::string_view reply() const { return std::string_view(reply_.get(), len_); }
  bool read(Reading& r, PacketMeta& meta, std::string& error) {
    return parser_.parse(reply_.get(), len_, r, meta, error);
  }

 private:
  int32_t call() {
    // The first packet allocates 64 KiB. The capacity never shrinks, so once a large reply has
    // enlarged it, later ones of that size need no second call.
    if (cap_ == 0) reserve(size_t{64} << 10);
    return tv_fusion_decompress_json_v1(request_.data(), request_.size(), reply_.get(), cap_);
  }
  void reserve(size_t n) {
    // Room for the JSON parser to read past the end.
    reply_.reset(new char[n + simdjson::SIMDJSON_PADDING]());
    // Leaves the padding out, so the library is never offered the extra bytes that the parser
    // relies on.
    cap_ = n;
  }
  uint64_t ctx_;
  std::string registry_;
  std::string b64_;
  std::string request_;
  std::unique_ptr<char[]> reply_;
  size_t cap_ = 0;
  size_t len_ = 0;
  ReplyParser parser_;
};

void report(const Options& o, const std::string& where, const std::string& message) {
  std::fprintf(stderr, "tvz %s: %s: %s\n", o.command.c_str(), where.c_str(), message.c_str());
}

// Gives "readings.jsonl:3" for the third line. Callers count blank lines too, so the number
// matches what an editor shows.
std::string line_ref(const Input& in, uint64_t line) {
  return in.name() + ":" + std::to_string(line);
}

// Reports a stream that could not be opened (errno tells why); false then.
bool opened(const Options& o, bool ok, const std::string& name) {
  // Has to be called right after the open attempt, before another call can change errno.
  if (!ok) report(o, name, std::strerror(errno));
  return ok;
}

// Finishes the output and reports a read error on the input or a failed
// write; false when either happened.
bool ended(const Options& o, const Input& in, Output& out) {
  // Input reads return false for an error just as for the end, so without this check a partly read
  // file would pass as complete.
  if (in.failed()) {
    report(o, in.name(), "read error");
    return false;
  }
  if (!out.finish()) {
    report(o, o.output.empty() ? "<stdout>" : o.output, "write error");
    return false;
  }
  return true;
}

// Queues readings and writes their packets batch by batch. A bad line or a failed batch stops the
// run, whereas a reading without a packet is only reported and turns the exit status to 1 at the
// end.
int run_send(const Options& o) {
  if (!o.b64 && o.output.empty() && isatty(STDOUT_FILENO) == 1) {
    throw UsageError{"refusing to write binary packets to a terminal; use --b64 or -o FILE"};
  }
  // The input is opened before the output, so a mistyped input name does not truncate an existing
  // output file.
  Input in(o.input);
  if (!opened(o, in.ok(), o.input)) return kExitFailure;
  Output out(o.output);
  if (!opened(o, out.ok(), o.output)) return kExitFailure;
  Sender sender(o.codec, o.ctx, o.registry);
  if (!sender.ok()) {
    report(o, "options", "the library refused the compressor configuration");
    return kExitFailure;
  }
  std::vector<uint64_t> line_of;  // input line of each queued reading
  std::string buf;
  std::string error;
  bool failed = false;
  uint64_t line_no = 0;
  uint64_t readings = 0;
  Progress progress("send", "readings");
  auto flush = [&]() {
    const bool ok = sender.flush(
        [&](size_t i, std::string_view packet) {
          if (packet.empty()) {
            report(o, line_ref(in, line_of[i]),
                   "the library made no packet for this reading (a source holds at most 232 "
                   "templates)");
            failed = true;
            return;
          }
          buf.clear();
          if (o.b64) {
            base64_append(buf, packet);
            buf.push_back('\n');
          } else {
            // The length goes in front because a binary frame has no end mark; run_recv reads it
            // back with load_u32. Base64 packets need none, as the line break separates them.
            put_u32(buf, static_cast<uint32_t>(packet.size()));
            buf.append(packet);
          }
          out.write(buf);
        },
        error);
    // Cleared only after the batch has run, because the callback looks up the line of each reading
    // in it. It must stay as long as the sender's queue, which flush() has just emptied.
    line_of.clear();
    if (!ok) {
      report(o, in.name(), error);
      failed = true;
    }
    return ok;
  };
  std::string_view line;
  while (in.line(line)) {
    ++line_no;
    if (blank(line)) continue;
    if (!sender.add(line, error)) {
      // The good readings before the bad line are still queued, so they are sent first and the
      // output covers the input up to that line.
      flush();
      report(o, line_ref(in, line_no), error);
      return kExitFailure;
    }
    line_of.push_back(line_no);
    progress.tick(++readings);
    // With a batch of 256, 600 readings flush at 256 and 512, and the remaining 88 go out after
    // the loop.
    if (sender.pending() >= o.batch && !flush()) return kExitFailure;
  }
  if (!flush()) return kExitFailure;
  if (!ended(o, in, out)) return kExitFailure;
  return failed ? kExitFailure : kExitOk;
}

// Unlike sending, a packet that cannot be decoded does not stop the run: its boundaries are known,
// so it is counted and the next one is read. Damaged framing does stop it.
int run_recv(const Options& o) {
  Input in(o.input);
  if (!opened(o, in.ok(), o.input)) return kExitFailure;
  Output out(o.output);
  if (!opened(o, out.ok(), o.output)) return kExitFailure;
  Receiver receiver(o.ctx, o.registry);
  Reading reading;
  PacketMeta meta;
  std::string packet;
  std::string text;
  std::string error;
  uint64_t count = 0;
  uint64_t bad = 0;
  Progress progress("recv", "packets");
  // Handles one packet after the decompression attempt, whose result arrives as ok. Whichever step
  // failed, decompression or reply parsing, has left its message in error.
  auto one = [&](const std::string& where, bool ok) {
    if (ok && o.raw) {
      // Raw output skips the parsing and rescaling below, so --precision, --unit and --state have
      // no effect with --raw.
      text.assign(receiver.reply());
      text.push_back('\n');
    } else if (ok && receiver.read(reading, meta, error)) {
      for (Sensor& s : reading.sensors) s.value = rescale_value(s.value, o.codec.precision);
      text.clear();
      append_reading_json(text, reading, &o.codec);
    } else {
      report(o, where, error);
      ++bad;
      return;
    }
    out.write(text);
  };
  if (o.b64) {
    std::string_view line;
    uint64_t line_no = 0;
    while (in.line(line)) {
      ++line_no;
      if (blank(line)) continue;
      progress.tick(++count);
      one(line_ref(in, line_no), receiver.base64(line, error));
    }
  } else {
    char len_bytes[4];
    bool cut = false;
    while (in.bytes(len_bytes, 4, cut)) {
      const uint32_t len = load_u32(len_bytes);
      packet.resize(len);
      ++count;
      const std::string where = in.name() + ": packet " + std::to_string(count);
      // Zero is tested first, because bytes() would treat a request for no bytes as a success.
      // Both cases end the run, since the start of the next packet can no longer be found.
      if (len == 0 || !in.bytes(packet.data(), len, cut)) {
        report(o, where, len == 0 ? "length 0" : "the input ends inside the packet");
        return kExitFailure;
      }
      progress.tick(count);
      one(where, receiver.frame(packet, error));
    }
    // Tells about the last attempt to read a length, as a failed packet body has already returned.
    // Two stray bytes after the last packet set cut; an end right at a packet boundary does not.
    if (cut) {
      report(o, in.name(), "the input ends inside a packet length");
      return kExitFailure;
    }
  }
  if (!ended(o, in, out)) return kExitFailure;
  // Checked after the output is finished, so the readable packets have been written even though
  // the exit status is 1.
  if (bad > 0) {
    std::fprintf(stderr, "tvz recv: %" PRIu64 " of %" PRIu64 " packets could not be read\n", bad,
                 count);
    return kExitFailure;
  }
  return kExitOk;
}

// Scales in steps of 1000, not 1024: 1234567 with "B" is divided twice and prints as "1.23 MB",
// while 999 prints as "999B". The limit on p keeps the index inside the prefix table, so larger
// values stay in G.
std::string with_unit(double v, const char* unit) {
  static const char* const kPrefixes[] = {"", " k", " M", " G"};
  int p = 0;
  while (std::fabs(v) >= 1000 && p < 3) {
    v /= 1000;
    ++p;
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, p == 0 ? "%.0f%s%s" : "%.2f%s%s", v, kPrefixes[p], unit);
  return buf;
}

// Works batch by batch: send, receive, then compare, with the clocks running only for the first
// two. Problems with single readings are counted and the run goes on; a bad input line or a failed
// batch ends it without a table.
int run_stats(const Options& o) {
  Input in(o.input);
  if (!in.ok()) {
    report(o, o.input, std::strerror(errno));
    return kExitFailure;
  }
  // The two sides run in different contexts, as they would on two machines.
  const std::string send_root = o.registry.empty() ? "" : o.registry + "/send";
  // A directory of its own keeps the receiver from being handed the sender's templates, so it has
  // to manage with the packets. Without --registry both paths are empty.
  const std::string recv_root = o.registry.empty() ? "" : o.registry + "/recv";
  Sender sender(o.codec, 1, send_root);
  Receiver receiver(2, recv_root);
  if (!sender.ok()) {
    report(o, "options", "the library refused the compressor configuration");
    return kExitFailure;
  }
  WireUnits wire_units(sender.compressor());

  using Clock = std::chrono::steady_clock;
  Clock::duration send_time{};
  Clock::duration recv_time{};
  uint64_t readings = 0, json_bytes = 0, wire_bytes = 0, no_packet = 0, unreadable = 0;
  // Indexed by the numeric value of packet_kind(): 0 full, 1 unchanged, 2 differential, 3 other.
  // The table printed below relies on this order.
  uint64_t kinds[4] = {0, 0, 0, 0};
  uint64_t mismatched = 0;
  std::vector<uint64_t> line_of;
  std::vector<std::string> packets;
  std::vector<Reading> received;
  std::vector<Mismatch> diffs;
  std::string error;
  PacketMeta meta;
  Progress progress("stats", "readings");

  auto run_batch = [&]() {
    // Read before the flush, which resets the pending count to 0.
    const size_t count = sender.pending();
    // Both vectors only grow. After a batch of 256, one of 88 leaves old entries from index 88 on,
    // so the loops below must run to count and not to size().
    packets.resize(std::max(packets.size(), count));
    received.resize(std::max(received.size(), count));
    Clock::time_point t0 = Clock::now();
    const bool ok = sender.flush(
        [&](size_t i, std::string_view packet) { packets[i].assign(packet); }, error);
    send_time += Clock::now() - t0;
    if (!ok) return false;
    // Marks which entries of received belong to this batch. A failed read can leave a reused slot
    // with old content, which must not be compared.
    std::vector<bool> got(count, false);
    t0 = Clock::now();
    for (size_t i = 0; i < count; ++i) {
      if (packets[i].empty()) continue;
      got[i] = receiver.frame(packets[i], error) && receiver.read(received[i], meta, error);
    }
    recv_time += Clock::now() - t0;
    for (size_t i = 0; i < count; ++i) {
      const std::string where = line_ref(in, line_of[i]);
      if (packets[i].empty()) {
        ++no_packet;
        report(o, where, "the library made no packet for this reading");
        continue;
      }
      // Counts the bare frames; the 4-byte lengths or the base64 that the send command adds are
      // not included.
      wire_bytes += packets[i].size();
      ++kinds[static_cast<int>(packet_kind(packets[i]))];
      if (!got[i]) {
        ++unreadable;
        report(o, where, "its packet could not be read back");
        continue;
      }
      diffs.clear();
      compare_readings(sender.reading(i), received[i], o.codec, wire_units, diffs);
      if (!diffs.empty()) {
        // The first ten differing readings are described field by field; from the eleventh on they
        // are only counted.
        if (++mismatched <= 10) {
          for (const Mismatch& m : diffs) {
            report(o, where, m.field + ": sent " + m.sent + ", received " + m.received);
          }
        }
      }
    }
    line_of.clear();
    return true;
  };

  std::string_view line;
  uint64_t line_no = 0;
  // Covers reading, parsing and queuing up to the next batch. run_batch measures its own phases,
  // so this clock is stopped before each call and restarted after it; otherwise receiving and
  // comparing would be charged to sending.
  Clock::time_point t0 = Clock::now();
  while (in.line(line)) {
    ++line_no;
    if (blank(line)) continue;
    // The length excludes the line break, and blank lines are skipped before this, so the sum can
    // be smaller than the file.
    json_bytes += line.size();
    if (!sender.add(line, error)) {
      report(o, line_ref(in, line_no), error);
      return kExitFailure;
    }
    line_of.push_back(line_no);
    progress.tick(++readings);
    if (sender.pending() >= o.batch) {
      send_time += Clock::now() - t0;  // JSON parsing and records belong to sending
      if (!run_batch()) {
        report(o, in.name(), error);
        return kExitFailure;
      }
      t0 = Clock::now();
    }
  }
  send_time += Clock::now() - t0;
  // Sends the last, partly filled batch. With nothing queued it succeeds and does nothing, so an
  // empty file still gets a table of zeros and exit status 0.
  if (!run_batch()) {
    report(o, in.name(), error);
    return kExitFailure;
  }
  if (in.failed()) {
    report(o, in.name(), "read error");
    return kExitFailure;
  }

  const uint64_t packets_total = kinds[0] + kinds[1] + kinds[2] + kinds[3];
  // The three helpers return 0 instead of dividing by zero when there were no packets, readings or
  // measured time. Three packets out of 12 give 25.0.
  auto share = [&](uint64_t n) {
    return packets_total ? 100.0 * static_cast<double>(n) / static_cast<double>(packets_total)
                         : 0.0;
  };
  auto per_reading = [&](uint64_t bytes) {
    return readings ? static_cast<double>(bytes) / static_cast<double>(readings) : 0.0;
  };
  auto rate = [&](Clock::duration d) {
    const double s = std::chrono::duration<double>(d).count();
    return s > 0 ? static_cast<double>(readings) / s : 0.0;
  };
  std::printf("tvz stats: %s\n", in.name().c_str());
  std::printf("  %-24s %12" PRIu64 "\n", "readings", readings);
  std::printf("  %-24s %12" PRIu64 "\n", "packets", packets_total);
  std::printf("    %-22s %12" PRIu64 "  %5.1f %%\n", "full", kinds[0], share(kinds[0]));
  std::printf("    %-22s %12" PRIu64 "  %5.1f %%\n", "unchanged", kinds[1], share(kinds[1]));
  std::printf("    %-22s %12" PRIu64 "  %5.1f %%\n", "differential", kinds[2], share(kinds[2]));
  if (kinds[3]) std::printf("    %-22s %12" PRIu64 "\n", "other", kinds[3]);
  std::printf("  %-24s %12s  %7.1f B/reading\n", "JSON in", with_unit(double(json_bytes), "B").c_str(),
              per_reading(json_bytes));
  std::printf("  %-24s %12s  %7.1f B/reading\n", "on the wire",
              with_unit(double(wire_bytes), "B").c_str(), per_reading(wire_bytes));
  // 1000 bytes of JSON sent as 100 bytes print as "10.0 : 1"; with nothing on the wire the ratio
  // is shown as 0.0.
  std::printf("  %-24s %12.1f : 1\n", "ratio",
              wire_bytes ? static_cast<double>(json_bytes) / static_cast<double>(wire_bytes) : 0.0);
  std::printf("  %-24s %12s  (JSON parse, record, batch)\n", "send, readings/s",
              with_unit(rate(send_time), "").c_str());
  std::printf("  %-24s %12s  (decompress, reply parse)\n", "recv, readings/s",
              with_unit(rate(recv_time), "").c_str());
  std::printf("  %-24s %12" PRIu64 "\n", "round-trip mismatches", mismatched);
  if (no_packet || unreadable) {
    std::printf("  %-24s %12" PRIu64 "\n", "readings without packet", no_packet);
    std::printf("  %-24s %12" PRIu64 "\n", "packets not read back", unreadable);
  }
  std::fflush(stdout);
  return mismatched || no_packet || unreadable ? kExitFailure : kExitOk;
}

// Help that was asked for goes to standard output with status 0; a missing command prints the same
// text to standard error with status 2.
int run(int argc, char** argv) {
  if (argc < 2) {
    std::fputs(kMainHelp, stderr);
    return kExitUsage;
  }
  const std::string_view command = argv[1];
  if (command == "-h" || command == "--help" || command == "help") {
    // Only the word form takes a topic: "tvz help recv" prints the recv text, while "tvz --help
    // recv" prints the main one.
    print_help(argc > 2 && command == "help" ? argv[2] : nullptr);
    return kExitOk;
  }
  if (command == "--version") {
    char version[32];
    if (tv_veziza_version(version, sizeof version) != 1) return kExitFailure;
    std::printf("tvz, %s\n", version);
    return kExitOk;
  }
  // Refusing other words here lets parse_args and the dispatch below assume one of the three
  // commands; the last return therefore means stats.
  if (command != "send" && command != "recv" && command != "stats") {
    std::fprintf(stderr, "tvz: unknown command \"%s\" (see tvz --help)\n", argv[1]);
    return kExitUsage;
  }
  try {
    const Options o = parse_args(argc, argv);
    if (command == "send") return run_send(o);
    if (command == "recv") return run_recv(o);
    return run_stats(o);
  } catch (const UsageError& e) {
    std::fprintf(stderr, "tvz %s: %s\n", argv[1], e.message.c_str());
    return kExitUsage;
  }
}

}  // namespace
}  // namespace tvz

int main(int argc, char** argv) { return tvz::run(argc, argv); }
