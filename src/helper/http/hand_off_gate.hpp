// A bound on the accepted sockets that are on their way to the workers: an accept loop that
// would pass it waits until the workers have taken up enough of them. Any number of accept
// loops may wait at once; every one of them is woken once the count is back at the resume mark.
//
//   HandOffGate gate(64);
//   gate.Enter();   // accept loop, before handing a socket over; may block
//   gate.Leave();   // worker, once the socket is registered (or dropped)
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace helper::http {

class HandOffGate {
 public:
  // With `limit` sockets in flight, Enter waits until at most half of them remain. Waiters that
  // are let go together may take the count past the limit by their number.
  explicit HandOffGate(std::size_t limit) : limit_(limit > 0 ? limit : 1), resume_(limit_ / 2) {}

  void Enter() {
    std::size_t count = inFlight_.load();
    while (count < limit_) {
      if (inFlight_.compare_exchange_weak(count, count + 1)) return;
    }
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // Counted before the count is looked at: a Leave that steps the count down afterwards
      // sees this waiter and notifies; one that did so before is seen by the predicate. A waiter
      // is not in flight itself, so waiters alone never hold the count above the mark.
      waiters_.fetch_add(1);
      room_.wait(lock, [this] { return inFlight_.load() <= resume_; });
      waiters_.fetch_sub(1);
    }
    inFlight_.fetch_add(1);
  }

  void Leave() {
    if (inFlight_.fetch_sub(1) - 1 <= resume_ && waiters_.load() > 0) {
      const std::lock_guard<std::mutex> lock(mutex_);
      room_.notify_all();
    }
  }

  std::size_t Limit() const { return limit_; }

 private:
  const std::size_t limit_;
  const std::size_t resume_;
  std::atomic<std::size_t> inFlight_{0};
  std::atomic<int> waiters_{0};
  std::mutex mutex_;
  std::condition_variable room_;
};

}  // namespace helper::http
