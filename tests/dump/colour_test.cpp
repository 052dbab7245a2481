/*
 * Tests two things: how the environment and the kernel version text decide whether colour is on,
 * and how a file is read up to a byte limit. The decision tests go through one helper that feeds a
 * map and a string to the code under test, so the real environment and /proc never affect the
 * result. The same helper records whether the version text was asked for. The file test works on a
 * temporary file that it creates and removes.
 */
#include "dump/colour.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

using Env = std::map<std::string, std::string>;

struct Outcome {
  dump::ColourDecision decision;
  // Set from inside the version callback, so it shows whether the decision needed that text and
  // not merely what it decided.
  bool procVersionRead = false;
};

// Both callbacks capture locals by reference, so they are valid only while DecideColour runs.
Outcome Decide(const Env& env, const std::string& procVersion = "") {
  Outcome outcome;
  outcome.decision = dump::DecideColour(
      [&env](const std::string& name) -> std::optional<std::string> {
        const auto found = env.find(name);
        // A missing name gives nullopt and an empty value gives an empty string, so the tests can
        // pass both forms.
        if (found == env.end()) return std::nullopt;
        return found->second;
      },
      [&] {
        outcome.procVersionRead = true;
        return procVersion;
      });
  return outcome;
}

TEST(ColourDecisionTest, OneRowPerRule) {
  // The capital M matters: the row with "5.15-microsoft-standard" stays off.
  const std::string wsl = "Linux version 4.4.0-19041-Microsoft (Microsoft@Microsoft.com)";
  struct Row {
    const char* rule;
    Env env;
    std::string procVersion;
    bool on;
  };
  // Mostly it counts that a variable is non-empty, not what it says: TERM=dumb and FORCE_COLOR=0
  // both turn colour on. TERM_PROGRAM and TERMINAL_EMULATOR need particular values instead.
  const std::vector<Row> rows = {
      {"nothing set", {}, "", false},
      {"all empty", {{"TERM", ""}, {"COLORTERM", ""}, {"FORCE_COLOR", ""}}, "", false},
      {"NO_COLOR wins over everything",
       {{"NO_COLOR", "1"}, {"TERM", "xterm"}, {"FORCE_COLOR", "1"}, {"WSL_DISTRO_NAME", "U"}},
       wsl,
       false},
      {"empty NO_COLOR counts as unset", {{"NO_COLOR", ""}, {"TERM", "xterm"}}, "", true},
      {"TERM dumb", {{"TERM", "dumb"}}, "", true},
      {"TERM any value", {{"TERM", "xterm-256color"}}, "", true},
      {"COLORTERM", {{"COLORTERM", "truecolor"}}, "", true},
      {"FORCE_COLOR 0 with empty TERM", {{"FORCE_COLOR", "0"}, {"TERM", ""}}, "", true},
      {"TERM_PROGRAM Apple_Terminal", {{"TERM_PROGRAM", "Apple_Terminal"}}, "", true},
      {"TERM_PROGRAM Terminus", {{"TERM_PROGRAM", "Terminus"}}, "", true},
      {"TERM_PROGRAM Hyper", {{"TERM_PROGRAM", "Hyper"}}, "", true},
      {"TERM_PROGRAM iTerm.app", {{"TERM_PROGRAM", "iTerm.app"}}, "", true},
      {"TERM_PROGRAM other", {{"TERM_PROGRAM", "vscode"}}, "", false},
      {"TERM_PROGRAM needs the exact spelling", {{"TERM_PROGRAM", "hyper"}}, "", false},
      {"TERMINAL_EMULATOR JetBrains", {{"TERMINAL_EMULATOR", "JetBrains-JediTerm"}}, "", true},
      {"TERMINAL_EMULATOR other", {{"TERMINAL_EMULATOR", "JetBrains"}}, "", false},
      {"WSL with Microsoft kernel", {{"WSL_DISTRO_NAME", "Ubuntu"}}, wsl, true},
      {"WSL name but plain kernel", {{"WSL_DISTRO_NAME", "Ubuntu"}}, "Linux version 6.1.0", false},
      {"WSL lower-case microsoft",
       {{"WSL_DISTRO_NAME", "Ubuntu"}},
       "5.15-microsoft-standard",
       false},
      {"WSL name empty", {{"WSL_DISTRO_NAME", ""}}, wsl, false},
      {"Microsoft kernel without WSL name", {}, wsl, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.rule);
    const Outcome outcome = Decide(row.env, row.procVersion);
    EXPECT_EQ(outcome.decision.on, row.on);
    // No row sets COLOR_DEBUG_MODE, so no diagnostics may appear.
    EXPECT_TRUE(outcome.decision.diagnostics.empty());
  }
}

// TERM settles the first case before the WSL check, and the second has no WSL name. Only the third
// gets as far as the version text.
TEST(ColourDecisionTest, ReadsProcVersionOnlyForWsl) {
  EXPECT_FALSE(Decide({{"TERM", "xterm"}, {"WSL_DISTRO_NAME", "U"}}).procVersionRead);
  EXPECT_FALSE(Decide({}).procVersionRead);
  EXPECT_TRUE(Decide({{"WSL_DISTRO_NAME", "U"}}).procVersionRead);
}

TEST(ColourDecisionTest, DebugModeWritesOneLinePerStep) {
  const auto on = Decide({{"COLOR_DEBUG_MODE", "on"}, {"COLORTERM", "24bit"}}).decision;
  EXPECT_TRUE(on.on);
  ASSERT_EQ(on.diagnostics.size(), 4U);  // NO_COLOR, TERM, COLORTERM, the outcome
  for (const std::string& line : on.diagnostics) {
    EXPECT_TRUE(line.starts_with("COLOR_DEBUG: ")) << line;
    EXPECT_TRUE(line.ends_with("\n")) << line;
  }
  EXPECT_EQ(on.diagnostics[2], "COLOR_DEBUG: COLORTERM=\"24bit\": non-empty, colour enabled\n");
  EXPECT_EQ(on.diagnostics.back(), "COLOR_DEBUG: colour on\n");

  const auto off = Decide({{"COLOR_DEBUG_MODE", "on"}}).decision;
  EXPECT_FALSE(off.on);
  // Nothing decides early here, so every check leaves a line: eight in all, with the outcome last.
  EXPECT_EQ(off.diagnostics.size(), 8U);
  EXPECT_EQ(off.diagnostics.front(), "COLOR_DEBUG: NO_COLOR unset: empty\n");
  EXPECT_EQ(off.diagnostics.back(), "COLOR_DEBUG: colour off\n");

  // Only the exact value "on" enables the diagnostics.
  EXPECT_TRUE(Decide({{"COLOR_DEBUG_MODE", "ON"}}).decision.diagnostics.empty());
  EXPECT_TRUE(Decide({{"COLOR_DEBUG_MODE", "1"}}).decision.diagnostics.empty());
}

TEST(ReadFilePrefixTest, ReadsAtMostTheLimit) {
  // mkstemp writes the final name over the X characters, so the pattern must be a modifiable
  // buffer. It must also outlive path, which points into it.
  std::string pattern = "/tmp/colour_test_XXXXXX";
  const int fd = ::mkstemp(pattern.data());
  const char* path = pattern.c_str();
  ASSERT_GE(fd, 0);
  ::close(fd);
  {
    std::ofstream out(path, std::ios::binary);
    // The file holds 1020 + 9 = 1029 bytes, so a limit of 1024 cuts the word after "Micr". The
    // inner scope closes the stream, which flushes it before the read.
    out << std::string(1020, 'x') << "Microsoft";
  }
  const std::string prefix = dump::ReadFilePrefix(path, 1024);
  EXPECT_EQ(prefix.size(), 1024U);
  EXPECT_EQ(prefix.find("Microsoft"), std::string::npos);
  EXPECT_EQ(dump::ReadFilePrefix(path, 4096).size(), 1029U);
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << "x";
  }
  EXPECT_EQ(dump::ReadFilePrefix(path, 1024), "x");  // a read of a single byte counts too
  ::unlink(path);
  // A missing file reads as empty text.
  EXPECT_EQ(dump::ReadFilePrefix(path, 1024), "");
  EXPECT_EQ(dump::ReadFilePrefix("/", 1024), "");  // a directory cannot be read
}

}  // namespace
