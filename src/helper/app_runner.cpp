#include "helper/app_runner.hpp"

#include <semaphore.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <exception>
#include <string>

#include "base/output.hpp"
#include "helper/logger.hpp"

namespace helper {
namespace {

// The stop event is a semaphore that is posted once and given back by every waiter, so any number
// of waiters see it set, including waiters that start after it was set. Posting is safe in a signal
// handler, and it needs no descriptor.
sem_t stopEvent;
std::atomic<bool> stopSet{false};

void SetStopEvent() {
  if (!stopSet.exchange(true)) sem_post(&stopEvent);
}

extern "C" void OnStopSignal(int /*signal*/) {
  const int savedErrno = errno;
  SetStopEvent();
  errno = savedErrno;
}

void Arm() {
  sem_init(&stopEvent, 0, 0);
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
  // A signal handler interrupts the wait whatever SA_RESTART says.
  while (sem_wait(&stopEvent) != 0 && errno == EINTR) {
  }
  sem_post(&stopEvent);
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
    base::PrintLine("Recovered:", DescribeCurrentException());
    Disarm();
  }
}

}  // namespace helper
