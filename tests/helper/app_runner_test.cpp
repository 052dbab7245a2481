// The runner as the user sees it: a real process, real signals, a fake "clear" on PATH.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "support/log_line.hpp"
#include "support/subprocess.hpp"
#include "support/temp_dir.hpp"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

const char* const kProbe = RUNNER_PROBE;

// A fake clear that records where its standard input and error point and which signals it
// starts with ignored, then prints a marker.
constexpr std::string_view kFakeClear =
    "#!/bin/sh\n"
    "dir=${0%/*}\n"
    "/usr/bin/readlink /proc/$$/fd/0 > \"$dir/clear.stdin\"\n"
    "/usr/bin/readlink /proc/$$/fd/2 > \"$dir/clear.stderr\"\n"
    // Read with builtins only: a fork would show the shell's own masking around it.
    "while read -r k v; do case $k in SigBlk:|SigIgn:) echo \"$k $v\";; esac; done "
    "< /proc/$$/status > \"$dir/clear.signals\"\n"
    "echo cleared\n";

struct Probe {
  test::TempDir dir;
  std::unique_ptr<test::Process> process;

  // Starts the probe with `mode`; PATH holds `path`, where "BIN" stands for a directory that has
  // the fake clear. `ignoreChildExit` starts it with SIGCHLD ignored, as a parent may leave it.
  void Start(const std::string& mode, const std::string& path = "BIN",
             bool ignoreChildExit = false) {
    dir.Write("bin/clear", kFakeClear, 0755);
    std::string resolved = path;
    if (const size_t at = resolved.find("BIN"); at != std::string::npos) {
      resolved.replace(at, 3, dir.Path() + "/bin");
    }
    std::vector<std::string> argv = {kProbe, mode};
    if (ignoreChildExit)
      argv = {"/bin/bash", "-c", R"(trap '' CHLD; exec "$0" "$1")", kProbe, mode};
    process = std::make_unique<test::Process>(test::ProcessOptions{
        .argv = argv, .env = {"PATH=" + resolved, "TZ=UTC"}, .cwd = dir.Path()});
  }
  bool ClearRan() const { return !test::ReadFile(dir.Path() + "/bin/clear.stdin").empty(); }
};

int CountOccurrences(const std::string& text, const std::string& what) {
  int count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

TEST(AppRunnerTest, EachStopSignalLogsOnceAndExitsZero) {
  for (const int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(strsignal(signal));
    Probe probe;
    probe.Start("ok");
    ASSERT_TRUE(probe.process->WaitForStdout("body ran\n", seconds(5)));
    // The process waits for a signal and must not end by itself.
    EXPECT_FALSE(probe.process->WaitExit(milliseconds(200)));
    probe.process->Signal(signal);
    ASSERT_TRUE(probe.process->WaitExit(seconds(5)));
    EXPECT_EQ(probe.process->ExitCode(), 0);
    EXPECT_EQ(probe.process->Stdout(), "cleared\nbody ran\n");
    const std::string log = probe.process->Stderr();
    EXPECT_TRUE(std::regex_match(log, test::LogLine("AppRunner stopped\n"))) << log;
  }
}

TEST(AppRunnerTest, SignalDuringBodyTakesEffectAfterItReturns) {
  Probe probe;
  probe.Start("slow");
  ASSERT_TRUE(probe.process->WaitForStdout("body started\n", seconds(5)));
  probe.process->Signal(SIGTERM);
  probe.process->Signal(SIGINT);
  ASSERT_TRUE(probe.process->WaitExit(seconds(5)));
  EXPECT_EQ(probe.process->ExitCode(), 0);
  EXPECT_EQ(probe.process->Stdout(), "cleared\nbody started\nbody finished\n");
  EXPECT_EQ(CountOccurrences(probe.process->Stderr(), "AppRunner stopped"), 1);
}

TEST(AppRunnerTest, LaterSignalsChangeNothing) {
  Probe probe;
  probe.Start("raise-twice");
  ASSERT_TRUE(probe.process->WaitExit(seconds(5)));
  EXPECT_EQ(probe.process->ExitCode(), 0);
  EXPECT_EQ(probe.process->Stdout(), "cleared\nbody ran\n");
  EXPECT_EQ(CountOccurrences(probe.process->Stderr(), "AppRunner stopped"), 1);
}

TEST(AppRunnerTest, FailingBodyIsReportedAndRunnerReturns) {
  struct Row {
    std::string mode;
    std::string stdoutText;
    int termSignal = 0;  // the signal that ends it, or 0 for exit status 0
  };
  const std::vector<Row> rows = {
      {"throw", "cleared\nbefore failure\nRecovered: boom second line\n"},
      {"throw-other", "cleared\nRecovered: unknown failure\n"},
      // A carriage return would let the rest of the text overwrite the line on a terminal.
      {"throw-cr", "cleared\nRecovered: hidden shown  next\n"},
      // The probe raises SIGTERM once the runner has returned: its default handling ends it.
      {"throw-then-term", "cleared\nRecovered: boom\n", SIGTERM},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.mode);
    Probe probe;
    probe.Start(row.mode);
    // No signal is needed: the process ends by itself.
    ASSERT_TRUE(probe.process->WaitExit(seconds(5)));
    EXPECT_EQ(probe.process->TermSignal(), row.termSignal);
    if (row.termSignal == 0) {
      EXPECT_EQ(probe.process->ExitCode(), 0);
    }
    EXPECT_EQ(probe.process->Stdout(), row.stdoutText);
    EXPECT_EQ(probe.process->Stderr(), "probe: AppRunner returned\n");
  }
}

TEST(AppRunnerTest, ClearRunsFirstWithNullInputAndErrorAndDefaultSignals) {
  Probe probe;
  probe.Start("ok");
  ASSERT_TRUE(probe.process->WaitForStdout("body ran\n", seconds(5)));
  probe.process->Signal(SIGTERM);
  ASSERT_TRUE(probe.process->WaitExit(seconds(5)));
  EXPECT_EQ(probe.process->Stdout(), "cleared\nbody ran\n");
  EXPECT_EQ(test::ReadFile(probe.dir.Path() + "/bin/clear.stdin"), "/dev/null\n");
  EXPECT_EQ(test::ReadFile(probe.dir.Path() + "/bin/clear.stderr"), "/dev/null\n");
  // No standard signal ignored (SIGPIPE included) or blocked in the child. The C library's
  // reserved real-time signals are outside its reach and not checked.
  const std::vector<std::string> signals =
      test::Lines(test::ReadFile(probe.dir.Path() + "/bin/clear.signals"));
  ASSERT_EQ(signals.size(), 2u);
  for (const auto& line : signals) {
    SCOPED_TRACE(line);
    const unsigned long long mask = std::stoull(line.substr(line.find(' ') + 1), nullptr, 16);
    EXPECT_EQ(mask & 0x7fffffffULL, 0u);
  }
}

// With SIGCHLD ignored the kernel reaps clear itself, and the wait for it fails instead of
// returning its status: the runner goes on all the same.
TEST(AppRunnerTest, ClearWithChildExitIgnored) {
  Probe probe;
  probe.Start("ok", "BIN", true);
  ASSERT_TRUE(probe.process->WaitForStdout("body ran\n", seconds(5))) << probe.process->Stdout();
  probe.process->Signal(SIGTERM);
  ASSERT_TRUE(probe.process->WaitExit(seconds(5)));
  EXPECT_EQ(probe.process->Stdout(), "cleared\nbody ran\n");
}

TEST(AppRunnerTest, ClearIsNotRunFromEmptyOrRelativePathEntries) {
  // The working directory holds bin/clear and clear itself; neither may run.
  const std::vector<std::string> paths = {"", ":", "bin", "./bin:/nonexistent", "/nonexistent::bin",
                                          "."};
  for (const auto& path : paths) {
    SCOPED_TRACE("PATH=" + path);
    Probe probe;
    probe.dir.Write("clear", kFakeClear, 0755);
    probe.Start("throw", path);
    ASSERT_TRUE(probe.process->WaitExit(seconds(5)));
    EXPECT_FALSE(probe.ClearRan());
    EXPECT_EQ(probe.process->Stdout(), "before failure\nRecovered: boom second line\n");
  }
}

// A "clear" earlier on PATH that cannot be run does not hide the one after it.
TEST(AppRunnerTest, ClearIsFoundPastEntriesThatAreNotPrograms) {
  struct Row {
    const char* name;
    bool directory;  // else a file without execute permission
  };
  const std::vector<Row> rows = {{"directory", true}, {"file that may not be run", false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Probe probe;
    if (row.directory) {
      std::filesystem::create_directories(probe.dir.Path() + "/early/clear");
    } else {
      probe.dir.Write("early/clear", kFakeClear, 0644);
    }
    probe.Start("throw", probe.dir.Path() + "/early:BIN");
    ASSERT_TRUE(probe.process->WaitExit(seconds(5)));
    EXPECT_EQ(probe.process->Stdout(), "cleared\nbefore failure\nRecovered: boom second line\n");
  }
}

TEST(AppRunnerTest, NoClearMeansNoOutput) {
  struct Row {
    std::string mode;
    std::string path;
  };
  const std::vector<Row> rows = {
      {"throw", "/nonexistent"},  // clear missing from PATH
      {"noclear", "BIN"},         // clear present but not asked for
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.mode);
    Probe probe;
    probe.Start(row.mode, row.path);
    if (row.mode == "noclear") {
      ASSERT_TRUE(probe.process->WaitForStdout("body ran\n", seconds(5)));
      probe.process->Signal(SIGINT);
    }
    ASSERT_TRUE(probe.process->WaitExit(seconds(5)));
    EXPECT_EQ(probe.process->ExitCode(), 0);
    EXPECT_FALSE(probe.ClearRan());
    const std::string out = probe.process->Stdout();
    EXPECT_EQ(out.find("cleared"), std::string::npos) << out;
  }
}

TEST(AppRunnerTest, ClosedStandardOutputDoesNotKillTheProcess) {
  test::TempDir dir;
  test::Process process(test::ProcessOptions{.argv = {kProbe, "throw"},
                                             .env = {"PATH=/nonexistent"},
                                             .cwd = "",
                                             .stdoutClosedPipe = true});
  ASSERT_TRUE(process.WaitExit(seconds(5)));
  EXPECT_EQ(process.TermSignal(), 0);
  EXPECT_EQ(process.ExitCode(), 0);
  EXPECT_EQ(process.Stderr(), "probe: AppRunner returned\n");
}

}  // namespace
