// A reply that cannot be built for want of memory ends only its own connection: what the worker
// had read of that request is dropped with it, so the next connection gets its own reply and no
// byte of the other's. The allocator of this test binary fails one allocation on request.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>
#include <thread>

#include "helper/http/test_server.hpp"
#include "support/http_client.hpp"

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
  helper::TestServer server(0, 1);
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

}  // namespace
