// Waiting for a condition in tests, rather than for a time: the wait ends as soon as the
// condition holds, and the timeout only bounds a test whose condition never comes.
//
//   ASSERT_TRUE(test::WaitUntil([&] { return pool.Measure().connections == 0; }, 5s));
#pragma once

#include <chrono>
#include <thread>

namespace test {

// Polls `done` until it returns true or `timeout` passes; whether it did.
template <typename Predicate>
bool WaitUntil(Predicate&& done, std::chrono::milliseconds timeout,
               std::chrono::milliseconds poll = std::chrono::milliseconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(poll);
  }
  return true;
}

}  // namespace test
