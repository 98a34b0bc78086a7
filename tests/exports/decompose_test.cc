#include "compress/decompose.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/hex.h"
#include "tesseravolta_veziza.h"
#include "wire/bytes.h"

namespace {

using tv_test::from_hex;
using tv_test::slots;
using tv_test::to_hex;

// Holds what the table expects and also what read_reply parses. The table's template must go
// through slots() before a comparison, while a parsed reply already has the real slot byte.
struct Expected {
  std::string ts_text;
  std::string template_text;  // "◇" stands for the slot byte
  std::vector<std::string> values;
};

struct Case {
  const char* name;
  std::string input;
  std::optional<Expected> expected;  // nullopt: decomposition fails
};

const std::vector<Case>& cases() {
  static const std::vector<Case> kCases = {
      {"worked example with source prefix",
       "17;dev7.U.AYvP5WgA|t1>ok.Cel:yC|p1>ok.Pa:GvVq|&u4pruyd|@aGk",
       Expected{"AYvP5WgA",
                "dev7.U.{TS}|t1>◇:◇|p1>◇:◇|&u4pruyd|@aGk|",
                {"ok.Cel", "yC", "ok.Pa", "GvVq"}}},
      {"worked example without prefix", "dev7.U.AYvP5WgA|t1>ok.Cel:yC|p1>ok.Pa:GvVq|&u4pruyd|@aGk",
       Expected{"AYvP5WgA",
                "dev7.U.{TS}|t1>◇:◇|p1>◇:◇|&u4pruyd|@aGk|",
                {"ok.Cel", "yC", "ok.Pa", "GvVq"}}},
      {"no segments", "a.b|", Expected{"b", "a.{TS}||", {}}},
      {"empty head and time text", ".|", Expected{"", ".{TS}||", {}}},
      {"cut at the first ; only", "1;2;a.b|", Expected{"b", "2;a.{TS}||", {}}},
      {"empty pieces vanish", "h.s.T||x>y:1||", Expected{"T", "h.s.{TS}|x>◇:◇|", {"y", "1"}}},
      {"last : splits", "h.T|x>a:b:c|", Expected{"T", "h.{TS}|x>◇:◇|", {"a:b", "c"}}},
      {"no : stays whole", "h.T|x>y|", Expected{"T", "h.{TS}|x>y|", {}}},
      {"no : after the > stays whole", "h.T|a:b>c|", Expected{"T", "h.{TS}|a:b>c|", {}}},
      {"first > splits", "h.T|x>>y:1|", Expected{"T", "h.{TS}|x>◇:◇|", {">y", "1"}}},
      {"empty state and value", "h.T|>:|", Expected{"T", "h.{TS}|>◇:◇|", {"", ""}}},
      {"prefix may hold anything", std::string("a\x01{TS};h.T|x>y:1|"),
       Expected{"T", "h.{TS}|x>◇:◇|", {"y", "1"}}},
      {"parts of a time mark are text", "h{.T{T|{TS|x>y:{T|a{TS",
       Expected{"T{T", "h{.{TS}|{TS|x>◇:◇|a{TS|", {"y", "{T"}}},
      {"last piece without a closing |", "h.T|x>y:1", Expected{"T", "h.{TS}|x>◇:◇|", {"y", "1"}}},
      {"header without .", "a|x>y:1|", std::nullopt},
      {"no |", "a.b.c", std::nullopt},
      {"nothing after ;", "5;", std::nullopt},
      {"empty", "", std::nullopt},
      // The slot byte or a time mark in the text would shift values into the
      // wrong slots when the template is filled again.
      {"slot byte in a value", std::string("h.T|x>y:\x01|"), std::nullopt},
      {"slot byte in a state", std::string("h.T|x>\x01:1|"), std::nullopt},
      {"slot byte in the time text", std::string("h.\x01|"), std::nullopt},
      {"slot byte in a plain piece", std::string("h.T|\x01|"), std::nullopt},
      {"time mark in the head", "h{TS}.T|x>y:1|", std::nullopt},
      {"time mark in a value", "h.T|x>y:{TS}|", std::nullopt},
      {"time mark in a plain piece", "h.T|{TS}|", std::nullopt},
  };
  return kCases;
}

// Runs each input through both overloads, the one returning a result and the one filling an output
// that is kept from case to case. Values left from an earlier row would make a later comparison
// fail.
TEST(DecomposeFact, Cases) {
  tv::DecomposedFact reused;  // also shows that a reused output starts clean
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    auto fact = tv::decompose_fact(c.input);
    const bool ok = tv::decompose_fact(c.input, reused).ok();
    ASSERT_EQ(fact.ok(), c.expected.has_value());
    ASSERT_EQ(ok, c.expected.has_value());
    // After a failure nothing is said about the content of the output, so only the status is
    // checked.
    if (!c.expected) continue;
    for (const tv::DecomposedFact* f : {&*fact, &reused}) {
      EXPECT_EQ(f->ts_text, c.expected->ts_text);
      // Compared as hex so that the unprintable slot byte can be seen in a failure message.
      EXPECT_EQ(to_hex(f->template_text), to_hex(slots(c.expected->template_text)));
      EXPECT_EQ(std::vector<std::string>(f->values.begin(), f->values.end()), c.expected->values);
    }
  }
}

// Reads a reply as a host would, checking every declared length against the
// bytes that remain.
std::optional<Expected> read_reply(std::string_view reply) {
  tv::ByteReader r(reply);
  uint32_t t, p, v;
  std::string_view ts, tmpl;
  // The reply opens with three 32-bit numbers: time text length, template length and value count.
  // The || chain stops at the first failed read and keeps the reads in wire order, so both lengths
  // are known before they are used.
  if (!r.u32(t) || !r.u32(p) || !r.u32(v) || !r.bytes(t, ts) || !r.bytes(p, tmpl)) {
    return std::nullopt;
  }
  Expected e{std::string(ts), std::string(tmpl), {}};
  // The count is not checked up front; one that is too high runs out of bytes in lp_bytes and ends
  // the loop with nullopt.
  for (uint32_t i = 0; i < v; ++i) {
    std::string_view value;
    if (!r.lp_bytes(value)) return std::nullopt;
    e.values.emplace_back(value);
  }
  // Bytes left over mean that the declared lengths do not cover the whole reply, which is also a
  // failure.
  if (!r.at_end()) return std::nullopt;
  return e;
}

// The 36 bytes are 12 for the three numbers, 1 for the time text "b", 13 for the template, and 5
// for each of the two values (a 4-byte length and one character).
TEST(AutoDecomposeInput, WorkedReplyByteForByte) {
  const std::string in = "a.b|x>y:1|";
  const std::string expected = from_hex(
      "00 00 00 01  00 00 00 0D  00 00 00 02  62"
      "61 2E 7B 54 53 7D 7C 78 3E 01 3A 01 7C"  // a.{TS}|x>◇:◇|
      "00 00 00 01 79  00 00 00 01 31");
  ASSERT_EQ(expected.size(), 36u);

  // The four spare bytes hold a filler, which shows that nothing is written behind the reply.
  std::string out(40, '\x55');
  EXPECT_EQ(tv_auto_decompose_input(in.data(), in.size(), out.data(), out.size()), 36);
  EXPECT_EQ(to_hex(out.substr(0, 36)), to_hex(expected));
  EXPECT_EQ(out.substr(36), std::string(4, '\x55'));

  std::string exact(36, '\0');
  EXPECT_EQ(tv_auto_decompose_input(in.data(), in.size(), exact.data(), exact.size()), 36);
  EXPECT_EQ(exact, expected);

  // One byte too few returns the needed size negated and leaves the buffer as it was. A null
  // buffer is answered the same way, even with a capacity of 1000.
  std::string short_buf(35, '\x55');
  EXPECT_EQ(tv_auto_decompose_input(in.data(), in.size(), short_buf.data(), 35), -36);
  EXPECT_EQ(short_buf, std::string(35, '\x55'));
  EXPECT_EQ(tv_auto_decompose_input(in.data(), in.size(), nullptr, 1000), -36);
}

TEST(AutoDecomposeInput, ReplyMatchesDecomposition) {
  std::string out(512, '\0');
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const int32_t n =
        tv_auto_decompose_input(c.input.data(), c.input.size(), out.data(), out.size());
    if (!c.expected) {
      EXPECT_EQ(n, 0);
      continue;
    }
    ASSERT_GT(n, 0);
    auto reply = read_reply(std::string_view(out.data(), static_cast<size_t>(n)));
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->ts_text, c.expected->ts_text);
    EXPECT_EQ(reply->template_text, slots(c.expected->template_text));
    EXPECT_EQ(reply->values, c.expected->values);
  }
}

TEST(AutoDecomposeInput, RefusedInputs) {
  char out[64];
  static const struct {
    const char* name;
    std::string_view input;
  } kRefused[] = {
      {"not UTF-8 before any splitting", std::string_view("a.b|x>y:\xC3|", 10)},
      {"overlong encoding", std::string_view("a.b|\xC0\xAF|", 7)},
      {"surrogate", std::string_view("a.b|\xED\xA0\x80|", 8)},
      {"does not decompose", "a|x>y:1|"},
  };
  for (const auto& c : kRefused) {
    EXPECT_EQ(tv_auto_decompose_input(c.input.data(), c.input.size(), out, sizeof out), 0)
        << c.name;
  }
  EXPECT_EQ(tv_auto_decompose_input(nullptr, 10, out, sizeof out), 0);
  EXPECT_EQ(tv_auto_decompose_input("a.b|", 0, out, sizeof out), 0);
  // Valid multi-byte UTF-8 goes through untouched.
  const std::string umlaut = "h.T|x>\xC3\xA4.C:1|";
  EXPECT_GT(tv_auto_decompose_input(umlaut.data(), umlaut.size(), out, sizeof out), 0);
}

}  // namespace
