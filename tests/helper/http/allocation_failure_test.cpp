// A reply that cannot be built for want of memory ends only its own connection: what the worker
// had read of that request is dropped with it, so the next connection gets its own reply and no
// byte of the other's; a server task that fails the same way logs why. The allocator of this test
// binary fails one allocation on request.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <new>
#include <regex>
#include <string>
#include <string_view>
#include <thread>

#include "helper/http/test_server.hpp"
#include "support/http_client.hpp"
#include "support/log_line.hpp"
#include "support/loop.hpp"

namespace {

// When not 0, the next allocation of at least this many bytes on another thread than `armedBy`
// fails (once).
std::atomic<std::size_t> failFrom{0};
std::atomic<std::thread::id> armedBy{};

void* Allocate(std::size_t size) {
  if (size >= failFrom.load(std::memory_order_relaxed) && failFrom.load() != 0 &&
      std::this_thread::get_id() != armedBy.load() && failFrom.exchange(0) != 0) {
    throw std::bad_alloc();
  }
  // NOLINTNEXTLINE(cppcoreguidelines-no-malloc): the allocator itself
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}

}  // namespace

// NOLINTBEGIN(cppcoreguidelines-no-malloc,misc-new-delete-overloads): the binary's allocator
void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t /*size*/) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t /*size*/) noexcept { std::free(block); }
// NOLINTEND(cppcoreguidelines-no-malloc,misc-new-delete-overloads)

namespace {

using namespace std::chrono_literals;

TEST(AllocationFailureTest, FailedReplyEndsOnlyItsOwnConnection) {
  helper::TestServer server(0, 1, {.loop = test::LoopUnderTest()});
  const base::Result<int> port = server.Listen();
  ASSERT_TRUE(port) << port.Error();
  std::thread accept([&] { server.Serve(); });

  // The second reply is the first allocation of that size the worker makes; the first is made
  // by then, and is dropped with the connection. A byte of the input left behind would show at
  // the start of the next: an empty line before a request is skipped, a lone CR is not.
  const std::string failing =
      "\r\nGET /test2 HTTP/1.1\r\nHost: s\r\n\r\nGET /test1 HTTP/1.1\r\nHost: " +
      std::string(3500, 'a') + "\r\n\r\n";
  armedBy.store(std::this_thread::get_id());
  failFrom.store(3000);
  EXPECT_EQ(test::Exchange(*port, failing, 5s), "");  // closed without a reply
  const bool failed = failFrom.exchange(0) == 0;
  EXPECT_TRUE(failed) << "no allocation of the reply's size was made";

  const std::string next =
      test::Exchange(*port, "GET /test1 HTTP/1.1\r\nHost: b\r\nConnection: close\r\n\r\n", 5s)
          .value_or("(no connection)");
  EXPECT_EQ(next.substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_NE(next.find("\r\n\r\nb/test1 OK\n"), std::string::npos) << next.substr(0, 200);
  EXPECT_EQ(next.find("aaa"), std::string::npos);
  EXPECT_EQ(next.find("s/test2"), std::string::npos);

  server.Stop();
  accept.join();
}

// A server task that fails for want of memory logs why, and the rest of the process goes on.
// The port is invalid so that the task ends at once should no allocation fail.
TEST(AllocationFailureTest, AServerTaskThatFailsLogsWhy) {
  std::array<int, 2> pipe{};
  ASSERT_EQ(::pipe(pipe.data()), 0);
  const int savedError = ::dup(STDERR_FILENO);
  ::dup2(pipe[1], STDERR_FILENO);
  ::close(pipe[1]);

  armedBy.store(std::this_thread::get_id());
  failFrom.store(1);
  helper::StartTestHTTPServer(-1);
  std::string logged;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (logged.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd ready{pipe[0], POLLIN, 0};
    if (::poll(&ready, 1, 100) != 1) continue;
    std::array<char, 256> bytes{};
    const ssize_t got = ::read(pipe[0], bytes.data(), bytes.size());
    if (got <= 0) break;
    logged.append(bytes.data(), static_cast<std::size_t>(got));
  }
  failFrom.store(0);
  ::dup2(savedError, STDERR_FILENO);
  ::close(savedError);
  ::close(pipe[0]);
  EXPECT_TRUE(std::regex_match(logged, test::LogLine("listen tcp :-1: std::bad_alloc\n")))
      << logged;
}

}  // namespace
