#include "helper/app_runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <exception>
#include <string>
#include <system_error>

#include "helper/logger.hpp"
#include "helper/output.hpp"

namespace helper {
namespace {

// The stop event is a pipe that becomes readable once and is never drained, so any number of
// waiters see it set, including waiters that start after it was set.
int stopPipe[2] = {-1, -1};
std::atomic<bool> stopSet{false};

void SetStopEvent() {
  if (!stopSet.exchange(true)) {
    const char byte = 1;
    while (::write(stopPipe[1], &byte, 1) < 0 && errno == EINTR) {
    }
  }
}

extern "C" void OnStopSignal(int /*signal*/) {
  const int savedErrno = errno;
  SetStopEvent();
  errno = savedErrno;
}

void Arm() {
  if (::pipe2(stopPipe, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category());
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  sigaddset(&action.sa_mask, SIGINT);
  sigaddset(&action.sa_mask, SIGTERM);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

void Disarm() {
  SetStopEvent();
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

void WaitForStop() {
  pollfd entry{stopPipe[0], POLLIN, 0};
  while (::poll(&entry, 1, -1) < 0 && errno == EINTR) {
  }
}

// The description after "Recovered: " is kept on one line whatever the failure carries.
std::string OneLine(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

std::string DescribeCurrentException() {
  try {
    throw;
  } catch (const std::exception& failure) {
    return OneLine(failure.what());
  } catch (...) {
    return "unknown failure";
  }
}

}  // namespace

void AppRunner(bool shoudClear, const std::function<void()>& runApp) {
  if (shoudClear) Clear();
  Arm();
  try {
    runApp();
    WaitForStop();
    Log("AppRunner stopped");
    ::_exit(0);
  } catch (...) {
    PrintLine("Recovered:", DescribeCurrentException());
    Disarm();
  }
}

}  // namespace helper
