// Stop signals sent at random moments of start-up, with output on files and on pipes: no line is
// ever cut or lost, the process always ends, with status 0 once the watch is armed and by the
// signal's default action before that.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <random>
#include <regex>
#include <string>
#include <thread>

#include "e2e/e2e.hpp"
#include "support/log_line.hpp"
#include "support/subprocess.hpp"
#include "support/temp_dir.hpp"

namespace {

using std::chrono::seconds;

constexpr int kRuns = 240;

constexpr std::string_view kConfig = e2e::kSmallConfig;

// CLEAR, three name lines and the dump of two routers (header, table, 4 + 3 router lines, end).
constexpr size_t kFullStdoutLines = 1 + 3 + 1 + 1 + 4 + 3 + 1;

TEST(SignalRaceTest, NothingIsCutOrLostWhateverTheMoment) {
  if (e2e::NamespaceFailure()) GTEST_SKIP() << *e2e::NamespaceFailure();
  test::TempDir dir;
  dir.Write("bin/clear", "#!/bin/sh\necho CLEAR\n", 0755);
  dir.Write("assets/config/config.yaml", kConfig);
  const std::regex logLine =
      test::LogLine(R"((Test server is running at http://192\.168\.:300[12]|AppRunner stopped))");

  std::mt19937 random(20261220);
  std::uniform_int_distribution<int> delayMicros(0, 12000);
  int armed = 0;
  int killedEarly = 0;
  for (int run = 0; run < kRuns; ++run) {
    const int signal = run % 2 == 0 ? SIGINT : SIGTERM;
    const bool pipes = (run / 2) % 2 == 0;
    const int delay = delayMicros(random);
    SCOPED_TRACE("run " + std::to_string(run) + (pipes ? " pipes" : " files") + " delay " +
                 std::to_string(delay) + "us " + strsignal(signal));
    test::Process program(test::ProcessOptions{.argv = e2e::Program(),
                                               .env = {"PATH=" + dir.Path() + "/bin", "TZ=UTC"},
                                               .cwd = dir.Path(),
                                               .pipes = pipes});
    std::this_thread::sleep_for(std::chrono::microseconds(delay));
    program.Signal(signal);
    ASSERT_TRUE(program.WaitExit(seconds(10))) << "the process must end";
    const std::string out = program.Stdout();
    const std::string err = program.Stderr();

    if (program.TermSignal() != 0) {
      // Ended before the watch was armed: at most the clear's output, nothing logged.
      ++killedEarly;
      EXPECT_EQ(program.TermSignal(), signal);
      EXPECT_TRUE(out.empty() || out == "CLEAR\n") << out;
      EXPECT_EQ(err, "");
      continue;
    }
    ++armed;
    EXPECT_EQ(program.ExitCode(), 0);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back(), '\n') << "a cut line: " << out;
    EXPECT_EQ(test::Lines(out).size(), kFullStdoutLines) << out;
    EXPECT_EQ(out.substr(out.size() - 3), "},\n") << out;
    ASSERT_FALSE(err.empty());
    EXPECT_EQ(err.back(), '\n') << err;
    const auto lines = test::Lines(err);
    for (const auto& line : lines) EXPECT_TRUE(std::regex_match(line, logLine)) << line;
    // A server's running line may still land after the stop line, before the exit.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) {
                              return line.find("AppRunner stopped") != std::string::npos;
                            }),
              1)
        << err;
    if (HasFailure()) break;
  }
  std::printf("signal race: %d runs, %d after the watch was armed, %d before\n", kRuns, armed,
              killedEarly);
}

}  // namespace
