// A template's values in one buffer: replacing one value or all of them,
// from views into the list itself as a receiver's staged values are.
#include "fusion/value_list.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

std::vector<std::string> strings(const tv::ValueList& l) { return {l.begin(), l.end()}; }

TEST(ValueList, SetKeepsTheOthers) {
  static const struct {
    size_t slot;
    std::string_view value;
    std::vector<std::string> expected;
  } kCases[] = {
      {0, "Z", {"Z", "", "ccc", "dd"}},  // same length, in place
      {0, "", {"", "", "ccc", "dd"}},    // shorter
      {1,
       "bbbbbbbbbbbbbbbbbbbb",
       {"a", "bbbbbbbbbbbbbbbbbbbb", "ccc", "dd"}},  // longer, past the buffer
      {2, "c", {"a", "", "c", "dd"}},
      {3, "dddd", {"a", "", "ccc", "dddd"}},
  };
  for (const auto& c : kCases) {
    tv::ValueList l{"a", "", "ccc", "dd"};
    l.set(c.slot, c.value);
    EXPECT_EQ(strings(l), c.expected) << c.slot << " " << c.value;
    EXPECT_EQ(l, tv::ValueList(c.expected.begin(), c.expected.end()));
  }
}

TEST(ValueList, AssignFromItsOwnBytes) {
  tv::ValueList l{"ok.Cel", "yC", "ok.Pa", "GvVq"};
  const std::string outside = "a longer value than the list held";
  // Views into the list itself, one of them replaced: what commit_receive
  // stores.
  std::vector<std::string_view> next(l.begin(), l.end());
  next[1] = outside;
  std::swap(next[0], next[2]);
  l.assign(next);
  EXPECT_EQ(strings(l), (std::vector<std::string>{"ok.Pa", outside, "ok.Cel", "GvVq"}));
  l.assign(std::vector<std::string_view>{"x"});
  EXPECT_EQ(strings(l), std::vector<std::string>{"x"});
  l.assign({});
  EXPECT_TRUE(l.empty());
}

}  // namespace
