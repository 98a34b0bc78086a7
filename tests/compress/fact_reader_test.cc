#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "compress/fact_reader.h"

namespace {

using tv::read_fact_text;
using tv::read_value_text;
using tv::Reading;
using tv::ReadingField;

// Renders a reading as "key=value;" in key order, to compare with a line.
std::string render(const Reading& r) {
  std::string s;
  for (const auto& f : r) {
    s += f.key + "=";
    switch (f.kind) {
      case ReadingField::Kind::kString:
        s += "'" + f.text + "'";
        break;
      case ReadingField::Kind::kUnsigned:
        s += std::to_string(f.u);
        break;
      case ReadingField::Kind::kNumber:
        s += std::to_string(f.d);
        break;
    }
    s += ";";
  }
  return s;
}

TEST(FactReader, Texts) {
  static const struct {
    const char* text;
    const char* fields;
  } kCases[] = {
      {"dev7.U.AYvP5WgA|t1>ok.Cel:yC|p1>ok.Pa:GvVq|&u4pruyd|@aGk",
       "geohash='u4pruyd';id='dev7';msg='hi';s='U';s1_id='t1';s1_s='ok';s1_u='Cel';s1_v=0.214600;"
       "s2_id='p1';s2_s='ok';s2_u='Pa';s2_v=1013.250000;t_raw=1700000000000;"},
      // A rebuilt text closes the message with "|".
      {"dev7.U.AYvP5WgA|&u4pruyd|@aGk|",
       "geohash='u4pruyd';id='dev7';msg='hi';s='U';t_raw=1700000000000;"},
      {"a.b.c|x>y:1|@aGk@more", "id='a';msg='hi';s='b';s1_id='x';s1_s='y';s1_u='';s1_v=0.000100;"},
      {"a.b|@", "id='a';msg='';s='b';"},
      // No ":" after ">": skipped without advancing n.
      {"h.s.AAAAAAAA|x>y|z>a.b.c:A|",
       "id='h';s='s';s1_id='z';s1_s='a';s1_u='b.c';s1_v=0.003600;t_raw=0;"},
      // The last ":" splits the value; the first "." splits state and unit.
      {"h.s|x>a:b.c:-1|", "id='h';s='s';s1_id='x';s1_s='a:b';s1_u='c';s1_v=-0.000100;"},
      {"h.s|#YWJj|#|", "id='h';s='s';url='https://';"},
      {"h.s|#YWJj|", "id='h';s='s';url='https://abc';"},
      {"h.s|#YR|&g1|&g2|", "geohash='g2';id='h';s='s';"},
      {"h.s.x.y|", "id='h';s='s';"},
      {"", ""},
  };
  for (const auto& c : kCases) EXPECT_EQ(render(read_fact_text(c.text)), c.fields) << c.text;
}

TEST(FactReader, KeysInByteOrder) {
  std::string text = "h.s|";
  for (int i = 0; i < 11; ++i) text += "x>y:1|";
  const Reading r = read_fact_text(text);
  // s10_id sorts before s1_id, and s11_* before s1_*.
  ASSERT_GE(r.size(), 6u);
  EXPECT_EQ(r[2].key, "s10_id");
  EXPECT_EQ(r[6].key, "s11_id");
  EXPECT_EQ(r[10].key, "s1_id");

  // Every key once, in ascending byte order, around each power of ten.
  for (int n : {1, 9, 10, 11, 99, 100, 101, 1000, 1234}) {
    std::string many = "h.s|";
    for (int i = 0; i < n; ++i) many += "x>y:1|";
    const Reading all = read_fact_text(many);
    ASSERT_EQ(all.size(), 2 + 4 * static_cast<size_t>(n)) << n;
    for (size_t i = 1; i < all.size(); ++i) ASSERT_LT(all[i - 1].key, all[i].key) << n;
  }
}

TEST(FactReader, ValueTexts) {
  static const struct {
    const char* text;
    double value;
  } kCases[] = {
      {"", 0.0},
      {"-", 0.0},
      {"yC", 0.2146},
      {"-c", -0.0012},
      {"1.5", 0.0},
      {"+1", 0.0},
      {"GvVq", 1013.25},
      {"aZl8N0y58M7", 9223372036854775807.0 / 10000.0},
      {"-aZl8N0y58M8", -9223372036854775808.0 / 10000.0},
      {"aZl8N0y58M8", 0.0},  // 2^63 without a sign overflows
      {"-aZl8N0y58M9", 0.0},
      {"zzzzzzzzzzzzzz", 0.0},
  };
  for (const auto& c : kCases) EXPECT_EQ(read_value_text(c.text), c.value) << c.text;
  // 0.0 == -0.0, but the reply would write "-0.0".
  for (const char* zero : {"-", "-0", "-00"})
    EXPECT_FALSE(std::signbit(read_value_text(zero))) << zero;
}

// The receiver's precision: the scaled integer divided by 10^precision,
// correctly rounded, whatever the precision.
TEST(FactReader, ValueTextsAtEachPrecision) {
  static const struct {
    const char* text;
    uint32_t precision;
    double value;
  } kCases[] = {
      {"yC", 0, 2146.0},
      {"yC", 2, 21.46},
      {"yC", 4, 0.2146},
      {"-c", 1, -1.2},
      {"1", 18, 1e-18},
      {"PNFR", 6, 12.345679},  // 12345679, from a sender at precision 6
      {"aZl8N0y58M7", 18, 9223372036854775807.0 / 1e18},
      {"-aZl8N0y58M8", 0, -9223372036854775808.0},
      {"GvVq", 5, 101.325},
      {"", 7, 0.0},
      {"1.5", 2, 0.0},
      {"yC", 19, 2146e-18},  // above 18 reads as 18
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(read_value_text(c.text, c.precision), c.value) << c.text << " at " << c.precision;
  }
  const Reading r = read_fact_text("d.s.AYvP5WgA|x>ok.m:PNFR|", 6);
  ASSERT_EQ(r[5].key, "s1_v");
  EXPECT_EQ(r[5].d, 12.345679);
}

}  // namespace
