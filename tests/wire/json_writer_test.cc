/*
 * Writes values through a JSON writer into a string and compares the text byte for byte. The
 * writer adds commas, colons and indentation itself, and keeps a failure flag that the caller asks
 * for at the end. Where a faster path exists for strings or numbers, its output is compared with a
 * slower or more general form over many inputs. Some outputs are also parsed again with the JSON
 * reader.
 */
#include "wire/json_writer.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "wire/json_reader.h"

namespace tv {
namespace {

using namespace std::string_literals;

TEST(JsonWriter, StringEscapes) {
  static const struct {
    std::string in;
    std::string want;
  } kCases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"\x01{TS}\x1f\x0b"s, R"("\u0001{TS}\u001f\u000b")"},
      {"\0z"s, R"("\u0000z")"},
      {"\x7f\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\"\x7f\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
      // Escapes behind whole plain words, and across the 256-byte pieces
      // long texts are escaped in.
      {"01234567\x1f", R"("01234567\u001f")"},
      {"0123456789abcdef\"tail\\", R"("0123456789abcdef\"tail\\")"},
      {std::string(255, 'a') + "\n\tz", "\"" + std::string(255, 'a') + "\\n\\tz\""},
      {std::string(700, 'x') + "\"", "\"" + std::string(700, 'x') + "\\\"\""},
  };
  for (const auto& c : kCases) {
    std::string out;
    JsonWriter w(out);
    w.string(c.in);
    EXPECT_TRUE(w.ok());
    EXPECT_EQ(out, c.want);
    // The cursor writes the same literal.
    std::string buffer;
    JsonCursor cursor(buffer);
    cursor.string(c.in);
    EXPECT_EQ(cursor.text(), c.want);
    // What we write reads back to the same bytes.
    JsonDoc doc;
    std::string_view back;
    // The round trip would also catch an escape that looks right in the table but means another
    // byte.
    ASSERT_EQ(doc.parse(out), JsonError::kNone) << out;
    ASSERT_EQ(doc.root().get_string(back), JsonError::kNone);
    EXPECT_EQ(back, c.in);
  }
}

// Plain texts are recognised a word at a time: an escape is found at any
// position of any length, and for each kind of byte that needs one.
TEST(JsonWriter, EscapeFoundAtEveryPosition) {
  for (const char special : {'"', '\\', '\n', '\x01', '\x1f'}) {
    // Lengths up to 20 give texts shorter than one 8-byte word, exact words, and two words with a
    // tail.
    for (size_t n = 1; n <= 20; ++n) {
      for (size_t at = 0; at < n; ++at) {
        std::string in(n, 'x');
        in[at] = special;
        std::string escaped;
        append_json_string(escaped, std::string_view(&in[at], 1));
        // The escape is taken from writing the special byte alone and cutting off its two quotes.
        // A newline gives four characters, of which the middle two remain. The test is thus about
        // finding the place, not about how the escape looks.
        const std::string want = "\"" + in.substr(0, at) + escaped.substr(1, escaped.size() - 2) +
                                 in.substr(at + 1) + "\"";
        std::string buffer;
        JsonCursor cursor(buffer);
        cursor.string(in);
        ASSERT_EQ(cursor.text(), want) << n << " " << at;
      }
    }
  }
}

// One sequence of calls for both layouts, so they can differ only in white space. Each key is
// followed by exactly one value or container, and each begin has its end.
void write_sample(JsonWriter& w) {
  w.begin_object();
  w.key("aid");
  w.string("7");
  w.key("templates");
  w.begin_object();
  w.key("24");
  w.begin_object();
  w.key("sig");
  w.string("a\x01|");
  w.key("last_vals_bin");
  w.begin_array();
  w.string("MQ==");
  w.string("Mg==");
  w.end_array();
  w.end_object();
  w.key("25");
  w.begin_object();
  w.key("e");
  w.begin_array();
  w.end_array();
  w.key("o");
  w.begin_object();
  w.end_object();
  w.key("n");
  w.begin_array();
  // The largest 64-bit value has to come out digit for digit; a detour through double would round
  // it to 2^64.
  w.u64(18446744073709551615u);
  w.i64(-5);
  w.boolean(true);
  w.null();
  w.number(21.5);
  w.end_array();
  w.end_object();
  w.end_object();
  w.end_object();
}

TEST(JsonWriter, CompactAndPrettyLayout) {
  std::string compact, pretty;
  JsonWriter c(compact);
  JsonWriter p(pretty, JsonWriter::Style::kPretty);
  write_sample(c);
  write_sample(p);
  EXPECT_TRUE(c.ok());
  EXPECT_TRUE(p.ok());
  EXPECT_EQ(compact,
            R"({"aid":"7","templates":{"24":{"sig":"a\u0001|","last_vals_bin":["MQ==","Mg=="]},)"
            R"("25":{"e":[],"o":{},"n":[18446744073709551615,-5,true,null,21.5]}}})");
  EXPECT_EQ(pretty,
            "{\n"
            "  \"aid\": \"7\",\n"
            "  \"templates\": {\n"
            "    \"24\": {\n"
            "      \"sig\": \"a\\u0001|\",\n"
            "      \"last_vals_bin\": [\n"
            "        \"MQ==\",\n"
            "        \"Mg==\"\n"
            "      ]\n"
            "    },\n"
            "    \"25\": {\n"
            "      \"e\": [],\n"
            "      \"o\": {},\n"
            "      \"n\": [\n"
            "        18446744073709551615,\n"
            "        -5,\n"
            "        true,\n"
            "        null,\n"
            "        21.5\n"
            "      ]\n"
            "    }\n"
            "  }\n"
            "}");
}

TEST(JsonWriter, TopLevelEmptyContainers) {
  std::string a, b;
  // Each writer has its own string and style, so calls to one do not affect the other.
  JsonWriter wa(a, JsonWriter::Style::kPretty), wb(b, JsonWriter::Style::kPretty);
  wa.begin_object();
  wa.end_object();
  wb.begin_array();
  wb.end_array();
  EXPECT_EQ(a, "{}");
  EXPECT_EQ(b, "[]");
}

TEST(JsonWriter, NumbersAreShortestWithAFractionDigit) {
  // The shortest digits that read back to the same double are wanted. Near 922337203685477 doubles
  // lie 0.125 apart, so .5807 is stored as .625 and one digit, .6, is enough to find it again.
  // Whole values get .0 added, and negative zero keeps its sign.
  static const struct {
    double v;
    const char* want;
  } kCases[] = {
      {21.5, "21.5"},
      {3.0, "3.0"},
      {-0.0125, "-0.0125"},
      {0.2146, "0.2146"},
      {1013.25, "1013.25"},
      {0.0001, "0.0001"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e15, "1000000000000000.0"},
      {922337203685477.5807, "922337203685477.6"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
  };
  for (const auto& c : kCases) {
    std::string out;
    JsonWriter w(out);
    w.number(c.v);
    EXPECT_TRUE(w.ok());
    EXPECT_EQ(out, c.want);
  }
}

// Whole ten-thousandths take a shortcut past the general shortest search;
// it must give the same text everywhere, most of all near 2^39, where the
// shortcut stops, and near the rounding of the scaled value.
TEST(JsonWriter, TenThousandthsMatchTheGeneralForm) {
  // The reference form: to_chars without a precision gives the shortest digits that read back, and
  // the fixed format rules out exponents. The buffer has to be large for that, as the largest
  // double alone has 309 digits before the point.
  auto general = [](double v) {
    char buf[400];
    const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    std::string text(buf, res.ptr);
    if (text.find('.') == std::string::npos) text += ".0";
    return text;
  };
  std::vector<double> values;
  for (int64_t k = -20000; k <= 20000; ++k) values.push_back(static_cast<double>(k) / 10000.0);
  // The first base divided by 10000 is exactly 2^39, so the offsets from -3000 to 3000 step across
  // the shortcut's end on both sides. The second is 2^52, where the scaled value nears the limit
  // of exact steps in a double.
  for (int64_t base : {int64_t{5497558138880000}, int64_t{4503599627370496}, int64_t{1} << 40,
                       int64_t{12345678901234}, int64_t{9223372036854775807} / 1000}) {
    for (int64_t d = -3000; d <= 3000; ++d) {
      for (int64_t sign : {1, -1})
        values.push_back(static_cast<double>(sign * (base + d)) / 10000.0);
    }
  }
  uint64_t x = 0x9E3779B97F4A7C15ULL;  // xorshift, fixed seed
  for (int i = 0; i < 200000; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    // The shift by 0 to 49 bits spreads the values over many magnitudes and keeps the sign.
    values.push_back(static_cast<double>(static_cast<int64_t>(x) >> (x % 50)) / 10000.0);
    double d;
    // The same bits taken as a double reach exponents the scaled values do not. NaN and infinity
    // are left out, as the writer refuses them.
    std::memcpy(&d, &x, sizeof d);
    if (std::isfinite(d)) values.push_back(d);
  }
  for (double v : values) {
    std::string out;
    JsonWriter w(out);
    w.number(v);
    ASSERT_EQ(out, general(v)) << v;
  }
}

// A value kept as its scaled integer is written as its quotient would be,
// over the whole range the integer form is used in.
TEST(JsonWriter, ScaledTenThousandthsMatchTheirQuotient) {
  constexpr auto kEdge = static_cast<int64_t>(kExactTenThousandths);
  std::vector<int64_t> scaled;
  for (int64_t k = -20000; k <= 20000; ++k) scaled.push_back(k);
  // With d at most 3000, kEdge - 3001 reaches up to kEdge - 1, so the values come right up to the
  // edge without touching it.
  for (int64_t base : {kEdge - 3001, kEdge / 2, int64_t{1} << 40, int64_t{12345678901234}}) {
    for (int64_t d = -3000; d <= 3000; ++d) {
      for (int64_t sign : {1, -1}) scaled.push_back(sign * (base + d));
    }
  }
  uint64_t x = 0x9E3779B97F4A7C15ULL;  // xorshift, fixed seed
  for (int i = 0; i < 200000; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    // The shift is at least 13 here, which keeps the magnitude within 2^50.
    scaled.push_back(static_cast<int64_t>(x) >> (13 + x % 50));
  }
  for (const int64_t k : scaled) {
    char exact[32], general[kJsonNumberRoom];
    // Both functions return the end of what they wrote, so the length is that pointer minus the
    // start. For k = 215000 both texts should be 21.5.
    const std::string_view a(exact,
                             static_cast<size_t>(put_json_ten_thousandths(exact, k) - exact));
    const double quotient = static_cast<double>(k) / 10000.0;
    const std::string_view b(general,
                             static_cast<size_t>(put_json_number(general, quotient) - general));
    ASSERT_EQ(a, b) << k;
  }
}

TEST(JsonWriter, UnwritableValuesFailTheWriter) {
  static const struct {
    const char* what;
    // The lambdas capture nothing, so they convert to plain function pointers.
    void (*write)(JsonWriter&);
  } kCases[] = {
      {"nan", [](JsonWriter& w) { w.number(std::nan("")); }},
      {"inf", [](JsonWriter& w) { w.number(std::numeric_limits<double>::infinity()); }},
      {"bad utf8 value", [](JsonWriter& w) { w.string("\xFF"); }},
      {"bad utf8 key",
       [](JsonWriter& w) {
         w.key("\xC0\xAF");
         w.null();
       }},
  };
  for (const auto& c : kCases) {
    std::string out;
    JsonWriter w(out);
    w.begin_object();
    w.key("a");
    w.u64(1);
    // The bad key case writes its own key and value, while the others supply only a value and need
    // a key in front. Two keys in a row would break the object.
    if (std::string(c.what) == "bad utf8 key") {
      c.write(w);
    } else {
      w.key("b");
      c.write(w);
    }
    w.end_object();
    EXPECT_FALSE(w.ok()) << c.what;
    JsonDoc doc;
    // The text must still be valid JSON after a failure, so the text alone does not reveal that a
    // value was refused. A caller has to ask ok() before using it.
    EXPECT_EQ(doc.parse(out), JsonError::kNone) << c.what << ": " << out;
  }
}

}  // namespace
}  // namespace tv
