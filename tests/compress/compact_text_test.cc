/*
 * Checks the compact text of binary fact records against exact strings, from whole records down to
 * the pieces they are built of. Tests build a record with RecordWriter, load a Compressor from a
 * blob and run the record through compress_fact or append_compact_fact; others call the unit,
 * number, rounding and time helpers directly. Expected numbers are base-62 text, so the tables fix
 * the rounding and the digit alphabet together. The remaining tests cover the length limit of
 * BoundedText, what is left in the output string when it is hit, and the reuse of unit texts
 * between readings.
 */
#include "compress/compact_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "common/record_writer.h"
#include "wire/base62.h"

namespace tv {
namespace {

using testing::kExampleBlob;
using testing::kExampleRecord;
using testing::kMinimalBlob;
using testing::kMinimalRecord;
using testing::make_blob;
using testing::RecordWriter;

// NaN is a valid input to the rounding and time helpers and gives 0 there; infinity gives 0 when
// scaled but saturates when truncated or written as a time.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// The ends to which scaled_integer and truncated_integer clamp finite values too large for 64
// bits.
constexpr int64_t kI64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t kI64Min = std::numeric_limits<int64_t>::min();

// A blob that does not parse is reported as a test failure, and a default configuration stands in
// so that the error result is not dereferenced.
Compressor compressor_from(std::string_view blob) {
  auto config = parse_compressor_config(blob);
  EXPECT_TRUE(config.ok());
  return Compressor(config.ok() ? std::move(*config) : CompressorConfig{});
}

// Writes one unit on its own. The inner scope ends the writer before out is returned; keep that
// order, since the string is meant to be read once writing is over.
std::string unit_text(const Compressor& c, std::string_view unit) {
  std::string out;
  {
    BoundedText text(out, kMaxFactTextBytes);
    put_unit_text(text, c, unit);
    EXPECT_FALSE(text.failed());
  }
  return out;
}

// Digits run 0-9, a-z, A-Z, with a leading minus for negative values: 2146 = 34 * 62 + 38 gives
// "yC".
std::string base62(int64_t v) {
  std::string out;
  append_base62(out, v);
  return out;
}

// A record that fails gives "<invalid>", so the caller's comparison fails with a readable value
// instead of reading an absent text.
std::string text_of(const Compressor& c, std::string_view record) {
  auto text = compress_fact(c, record);
  EXPECT_TRUE(text.ok());
  return text.ok() ? *text : "<invalid>";
}

// The worked example reading: five sensors, geohash and message.
std::string example_reading() {
  // The order is fixed by the record format: device id, state, timestamp, sensor count, the
  // sensors, then geohash, url and message, each of these three either a text or marked absent.
  // The count must equal the number of sensor calls that follow.
  RecordWriter w;
  w.text("dev7").text("ONLINE").f64(1700000000.0).u32(5);
  w.sensor("t1", "ok", 21.456, "celsius");
  w.sensor("p1", "ok", 101325.0, "Pa");
  w.sensor("d1", "ok", 2.5, "1000m");
  w.sensor("a1", "ok", -0.125, "m/s2");
  w.sensor("x", "", 7.0, "unknown");
  w.text("u4pruyd").absent().text("hi");
  return w.bytes();
}

TEST(CompactText, WorkedExamples) {
  const Compressor example = compressor_from(kExampleBlob);
  const Compressor plain = compressor_from(kMinimalBlob);
  static const struct {
    const char* name;
    const Compressor* compressor;
    std::string record;
    const char* text;
  } kCases[] = {
      {"long example", &example, example_reading(),
       "dev7.U.AYvP5WgA|t1>ok.Cel:yC|p1>ok.Pa:GvVq|d1>ok.1,km:42|a1>ok.m/"
       "s2:-c|x>.Z:bi|&u4pruyd|@aGk"},
      {"73-byte record, precision 0", &plain, std::string(kExampleRecord),
       "dev7.ONLINE.AABlU_EA|t1>ok.celsius:l|"},
      {"minimal record, plain", &plain, std::string(kMinimalRecord), "..AAAAAAAA|"},
      {"minimal record, example tables", &example, std::string(kMinimalRecord), "..AAAAAAAA|"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(text_of(*c.compressor, c.record), c.text) << c.name;
  }
}

TEST(CompactText, OptionalSegments) {
  const Compressor c = compressor_from(kMinimalBlob);
  static const struct {
    const char* name;
    bool geohash, url, msg;
    const char* geohash_text;
    const char* url_text;
    const char* msg_text;
    const char* tail;  // the text after the header
  } kCases[] = {
      {"all absent", false, false, false, "", "", "", ""},
      {"present and empty", true, true, true, "", "", "", "&|#|@"},
      {"url exactly https://", false, true, false, "", "https://", "", "#|"},
      {"url abc", false, true, false, "", "abc", "", "#YWJj|"},
      {"https:// stripped", false, true, false, "", "https://abc", "", "#YWJj|"},
      {"upper case kept", false, true, false, "", "HTTPS://a", "", "#SFRUUFM6Ly9h|"},
      {"http:// kept", false, true, false, "", "http://a", "", "#aHR0cDovL2E|"},
      {"order geohash url msg", true, true, true, "u4", "https://x", "hi", "&u4|#eA|@aGk"},
      {"separators copied", true, false, false, "a|b.c", "", "", "&a|b.c|"},
  };
  // The record has no sensors and empty id and state, so the text before the tail is the same in
  // each case: two dots, a zero time and a bar.
  for (const auto& k : kCases) {
    RecordWriter w;
    w.text("").text("").f64(0).u32(0);
    k.geohash ? w.text(k.geohash_text) : w.absent();
    k.url ? w.text(k.url_text) : w.absent();
    k.msg ? w.text(k.msg_text) : w.absent();
    EXPECT_EQ(text_of(c, w.bytes()), std::string("..AAAAAAAA|") + k.tail) << k.name;
  }
}

// Ids keep separator characters such as "." and ">" without escaping. State lookup ignores case,
// so "Online" becomes U, while a state with no entry, here "offline", is copied. The value 1 at
// scale 100 is 100 = 62 + 38, written "1C".
TEST(CompactText, IdsAreCopiedAndStatesReplaced) {
  const Compressor c = compressor_from(kExampleBlob);
  RecordWriter w;
  w.text("a.b|c").text("offline").f64(0).u32(2);
  w.sensor("s>1", "Online", 1, "");
  w.sensor("\xC2\xB5", "", 0, "Celsius");
  w.absent().absent().absent();
  EXPECT_EQ(text_of(c, w.bytes()), "a.b|c.offline.AAAAAAAA|s>1>U.Z:1C|\xC2\xB5>.Cel:0|");
}

// A leading number is split from the unit and written before a comma. A positive whole factor
// takes the largest prefix that leaves it whole: 1500 m is 150 dam, and 150 = 2 * 62 + 26 gives
// "2q,dam". A factor that is not whole is multiplied by the scale instead, without a prefix: 0.5 m
// gives 50, "O,m". A negative factor takes no prefix either, so -1000 m stays "-g8,m".
TEST(CompactText, UnitTexts) {
  const Compressor c = compressor_from(kExampleBlob);  // scale 100, celsius -> Cel
  // The tolerance for whole factors is one-sided: 3.0000000000001 counts as 3, but 2.9999999999999
  // is scaled to 300, "4Q". "unknown" becomes Z only as the exact whole unit; with a capital or a
  // leading space it goes through the ordinary path and is kept as a name. Infinite and NaN
  // factors are written as 0.
  static const struct {
    const char* unit;
    const char* text;
  } kCases[] = {
      {"1000m", "1,km"},
      {"1000km", "1,kkm"},
      {"1500m", "2q,dam"},
      {"100m", "a,dam"},
      {"1000000000Hz", "1,GHz"},
      {"2500000000B", "Ek,MB"},
      {"1e3W", "1,kW"},
      {"0.5m", "O,m"},
      {"-1000m", "-g8,m"},
      {"+7kg", "7,kg"},
      {"km/h", "km/h"},
      {"m/s2", "m/s2"},
      {"1/s", "1/s"},
      {"Celsius", "Cel"},
      {"Unknown", "Unknown"},
      {"unknown", "Z"},
      {"", "Z"},
      {"inf/s", "0,/s"},
      {"1,5", "1,,5"},
      {"\xC2\xB5g/m3", "\xC2\xB5g/m3"},
      {"\xC2\xB0"
       "C",
       "\xC2\xB0"
       "C"},
      // Words are factors only when no ASCII letter follows them.
      {"nanometer", "nanometer"},
      {"Inflow", "Inflow"},
      {"infinity2", "0,2"},
      {"-Infinity", "0,"},
      {"NaN", "0,"},
      {"nan_x", "0,_x"},
      {"inf\xC2\xB0"
       "C",
       "0,\xC2\xB0"
       "C"},
      // Digits before the name, exponents after it.
      {"2", "2"},
      {"10", "10"},
      {"1.5", "1,5"},
      {"1.5x", "2q,x"},
      {"20m", "2,dam"},
      {"1000000m2", "1,Mm2"},
      {"1e", "1,e"},
      {"e5", "e5"},
      {".5s", "O,s"},
      {"1.m", "1,m"},
      {"0x10", "0,x10"},
      {"1e400m", "0,m"},
      {"2.9999999999999m", "4Q,m"},
      {"3.0000000000001m", "3,m"},
      {"12.0000000000001m", "c,m"},
      // White space around each part is dropped; empty parts stay parts.
      {" 1000m ", "1,km"},
      {"\xC2\xA0m\xE3\x80\x80/\ts\n", "m/s"},
      {"\xE2\x80\xAFkm\xC2\x85", "km"},
      {"m\xE2\x80\x8B", "m\xE2\x80\x8B"},  // U+200B is not white space
      {"m//s", "m//s"},
      {"/", "/"},
      {" unknown", "unknown"},
  };
  for (const auto& k : kCases) {
    EXPECT_EQ(unit_text(c, k.unit), k.text) << k.unit;
  }
}

// The table is searched with the lower-case name after the prefix has been added, so 1000000Hz
// becomes MHz and finds "mhz". Trailing digits are set aside and put back after the replacement:
// "s2" finds "s" and gives "S2", and "5" is an empty name followed by 5, giving "E5". The exact
// unit "unknown" gives Z although the empty name has an entry.
TEST(CompactText, UnitTableSeesFoldedNames) {
  const Compressor c =
      compressor_from(make_blob(0, 0, {{"mhz", "X"}, {"km", "K"}, {"", "E"}, {"s", "S"}}, {}));
  static const struct {
    const char* unit;
    const char* text;
  } kCases[] = {
      {"1000000Hz", "1,X"},  // the folded name with its prefix
      {"MHZ", "X"},         {"1000m", "1,K"}, {"2/s2", "E2/S2"},
      {"a//b", "a/E/b"},    {"5", "E5"},      {"unknown", "Z"},
  };
  for (const auto& k : kCases) {
    EXPECT_EQ(unit_text(c, k.unit), k.text) << k.unit;
  }
}

// The result is the number of bytes the number takes, 0 when the text does not start with one. An
// exponent without digits is left out, so "1e+" takes one byte, and "0x10" is read as 0 followed
// by a name. The words for infinity and NaN count only when no ASCII letter follows.
TEST(CompactText, NumberPrefix) {
  static const struct {
    const char* head;
    size_t length;
    double value;
  } kCases[] = {
      {"1", 1, 1},
      {"1.", 2, 1},
      {".5", 2, 0.5},
      {"-2.5e3", 6, -2500},
      {"1.e5", 4, 1e5},
      {"1e+5x", 4, 1e5},
      {"1.2.3", 3, 1.2},
      {"21.456", 6, 21.456},
      {"123456789012345678901234567890", 30, 1.2345678901234568e29},
      {"inf", 3, kInf},
      {"INFINITY", 8, kInf},
      {"-Inf", 4, -kInf},
      {"+infinity", 9, kInf},
      {"inf\xC2\xB0", 3, kInf},
      {"1e400", 5, kInf},
      {"-1e400", 6, -kInf},
      {"1e-400", 6, 0},
      {"0.0e99999999999999999999", 24, 0},
      {"1e", 1, 1},
      {"1e+", 1, 1},
      {"0x10", 1, 0},
      {"1_000", 1, 1},
      {".", 0, 0},
      {"e5", 0, 0},
      {"+", 0, 0},
      {"-.e1", 0, 0},
      {" 1", 0, 0},
      {"Inflow", 0, 0},
      {"infinit", 0, 0},
      {"infx", 0, 0},
      {"NaNo", 0, 0},
  };
  for (const auto& k : kCases) {
    // A start value that no case expects shows that a number found was really stored, even when it
    // is 0. For length 0 the value is not checked.
    double v = 12345;
    EXPECT_EQ(number_prefix(k.head, v), k.length) << k.head;
    if (k.length != 0) {
      EXPECT_EQ(v, k.value) << k.head;
    }
  }
  // NaN is unequal to itself, so it cannot be a row of the table above.
  double v = 0;
  EXPECT_EQ(number_prefix("-nan", v), 4u);
  EXPECT_TRUE(std::isnan(v));
}

// Halves go to the even neighbour after scaling: 0.015 and 0.025 at scale 100 are 1.5 and 2.5, and
// both give 2. A finite product that is too large saturates, as for 1e200, but one that overflows
// to infinity gives 0, as for 1e300.
TEST(CompactText, ValueTexts) {
  static const struct {
    double value;
    int64_t scale;
    const char* text;
  } kCases[] = {
      {21.456, 100, "yC"},
      {101325.0, 100, "GvVq"},
      {0.125, 100, "c"},
      {0.015, 100, "2"},
      {0.025, 100, "2"},
      {1e30, 100, "aZl8N0y58M7"},
      {-1e30, 100, "-aZl8N0y58M8"},
      {kNaN, 100, "0"},
      {kInf, 100, "0"},
      {-kInf, 100, "0"},
      {2.5, 1, "2"},
      {-2.5, 1, "-2"},
      {3.5, 1, "4"},
      {21.456, 1, "l"},
      {0, 1000000000000000000, "0"},
      {1e200, 1000000000000000000, "aZl8N0y58M7"},
      {1e300, 1000000000000000000, "0"},  // the product overflows to infinity
  };
  for (const auto& k : kCases) {
    EXPECT_EQ(base62(scaled_integer(k.value, k.scale)), k.text) << k.value << " x " << k.scale;
  }
}

// The band makes values that miss a half by floating-point error round as the half itself: 1.5 -
// 0.9e-12 gives 2, where plain rounding would give 1. Near 2^63 the cases use neighbouring
// doubles, since converting a double outside the int64 range is undefined in C++ and the clamp has
// to come first.
TEST(CompactText, RoundingBandAndSaturation) {
  static const struct {
    double value;
    int64_t expected;
  } kCases[] = {
      // Exact halves go to the even neighbour, negatives too.
      {0.5, 0},
      {1.5, 2},
      {2.5, 2},
      {-0.5, 0},
      {-1.5, -2},
      {-2.5, -2},
      {-3.5, -4},
      // Within 1e-12 of one half counts as a half.
      {1.5 - 0.9e-12, 2},
      {2.5 + 0.9e-12, 2},
      {2.5 - 0.9e-12, 2},
      {3.5 - 0.9e-12, 4},
      {-2.5 + 0.9e-12, -2},
      {-2.5 - 0.9e-12, -2},
      {-1.5 + 0.9e-12, -2},
      // Just outside the band rounds to nearest.
      {1.5 - 1.1e-12, 1},
      {2.5 + 1.1e-12, 3},
      {3.5 - 1.1e-12, 3},
      {-2.5 - 1.1e-12, -3},
      {-2.5 + 1.1e-12, -2},
      {-1.5 + 1.1e-12, -1},
      {0.4, 0},
      {0.6, 1},
      {-0.4, 0},
      {-0.6, -1},
      // Saturation ends.
      {9223372036854774784.0, 9223372036854774784},
      {9223372036854775808.0, kI64Max},
      {-9223372036854775808.0, kI64Min},
      {-9223372036854777856.0, kI64Min},
      {1e300, kI64Max},
      {-1e300, kI64Min},
  };
  for (const auto& k : kCases) {
    EXPECT_EQ(scaled_integer(k.value, 1), k.expected) << std::hexfloat << k.value;
  }
  // The limit applies to the product, not the value: 10 times 10^18 is above the int64 maximum of
  // about 9.22 * 10^18.
  EXPECT_EQ(scaled_integer(10, 1000000000000000000), kI64Max);
  EXPECT_EQ(scaled_integer(-10, 1000000000000000000), kI64Min);
}

// Truncation goes towards zero. Unlike scaled_integer, infinities saturate here instead of giving
// 0.
TEST(CompactText, TruncatedInteger) {
  static const struct {
    double value;
    int64_t expected;
  } kCases[] = {
      {2.9, 2},
      {-2.9, -2},
      {0.99, 0},
      {kNaN, 0},
      {kInf, kI64Max},
      {-kInf, kI64Min},
      {9223372036854775808.0, kI64Max},
      {-9223372036854775808.0, kI64Min},
  };
  for (const auto& k : kCases) {
    EXPECT_EQ(truncated_integer(k.value), k.expected) << k.value;
  }
}

// The time is 48 bits in eight URL-safe base64 characters, so 2^48 wraps to 0 and 2^48 + 5 to 5.
// With ms on, a timestamp below 1e11 is taken as seconds and multiplied by 1000, and one from 1e11
// up is taken as milliseconds already; 99999999999 and 1e11 sit on either side. Negative values
// and NaN give 0, and values too large for 64 bits give all ones.
TEST(CompactText, TimeTexts) {
  const double k2to48 = 281474976710656.0;
  static const struct {
    double timestamp;
    bool ms;
    const char* text;
  } kCases[] = {
      {1700000000.0, false, "AABlU_EA"},
      {1700000000.0, true, "AYvP5WgA"},
      {1700000000123.0, true, "AYvP5Wh7"},
      {99999999999.0, true, "WvMQejwY"},
      {1e11, true, "ABdIdugA"},
      {k2to48, false, "AAAAAAAA"},
      {k2to48 + 5, false, "AAAAAAAF"},
      {1.9, false, "AAAAAAAB"},
      {0.0019, true, "AAAAAAAB"},
      {-0.9, false, "AAAAAAAA"},
      {kNaN, false, "AAAAAAAA"},
      {kNaN, true, "AAAAAAAA"},
      {-1.0, false, "AAAAAAAA"},
      {-5.0, true, "AAAAAAAA"},
      {-kInf, true, "AAAAAAAA"},
      {kInf, false, "________"},
      {18446744073709551616.0, false, "________"},
      {1e300, true, "________"},
  };
  for (const auto& k : kCases) {
    std::string out;
    {
      BoundedText text(out, kMaxFactTextBytes);
      put_time_text(text, k.timestamp, k.ms);
    }
    EXPECT_EQ(out, k.text) << k.timestamp << (k.ms ? " ms on" : " ms off");
  }
}

// A record must be used up exactly: an empty one, the 73-byte example cut by one byte, and the
// same example with one byte added are all refused.
TEST(CompactText, InvalidRecordGivesNoText) {
  const Compressor c = compressor_from(kMinimalBlob);
  EXPECT_FALSE(compress_fact(c, "").ok());
  EXPECT_FALSE(compress_fact(c, kExampleRecord.substr(0, 72)).ok());
  EXPECT_FALSE(compress_fact(c, std::string(kExampleRecord) + '\0').ok());
}

// Pieces of every short length (each copied with its own fixed-size moves)
// across several growth steps of the string, up to a limit met exactly.
TEST(BoundedText, CopiesEveryLengthAndStopsAtTheLimit) {
  std::string all;
  for (size_t n = 0; n <= 40; ++n) {
    // The letters start at a different place for each length, so a piece copied to the wrong
    // position or with the wrong length shows in the comparison.
    for (size_t i = 0; i < n; ++i) all.push_back(static_cast<char>('A' + (n + i) % 26));
  }
  // The pieces add up to 0 + 1 + ... + 40 = 820 bytes. A limit of 820 is met exactly; with 819
  // only the last piece, of 40 bytes, fails.
  for (size_t limit : {all.size(), all.size() - 1}) {
    std::string out = "7;";
    bool failed;
    {
      BoundedText text(out, limit);
      std::string_view rest = all;
      for (size_t n = 0; n <= 40; ++n) {
        text.put(rest.substr(0, n));
        rest.remove_prefix(n);
        if (!text.failed()) {
          // The position counts from the start of the string, so it includes the two bytes of
          // "7;", which the limit does not count.
          EXPECT_EQ(text.pos(), 2 + all.size() - rest.size()) << n;
        }
      }
      failed = text.failed();
    }
    EXPECT_EQ(failed, limit < all.size());
    if (!failed) {
      EXPECT_EQ(out, "7;" + all);
    } else {
      // Every piece before the one that did not fit, and nothing after.
      EXPECT_EQ(out, "7;" + all.substr(0, all.size() - 40));
    }
  }
}

// Once a piece does not fit, later pieces are dropped even when they would,
// whether the string grows or is written over from its start.
TEST(BoundedText, DropsEveryPieceAfterTheFirstThatDoesNotFit) {
  static const struct {
    const char* name;
    std::string before;  // the string's bytes before writing
    size_t from;         // where writing starts
  } kCases[] = {
      {"growing", "", 0},
      {"written over", std::string(100, 'x'), 0},
  };
  for (const auto& c : kCases) {
    std::string out = c.before;
    bool failed;
    {
      BoundedText text(out, c.from, 5);
      text.put("abcd");
      text.put("xy");  // 6 bytes: past the limit
      text.put('z');   // would fit, but comes after
      text.put("");
      failed = text.failed();
    }
    EXPECT_TRUE(failed) << c.name;
    // In the second case the 100 old bytes must be gone beyond the new text, not just overwritten
    // at the front.
    EXPECT_EQ(out, "abcd") << c.name;
  }
}

TEST(CompactText, LengthLimit) {
  const Compressor c = compressor_from(kExampleBlob);
  const std::string record = example_reading();
  // The exact length serves as the limit: n bytes pass and n - 1 fail.
  const size_t n = text_of(c, record).size();
  EXPECT_TRUE(compress_fact(c, record, n).ok());
  auto too_long = compress_fact(c, record, n - 1);
  ASSERT_FALSE(too_long.ok());
  EXPECT_EQ(too_long.error(), Error::kTooLong);

  // Appending leaves what was there when the limit is hit.
  auto rec = parse_fact_record(record);
  ASSERT_TRUE(rec.ok());
  std::string out = "prefix";
  // The limit counts the appended text alone, so the six bytes of "prefix" do not use it up.
  EXPECT_FALSE(append_compact_fact(c, *rec, out, n - 1).ok());
  EXPECT_EQ(out, "prefix");
  EXPECT_TRUE(append_compact_fact(c, *rec, out, n).ok());
  EXPECT_EQ(out.size(), 6 + n);
}

TEST(CompactText, StopsGrowingAtTheLimit) {
  // A 1000-byte replacement for every empty unit part: 2001 parts would give
  // about 2 MB of text from a 2 KB record.
  const std::string big(1000, 'x');
  const Compressor c = compressor_from(make_blob(0, 0, {{"", big}}, {}));
  RecordWriter w;
  w.text("").text("").f64(0).u32(1).sensor("", "", 0, std::string(2000, '/'));
  w.absent().absent().absent();
  auto rec = parse_fact_record(w.bytes());
  ASSERT_TRUE(rec.ok());

  constexpr size_t kLimit = 10000;
  std::string out;
  EXPECT_FALSE(append_compact_fact(c, *rec, out, kLimit).ok());
  EXPECT_TRUE(out.empty());
  EXPECT_LT(out.capacity(), 4 * kLimit);  // never grew far past the limit
  auto full = compress_fact(c, w.bytes());
  ASSERT_TRUE(full.ok());
  // The terms are the header "..AAAAAAAA|" (11), the empty id and state with their separators ">."
  // (2), the 2001 replaced parts, the 2000 slashes between them, and ":0|" (3).
  EXPECT_EQ(full->size(), 11 + 2 + 2001 * 1000 + 2000 + 3);
}

}  // namespace
}  // namespace tv

namespace tv {
namespace {

// Unit texts kept from one reading to the next give the text written
// without them, whatever the order of the units, slots shared by two units
// ("kPa" and "kma"), units too long to keep, and a change of compressor.
TEST(CompactText, KeptUnitTextsGiveTheSameText) {
  const Compressor example = compressor_from(kExampleBlob);
  const Compressor other = compressor_from(make_blob(3, 1, {{"kpa", "P"}, {"celsius", "c"}}, {}));
  const std::string long_unit = std::string(60, 'q') + "/s";
  const std::vector<std::vector<std::string>> kReadings = {
      {"celsius", "Pa", "kPa"},
      {"kma", "kPa", "kma", "CELSIUS"},
      {"", "unknown", "10kPa/m2", "m/s", long_unit},
      {"celsius", long_unit, "kPa", "Pa", ""},
  };
  UnitTexts units;
  for (const Compressor* c : {&example, &other}) {
    // Kept texts hold for one compressor only: "celsius" is Cel in the first and c in the second,
    // so they must be cleared before the change.
    units.clear();
    // The second pass starts with texts left by the first, so units are also met when their slot
    // already holds them or another unit.
    for (int pass = 0; pass < 2; ++pass) {
      for (const std::vector<std::string>& reading : kReadings) {
        RecordWriter w;
        w.text("d").text("ok").f64(1700000000.0).u32(static_cast<uint32_t>(reading.size()));
        for (const std::string& unit : reading) w.sensor("s", "ok", 1.5, unit);
        w.absent().absent().absent();
        const auto rec = parse_fact_record(w.bytes());
        ASSERT_TRUE(rec.ok());
        std::string plain = "1;", kept = "1;";
        FactLayout plain_layout, kept_layout;
        ASSERT_TRUE(append_compact_fact(*c, *rec, plain, plain_layout).ok());
        ASSERT_TRUE(append_compact_fact(*c, *rec, kept, kept_layout, units).ok());
        EXPECT_EQ(kept, plain);
        EXPECT_EQ(kept_layout.sensor_marks, plain_layout.sensor_marks);
        // At the limit the kept texts fail as the written ones do.
        std::string cut = "1;";
        // The size of plain includes "1;", so subtracting 3 sets the limit one byte below the
        // length of the text.
        EXPECT_EQ(append_compact_fact(*c, *rec, cut, kept_layout, units, plain.size() - 3).error(),
                  Error::kTooLong);
        EXPECT_EQ(cut, "1;");
      }
    }
  }
}

}  // namespace
}  // namespace tv
