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

TEST(ValueList, GrowsValueByValueAndFromItsOwnBytes) {
  tv::ValueList l;
  std::vector<std::string> want;
  for (int i = 0; i < 300; ++i) {
    want.push_back(std::string(static_cast<size_t>(i % 7), static_cast<char>('a' + i % 26)));
    l.push_back(want.back());
  }
  // A value of the list itself, appended and set while the block grows.
  const std::string_view first = l[6];
  want.push_back(std::string(first));
  l.push_back(first);
  want[3] = want[300];
  l.set(3, l[300]);
  EXPECT_EQ(strings(l), want);

  // A copy is a list of its own.
  tv::ValueList copy = l;
  copy.set(0, "changed past the room the block keeps for it");
  EXPECT_EQ(strings(l), want);
  EXPECT_EQ(copy[0], "changed past the room the block keeps for it");
  copy = l;
  EXPECT_EQ(copy, l);

  // A list made whole holds what its size says it would.
  const std::vector<std::string_view> values = {"ok.Cel", "yC", "ok.Pa", "GvVq", "", "x"};
  tv::ValueList made;
  made.assign(values);
  EXPECT_EQ(made.heap_bytes(), tv::ValueList::heap_bytes_for_values(values.size(), 18));
  made.clear();
  EXPECT_TRUE(made.empty());
  EXPECT_EQ(made, tv::ValueList());
}

}  // namespace
