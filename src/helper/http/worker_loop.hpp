// What a worker's event loop is, whichever way it learns of its sockets: one thread serving the
// connections the accept loops hand to it. The base keeps what both loops share: the queue of
// tasks and arrivals from other threads, the connections in their phases, the timers (linger,
// trim) and the context their connections share; a loop adds how bytes arrive and leave.
//
//   auto loop = EpollLoop::Start(budget, gate, {.lingerQuiet = 5s, .lingerTotal = 30s});
//   (*loop)->Arrive(fd, router);   // from an accept thread, after gate.Enter()
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "base/unique_fd.hpp"
#include "helper/http/connection.hpp"
#include "helper/http/hand_off_gate.hpp"
#include "helper/http/held_budget.hpp"
#include "helper/http/router.hpp"
#include "helper/http/worker.hpp"

namespace helper::http {

using Clock = std::chrono::steady_clock;

// Sockets handed to a loop and not registered yet, per loop, before an accept loop waits.
inline constexpr std::size_t kHandoffsPerWorker = 64;

struct LoopSettings {
  // A connection closed after its last reply is drained until its client closes, for at most
  // lingerTotal, and at most lingerQuiet after the last byte.
  Clock::duration lingerQuiet = std::chrono::seconds(5);
  Clock::duration lingerTotal = std::chrono::seconds(30);
  // Completion loop: the blocks of its provided ring, which receives take as bytes come.
  unsigned receiveBlocks = 1024;
};

enum class Phase : std::uint8_t {
  kServing,
  kWaiting,    // for bytes of the budget, unread
  kLingering,  // its last reply is out; its input is drained until the client closes
  kEnding,     // closed; operations on it have still to complete (completion loop only)
};

// What an epoll loop has a connection registered for.
enum class Watch : std::uint8_t {
  kInput,   // requests (and their end): serving with nothing unsent, or lingering
  kOutput,  // room for the reply bytes that wait
  kNone,    // only its failure: its input waits for the budget
};

// A connection and what the loop keeps of it.
struct Slot {
  Slot(base::UniqueFd socket, const Router& router) : connection(std::move(socket), router) {}

  Connection connection;
  std::list<Slot>::iterator self;
  Clock::time_point lingerUntil;  // lingering: the end of its quiet time, at most lingerEnd
  Clock::time_point lingerEnd;
  Phase phase = Phase::kServing;
  Watch watch = Watch::kInput;  // epoll loop
  std::uint8_t pending = 0;     // completion loop: its operations in flight, one bit per kind
};

class WorkerLoop {
 public:
  WorkerLoop(HeldBudget& budget, HandOffGate& gate, LoopSettings loopSettings)
      : handoffs_(gate), settings_(loopSettings), context_(budget) {}
  virtual ~WorkerLoop();  // the derived loop has stopped the thread
  WorkerLoop(const WorkerLoop&) = delete;
  WorkerLoop& operator=(const WorkerLoop&) = delete;

  enum class Arrival : std::uint8_t { kQueued, kNoMemory, kEnded };

  // Queues a socket handed over, to be served with `router`; callable from any thread.
  Arrival Arrive(int fd, const Router& router);

  // Closes every connection served for `router` and returns when that is done; at once when
  // the loop has ended. Not callable from the loop's own thread.
  void Drop(const Router& router);
  // Adds what the loop holds to `total`, as Drop waits.
  void Measure(WorkerPool::Footprint& total);

  // Called from any thread when bytes of the budget came back.
  void BudgetReturned();

 protected:
  // Creates the wake-up descriptor; false with errno set when the system refuses.
  bool OpenWake();
  // Runs `loop` on the loop's thread; fails with why when the system refuses.
  base::Result<void> StartThread(std::function<void()> loop);
  // Stops the loop's thread; for the derived loop's destructor.
  void StopThread();

  bool Stopping() const { return stop_.load(std::memory_order_relaxed); }
  bool BudgetCameBack() const { return budgetReturned_.load(std::memory_order_relaxed); }
  bool Arrived() const { return arrived_.load(std::memory_order_relaxed); }
  int WakeFd() const { return wake_.Get(); }

  // How the loop takes a socket into its set, takes a connection out, and gives a connection
  // that waited for the budget another try.
  virtual void Add(base::UniqueFd fd, const Router& router) = 0;
  virtual void Remove(Slot& slot) = 0;
  virtual void Resume(Slot& slot) = 0;
  // Memory goes back to the system: what the loop keeps of its own besides the context.
  virtual void Trim() {}

  // Ends serving, for good: the sockets queued are closed and counted back, every connection is
  // closed, and the tasks queued run, on an empty loop.
  void End();

  // Registers up to `most` of the sockets queued by Arrive, the oldest first; the count taken.
  std::size_t TakeArrivals(std::size_t most);
  // A batch registers at most as many sockets as it had events, or the hand-off bound when
  // that is more, so that registered connections waiting for their first turn cannot pile
  // up; what is left is taken by the next batch, which then does not wait for events.
  void TakeArrivalsAfter(std::size_t events, std::size_t registered) {
    const std::size_t room = std::max(events, kHandoffsPerWorker);
    if (registered < room && Arrived()) TakeArrivals(room - registered);
  }

  void RunTasks();

  // A new slot for the socket, in the serving list; null when there is no memory.
  Slot* NewSlot(base::UniqueFd fd, const Router& router);
  // The end of a connection: its buffers and bytes of the budget go back, and it leaves its
  // list; the trim is scheduled when it was the last.
  void Free(Slot& slot);

  std::list<Slot>& ListOf(Phase phase);
  void Move(Slot& slot, Phase phase);
  // Starts the linger of a connection whose last reply is out: ends its sending side and drains
  // what its client sent. False when it has been removed (its client is done, or it failed).
  bool BeginLinger(Slot& slot);
  // Drains a lingering connection whose input was reported; its quiet time starts again with
  // every byte, until its end. False when it has been removed.
  bool Linger(Slot& slot);

  // Gives every waiting connection, in the order they began to wait, another try at the budget.
  void RetryWaiting();

  void ScheduleTrim();
  void ExpireTimers();
  // The next deadline (a lingering connection's, the trim's), if any.
  std::optional<Clock::time_point> NextDeadline() const;
  // Work after a batch of events: tasks (once `woken`), waiting connections, timers.
  void AfterBatch(bool woken);

  HandOffGate& handoffs_;
  const LoopSettings settings_;
  Context context_;
  std::list<Slot> serving_;
  std::list<Slot> waiting_;    // in the order they began to wait
  std::list<Slot> lingering_;  // in about the order of their deadlines
  std::list<Slot> ending_;     // closed, with operations in flight (completion loop)

 private:
  // Queues a task for the loop's thread; false, with the task dropped, once the loop has ended.
  bool Post(std::function<void()> task);
  void Wake() const;
  void CloseServedBy(const Router& router);
  void MeasureHere(WorkerPool::Footprint& total) const;

  base::UniqueFd wake_;  // an eventfd, readable while tasks are queued or the loop must stop
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> budgetReturned_{false};  // bytes came back: retry the waiting connections

  std::mutex mutex_;
  std::vector<std::function<void()>> tasks_;  // guarded by mutex_
  // The loop's wait failed: it takes neither sockets nor tasks any more. Guarded by mutex_.
  bool ended_ = false;
  // Sockets handed over and not registered yet, in the order they came; guarded by mutex_.
  // They are taken up between events too, not only after a batch: under load a batch takes
  // milliseconds, and a new connection's first request waits until it is registered.
  std::vector<std::pair<int, const Router*>> arrivals_;
  std::atomic<bool> arrived_{false};                  // arrivals_ is not empty
  std::vector<std::pair<int, const Router*>> taken_;  // arrivals being registered, for reuse

  bool trimPending_ = false;
  Clock::time_point trimAt_;
};

}  // namespace helper::http
