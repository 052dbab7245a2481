// The standard logger: its line format in local time, one write per line on standard error, and
// lines that wait for a full non-blocking pipe, through real pipes written by a child process.
#include "helper/logger.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "support/pipe_child.hpp"

namespace {

constexpr size_t kStampSize = 20;  // "YYYY/MM/DD HH:MM:SS " before the message

TEST(LoggerTest, FormatsLocalTimeAndAddsMissingNewline) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // 2024-03-07 09:05:02 UTC
  const std::time_t when = 1709802302;
  // The stamp follows TZ, so the zone is fixed first and tzset makes the C library read it.
  EXPECT_EQ(helper::FormatLogLine("AppRunner stopped", when),
            "2024/03/07 09:05:02 AppRunner stopped\n");
  EXPECT_EQ(helper::FormatLogLine("ends in newline\n", when),
            "2024/03/07 09:05:02 ends in newline\n");
  EXPECT_EQ(helper::FormatLogLine("", when), "2024/03/07 09:05:02 \n");

  ::setenv("TZ", "Asia/Kolkata", 1);  // UTC+05:30, no daylight saving
  ::tzset();
  // The same instant moves by 5 h 30 min, from 09:05:02 to 14:35:02.
  EXPECT_EQ(helper::FormatLogLine("x", when), "2024/03/07 14:35:02 x\n");
}

// The child puts the pipe on its own descriptor 2, so the parent's standard error stays untouched.
TEST(LoggerTest, EachLineIsOneWrite) {
  const test::PipeOutput out = test::RunWriter(test::Pipe::kPackets, [](int fd) {
    ::dup2(fd, 2);
    helper::Log("AppRunner stopped");
    helper::Log("ends in newline\n");
    helper::Log("");
  });
  ASSERT_TRUE(out.status.has_value()) << "the writer must end";
  EXPECT_TRUE(WIFEXITED(*out.status) && WEXITSTATUS(*out.status) == 0) << *out.status;
  const std::vector<std::string> tails = {"AppRunner stopped\n", "ends in newline\n", "\n"};
  // A wrong count must stop the test here, because the loop indexes out.writes by the position in
  // tails.
  ASSERT_EQ(out.writes.size(), tails.size());
  for (size_t i = 0; i < tails.size(); ++i) {
    SCOPED_TRACE(tails[i]);
    // The stamp holds the current time, so only its length is checked: "AppRunner stopped\n" needs
    // 20 + 18 = 38 bytes.
    EXPECT_EQ(out.writes[i].size(), kStampSize + tails[i].size());
    EXPECT_TRUE(out.writes[i].ends_with(tails[i]));
  }
}

TEST(LoggerTest, FullNonBlockingPipeWaitsForTheReader) {
  struct Row {
    std::string name;
    test::Pipe pipe;
    std::string message;
  };
  // The first row starts with a full pipe; the second fills it itself, as 300000 bytes exceed the
  // default Linux capacity of 65536.
  const std::vector<Row> rows = {
      {"Log on a full standard error", test::Pipe::kFullNonBlocking, "AppRunner stopped"},
      {"Log of a large message", test::Pipe::kNonBlocking, std::string(300000, 'x')},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const test::PipeOutput out = test::RunWriter(row.pipe, [&](int fd) {
      ::dup2(fd, 2);
      helper::Log(row.message);
    });
    ASSERT_TRUE(out.status.has_value()) << "the writer must end";
    EXPECT_TRUE(WIFEXITED(*out.status) && WEXITSTATUS(*out.status) == 0) << *out.status;
    const std::string expectedTail = row.message + "\n";
    // The exact size shows lost or repeated bytes: with an empty prefill, the large message gives
    // 20 + 300000 + 1 = 300021.
    ASSERT_EQ(out.received.size(), out.prefill.size() + kStampSize + expectedTail.size());
    EXPECT_EQ(out.received.substr(0, out.prefill.size()), out.prefill);
    EXPECT_TRUE(out.received.ends_with(expectedTail));
  }
}

}  // namespace
