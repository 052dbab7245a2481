// The bytes that the connections of a worker pool may hold beyond what each may hold without it:
// a shared part, taken and given back as connections grow and shrink, and a reserve for one
// connection at a time, so that the budget never stalls every connection at once. Whoever is
// told that bytes came back (the pool wakes its loops) is told only while connections wait.
//
//   HeldBudget budget(limit, reserve, tightMark);
//   budget.OnReturned([&] { WakeTheLoops(); });
//   if (!budget.Take(bytes) && !budget.TakeReserve()) { budget.AddWaiting(1); ... }
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <utility>

namespace helper::http {

class HeldBudget {
 public:
  // `limit` in all, of which `reserve` is kept for one connection at a time; below `tightMark`
  // left in the shared part the budget counts as tight.
  HeldBudget(std::size_t limit, std::size_t reserve, std::size_t tightMark)
      : shared_(limit > reserve ? limit - reserve : 0), tightMark_(tightMark) {}

  // Called, from whichever thread gives them back, when bytes come back while connections wait.
  // Set before any connection uses the budget.
  void OnReturned(std::function<void()> wake) { wake_ = std::move(wake); }

  bool Take(std::size_t bytes) {
    std::size_t used = used_.load();
    do {
      if (used + bytes > shared_) return false;
    } while (!used_.compare_exchange_weak(used, used + bytes));
    return true;
  }

  // For bytes already held, while the budget was not tight: they are settled after the fact.
  void Force(std::size_t bytes) { used_.fetch_add(bytes); }

  bool TakeReserve() { return !reserveTaken_.exchange(true); }

  // The shared part has less than the tight mark left.
  bool Tight() const { return used_.load(std::memory_order_relaxed) + tightMark_ > shared_; }

  void Give(std::size_t bytes) {
    used_.fetch_sub(bytes);
    Returned();
  }
  void GiveReserve() {
    reserveTaken_.store(false);
    Returned();
  }

  // Connections waiting for bytes to come back. A connection counts itself before its last try
  // to take bytes, so that bytes given back after that try find it counted.
  void AddWaiting(int count) { waiting_.fetch_add(count); }

  std::size_t Used() const { return used_.load(); }

 private:
  void Returned() {
    if (waiting_.load() > 0 && wake_) wake_();
  }

  const std::size_t shared_;
  const std::size_t tightMark_;
  std::atomic<std::size_t> used_{0};
  std::atomic<bool> reserveTaken_{false};
  std::atomic<int> waiting_{0};
  std::function<void()> wake_;
};

// A quarter of the machine's memory, at most 256 MiB.
std::size_t DefaultBudget();

}  // namespace helper::http
