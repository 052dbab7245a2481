// A forked child that writes into a pipe, and helpers for the pipe's ends: for tests of code that
// writes to a descriptor (full pipes, readers that go away, how many writes a line takes).
//
//   const pid_t child = test::RunChild([&] { ::dup2(ends[1], 1); base::PrintLine("x"); });
//   ::close(ends[1]);
//   const std::string received = test::ReadSlowly(ends[0]);
//   ASSERT_TRUE(test::WaitChild(child, std::chrono::seconds(5)).has_value());
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace test {

// Runs `body` in a forked child and returns its pid; the child ends with status 0 after it, without
// flushing anything inherited.
inline pid_t RunChild(const std::function<void()>& body) {
  const pid_t child = ::fork();
  if (child == 0) {
    body();
    ::_exit(0);
  }
  return child;
}

// The child's wait status, or empty (and the child killed) when it is still running after
// `timeout`.
inline std::optional<int> WaitChild(pid_t child, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  while (::waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return status;
}

// Writes to the non-blocking `fd` until the pipe behind it is full; returns what was written.
inline std::string FillPipe(int fd) {
  const std::string chunk(4096, 'f');
  std::string written;
  ssize_t got = 0;
  while ((got = ::write(fd, chunk.data(), chunk.size())) > 0) {
    written.append(chunk, 0, static_cast<size_t>(got));
  }
  return written;
}

// Reads `fd` to its end in small pieces with pauses, bounded in time.
inline std::string ReadSlowly(int fd) {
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

// The writes made into a packet-mode pipe (pipe2 with O_DIRECT), read to its end: each read of
// such a pipe returns what one write of at most PIPE_BUF bytes put in. Bounded in time.
inline std::vector<std::string> ReadWrites(int fd) {
  std::vector<std::string> writes;
  char buffer[65536];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, 100) <= 0) continue;
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got <= 0) break;
    writes.emplace_back(buffer, static_cast<size_t>(got));
  }
  return writes;
}

}  // namespace test
