// Unbuffered output through real pipes written by a child process: one write per line, full
// non-blocking pipes, and errors that end a write.
#include "base/output.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <climits>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/pipe_child.hpp"

namespace {

using std::chrono::milliseconds;

TEST(PrintLineTest, EachLineIsOneWrite) {
  const std::string longest(PIPE_BUF - 1, 'l');  // with its newline, the most one packet holds
  const test::PipeOutput out = test::RunWriter(test::Pipe::kPackets, [&](int fd) {
    ::dup2(fd, 1);
    base::PrintLine("app1:");
    base::PrintLine("Recovered:", std::string("why it failed"));
    base::PrintLine("");
    base::PrintLine("a", "", "b");
    base::PrintLine(longest);
  });
  ASSERT_TRUE(out.status.has_value()) << "the writer must end";
  EXPECT_TRUE(WIFEXITED(*out.status) && WEXITSTATUS(*out.status) == 0) << *out.status;
  const std::vector<std::string> expected = {
      "app1:\n", "Recovered: why it failed\n", "\n", "a  b\n", longest + "\n",
  };
  EXPECT_EQ(out.writes, expected);
}

TEST(WriteAllTest, FullNonBlockingPipeWaitsForTheReader) {
  const std::string large(300000, 'x');
  const std::string line = "AppRunner stopped";
  struct Row {
    std::string name;
    test::Pipe pipe;
    std::function<void(int fd)> write;
    std::string expectedTail;  // what the write adds after the prefill
  };
  const std::vector<Row> rows = {
      {"WriteAll of a large piece", test::Pipe::kNonBlocking,
       [&](int fd) { base::WriteAll(fd, large); }, large},
      {"PrintLine on a full standard output", test::Pipe::kFullNonBlocking,
       [&](int fd) {
         ::dup2(fd, 1);
         base::PrintLine(line);
       },
       line + "\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const test::PipeOutput out = test::RunWriter(row.pipe, row.write);
    ASSERT_TRUE(out.status.has_value()) << "the writer must end";
    EXPECT_TRUE(WIFEXITED(*out.status) && WEXITSTATUS(*out.status) == 0) << *out.status;
    ASSERT_EQ(out.received.size(), out.prefill.size() + row.expectedTail.size());
    EXPECT_EQ(out.received.substr(0, out.prefill.size()), out.prefill);
    EXPECT_TRUE(out.received.ends_with(row.expectedTail));
  }
}

TEST(WriteAllTest, RealErrorEndsTheWrite) {
  struct Row {
    std::string name;
    bool closeReader;  // the reader goes away while the writer waits on a full pipe
    bool closeWriter;  // the descriptor is closed before the write
  };
  const std::vector<Row> rows = {
      {"reader closes while the pipe is full", true, false},
      {"closed descriptor", false, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::array<int, 2> ends{};
    ASSERT_EQ(::pipe2(ends.data(), O_CLOEXEC), 0);
    ASSERT_EQ(::fcntl(ends[1], F_SETFL, O_NONBLOCK), 0);
    test::FillPipe(ends[1]);
    const pid_t child = test::RunChild([&] {
      ::close(ends[0]);
      if (row.closeWriter) ::close(ends[1]);
      base::WriteAll(ends[1], std::string(100000, 'y'));
    });
    ::close(ends[1]);
    std::this_thread::sleep_for(milliseconds(100));
    if (row.closeReader) ::close(ends[0]);
    const std::optional<int> status = test::WaitChild(child, std::chrono::seconds(5));
    if (!row.closeReader) ::close(ends[0]);
    ASSERT_TRUE(status.has_value()) << "the write must end";
    // Exit status 0: the write returned, with no SIGPIPE.
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  }
}

}  // namespace
