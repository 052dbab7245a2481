// Runs a program as a real child process for tests: controlled environment and working
// directory, standard output and standard error captured in files, signals and bounded waits;
// and the bounded wait for any child.
//
//   test::Process probe({.argv = {"/bin/echo", "hi"}});
//   ASSERT_TRUE(probe.WaitExit(std::chrono::seconds(5)));
//   EXPECT_EQ(probe.Stdout(), "hi\n");
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

namespace test {

// What WaitChild does with a child that is still running at the timeout.
enum class AtTimeout {
  kKill,   // kill it with SIGKILL and reap it
  kLeave,  // leave it running
};

// The child's wait status once it has ended, or empty when it is still running after `timeout`.
std::optional<int> WaitChild(pid_t child, std::chrono::milliseconds timeout,
                             AtTimeout atTimeout = AtTimeout::kKill);

struct ProcessOptions {
  std::vector<std::string> argv;
  std::vector<std::string> env;   // the whole environment, "NAME=value"
  std::string cwd;                // empty: inherit
  bool stdoutClosedPipe = false;  // standard output is a pipe whose reading end is closed
  bool pipes = false;  // standard output and error are pipes drained into the capture files
  int stdoutFd = -1;   // when set, the child's standard output, as the caller made it
  std::vector<int> closedFds = {};  // standard descriptors the child starts without
};

// Options for a child with `argv`, an environment of only PATH (by default the system's
// directories) and TZ=UTC, in `cwd` (empty: inherited).
ProcessOptions Options(std::vector<std::string> argv,
                       const std::string& path = "/usr/sbin:/usr/bin:/sbin:/bin",
                       std::string cwd = {});

class Process {
 public:
  explicit Process(const ProcessOptions& options);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t Pid() const { return pid_; }
  void Signal(int signal) const;

  // Waits until the child has ended (and, with pipes, until both are drained); false when it is
  // still running after `timeout`.
  bool WaitExit(std::chrono::milliseconds timeout);
  bool Exited() const { return status_.has_value(); }
  // Exit code after a normal end, or -1.
  int ExitCode() const;
  // The terminating signal, or 0.
  int TermSignal() const;

  std::string Stdout() const;
  std::string Stderr() const;
  // Waits until standard output (or standard error) contains `text`.
  bool WaitForStdout(std::string_view text, std::chrono::milliseconds timeout) const;
  bool WaitForStderr(std::string_view text, std::chrono::milliseconds timeout) const;

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  TempDir dir_;  // holds the capture files
  std::vector<std::thread> drains_;
};

std::string ReadFile(const std::string& path);
// Splits into lines without their newlines; a last line without newline counts too.
std::vector<std::string> Lines(std::string_view text);

}  // namespace test
