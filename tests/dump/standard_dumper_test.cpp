// The standard dumper in a real process: standard output redirected to a file, the colour decided
// from the environment the process starts with.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "support/subprocess.hpp"

namespace {

// Each call starts a new process, since the colour is settled once at start. The checks are
// EXPECT, not ASSERT, because an ASSERT can only be used in a function returning void.
std::string RunProbe(const std::vector<std::string>& env) {
  test::ProcessOptions options;
  options.argv = {DUMP_PROBE};
  options.env = env;
  test::Process probe(options);
  EXPECT_TRUE(probe.WaitExit(std::chrono::seconds(10)));
  EXPECT_EQ(probe.ExitCode(), 0);
  return probe.Stdout();
}

TEST(StandardDumperTest, ColourFollowsTheEnvironmentAtStart) {
  const std::string plain = RunProbe({});
  // regex_match must cover the whole output, so one stray escape sequence or extra line fails.
  // Only the source line number is left open.
  EXPECT_TRUE(std::regex_match(plain, std::regex("PRINT AT main\\(dump_probe\\.cpp:[0-9]+\\)\n"
                                                 "std::map<std::string, std::string> \\{ #len=1\n"
                                                 "  \"k\": std::string\\(\"v\"\\), #len=1\n"
                                                 "\\},\n")))
      << plain;

  const std::string coloured = RunProbe({"TERM=dumb"});
  EXPECT_TRUE(coloured.starts_with("\x1b[0;35mPRINT AT main(dump_probe.cpp:")) << coloured;
  EXPECT_NE(coloured.find("std::string(\"\x1b[0;32mv\x1b[0m\"), \x1b[0;90m#len=1\x1b[0m\n"),
            std::string::npos)
      << coloured;

  // NO_COLOR wins over a TERM that would turn colour on by itself.
  EXPECT_EQ(RunProbe({"TERM=xterm", "NO_COLOR=1"}).find('\x1b'), std::string::npos);
}

TEST(StandardDumperTest, DebugModeLinesComeFirst) {
  const std::vector<std::string> lines = test::Lines(RunProbe({"COLOR_DEBUG_MODE=on"}));
  ASSERT_GT(lines.size(), 2U);
  // Counts the leading debug lines. With three of them it ends at 3, so lines[3] is the header of
  // the dump and lines[2] the final colour decision.
  size_t debugLines = 0;
  while (debugLines < lines.size() && lines[debugLines].starts_with("COLOR_DEBUG: ")) ++debugLines;
  EXPECT_GE(debugLines, 2U);
  ASSERT_LT(debugLines, lines.size());
  EXPECT_TRUE(lines[debugLines].starts_with("PRINT AT main(")) << lines[debugLines];
  EXPECT_EQ(lines[debugLines - 1], "COLOR_DEBUG: colour off");
}

}  // namespace
