#include "wire/json_reader.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <type_traits>
#include <vector>

#include <simdjson.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "wire/thread_buffers.h"
#include "wire/utf8.h"

namespace tv {

namespace dom = simdjson::dom;
using json_detail::Cursor;

namespace json_detail {

struct ParserSlot {
  dom::parser parser;
  bool busy = false;
};

}  // namespace json_detail

namespace {

using json_detail::ParserSlot;

// The parser's cursors are a document pointer and a tape index; they are
// carried in the headers as plain bytes.
template <class T>
constexpr bool kBoxable = sizeof(T) == sizeof(Cursor) && std::is_trivially_copyable_v<T>;
static_assert(kBoxable<dom::element>);
static_assert(kBoxable<dom::array::iterator>);
static_assert(kBoxable<dom::object::iterator>);

template <class T>
Cursor box(const T& v) {
  return std::bit_cast<Cursor>(v);
}
template <class T>
T unbox(const Cursor& c) {
  return std::bit_cast<T>(c);
}

// Texts up to what a thread's buffers keep (wire/thread_buffers.h) are
// parsed by the thread's own parser, which keeps its buffers; larger ones
// get a parser that is freed afterwards, so one big text does not pin its
// memory in every thread.

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// End of the string that starts with the quote at i, or npos if unclosed.
size_t skip_string(std::string_view t, size_t i) {
  for (size_t j = i + 1; j < t.size(); ++j) {
    if (t[j] == '\\') {
      ++j;
    } else if (t[j] == '"') {
      return j + 1;
    }
  }
  return std::string_view::npos;
}

// Where the first JSON value of t would end, judged by brackets and quotes
// only; npos when it never closes. Used to tell trailing garbage from a
// broken value after the parser reports a structure error.
size_t first_value_end(std::string_view t) {
  size_t i = 0;
  while (i < t.size() && is_ws(t[i])) ++i;
  if (i == t.size()) return std::string_view::npos;
  const char c = t[i];
  if (c == '"') return skip_string(t, i);
  if (c == '{' || c == '[') {
    size_t depth = 0;
    for (size_t j = i; j < t.size(); ++j) {
      const char d = t[j];
      if (d == '"') {
        j = skip_string(t, j);
        if (j == std::string_view::npos) return j;
        --j;
      } else if (d == '{' || d == '[') {
        ++depth;
      } else if (d == '}' || d == ']') {
        if (--depth == 0) return j + 1;
      }
    }
    return std::string_view::npos;
  }
  size_t j = i;
  while (j < t.size() && !is_ws(t[j]) &&
         std::string_view(",:[]{}\"").find(t[j]) == std::string_view::npos) {
    ++j;
  }
  return j;
}

JsonError map_error(simdjson::error_code e) {
  switch (e) {
    case simdjson::SUCCESS:
      return JsonError::kNone;
    case simdjson::UTF8_ERROR:
      return JsonError::kUtf8;
    case simdjson::DEPTH_ERROR:
      return JsonError::kDepth;
    case simdjson::STRING_ERROR:
    case simdjson::UNESCAPED_CHARS:
      return JsonError::kString;
    case simdjson::NUMBER_ERROR:
    case simdjson::NUMBER_OUT_OF_RANGE:
      return JsonError::kNumber;
    case simdjson::CAPACITY:
    case simdjson::MEMALLOC:
      return JsonError::kCapacity;
    default:
      return JsonError::kSyntax;
  }
}

}  // namespace

const char* json_error_name(JsonError e) {
  switch (e) {
    case JsonError::kNone:
      return "none";
    case JsonError::kSyntax:
      return "syntax";
    case JsonError::kTrailing:
      return "trailing";
    case JsonError::kUtf8:
      return "utf8";
    case JsonError::kString:
      return "string";
    case JsonError::kNumber:
      return "number";
    case JsonError::kDepth:
      return "depth";
    case JsonError::kCapacity:
      return "capacity";
    case JsonError::kDuplicateKey:
      return "duplicate_key";
    case JsonError::kType:
      return "type";
    case JsonError::kNotInteger:
      return "not_integer";
    case JsonError::kRange:
      return "range";
    case JsonError::kMissing:
      return "missing";
    case JsonError::kArity:
      return "arity";
  }
  return "unknown";
}

// ---- JsonDoc -----------------------------------------------------------------

JsonDoc::~JsonDoc() { release(); }

void JsonDoc::release() {
  if (slot_ == nullptr) return;
  if (owned_) {
    delete slot_;
  } else {
    slot_->busy = false;
  }
  slot_ = nullptr;
  owned_ = false;
}

JsonError JsonDoc::parse(std::string_view text) {
  release();
  // An empty text is no value; it never reaches the parser with a null pointer.
  if (text.empty()) return JsonError::kSyntax;
  ParserSlot& own = thread_buffers<ParserSlot>();
  if (text.size() <= kKeptBufferBytes && !own.busy) {
    slot_ = &own;
    slot_->busy = true;
  } else {
    slot_ = new ParserSlot;
    owned_ = true;
  }
  dom::parser& parser = slot_->parser;
  dom::element root;
  simdjson::error_code err = parser.parse(text.data(), text.size()).get(root);
  if (err == simdjson::SUCCESS) {
    root_.c_ = box(root);
    return JsonError::kNone;
  }
  if (err != simdjson::TAPE_ERROR) return map_error(err);
  // The parser calls trailing garbage a structure error like any other; a
  // value that parses on its own before it means the garbage is trailing.
  const size_t end = first_value_end(text);
  if (end == std::string_view::npos) return JsonError::kSyntax;
  const std::string_view rest = text.substr(end);
  if (std::all_of(rest.begin(), rest.end(), is_ws)) return JsonError::kSyntax;
  return parser.parse(text.data(), end).error() == simdjson::SUCCESS ? JsonError::kTrailing
                                                                     : JsonError::kSyntax;
}

// ---- JsonValue and iterators ---------------------------------------------------

JsonValue::Kind JsonValue::kind() const {
  switch (unbox<dom::element>(c_).type()) {
    case dom::element_type::ARRAY:
      return Kind::kArray;
    case dom::element_type::OBJECT:
      return Kind::kObject;
    case dom::element_type::INT64:
    case dom::element_type::UINT64:
      return Kind::kInteger;
    case dom::element_type::DOUBLE:
      return Kind::kFraction;
    case dom::element_type::STRING:
      return Kind::kString;
    case dom::element_type::BOOL:
      return Kind::kBool;
    case dom::element_type::NULL_VALUE:
      return Kind::kNull;
  }
  return Kind::kNull;
}

JsonError JsonValue::get_string(std::string_view& out) const {
  return unbox<dom::element>(c_).get_string().get(out) == simdjson::SUCCESS ? JsonError::kNone
                                                                            : JsonError::kType;
}

JsonError JsonValue::get_bool(bool& out) const {
  return unbox<dom::element>(c_).get_bool().get(out) == simdjson::SUCCESS ? JsonError::kNone
                                                                          : JsonError::kType;
}

JsonError JsonValue::get_uint(uint64_t& out, uint64_t max) const {
  const auto e = unbox<dom::element>(c_);
  uint64_t v;
  switch (e.type()) {
    case dom::element_type::UINT64:
      v = e.get_uint64().value_unsafe();
      break;
    case dom::element_type::INT64: {
      const int64_t s = e.get_int64().value_unsafe();
      if (s < 0) return JsonError::kRange;
      v = static_cast<uint64_t>(s);
      break;
    }
    case dom::element_type::DOUBLE:
      return JsonError::kNotInteger;
    default:
      return JsonError::kType;
  }
  if (v > max) return JsonError::kRange;
  out = v;
  return JsonError::kNone;
}

JsonError JsonValue::get_array(JsonArrayIter& out) const {
  dom::array a;
  if (unbox<dom::element>(c_).get_array().get(a) != simdjson::SUCCESS) return JsonError::kType;
  out.cur_ = box(a.begin());
  out.end_ = box(a.end());
  out.size_ = a.size();
  return JsonError::kNone;
}

JsonError JsonValue::get_object(JsonMemberIter& out) const {
  dom::object o;
  if (unbox<dom::element>(c_).get_object().get(o) != simdjson::SUCCESS) return JsonError::kType;
  out.cur_ = box(o.begin());
  out.end_ = box(o.end());
  return JsonError::kNone;
}

bool JsonArrayIter::next(JsonValue& out) {
  auto it = unbox<dom::array::iterator>(cur_);
  if (it == unbox<dom::array::iterator>(end_)) return false;
  out.c_ = box(*it);
  cur_ = box(++it);
  return true;
}

bool JsonMemberIter::next(std::string_view& key, JsonValue& value) {
  auto it = unbox<dom::object::iterator>(cur_);
  if (it == unbox<dom::object::iterator>(end_)) return false;
  key = it.key();
  value.c_ = box(it.value());
  cur_ = box(++it);
  return true;
}

// ---- Flat records ------------------------------------------------------------------

namespace {

// Marks, one bit a byte with the first byte in bit 0, of the bytes among
// the 16 at p that end a run of plain string bytes: a quote, a backslash, a
// control character or a byte above 0x7F.
uint32_t string_stops(const char* p) {
#if defined(__SSE2__)
  const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  // As signed bytes, control characters and bytes above 0x7F are both
  // below 0x20.
  const __m128i stops = _mm_or_si128(
      _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('"')), _mm_cmpeq_epi8(x, _mm_set1_epi8('\\'))),
      _mm_cmplt_epi8(x, _mm_set1_epi8(0x20)));
  return static_cast<uint32_t>(_mm_movemask_epi8(stops));
#else
  uint32_t marks = 0;
  for (unsigned i = 0; i < 16; ++i) {
    const auto c = static_cast<uint8_t>(p[i]);
    const bool stop = c == '"' || c == '\\' || c < 0x20 || c > 0x7F;
    marks |= uint32_t{stop} << i;
  }
  return marks;
#endif
}

// The parser takes texts up to this size and refuses larger ones.
constexpr size_t kParserMaxBytes = 0xFFFFFFFF;

// A cursor over a text that reads the plain parts of JSON; every read
// returns false where the text holds anything else, which the caller then
// leaves to the parser.
class FlatScan {
 public:
  explicit FlatScan(std::string_view t) : p_(t.data()), end_(t.data() + t.size()) {}

  bool at_end() const { return p_ == end_; }
  void skip_ws() {
    while (p_ != end_ && is_ws(*p_)) ++p_;
  }
  bool eat(char c) {
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }

  // A string without escapes or control characters, valid UTF-8. Reads
  // the text 16 bytes at a time; the last block is the text's last 16
  // bytes, its marks shifted past the bytes already read. (The caller makes
  // sure the text has 16 bytes.)
  bool string(std::string_view& out) {
    if (!eat('"')) return false;
    const char* start = p_;
    bool high = false;
    for (;;) {
      const auto left = static_cast<size_t>(end_ - p_);
      uint32_t stops = 0;
      if (left >= 16) {
        stops = string_stops(p_);
      } else if (left > 0) {
        stops = string_stops(end_ - 16) >> (16 - left);
      }
      if (stops == 0) {
        if (left <= 16) return false;  // no closing quote
        p_ += 16;
        continue;
      }
      p_ += std::countr_zero(stops);
      const auto c = static_cast<uint8_t>(*p_);
      if (c == '"') break;
      if (c == '\\' || c < 0x20) return false;
      high = true;
      ++p_;
    }
    out = std::string_view(start, static_cast<size_t>(p_ - start));
    ++p_;
    return !high || is_valid_utf8(out);
  }

  // A string, null, true, false or a whole number of at most 19 digits
  // (below 2^64, so it needs no range check).
  bool value(FlatValue& v) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '"':
        v.kind = JsonValue::Kind::kString;
        return string(v.text);
      case 'n':
        v.kind = JsonValue::Kind::kNull;
        return word("null");
      case 't':
        v.kind = JsonValue::Kind::kBool;
        v.b = true;
        return word("true");
      case 'f':
        v.kind = JsonValue::Kind::kBool;
        v.b = false;
        return word("false");
      default:
        v.kind = JsonValue::Kind::kInteger;
        return whole_number(v.u);
    }
  }

 private:
  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  bool word(std::string_view w) {
    if (static_cast<size_t>(end_ - p_) < w.size() || std::memcmp(p_, w.data(), w.size()) != 0) {
      return false;
    }
    p_ += w.size();
    return true;
  }

  // A "0" ends the number at once: what follows it (a digit, a fraction)
  // is then no member's end, and the record goes to the parser.
  bool whole_number(uint64_t& u) {
    if (p_ == end_ || !is_digit(*p_)) return false;
    u = 0;
    if (*p_ == '0') {
      ++p_;
      return true;
    }
    const char* start = p_;
    uint64_t v = 0;
    while (p_ != end_ && is_digit(*p_)) v = v * 10 + static_cast<uint64_t>(*p_++ - '0');
    u = v;
    return p_ - start <= 19;
  }

  const char* p_;
  const char* end_;
};

// Reads text as an object of the shape's members, each once and plain;
// false when the text holds anything else (then values and present are
// unspecified).
bool read_flat(std::string_view text, const RecordShape& shape, FlatValue* values,
               uint32_t& present) {
  // Texts shorter than a block are left to the parser.
  if (text.size() < 16 || text.size() > kParserMaxBytes) return false;
  const size_t nfields = std::min(shape.names.size(), RecordReader::kMaxFields);
  FlatScan s(text);
  s.skip_ws();
  if (!s.eat('{')) return false;
  s.skip_ws();
  if (!s.eat('}')) {
    do {
      s.skip_ws();
      std::string_view key;
      if (!s.string(key)) return false;
      size_t i = 0;
      while (i < nfields && shape.names[i] != key) ++i;
      if (i == nfields || ((present >> i) & 1) != 0) return false;
      s.skip_ws();
      if (!s.eat(':')) return false;
      s.skip_ws();
      if (!s.value(values[i])) return false;
      present |= uint32_t{1} << i;
      s.skip_ws();
    } while (s.eat(','));
    if (!s.eat('}')) return false;
  }
  s.skip_ws();
  return s.at_end();
}

JsonError flat_string(const FlatValue& v, std::string_view& out) {
  if (v.kind != JsonValue::Kind::kString) return JsonError::kType;
  out = v.text;
  return JsonError::kNone;
}

JsonError flat_bool(const FlatValue& v, bool& out) {
  if (v.kind != JsonValue::Kind::kBool) return JsonError::kType;
  out = v.b;
  return JsonError::kNone;
}

JsonError flat_uint(const FlatValue& v, uint64_t& out, uint64_t max) {
  if (v.kind != JsonValue::Kind::kInteger) return JsonError::kType;
  if (v.u > max) return JsonError::kRange;
  out = v.u;
  return JsonError::kNone;
}

}  // namespace

// ---- RecordReader ----------------------------------------------------------------

namespace {

// Keys outside the record's shape, kept only to find repeats among them.
// Reused per thread; no reader calls out while it fills it. Fetched only
// when a record has such keys, so that the common record pays nothing for it.
struct OtherKeys {
  std::vector<std::string_view> keys;
};

std::vector<std::string_view>& other_keys() { return thread_buffers<OtherKeys>().keys; }

bool has_repeat(std::vector<std::string_view>& keys) {
  if (keys.size() < 2) return false;
  std::sort(keys.begin(), keys.end());
  return std::adjacent_find(keys.begin(), keys.end()) != keys.end();
}

}  // namespace

RecordReader::RecordReader(JsonValue v, const RecordShape& shape) { read(v, shape); }

RecordReader::RecordReader(std::string_view text, const RecordShape& shape, JsonDoc& doc) {
  if (read_flat(text, shape, flat_values_, present_)) {
    flat_ = true;
    return;
  }
  present_ = 0;
  if (const JsonError e = doc.parse(text); e != JsonError::kNone) {
    fail(e);
    return;
  }
  read(doc.root(), shape);
}

void RecordReader::read(JsonValue v, const RecordShape& shape) {
  const size_t nfields = std::min(shape.names.size(), kMaxFields);
  switch (v.kind()) {
    case JsonValue::Kind::kArray: {
      JsonArrayIter it;
      (void)v.get_array(it);
      if (it.size() < shape.min_array || it.size() > std::min(nfields, shape.max_array)) {
        fail(JsonError::kArity);
        return;
      }
      for (size_t i = 0; it.next(values_[i]); ++i) present_ |= uint32_t{1} << i;
      return;
    }
    case JsonValue::Kind::kObject: {
      JsonMemberIter it;
      (void)v.get_object(it);
      std::vector<std::string_view>* others = nullptr;
      std::string_view key;
      JsonValue member;
      while (it.next(key, member)) {
        size_t i = 0;
        while (i < nfields && shape.names[i] != key) ++i;
        if (i == nfields) {
          if (others == nullptr) {
            others = &other_keys();
            others->clear();
          }
          others->push_back(key);
          continue;
        }
        if ((present_ >> i) & 1) {
          fail(JsonError::kDuplicateKey);
          break;
        }
        values_[i] = member;
        present_ |= uint32_t{1} << i;
      }
      if (others == nullptr) return;
      if (error_ == JsonError::kNone && has_repeat(*others)) fail(JsonError::kDuplicateKey);
      others->clear();
      tv::release_large(*others);
      return;
    }
    default:
      fail(JsonError::kType);
      return;
  }
}

void RecordReader::require(size_t field) {
  if (error_ == JsonError::kNone && !((present_ >> field) & 1)) fail(JsonError::kMissing);
}

bool RecordReader::is_null(size_t field) const {
  return flat_ ? flat_values_[field].kind == JsonValue::Kind::kNull : values_[field].is_null();
}

bool RecordReader::take(size_t field, Null null) {
  if (!has(field)) return false;
  if (null == Null::kAbsent && is_null(field)) return false;
  return true;
}

bool RecordReader::get_string(size_t field, std::string_view& out, Null null) {
  if (!take(field, null)) return false;
  std::string_view s;
  const JsonError e = flat_ ? flat_string(flat_values_[field], s) : values_[field].get_string(s);
  if (e != JsonError::kNone) {
    fail(e);
    return false;
  }
  out = s;
  return true;
}

bool RecordReader::get_bool(size_t field, bool& out, Null null) {
  if (!take(field, null)) return false;
  bool v;
  const JsonError e = flat_ ? flat_bool(flat_values_[field], v) : values_[field].get_bool(v);
  if (e != JsonError::kNone) {
    fail(e);
    return false;
  }
  out = v;
  return true;
}

bool RecordReader::get_uint(size_t field, uint64_t& out, uint64_t max, Null null) {
  if (!take(field, null)) return false;
  uint64_t v;
  const JsonError e =
      flat_ ? flat_uint(flat_values_[field], v, max) : values_[field].get_uint(v, max);
  if (e != JsonError::kNone) {
    fail(e);
    return false;
  }
  out = v;
  return true;
}

}  // namespace tv
