// The workers' event loop the server tests run on. Each such test executable is registered
// twice with CTest, once per loop (ROUTERLAB_TEST_LOOP=epoll or completion); run by hand, it
// takes the loop the program would choose. Including this header makes the shared workers of
// the process use that loop too, and skips every test of the completion variant where the
// kernel refuses io_uring.
//
//   http::WorkerPool::Start(1, {.loop = test::LoopUnderTest()});
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "helper/http/worker.hpp"
#include "support/loop_choice.hpp"

namespace test {

// Whether the kernel gives this process the completion loop; why not, when it does not.
inline std::string CompletionRefused() {
  auto pool =
      helper::http::WorkerPool::Start(1, {.loop = helper::http::WorkerPool::Loop::kCompletion});
  return pool ? std::string() : pool.Error();
}

class LoopEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    if (LoopUnderTest() != helper::http::WorkerPool::Loop::kCompletion) return;
    const std::string refused = CompletionRefused();
    if (!refused.empty()) GTEST_SKIP() << "no completion loop here: " << refused;
  }
};

inline const bool kLoopChosen = [] {
  helper::http::WorkerPool::SetSharedLoop(LoopUnderTest());
  ::testing::AddGlobalTestEnvironment(new LoopEnvironment);
  return true;
}();

}  // namespace test
