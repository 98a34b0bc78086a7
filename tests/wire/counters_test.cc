/*
 * Raises one counter and checks that its value grows by the amount given, then that the appended
 * JSON text nests the counters in named groups and carries the new value.
 */
#include "wire/counters.h"

#include <gtest/gtest.h>

#include <string>

namespace tv {
namespace {

TEST(Counters, GroupedObjectCarriesEachCount) {
  const uint64_t before = counter_value(Counter::kRegistryMovedAside);
  count(Counter::kRegistryMovedAside, 3);
  EXPECT_EQ(counter_value(Counter::kRegistryMovedAside), before + 3);

  std::string text;
  append_counters_json(text);
  EXPECT_EQ(text.rfind(R"({"received":{"full":)", 0), 0u) << text;
  // The brace after the number pins moved_aside as the last count of its group.
  EXPECT_NE(text.find(R"("moved_aside":)" + std::to_string(before + 3) + "}"), std::string::npos)
      << text;
  EXPECT_EQ(text.substr(text.size() - 2), "}}");
  for (const char* group : {R"("sent":{)", R"("errors":{)", R"("refused":{)", R"("registry":{)",
                            R"(},"evicted":{)"}) {
    EXPECT_NE(text.find(group), std::string::npos) << group;
  }
}

}  // namespace
}  // namespace tv
