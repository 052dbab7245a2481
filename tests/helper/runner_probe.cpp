// A small program around AppRunner, driven by app_runner_test as a real process. The first
// argument picks the body.
#include <csignal>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "base/output.hpp"
#include "helper/app_runner.hpp"

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "ok";
  helper::AppRunner(mode != "noclear", [mode] {
    if (mode == "throw") {
      base::PrintLine("before failure");
      throw std::runtime_error("boom\nsecond line");
    }
    if (mode == "throw-cr") throw std::runtime_error("hidden\rshown\r\nnext");
    if (mode == "throw-then-term") throw std::runtime_error("boom");
    if (mode == "throw-other") throw 42;
    if (mode == "slow") {
      base::PrintLine("body started");
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
      base::PrintLine("body finished");
      return;
    }
    if (mode == "raise-twice") {
      std::raise(SIGINT);
      std::raise(SIGTERM);
      std::raise(SIGINT);
    }
    base::PrintLine("body ran");
  });
  base::WriteAll(2, "probe: AppRunner returned\n");
  // The signals are back to their default handling: this one ends the process.
  if (mode == "throw-then-term") std::raise(SIGTERM);
  return 0;
}
