#include "base/output.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "helper/join.hpp"
#include "helper/logger.hpp"

namespace {

using std::chrono::milliseconds;

// Runs `body` in a child process and returns its pid; the child ends with status 0 after it.
pid_t RunChild(const std::function<void()>& body) {
  const pid_t child = ::fork();
  if (child == 0) {
    body();
    ::_exit(0);
  }
  return child;
}

// The child's wait status, or empty (and the child killed) when it is still running after
// `timeout`.
std::optional<int> WaitChild(pid_t child, milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  while (::waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      return std::nullopt;
    }
    std::this_thread::sleep_for(milliseconds(2));
  }
  return status;
}

// Writes to the non-blocking `fd` until the pipe behind it is full; returns what was written.
std::string FillPipe(int fd) {
  const std::string chunk(4096, 'f');
  std::string written;
  ssize_t got = 0;
  while ((got = ::write(fd, chunk.data(), chunk.size())) > 0)
    written.append(chunk, 0, static_cast<size_t>(got));
  return written;
}

// Reads `fd` to its end in small pieces with pauses, bounded in time.
std::string ReadSlowly(int fd) {
  std::string received;
  char buffer[4096];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, 100) <= 0) continue;
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got <= 0) break;
    received.append(buffer, static_cast<size_t>(got));
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return received;
}

TEST(WriteAllTest, FullNonBlockingPipeWaitsForTheReader) {
  const std::string large(300000, 'x');
  const std::string line = "AppRunner stopped";
  const struct {
    std::string name;
    bool prefill;  // the pipe is full before the write
    std::function<void(int fd)> write;
    std::string expectedTail;  // what the write adds after the prefill, less a log line's stamp
    size_t stamp = 0;          // "YYYY/MM/DD HH:MM:SS " before a log line's message
  } rows[] = {
      {"WriteAll of a large piece", false, [&](int fd) { base::WriteAll(fd, large); }, large},
      {"PrintLine on a full standard output", true,
       [&](int fd) {
         ::dup2(fd, 1);
         base::PrintLine(line);
       },
       line + "\n"},
      {"Log on a full standard error", true,
       [&](int fd) {
         ::dup2(fd, 2);
         helper::Log(line);
       },
       line + "\n", 20},
      {"Log of a large message", false,
       [&](int fd) {
         ::dup2(fd, 2);
         helper::Log(large);
       },
       large + "\n", 20},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    ASSERT_EQ(::fcntl(ends[1], F_SETFL, O_NONBLOCK), 0);
    const std::string prefill = row.prefill ? FillPipe(ends[1]) : "";
    const pid_t child = RunChild([&] {
      ::close(ends[0]);
      row.write(ends[1]);
    });
    ::close(ends[1]);
    // The reader starts late, so the writer meets a full pipe.
    std::this_thread::sleep_for(milliseconds(100));
    const std::string received = ReadSlowly(ends[0]);
    ::close(ends[0]);
    const std::optional<int> status = WaitChild(child, std::chrono::seconds(5));
    ASSERT_TRUE(status.has_value()) << "the writer must end";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    ASSERT_EQ(received.size(), prefill.size() + row.stamp + row.expectedTail.size());
    EXPECT_EQ(received.substr(0, prefill.size()), prefill);
    EXPECT_TRUE(received.ends_with(row.expectedTail));
  }
}

TEST(WriteAllTest, RealErrorEndsTheWrite) {
  const struct {
    std::string name;
    bool closeReader;  // the reader goes away while the writer waits on a full pipe
    bool closeWriter;  // the descriptor is closed before the write
  } rows[] = {
      {"reader closes while the pipe is full", true, false},
      {"closed descriptor", false, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    ASSERT_EQ(::fcntl(ends[1], F_SETFL, O_NONBLOCK), 0);
    FillPipe(ends[1]);
    const pid_t child = RunChild([&] {
      ::close(ends[0]);
      if (row.closeWriter) ::close(ends[1]);
      base::WriteAll(ends[1], std::string(100000, 'y'));
    });
    ::close(ends[1]);
    std::this_thread::sleep_for(milliseconds(100));
    if (row.closeReader) ::close(ends[0]);
    const std::optional<int> status = WaitChild(child, std::chrono::seconds(5));
    if (!row.closeReader) ::close(ends[0]);
    ASSERT_TRUE(status.has_value()) << "the write must end";
    // Exit status 0: the write returned, with no SIGPIPE.
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  }
}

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
