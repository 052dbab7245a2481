// A small program around AppRunner, driven by app_runner_test as a real process. The first
// argument picks the body.
#include <csignal>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "helper/app_runner.hpp"
#include "helper/output.hpp"

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "ok";
  helper::AppRunner(mode != "noclear", [mode] {
    if (mode == "throw") {
      helper::PrintLine("before failure");
      throw std::runtime_error("boom\nsecond line");
    }
    if (mode == "throw-other") throw 42;
    if (mode == "slow") {
      helper::PrintLine("body started");
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
      helper::PrintLine("body finished");
      return;
    }
    if (mode == "raise-twice") {
      std::raise(SIGINT);
      std::raise(SIGTERM);
      std::raise(SIGINT);
    }
    helper::PrintLine("body ran");
  });
  helper::WriteAll(2, "probe: AppRunner returned\n");
  return 0;
}
