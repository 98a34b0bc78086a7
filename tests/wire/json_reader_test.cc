/*
 * Feeds JSON texts to a parser and to a record reader built on it, and checks both the values read
 * and which error comes back. A parsed document hands out values and iterators, and the record
 * reader picks fields by their index in a list of names. Records are read in two ways, from a
 * parsed document and straight from the text, and the tests hold the second to the decisions of
 * the first. Most cases sit in tables that pair a text with the expected error.
 */
#include "wire/json_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tv {
namespace {

using namespace std::string_literals;

// {"a":{"a":...1...}} with n objects.
std::string nest_objects(size_t n) {
  // The innermost 1 takes a level of its own in the depth limit: 1023 objects around it pass and
  // 1024 fail, while 1024 nested arrays with nothing inside still pass.
  std::string s;
  for (size_t i = 0; i < n; ++i) s += "{\"a\":";
  s += "1";
  s.append(n, '}');
  return s;
}

TEST(JsonReader, ParseTellsFaultsApart) {
  // The two number cases lie one step outside what 64 bits hold: 18446744073709551616 is 2^64 and
  // -9223372036854775809 is one below the smallest signed value. Both fail in the parse already,
  // before anyone asks for a type. Where a text has several faults, the table also fixes which one
  // is reported.
  static const struct {
    std::string text;
    JsonError want;
  } kCases[] = {
      {"{}", JsonError::kNone},
      {" \t\r\n[1, \"a\", null] \n\t\r ", JsonError::kNone},
      {"\"\\ud83d\\ude00\"", JsonError::kNone},  // a proper surrogate pair
      {"\"\\u0000\"", JsonError::kNone},
      {"", JsonError::kSyntax},
      {"  \n", JsonError::kSyntax},
      {"{", JsonError::kSyntax},
      {"[1,]", JsonError::kSyntax},
      {"{\"a\":1,}", JsonError::kSyntax},
      {"tru", JsonError::kSyntax},
      {"]", JsonError::kSyntax},
      {"[1,] x", JsonError::kSyntax},  // broken value first, not trailing garbage
      {"\"abc", JsonError::kSyntax},
      {"{} x", JsonError::kTrailing},
      {"{}x", JsonError::kTrailing},
      {"[1] [2]", JsonError::kTrailing},
      {"1 2", JsonError::kTrailing},
      {"{\"a\":\"}\"} }", JsonError::kTrailing},
      {"{}\v", JsonError::kTrailing},          // only space, tab, LF and CR are white space
      {"\xEF\xBB\xBF{}", JsonError::kSyntax},  // no byte order mark either
      {"\"\xFF\"", JsonError::kUtf8},
      {"{\"a\":\"\xC0\xAF\"}", JsonError::kUtf8},  // overlong
      {"\"\xED\xA0\x80\"", JsonError::kUtf8},      // encoded surrogate
      {"\"\\ud800\"", JsonError::kString},         // lone high surrogate
      {"\"\\udc00\"", JsonError::kString},         // lone low surrogate
      {"\"\\ud800\\u0041\"", JsonError::kString},
      {"\"\\x\"", JsonError::kString},
      {"\"a\x01\"", JsonError::kString},  // raw control character
      {"18446744073709551616", JsonError::kNumber},
      {"-9223372036854775809", JsonError::kNumber},
      {std::string(1024, '[') + std::string(1024, ']'), JsonError::kNone},
      {std::string(1025, '[') + std::string(1025, ']'), JsonError::kDepth},
      {nest_objects(1023), JsonError::kNone},
      {nest_objects(1024), JsonError::kDepth},
  };
  for (const auto& c : kCases) {
    JsonDoc doc;
    // Names are compared instead of enum values so that a failure prints readable text. One side
    // is made a std::string, as two plain char pointers would be compared by address.
    EXPECT_EQ(json_error_name(doc.parse(c.text)), std::string(json_error_name(c.want)))
        << c.text.substr(0, 40);
  }
}

// These texts all parse; the errors come from asking for an unsigned integer. The written form
// decides, not the value: 1.0 and 1e2 are refused although both are whole, and -0 is taken as 0.
// The limit is inclusive, so with a max of 4294967295 that number passes and 4294967296 is out of
// range.
TEST(JsonReader, UnsignedIntegers) {
  static const struct {
    const char* text;
    uint64_t max;
    JsonError want;
    uint64_t value;
  } kCases[] = {
      {"0", UINT64_MAX, JsonError::kNone, 0},
      {"-0", UINT64_MAX, JsonError::kNone, 0},
      {"18446744073709551615", UINT64_MAX, JsonError::kNone, UINT64_MAX},
      {"9223372036854775807", UINT64_MAX, JsonError::kNone, 9223372036854775807u},
      {"4294967295", 4294967295u, JsonError::kNone, 4294967295u},
      {"4294967296", 4294967295u, JsonError::kRange, 0},
      {"-1", UINT64_MAX, JsonError::kRange, 0},
      {"1.0", UINT64_MAX, JsonError::kNotInteger, 0},
      {"1e2", UINT64_MAX, JsonError::kNotInteger, 0},
      {"10E0", UINT64_MAX, JsonError::kNotInteger, 0},
      {"\"1\"", UINT64_MAX, JsonError::kType, 0},
      {"null", UINT64_MAX, JsonError::kType, 0},
      {"true", UINT64_MAX, JsonError::kType, 0},
  };
  for (const auto& c : kCases) {
    JsonDoc doc;
    ASSERT_EQ(doc.parse(c.text), JsonError::kNone) << c.text;
    // A marker value: a failed read must leave the caller's variable as it was.
    uint64_t v = 12345;
    EXPECT_EQ(doc.root().get_uint(v, c.max), c.want) << c.text;
    if (c.want == JsonError::kNone)
      EXPECT_EQ(v, c.value) << c.text;
    else
      EXPECT_EQ(v, 12345u) << c.text;
  }
}

TEST(JsonReader, StringsAreUnescapedAndMayHoldNul) {
  JsonDoc doc;
  ASSERT_EQ(doc.parse(R"("a\u0001\"\\\/\n\u00e9\ud83d\ude00\u0000z")"), JsonError::kNone);
  std::string_view s;
  ASSERT_EQ(doc.root().get_string(s), JsonError::kNone);
  // The s suffix keeps the literal's full length; without it the comparison would end at the NUL
  // and miss the z.
  EXPECT_EQ(s, "a\x01\"\\/\n\xC3\xA9\xF0\x9F\x98\x80\0z"s);
  uint64_t v;
  EXPECT_EQ(doc.root().get_uint(v), JsonError::kType);
}

TEST(JsonReader, IteratesArraysAndMembersInOrderWithRepeats) {
  JsonDoc doc;
  ASSERT_EQ(doc.parse(R"({"b":[1,"x",{}],"a":null,"b":2,"\u0062":3})"), JsonError::kNone);
  JsonMemberIter members;
  ASSERT_EQ(doc.root().get_object(members), JsonError::kNone);
  std::vector<std::string> keys;
  std::string_view key;
  JsonValue value, first;
  while (members.next(key, value)) {
    // The value is overwritten on each step, so the first one is copied out. The copy has to stay
    // usable after the iteration has moved on.
    if (keys.empty()) first = value;
    keys.emplace_back(key);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"b", "a", "b", "b"}));

  JsonArrayIter items;
  ASSERT_EQ(first.get_array(items), JsonError::kNone);
  // The size is known before the first element is taken.
  EXPECT_EQ(items.size(), 3u);
  std::vector<JsonValue::Kind> kinds;
  while (items.next(value)) kinds.push_back(value.kind());
  EXPECT_EQ(kinds,
            (std::vector<JsonValue::Kind>{JsonValue::Kind::kInteger, JsonValue::Kind::kString,
                                          JsonValue::Kind::kObject}));
  // Asking for the wrong container kind is a type error, even into iterators that were used
  // before.
  EXPECT_EQ(doc.root().get_array(items), JsonError::kType);
  EXPECT_EQ(first.get_object(members), JsonError::kType);
}

// A request-like record: ctx, text (required), mode, id (u32 or null).
constexpr std::string_view kNames[] = {"ctx", "text", "mode", "id"};
// The position of a name is the index the reader's calls use, and also the element's place in the
// array form. That form takes two to four elements: [5] fails with kArity, [5,"t"] passes, and a
// fifth element fails again.
constexpr RecordShape kShape{kNames, 2};

// The strings are copies, not views, so a Req stays valid after the document it was read from is
// destroyed at the end of the helper functions. The defaults are what an absent field leaves
// behind.
struct Req {
  uint64_t ctx = 0;
  std::string text;
  std::string mode;
  // Signed 64 bits hold every 32-bit id and still leave -1 free as a mark.
  int64_t id = -1;  // -1: absent or null
};

// Shared by both ways of reading, so that a difference in their results can only come from the
// reader and not from the field list. The indexes must follow the order of kNames.
void read_fields(RecordReader& r, Req& req) {
  r.get_uint(0, req.ctx);
  // Without this, {} would read as a success with an empty text.
  r.require(1);
  std::string_view s;
  // The view is used only after a true result; on absence or error the field keeps its default.
  if (r.get_string(1, s)) req.text = s;
  if (r.get_string(2, s)) req.mode = s;
  uint64_t id;
  // Only id accepts null as absent, which leaves -1. A null mode or text is a type error.
  if (r.get_uint(3, id, 4294967295u, RecordReader::Null::kAbsent))
    req.id = static_cast<int64_t>(id);
}

// Works in two steps, and the order decides the error: a text that does not parse returns the
// parser's error and no record is read, so a missing field is reported only for valid JSON.
JsonError read_req(std::string_view json, Req& req) {
  JsonDoc doc;
  if (JsonError e = doc.parse(json); e != JsonError::kNone) return e;
  RecordReader r(doc.root(), kShape);
  read_fields(r, req);
  return r.error();
}

// The same through the reader of a whole text.
JsonError read_req_text(std::string_view json, Req& req) {
  // The document is declared before the reader that is given it, so it is destroyed after it.
  JsonDoc doc;
  RecordReader r(json, kShape, doc);
  read_fields(r, req);
  return r.error();
}

// A request text and what reading it gives.
struct ReqCase {
  // Everything after the expected error has the default of a Req, so a failing case needs only its
  // text and error.
  std::string json;
  JsonError want;
  uint64_t ctx = 0;
  const char* text = "";
  const char* mode = "";
  int64_t id = -1;
};

// The fields read, when the case and the read both succeed.
void expect_fields(const ReqCase& c, JsonError got, const Req& req) {
  // A mismatch of errors is already reported by the caller, and after a failure the fields may be
  // half filled, so there is nothing to compare.
  if (c.want != JsonError::kNone || got != JsonError::kNone) return;
  EXPECT_EQ(req.ctx, c.ctx) << c.json;
  EXPECT_EQ(req.text, c.text) << c.json;
  EXPECT_EQ(req.mode, c.mode) << c.json;
  EXPECT_EQ(req.id, c.id) << c.json;
}

TEST(JsonReader, RecordObjectAndArrayForms) {
  // In the object form the order is free and unknown members are skipped, but they still count as
  // repeats: x given twice fails though no field is named x. In the array form the place decides,
  // so ["t",5] fails on the type of ctx.
  static const ReqCase kCases[] = {
      {R"({"text":"t"})", JsonError::kNone, 0, "t", "", -1},
      {R"({"id":7,"mode":"m","text":"t","ctx":3,"other":[{}],"more":1})", JsonError::kNone, 3, "t",
       "m", 7},
      {R"({"text":"t","id":null})", JsonError::kNone, 0, "t", "", -1},
      {R"([5,"t"])", JsonError::kNone, 5, "t", "", -1},
      {R"([5,"t","m",9])", JsonError::kNone, 5, "t", "m", 9},
      {R"([5,"t","m",null])", JsonError::kNone, 5, "t", "m", -1},
      {R"({})", JsonError::kMissing},
      {R"({"ctx":1})", JsonError::kMissing},
      {R"({"text":"t","text":"u"})", JsonError::kDuplicateKey},
      {R"({"text":"t","te\u0078t":"u"})", JsonError::kDuplicateKey},    // same key once unescaped
      {R"({"text":"t","x":1,"y":2,"x":3})", JsonError::kDuplicateKey},  // unknown keys too
      {R"({"text":null})", JsonError::kType},
      {R"({"text":"t","mode":null})", JsonError::kType},
      {R"({"text":"t","ctx":"1"})", JsonError::kType},
      {R"({"text":"t","ctx":-1})", JsonError::kRange},
      {R"({"text":"t","ctx":1.5})", JsonError::kNotInteger},
      {R"({"text":"t","ctx":2e1})", JsonError::kNotInteger},
      {R"({"text":"t","id":4294967296})", JsonError::kRange},
      {R"({"text":"t","id":"7"})", JsonError::kType},
      {R"(["t",5])", JsonError::kType},
      {R"([5])", JsonError::kArity},
      {R"([])", JsonError::kArity},
      {R"([5,"t","m",1,2])", JsonError::kArity},
      {R"("t")", JsonError::kType},
      {R"(null)", JsonError::kType},
  };
  for (const auto& c : kCases) {
    Req req;
    const JsonError e = read_req(c.json, req);
    EXPECT_EQ(json_error_name(e), std::string(json_error_name(c.want))) << c.json;
    expect_fields(c, e, req);
  }
}

// A record read from its text decides as the parser and the record reader
// do, whether it is read straight from the text (plain members) or handed
// on to the parser: escapes, repeats, numbers and strings the direct read
// does not take, and texts that are no JSON at all.
TEST(JsonReader, RecordFromTextReadsAsTheParser) {
  // 9999999999999999999 is above the signed 64-bit maximum but fits unsigned, and
  // 18446744073709551615 is the last number that does. A bad byte after the closing brace is
  // reported as kUtf8, not as kTrailing. The case with a NUL needs the s suffix, or its text would
  // end there.
  static const ReqCase kCases[] = {
      {R"({"text":"t"})", JsonError::kNone, 0, "t"},
      {" \t\r\n{ \"ctx\" : 3 ,\n\"text\":\"t\",\"mode\":\"m\",\"id\":null}\r\n", JsonError::kNone,
       3, "t", "m"},
      {R"({"ctx":0,"text":"","id":4294967295})", JsonError::kNone, 0, "", "", 4294967295},
      {R"({"ctx":9999999999999999999,"text":"t"})", JsonError::kNone, 9999999999999999999u, "t"},
      {R"({"ctx":18446744073709551615,"text":"t"})", JsonError::kNone, UINT64_MAX, "t"},
      {R"({"ctx":18446744073709551616,"text":"t"})", JsonError::kNumber},
      {R"({"ctx":-0,"text":"t"})", JsonError::kNone, 0, "t"},
      {R"({"ctx":01,"text":"t"})", JsonError::kNumber},
      {R"({"ctx":0.0,"text":"t"})", JsonError::kNotInteger},
      {R"({"ctx":1e2,"text":"t"})", JsonError::kNotInteger},
      {R"({"ctx":-1,"text":"t"})", JsonError::kRange},
      {R"({"ctx":true,"text":"t"})", JsonError::kType},
      {R"({"text":false})", JsonError::kType},
      {R"({"text":nul})", JsonError::kSyntax},
      {R"({"text":nullx})", JsonError::kSyntax},
      {R"({"text":"a long text of more than eight bytes \u00e9 and \"quotes\""})", JsonError::kNone,
       0, "a long text of more than eight bytes \xC3\xA9 and \"quotes\""},
      {"{\"text\":\"caf\xC3\xA9 and more than eight bytes\"}", JsonError::kNone, 0,
       "caf\xC3\xA9 and more than eight bytes"},
      {"{\"text\":\"bad \xC3 byte in a longer text\"}", JsonError::kUtf8},
      {"{\"text\":\"tab\tinside\"}", JsonError::kString},
      {"{\"text\":\"nul\0inside\"}"s, JsonError::kString},
      {"{\"text\":\"t\"}\xFF", JsonError::kUtf8},
      {R"({"te\u0078t":"t"})", JsonError::kNone, 0, "t"},
      {R"({"text":"t","te\u0078t":"u"})", JsonError::kDuplicateKey},
      {R"({"text":"t","text":"u"})", JsonError::kDuplicateKey},
      {R"({"ctx":1,"text":"t","ctx":1})", JsonError::kDuplicateKey},
      {R"({"text":"t","other":"o"})", JsonError::kNone, 0, "t"},
      {R"({"text":"t","x":1,"x":2})", JsonError::kDuplicateKey},
      {R"({"text":"t","x":[1,{"y":null}]})", JsonError::kNone, 0, "t"},
      {R"({"text":"t"} x)", JsonError::kTrailing},
      {R"({"text":"t"}})", JsonError::kTrailing},
      {R"({"text":"t"},)", JsonError::kTrailing},
      {R"({"text":"t",})", JsonError::kSyntax},
      {R"({"text":"t")", JsonError::kSyntax},
      {R"({"text":"t)", JsonError::kSyntax},
      {R"({"text":"an unclosed text of some length)", JsonError::kSyntax},
      {"{\"text\":\"ends in \xC3\xA9\"}", JsonError::kNone, 0, "ends in \xC3\xA9"},
      {"{\"text\":\"ends in \xC3\"}", JsonError::kUtf8},
      {R"({"text" "t"})", JsonError::kSyntax},
      {R"({,"text":"t"})", JsonError::kSyntax},
      {R"({})", JsonError::kMissing},
      {R"([7,"t"])", JsonError::kNone, 7, "t"},
      {R"("t")", JsonError::kType},
      {"", JsonError::kSyntax},
  };
  for (const auto& c : kCases) {
    // A Req for each way, so that neither read can fill in fields for the other.
    Req direct, parsed;
    const JsonError e = read_req_text(c.json, direct);
    EXPECT_EQ(json_error_name(e), std::string(json_error_name(c.want))) << c.json;
    JsonDoc doc;
    const JsonError parse_error = doc.parse(c.json);
    // The expected error is worked out in the order read_req uses: the parser's error if there is
    // one, otherwise the record reader's. This ties the direct read to the parser, beside the
    // fixed expectation in the table.
    EXPECT_EQ(e, parse_error != JsonError::kNone ? parse_error : read_req(c.json, parsed))
        << c.json;
    expect_fields(c, e, direct);
  }
}

// Strings of every length across the blocks the direct read takes, with
// a byte it must stop at in every place: the same decision as the parser's.
TEST(JsonReader, RecordFromTextStringsOfEveryLength) {
  const std::string kStops[] = {"", "\\\"", "\\n", "\\u00e9", "\xC3\xA9", "\xC3", "\t", "\""};
  for (size_t n = 0; n <= 40; ++n) {
    for (const std::string& stop : kStops) {
      // Without a stop byte the position makes no difference, so a step of n + 1 ends the loop
      // after one round. Otherwise each place is tried, including the one behind the last letter:
      // n = 3 gives 0, 1, 2 and 3.
      for (size_t at = 0; at <= n; at += stop.empty() ? n + 1 : 1) {
        std::string value(n, 'a');
        value.insert(at, stop);
        const std::string json = "{\"text\":\"" + value + "\"}";
        Req direct, parsed;
        const JsonError e = read_req_text(json, direct);
        JsonDoc doc;
        const JsonError parse_error = doc.parse(json);
        ASSERT_EQ(e, parse_error != JsonError::kNone ? parse_error : read_req(json, parsed))
            << json;
        if (e == JsonError::kNone) {
          EXPECT_EQ(direct.text, parsed.text) << json;
        }
      }
      // Cut before the closing quote: never a string.
      const std::string open = "{\"text\":\"" + std::string(n, 'a') + stop;
      // With the bare quote the string does close here, but the object is still open, so an error
      // is due in that case too.
      Req req;
      EXPECT_NE(read_req_text(open, req), JsonError::kNone) << open;
    }
  }
}

TEST(JsonReader, FirstErrorSticks) {
  JsonDoc doc;
  // Both members have the wrong type, so the second read would fail by itself as well.
  ASSERT_EQ(doc.parse(R"({"ctx":"x","text":5})"), JsonError::kNone);
  RecordReader r(doc.root(), kShape);
  uint64_t ctx = 0;
  std::string_view text;
  EXPECT_FALSE(r.get_uint(0, ctx));
  EXPECT_FALSE(r.get_string(1, text));
  // After the first error the reader reports text as not there, although the object holds it.
  // Requiring it must not replace kType with kMissing.
  r.require(1);
  EXPECT_EQ(r.error(), JsonError::kType);
  EXPECT_FALSE(r.has(1));
}

// The outer document is read only after a second one was parsed and destroyed on the same thread.
// If the two shared storage, the outer one would now give back the wrong string or none.
TEST(JsonReader, NestedDocumentsOnOneThreadStayIndependent) {
  JsonDoc outer;
  ASSERT_EQ(outer.parse(R"(["outer"])"), JsonError::kNone);
  {
    JsonDoc inner;
    ASSERT_EQ(inner.parse(R"(["inner"])"), JsonError::kNone);
    JsonArrayIter it;
    JsonValue v;
    std::string_view s;
    ASSERT_EQ(inner.root().get_array(it), JsonError::kNone);
    ASSERT_TRUE(it.next(v));
    ASSERT_EQ(v.get_string(s), JsonError::kNone);
    EXPECT_EQ(s, "inner");
  }
  JsonArrayIter it;
  JsonValue v;
  std::string_view s;
  ASSERT_EQ(outer.root().get_array(it), JsonError::kNone);
  ASSERT_TRUE(it.next(v));
  ASSERT_EQ(v.get_string(s), JsonError::kNone);
  EXPECT_EQ(s, "outer");

  // A large text takes a parser of its own and leaves the thread's intact.
  std::string big = "[\"" + std::string((size_t{1} << 20) + 10, 'x') + "\"]";
  // The text is 2^20 + 14 bytes long: the letters plus two quotes and two brackets.
  JsonDoc large;
  EXPECT_EQ(large.parse(big), JsonError::kNone);
  // Getting the array again starts the iterator over at the first element, so the same document
  // can be read a second time.
  EXPECT_EQ(outer.root().get_array(it), JsonError::kNone);
  ASSERT_TRUE(it.next(v));
  ASSERT_EQ(v.get_string(s), JsonError::kNone);
  EXPECT_EQ(s, "outer");
}

}  // namespace
}  // namespace tv
