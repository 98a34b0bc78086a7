// Strict JSON reading for request records and registry files.
//
// JsonDoc parses one text (one JSON value, white space around it, valid
// UTF-8, no lone surrogate escapes, nesting bounded by the parser's depth
// limit); JsonValue and the iterators walk the result; RecordReader reads a
// record given either as an object of named members or as an array of its
// fields in order. Every failure is a JsonError, so callers and tests can
// tell what was wrong; the operations themselves treat them all alike.
//
// Views handed out (strings, keys, values) point into the JsonDoc and are
// valid until it is destroyed or parses again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace tv {

enum class JsonError : uint8_t {
  kNone = 0,
  kSyntax,        // not a JSON value: empty text, bad token, unbalanced brackets
  kTrailing,      // a complete value followed by more than white space
  kUtf8,          // the text is not valid UTF-8
  kString,        // bad escape, lone surrogate escape or raw control character
  kNumber,        // a number the parser cannot represent (beyond 64 bits, huge exponent)
  kDepth,         // nested deeper than the parser allows
  kCapacity,      // text too large for the parser (or its memory)
  kDuplicateKey,  // a record member given twice
  kType,          // wrong JSON type
  kNotInteger,    // an integer was expected; the number has a fraction or exponent
  kRange,         // an integer outside the field's range (negative included)
  kMissing,       // a required field is absent
  kArity,         // array form with too few or too many elements
};

const char* json_error_name(JsonError e);

namespace json_detail {
// Opaque copy of a parser-side cursor, so the parser's heavy header stays in
// json_reader.cc.
struct alignas(8) Cursor {
  unsigned char bytes[16] = {};
};
struct ParserSlot;
}  // namespace json_detail

class JsonArrayIter;
class JsonMemberIter;

class JsonValue {
 public:
  enum class Kind : uint8_t { kNull, kBool, kInteger, kFraction, kString, kArray, kObject };

  Kind kind() const;
  bool is_null() const { return kind() == Kind::kNull; }

  JsonError get_string(std::string_view& out) const;
  JsonError get_bool(bool& out) const;
  // An integer in [0, max]: kType for a non-number, kNotInteger for a number
  // written with a fraction or an exponent, kRange outside the range.
  JsonError get_uint(uint64_t& out, uint64_t max = UINT64_MAX) const;
  JsonError get_array(JsonArrayIter& out) const;
  JsonError get_object(JsonMemberIter& out) const;

 private:
  friend class JsonDoc;
  friend class JsonArrayIter;
  friend class JsonMemberIter;
  json_detail::Cursor c_;
};

class JsonArrayIter {
 public:
  size_t size() const { return size_; }
  // The next element; false after the last.
  bool next(JsonValue& out);

 private:
  friend class JsonValue;
  json_detail::Cursor cur_, end_;
  size_t size_ = 0;
};

class JsonMemberIter {
 public:
  // The next member, keys unescaped and in text order; repeated keys are
  // all reported. False after the last.
  bool next(std::string_view& key, JsonValue& value);

 private:
  friend class JsonValue;
  json_detail::Cursor cur_, end_;
};

// One parsed text. Borrows the calling thread's parser, so parsing costs no
// allocation once the parser has grown to the texts it meets; very large
// texts, and a second JsonDoc alive on the same thread, get a parser of
// their own instead.
class JsonDoc {
 public:
  JsonDoc() = default;
  ~JsonDoc();
  JsonDoc(const JsonDoc&) = delete;
  JsonDoc& operator=(const JsonDoc&) = delete;

  JsonError parse(std::string_view text);
  // The value of the last parse; only meaningful when it succeeded.
  JsonValue root() const { return root_; }

 private:
  void release();

  json_detail::ParserSlot* slot_ = nullptr;
  bool owned_ = false;
  JsonValue root_;
};

// The fields of a record, in the order of its array form.
struct RecordShape {
  std::span<const std::string_view> names;  // at most RecordReader::kMaxFields
  size_t min_array;                         // fewest elements the array form may have
  // Most elements the array form may have; fields past it are members only.
  size_t max_array = SIZE_MAX;
};

// A member value of the plain kinds, read straight from the text.
// Only the member of its kind is set.
struct FlatValue {
  JsonValue::Kind kind;  // kNull, kBool, kInteger or kString
  bool b;
  uint64_t u;
  std::string_view text;  // a string's bytes (it holds no escapes)
};

// Reads one record. As an object: members named in the shape are taken,
// other keys skipped, any key given twice is kDuplicateKey. As an array: the
// fields in shape order, between min_array and names.size() elements. Any
// other JSON type is kType.
//
// The first error sticks: later reads do nothing once error() is set, so a
// caller reads all fields and checks error() once.
class RecordReader {
 public:
  static constexpr size_t kMaxFields = 12;
  enum class Null : uint8_t { kRefused, kAbsent };  // how a JSON null field reads

  RecordReader(JsonValue v, const RecordShape& shape);
  // The record of a whole text, read exactly as JsonDoc::parse and the
  // constructor above would read it (a parse failure is the error). An
  // object of the shape's members only, each given once with a string
  // without escapes, a whole number of at most 19 digits, null, true or
  // false, is read straight from the text; anything else goes through doc.
  // Views point into text, or into doc when it was used.
  RecordReader(std::string_view text, const RecordShape& shape, JsonDoc& doc);

  JsonError error() const { return error_; }
  // Records e unless an earlier error is already kept.
  void fail(JsonError e) {
    if (error_ == JsonError::kNone) error_ = e;
  }

  bool has(size_t field) const { return error_ == JsonError::kNone && (present_ >> field) & 1; }
  // The raw value of a field for which has() is true, in a record read from
  // a JsonValue (one read from a text holds only plain values: use the
  // typed reads).
  JsonValue value(size_t field) const { return values_[field]; }
  // kMissing when the field is absent.
  void require(size_t field);

  // Typed reads. Each returns true and stores into out when the field is
  // present with the right type; an absent field (or a null one read as
  // Null::kAbsent) returns false and leaves out alone; anything else records
  // the error and returns false.
  bool get_string(size_t field, std::string_view& out, Null null = Null::kRefused);
  bool get_uint(size_t field, uint64_t& out, uint64_t max = UINT64_MAX, Null null = Null::kRefused);
  bool get_bool(size_t field, bool& out, Null null = Null::kRefused);

 private:
  void read(JsonValue v, const RecordShape& shape);
  bool take(size_t field, Null null);
  bool is_null(size_t field) const;

  JsonValue values_[kMaxFields];
  FlatValue flat_values_[kMaxFields];
  bool flat_ = false;  // the fields are in flat_values_
  uint32_t present_ = 0;
  JsonError error_ = JsonError::kNone;
};

}  // namespace tv
