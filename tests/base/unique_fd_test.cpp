// Descriptors the process keeps stay clear of the standard streams.
#include "base/unique_fd.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// In a child, each standard descriptor in turn is closed and the next descriptor opened lands
// on it, as it would in a program started with that stream closed.
TEST(AboveStandardStreamsTest, MovesADescriptorOffTheStandardStreams) {
  for (const int standard : {0, 1, 2}) {
    SCOPED_TRACE(standard);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(standard);
      const int fd = ::open("/dev/null", O_RDONLY);
      const int moved = base::AboveStandardStreams(fd);
      const bool ok = fd == standard && moved >= 3 && ::fcntl(standard, F_GETFD) < 0 &&
                      (::fcntl(moved, F_GETFD) & FD_CLOEXEC) != 0;
      ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  // Any other descriptor, or a failed call's -1, passes through.
  EXPECT_EQ(base::AboveStandardStreams(-1), -1);
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 3);
  EXPECT_EQ(base::AboveStandardStreams(fd), fd);
  ::close(fd);
}

}  // namespace
