// The workers' event loop a server test runs on, as its CTest registration chose it
// (ROUTERLAB_TEST_LOOP=epoll or completion); else the program's own choice. For the test programs
// that are not GoogleTest executables; those include support/loop.hpp.
#pragma once

#include <cstdlib>
#include <string>
#include <string_view>

#include "helper/http/worker.hpp"

namespace test {

inline helper::http::WorkerPool::Loop LoopUnderTest() {
  using Loop = helper::http::WorkerPool::Loop;
  const char* const chosen = std::getenv("ROUTERLAB_TEST_LOOP");
  const std::string_view name = chosen == nullptr ? "" : chosen;
  if (name == "epoll") return Loop::kEpoll;
  if (name == "completion") return Loop::kCompletion;
  return Loop::kBest;
}

// The setting that passes the choice on to a child test program, "NAME=value"; empty when there
// is none.
inline std::string LoopSetting() {
  const char* const chosen = std::getenv("ROUTERLAB_TEST_LOOP");
  return chosen == nullptr ? std::string() : std::string("ROUTERLAB_TEST_LOOP=") + chosen;
}

}  // namespace test
