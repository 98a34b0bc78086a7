// A template's compiled form takes the templates whose readings it writes
// as their rebuilt text reads, and writes those readings byte for byte.
#include "compress/reading_form.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "compress/reading_writer.h"

namespace {

TEST(ReadingForm, TemplatesItTakes) {
  static const struct {
    const char* name;
    std::string_view sig;
    bool takes;
  } kCases[] = {
      {"sensors and fixed segments", "dev7.U.{TS}|t1>\x01:\x01|p1>\x01:\x01|&u4pruyd|#aGk|@aGk|",
       true},
      {"no sensors", "dev7.U.{TS}|&u4pruyd|", true},
      {"a dot after the time", "dev7.U.{TS}.x|t1>\x01:\x01|", true},
      {"time as the second part", "dev7.{TS}|t1>\x01:\x01|", false},
      {"time inside the third part", "dev7.U.x{TS}|t1>\x01:\x01|", false},
      {"a slot in the header", "dev\x01.U.{TS}|t1>\x01:\x01|", false},
      {"a pair after the message", "dev7.U.{TS}|@aGk|t1>\x01:\x01|", false},
      {"a pair in a url segment", "dev7.U.{TS}|#t1>\x01:\x01|", false},
      {"a pair in a geohash segment", "dev7.U.{TS}|&t1>\x01:\x01|", false},
      {"an id holding >", "dev7.U.{TS}|t>1>\x01:\x01|", false},
      {"a fixed sensor", "dev7.U.{TS}|t1>ok:7|p1>\x01:\x01|", false},
      {"a lone slot", "dev7.U.{TS}|t1>\x01|", false},
      {"not UTF-8", "dev7.U.{TS}|t\xff>\x01:\x01|", false},
  };
  for (const auto& c : kCases) {
    tv::ReadingForm form;
    EXPECT_EQ(form.compile(c.sig), c.takes) << c.name;
  }
}

// The one call for a template's reading gives the same object through the
// form as from the rebuilt text, whether the reading's time is the head's
// or not.
TEST(TemplateReading, FormAndRebuiltTextAgree) {
  constexpr std::string_view kSig = "dev7.U.{TS}|t1>\x01:\x01|p1>\x01:\x01|&u4pruyd|@aGk|";
  constexpr uint64_t kTimeRaw = 1700000000000;  // "AYvP5WgA"
  static const std::vector<std::string_view> kValues[] = {
      {"ok.Cel", "yC", "ok.Pa", "GvVq"},
      {"ok.Cel", "yD", "ok.Pa", "GvVq"},
      {"ok.Cel", "y:C", "ok.Pa", "GvVq"},  // not taken: read from the text
      {"ok.\xc2", "yC", "ok.Pa", "GvVq"},  // not UTF-8: no reading
  };
  tv::ReadingForm form;
  ASSERT_TRUE(form.compile(kSig));
  tv::ReadingBuffers buffers;
  auto reading = [&](tv::ReadingForm* f, const tv::PacketTime& ts,
                     const std::vector<std::string_view>& values, uint64_t head_time) {
    std::string out;
    tv::JsonCursor j(out);
    tv::write_template_reading(j, f, kSig, ts, values, 4, head_time, buffers,
                               [](tv::JsonCursor& c, std::string_view digits) {
                                 c.raw("{\"t\":");
                                 c.raw(digits);
                               });
    return std::string(j.text());
  };
  for (const uint64_t head_time : {kTimeRaw, kTimeRaw + 1}) {
    for (const auto& values : kValues) {
      for (const tv::PacketTime& ts :
           {tv::PacketTime("AYvP5WgA"), tv::PacketTime("AYvP5WgA", kTimeRaw)}) {
        const std::string rebuilt = reading(nullptr, ts, values, head_time);
        EXPECT_EQ(reading(&form, ts, values, head_time), rebuilt) << values[1];
        EXPECT_EQ(rebuilt.rfind("{\"t\":" + std::to_string(head_time), 0), 0u);
      }
    }
  }
}

}  // namespace
