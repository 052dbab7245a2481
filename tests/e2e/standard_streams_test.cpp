// The built program with unusual standard descriptors: some of 0, 1 and 2 closed at start, and a
// non-blocking standard output whose reader is slow. It keeps running until signalled and loses
// nothing of what it writes to an open channel.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/e2e.hpp"
#include "support/http_client.hpp"
#include "support/log_line.hpp"
#include "support/subprocess.hpp"
#include "support/temp_dir.hpp"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr std::string_view kConfig = e2e::kSmallConfig;

struct Output {
  std::string out;
  std::vector<std::string> log;  // without the stamps, sorted: the servers' lines race
};

const std::regex kLogLine = test::LogLine();

class StandardStreamsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (e2e::NamespaceFailure()) GTEST_SKIP() << *e2e::NamespaceFailure();
    dir_.Write("bin/clear", "#!/bin/sh\necho CLEAR\n", 0755);
  }

  test::ProcessOptions Options() const {
    return test::Options(e2e::Program(), dir_.Path() + "/bin", dir_.Path());
  }

  // Both servers accept connections.
  static void WaitUntilServing() {
    ASSERT_TRUE(test::WaitForPort(3001, seconds(10)));
    ASSERT_TRUE(test::WaitForPort(3002, seconds(10)));
  }

  static void Stop(test::Process& program) {
    program.Signal(SIGINT);
    ASSERT_TRUE(program.WaitExit(seconds(10)));
    EXPECT_EQ(program.ExitCode(), 0);
  }

  static Output Collect(const test::Process& program) {
    Output output{program.Stdout(), {}};
    for (const std::string& line : test::Lines(program.Stderr())) {
      std::smatch match;
      EXPECT_TRUE(std::regex_match(line, match, kLogLine)) << line;
      output.log.push_back(match[1]);
    }
    std::sort(output.log.begin(), output.log.end());
    return output;
  }

  // What the program writes when started with all three descriptors open.
  Output NormalRun() {
    test::Process program(Options());
    EXPECT_TRUE(program.WaitForStderr(":3001\n", seconds(10)));
    EXPECT_TRUE(program.WaitForStderr(":3002\n", seconds(10)));
    WaitUntilServing();
    Stop(program);
    return Collect(program);
  }

  test::TempDir dir_;
};

bool Has(const std::vector<int>& fds, int fd) {
  return std::find(fds.begin(), fds.end(), fd) != fds.end();
}

std::string Target(pid_t pid, int fd) {
  std::array<char, 256> target{};
  const std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
  const ssize_t length = ::readlink(link.c_str(), target.data(), target.size() - 1);
  return length < 0 ? "<none>" : std::string(target.data(), static_cast<size_t>(length));
}

TEST_F(StandardStreamsTest, ClosedStandardDescriptorsAreHeldOnTheNullDevice) {
  dir_.Write("assets/config/config.yaml", kConfig);
  const Output normal = NormalRun();
  ASSERT_EQ(normal.log.size(), 3u);

  const std::vector<std::vector<int>> rows = {{0}, {1}, {2}, {0, 1}, {0, 2}, {1, 2}, {0, 1, 2}};
  for (const auto& closed : rows) {
    std::string name = "closed:";
    for (const int fd : closed) name += " " + std::to_string(fd);
    SCOPED_TRACE(name);
    test::ProcessOptions options = Options();
    options.closedFds = closed;
    test::Process program(options);
    WaitUntilServing();
    if (!Has(closed, 2)) {
      ASSERT_TRUE(program.WaitForStderr(":3002\n", seconds(10)));
    }
    for (const int fd : closed) EXPECT_EQ(Target(program.Pid(), fd), "/dev/null") << fd;
    EXPECT_FALSE(program.WaitExit(milliseconds(300))) << "must run until signalled";
    Stop(program);
    const Output output = Collect(program);
    if (!Has(closed, 1)) {
      EXPECT_EQ(output.out, normal.out);
    }
    if (!Has(closed, 2)) {
      EXPECT_EQ(output.log, normal.log);
    }
  }
}

// A standard output whose reader is gone fails quietly from the first byte on: the colour
// decision's diagnostics, written before main, already find SIGPIPE ignored.
TEST_F(StandardStreamsTest, StandardOutputWithoutAReaderFromTheStart) {
  dir_.Write("assets/config/config.yaml", kConfig);
  test::ProcessOptions options = Options();
  options.env.emplace_back("COLOR_DEBUG_MODE=on");
  options.stdoutClosedPipe = true;
  test::Process program(options);
  ASSERT_FALSE(program.WaitExit(milliseconds(300))) << "ended by signal " << program.TermSignal();
  WaitUntilServing();
  Stop(program);
}

TEST_F(StandardStreamsTest, NonBlockingStandardOutputWithSlowReaderGetsEveryByte) {
  std::string yaml = "http:\n  routers:\n";
  for (int i = 0; i < 5000; ++i) {
    const std::string n = std::to_string(i);
    yaml.append("    router").append(n).append(":\n      rule: Host(`r").append(n);
    yaml.append(".localhost`)\n      service: s").append(n).append("\n");
  }
  dir_.Write("assets/config/config.yaml", yaml);
  const Output normal = NormalRun();

  std::array<int, 2> ends{};
  ASSERT_EQ(::pipe2(ends.data(), O_CLOEXEC), 0);
  ASSERT_EQ(::fcntl(ends[1], F_SETFL, O_NONBLOCK), 0);
  test::ProcessOptions options = Options();
  options.stdoutFd = ends[1];
  test::Process program(options);
  ::close(ends[1]);

  // The reader starts late and then takes small pieces with pauses; it ends when the program has
  // ended and the pipe is drained, or after a bound.
  std::string received;
  std::thread reader([&received, fd = ends[0]] {
    std::this_thread::sleep_for(milliseconds(300));
    std::array<char, 4096> buffer{};
    const auto deadline = std::chrono::steady_clock::now() + seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd entry{fd, POLLIN, 0};
      if (::poll(&entry, 1, 100) <= 0) continue;
      const ssize_t got = ::read(fd, buffer.data(), buffer.size());
      if (got <= 0) break;
      received.append(buffer.data(), static_cast<size_t>(got));
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  });
  // The servers start once the dump is written.
  EXPECT_TRUE(program.WaitForStderr(":3001\n", seconds(30)));
  EXPECT_TRUE(program.WaitForStderr(":3002\n", seconds(30)));
  Stop(program);
  reader.join();
  ::close(ends[0]);

  std::printf("non-blocking stdout: %zu of %zu bytes received\n", received.size(),
              normal.out.size());
  EXPECT_GT(normal.out.size(), 400000u);
  EXPECT_EQ(received.size(), normal.out.size());
  EXPECT_TRUE(received == normal.out) << "the bytes differ";
  EXPECT_EQ(Collect(program).log, normal.log);
}

}  // namespace
