// The strict JSON reader on arbitrary text: every accessor agrees with the
// value's kind, iterators give what size() promised, the request records
// read from the text itself decide and read exactly as from the parsed
// value, and what the reader accepts writes back through the JSON writer
// into a text that reads back the same.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "wire/json_reader.h"
#include "wire/json_writer.h"
#include "wire/utf8.h"

namespace {

using tv::JsonError;
using tv::JsonValue;
using Kind = JsonValue::Kind;

// Checks every accessor of v and its children; returns the nesting depth.
int walk(JsonValue v) {
  const Kind kind = v.kind();
  std::string_view s;
  FUZZ_CHECK((v.get_string(s) == JsonError::kNone) == (kind == Kind::kString));
  if (kind == Kind::kString) FUZZ_CHECK(tv::is_valid_utf8(s));

  uint64_t u = 0;
  const JsonError ue = v.get_uint(u);
  switch (kind) {
    case Kind::kInteger:
      FUZZ_CHECK(ue == JsonError::kNone || ue == JsonError::kRange);
      break;
    case Kind::kFraction:
      FUZZ_CHECK(ue == JsonError::kNotInteger);
      break;
    default:
      FUZZ_CHECK(ue == JsonError::kType);
      break;
  }
  if (ue == JsonError::kNone) {
    uint64_t w = 0;
    FUZZ_CHECK(v.get_uint(w, u) == JsonError::kNone && w == u);
    if (u > 0) FUZZ_CHECK(v.get_uint(w, u - 1) == JsonError::kRange && w == u);
  }

  int depth = 0;
  tv::JsonArrayIter items;
  FUZZ_CHECK((v.get_array(items) == JsonError::kNone) == (kind == Kind::kArray));
  if (kind == Kind::kArray) {
    size_t n = 0;
    JsonValue item;
    while (items.next(item)) {
      ++n;
      depth = std::max(depth, walk(item));
    }
    FUZZ_CHECK(n == items.size());
    FUZZ_CHECK(!items.next(item));
  }
  tv::JsonMemberIter members;
  FUZZ_CHECK((v.get_object(members) == JsonError::kNone) == (kind == Kind::kObject));
  if (kind == Kind::kObject) {
    std::string_view key;
    JsonValue member;
    while (members.next(key, member)) {
      FUZZ_CHECK(tv::is_valid_utf8(key));
      depth = std::max(depth, walk(member));
    }
  }
  return kind == Kind::kArray || kind == Kind::kObject ? depth + 1 : depth;
}

// Writes v with the accessors' view of it: booleans and fractions carry no
// readable value, negative integers none within get_uint, so each of those
// is written as a fixed stand-in of its kind.
void dump(JsonValue v, tv::JsonWriter& w) {
  switch (v.kind()) {
    case Kind::kNull:
      w.null();
      break;
    case Kind::kBool:
      w.boolean(true);
      break;
    case Kind::kFraction:
      w.number(0.5);
      break;
    case Kind::kInteger: {
      uint64_t u;
      if (v.get_uint(u) == JsonError::kNone) {
        w.u64(u);
      } else {
        w.i64(-1);
      }
      break;
    }
    case Kind::kString: {
      std::string_view s;
      (void)v.get_string(s);
      w.string(s);
      break;
    }
    case Kind::kArray: {
      tv::JsonArrayIter items;
      (void)v.get_array(items);
      w.begin_array();
      JsonValue item;
      while (items.next(item)) dump(item, w);
      w.end_array();
      break;
    }
    case Kind::kObject: {
      tv::JsonMemberIter members;
      (void)v.get_object(members);
      w.begin_object();
      std::string_view key;
      JsonValue member;
      while (members.next(key, member)) {
        w.key(key);
        dump(member, w);
      }
      w.end_object();
      break;
    }
  }
}

constexpr std::string_view kRun[] = {"ctx_id",  "raw_input",     "strategy",
                                     "src_aid", "registry_root", "check"};
constexpr std::string_view kDecompress[] = {"ctx_id", "packet_b64", "registry_root", "precision"};

// What a record reader made of a request record: its error and, without
// one, every field it read.
struct Fields {
  JsonError error = JsonError::kNone;
  uint64_t u[2] = {};
  std::string_view s[3];
  bool b = false;
  bool operator==(const Fields&) const = default;
};

Fields errored(JsonError e) {
  Fields f;
  f.error = e;
  return f;
}

Fields run_fields(tv::RecordReader& rec) {
  using Null = tv::RecordReader::Null;
  Fields f;
  rec.get_uint(0, f.u[0]);
  rec.require(1);
  rec.get_string(1, f.s[0]);
  rec.get_string(2, f.s[1]);
  rec.get_uint(3, f.u[1], UINT32_MAX, Null::kAbsent);
  rec.get_string(4, f.s[2], Null::kAbsent);
  rec.get_bool(5, f.b, Null::kAbsent);
  f.error = rec.error();
  if (f.error == JsonError::kNone) FUZZ_CHECK(rec.has(1));
  return f.error == JsonError::kNone ? f : errored(f.error);
}

Fields decompress_fields(tv::RecordReader& rec) {
  using Null = tv::RecordReader::Null;
  Fields f;
  rec.get_uint(0, f.u[0]);
  rec.require(1);
  rec.get_string(1, f.s[0]);
  rec.get_string(2, f.s[1], Null::kAbsent);
  rec.get_uint(3, f.u[1], 18, Null::kAbsent);
  f.error = rec.error();
  if (f.error == JsonError::kNone) FUZZ_CHECK(rec.has(1));
  return f.error == JsonError::kNone ? f : errored(f.error);
}

// Reads the text as the request records, both from the parsed root and
// straight from the text: the two must agree in error and every field.
template <class Read>
void read_request(std::string_view text, JsonError parsed, JsonValue root,
                  const tv::RecordShape& shape, Read read) {
  tv::JsonDoc own;
  tv::RecordReader direct(text, shape, own);
  const Fields from_text = read(direct);
  if (parsed != JsonError::kNone) {
    FUZZ_CHECK(from_text.error == parsed);
    return;
  }
  tv::RecordReader rec(root, shape);
  FUZZ_CHECK(from_text == read(rec));
}

void read_requests(std::string_view text, JsonError parsed, JsonValue root) {
  read_request(text, parsed, root, tv::RecordShape{kRun, 2, 5}, run_fields);
  read_request(text, parsed, root, tv::RecordShape{kDecompress, 2, 3}, decompress_fields);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  tv::JsonDoc doc;
  const JsonError parsed = doc.parse(text);
  read_requests(text, parsed, doc.root());
  if (parsed != JsonError::kNone) return 0;
  FUZZ_CHECK(tv::is_valid_utf8(text));
  const int depth = walk(doc.root());
  if (depth > tv::JsonWriter::kMaxDepth) return 0;

  std::string written;
  tv::JsonWriter w(written);
  dump(doc.root(), w);
  FUZZ_CHECK(w.ok());
  // A second document alive beside the first takes a parser of its own.
  tv::JsonDoc again;
  FUZZ_CHECK(again.parse(written) == JsonError::kNone);
  std::string rewritten;
  tv::JsonWriter w2(rewritten);
  dump(again.root(), w2);
  FUZZ_CHECK(rewritten == written);
  return 0;
}
