// The lines of the program's standard logger, as patterns for tests.
//
//   EXPECT_TRUE(std::regex_match(line, test::LogLine("AppRunner stopped")));
//   std::smatch match;
//   if (std::regex_match(line, match, test::LogLine())) message = match[1];
#pragma once

#include <regex>
#include <string>
#include <string_view>

namespace test {

// The stamp before every message, "2026/12/20 07:51:31 ", as a regular expression.
inline constexpr std::string_view kLogStamp = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";

// A whole log line whose message matches `message`, a regular expression; by default any message,
// captured as the first group.
inline std::regex LogLine(std::string_view message = "(.*)") {
  return std::regex(std::string(kLogStamp) + std::string(message));
}

}  // namespace test
