/*
 * Checks helper::AddDotBetween against a table: a dot goes between neighbours, even empty ones,
 * and spaces stay.
 */
#include "helper/join.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(AddDotBetweenTest, JoinsWithOneDot) {
  struct Row {
    std::vector<std::string> parts;
    std::string joined;
  };
  // No parts give an empty string, but two empty parts give ".".
  const std::vector<Row> rows = {
      {{"http.routers", "app1.rule"}, "http.routers.app1.rule"},
      {{"only"}, "only"},
      {{}, ""},
      {{"a", ""}, "a."},
      {{"", ""}, "."},
      {{" a ", "b"}, " a .b"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.joined);
    EXPECT_EQ(helper::AddDotBetween(row.parts), row.joined);
  }
}

}  // namespace
