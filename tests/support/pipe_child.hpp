// A forked child that writes into a pipe the test reads: for tests of code that writes to a
// descriptor (how many writes a line takes, full non-blocking pipes, readers that go away).
//
//   const test::PipeOutput out = test::RunWriter(test::Pipe::kPackets, [](int fd) {
//     ::dup2(fd, 1);
//     base::PrintLine("x");
//   });
//   EXPECT_EQ(out.writes, std::vector<std::string>{"x\n"});
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/subprocess.hpp"

namespace test {

// Runs `body` in a forked child and returns its pid; the child ends with status 0 after it,
// without flushing anything inherited.
inline pid_t RunChild(const std::function<void()>& body) {
  const pid_t child = ::fork();
  if (child == 0) {
    body();
    ::_exit(0);
  }
  return child;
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

// Reads `fd` to its end, bounded in time: one piece per read of at most `pieceSize` bytes, with
// `pause` after each.
inline std::vector<std::string> ReadPieces(int fd, size_t pieceSize,
                                           std::chrono::microseconds pause) {
  std::vector<std::string> pieces;
  std::string buffer(pieceSize, '\0');
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, 100) <= 0) continue;
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got <= 0) break;
    pieces.emplace_back(buffer.data(), static_cast<size_t>(got));
    std::this_thread::sleep_for(pause);
  }
  return pieces;
}

enum class Pipe {
  kPackets,          // packet mode (O_DIRECT): each read returns what one write put in
  kNonBlocking,      // the writing end non-blocking, the reader late and slow
  kFullNonBlocking,  // the same, and the pipe full before the child writes
};

struct PipeOutput {
  std::string prefill;              // what filled the pipe before the child wrote
  std::string received;             // all that was read, the prefill first
  std::vector<std::string> writes;  // in packet mode, one entry per write of the child
  std::optional<int> status;        // the child's wait status; empty when it had to be killed
};

// Runs `write(fd)` in a child, `fd` being the writing end of a fresh pipe of the given kind, and
// reads the pipe to its end.
inline PipeOutput RunWriter(Pipe pipe, const std::function<void(int fd)>& write) {
  PipeOutput out;
  std::array<int, 2> ends{};
  if (::pipe2(ends.data(), O_CLOEXEC | (pipe == Pipe::kPackets ? O_DIRECT : 0)) != 0) {
    ADD_FAILURE() << "pipe2: " << std::strerror(errno);
    return out;
  }
  if (pipe != Pipe::kPackets) {
    EXPECT_EQ(::fcntl(ends[1], F_SETFL, O_NONBLOCK), 0);
    if (pipe == Pipe::kFullNonBlocking) out.prefill = FillPipe(ends[1]);
  }
  const pid_t child = RunChild([&] {
    ::close(ends[0]);
    write(ends[1]);
  });
  ::close(ends[1]);
  const bool packets = pipe == Pipe::kPackets;
  // The reader starts late, so the writer meets a full pipe.
  if (!packets) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // A packet-mode piece larger than any packet keeps each read to one write.
  const std::vector<std::string> pieces =
      packets ? ReadPieces(ends[0], 65536, std::chrono::microseconds(0))
              : ReadPieces(ends[0], 4096, std::chrono::microseconds(200));
  for (const std::string& piece : pieces) out.received += piece;
  if (packets) out.writes = pieces;
  ::close(ends[0]);
  out.status = WaitChild(child, std::chrono::seconds(5));
  return out;
}

}  // namespace test
