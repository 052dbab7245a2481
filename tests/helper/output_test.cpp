#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "helper/join.hpp"
#include "helper/logger.hpp"

namespace {

TEST(LoggerTest, FormatsLocalTimeAndAddsMissingNewline) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // 2024-03-07 09:05:02 UTC
  const std::time_t when = 1709802302;
  EXPECT_EQ(helper::FormatLogLine("AppRunner stopped", when),
            "2024/03/07 09:05:02 AppRunner stopped\n");
  EXPECT_EQ(helper::FormatLogLine("ends in newline\n", when),
            "2024/03/07 09:05:02 ends in newline\n");
  EXPECT_EQ(helper::FormatLogLine("", when), "2024/03/07 09:05:02 \n");

  ::setenv("TZ", "Asia/Kolkata", 1);  // UTC+05:30, no daylight saving
  ::tzset();
  EXPECT_EQ(helper::FormatLogLine("x", when), "2024/03/07 14:35:02 x\n");
}

TEST(AddDotBetweenTest, JoinsWithOneDot) {
  const struct {
    std::vector<std::string> parts;
    std::string joined;
  } rows[] = {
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
