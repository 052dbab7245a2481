// The standard logger: its line format in local time, one write per line on standard error, and
// lines that wait for a full non-blocking pipe, through real pipes written by a child process.
#include "helper/logger.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/pipe_child.hpp"

namespace {

constexpr size_t kStampSize = 20;  // "YYYY/MM/DD HH:MM:SS " before the message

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

TEST(LoggerTest, EachLineIsOneWrite) {
  const std::vector<std::string> messages = {"AppRunner stopped", "ends in newline\n", ""};
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC | O_DIRECT), 0);
  const pid_t child = test::RunChild([&] {
    ::close(ends[0]);
    ::dup2(ends[1], 2);
    for (const std::string& message : messages) helper::Log(message);
  });
  ::close(ends[1]);
  const std::vector<std::string> writes = test::ReadWrites(ends[0]);
  ::close(ends[0]);
  const std::optional<int> status = test::WaitChild(child, std::chrono::seconds(5));
  ASSERT_TRUE(status.has_value()) << "the writer must end";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  ASSERT_EQ(writes.size(), messages.size());
  const std::string tails[] = {"AppRunner stopped\n", "ends in newline\n", "\n"};
  for (size_t i = 0; i < writes.size(); ++i) {
    SCOPED_TRACE(tails[i]);
    EXPECT_EQ(writes[i].size(), kStampSize + tails[i].size());
    EXPECT_TRUE(writes[i].ends_with(tails[i]));
  }
}

TEST(LoggerTest, FullNonBlockingPipeWaitsForTheReader) {
  const std::string large(300000, 'x');
  const std::string line = "AppRunner stopped";
  const struct {
    std::string name;
    bool prefill;  // the pipe is full before the write
    std::string message;
  } rows[] = {
      {"Log on a full standard error", true, line},
      {"Log of a large message", false, large},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    ASSERT_EQ(::fcntl(ends[1], F_SETFL, O_NONBLOCK), 0);
    const std::string prefill = row.prefill ? test::FillPipe(ends[1]) : "";
    const pid_t child = test::RunChild([&] {
      ::close(ends[0]);
      ::dup2(ends[1], 2);
      helper::Log(row.message);
    });
    ::close(ends[1]);
    // The reader starts late, so the writer meets a full pipe.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::string received = test::ReadSlowly(ends[0]);
    ::close(ends[0]);
    const std::optional<int> status = test::WaitChild(child, std::chrono::seconds(5));
    ASSERT_TRUE(status.has_value()) << "the writer must end";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    const std::string expectedTail = row.message + "\n";
    ASSERT_EQ(received.size(), prefill.size() + kStampSize + expectedTail.size());
    EXPECT_EQ(received.substr(0, prefill.size()), prefill);
    EXPECT_TRUE(received.ends_with(expectedTail));
  }
}

}  // namespace
