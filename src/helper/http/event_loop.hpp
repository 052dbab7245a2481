// A worker's event loop: one thread with its own epoll set, serving the connections the accept
// loops hand to it. The loop dispatches, registers, keeps the timers (linger, trim) and the
// queue of tasks and arrivals from other threads; a connection's own steps are in connection.hpp.
//
//   auto loop = EventLoop::Start(budget, gate, {.lingerQuiet = 5s, .lingerTotal = 30s});
//   (*loop)->Arrive(fd, router);   // from an accept thread, after gate.Enter()
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/result.hpp"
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
};

enum class Phase : std::uint8_t { kServing, kWaiting, kLingering };

// What a connection is registered for.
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
  Watch watch = Watch::kInput;
};

// The event loop. Connections are registered level-triggered, for input while they are served,
// and changed only when a reply must wait: for output alone while its bytes wait for room (the
// input and its end would otherwise be reported on every wait, unread), and for nothing but
// failure while a connection waits for the budget. A served request costs its receive and its
// send and nothing else: a read shorter than its buffer ends the turn, and input that comes
// later, or was left unread, is reported again by the next wait. (Registering once,
// edge-triggered, for input and output makes the same calls and measured more CPU time per
// request where it matters most, at 256 and 1,024 connections.)
struct EventLoop {
  // Creates the epoll set and the wake-up descriptor and starts the loop's thread; fails with
  // why when the system refuses.
  static base::Result<std::unique_ptr<EventLoop>> Start(HeldBudget& budget, HandOffGate& handoffs,
                                                        LoopSettings settings);
  EventLoop(HeldBudget& budget, HandOffGate& gate, LoopSettings loopSettings)
      : handoffs(gate), settings(loopSettings), context(budget) {}
  ~EventLoop();  // stops the thread; every connection is closed with it
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Closes every connection served for `router` and returns when that is done; at once when
  // the loop has ended. Not callable from the loop's own thread.
  void Drop(const Router& router);
  // Adds what the loop holds to `total`, as Drop waits.
  void Measure(WorkerPool::Footprint& total);

  HandOffGate& handoffs;
  const LoopSettings settings;

  base::UniqueFd epoll;
  base::UniqueFd wake;  // an eventfd, readable while tasks are queued or the loop must stop
  std::thread thread;
  std::atomic<bool> stop{false};
  std::atomic<bool> budgetReturned{false};  // bytes came back: retry the waiting connections

  std::mutex mutex;
  std::vector<std::function<void()>> tasks;  // guarded by mutex
  // The loop's wait failed: it takes neither sockets nor tasks any more. Guarded by mutex.
  bool ended = false;
  // Sockets handed over and not registered yet, in the order they came; guarded by mutex.
  // They are taken up between events too, not only after a batch: under load a batch takes
  // milliseconds, and a new connection's first request waits until it is registered.
  std::vector<std::pair<int, const Router*>> arrivals;
  std::atomic<bool> arrived{false};  // arrivals is not empty

  std::list<Slot> serving;
  std::list<Slot> waiting;    // in the order they began to wait
  std::list<Slot> lingering;  // in the order of their deadlines
  bool trimPending = false;
  Clock::time_point trimAt;
  std::vector<std::pair<int, const Router*>> taken;  // arrivals being registered, kept for reuse

  Context context;

  void Run();

  // Queues a task for the loop's thread; false, with the task dropped, once the loop has ended.
  bool Post(std::function<void()> task);

  void Wake() const;

  // Called from any thread when bytes of the budget came back.
  void BudgetReturned();

  enum class Arrival : std::uint8_t { kQueued, kNoMemory, kEnded };

  // Queues a socket handed over, for Add.
  Arrival Arrive(int fd, const Router& router);

  // Ends serving, for good: the sockets queued are closed and counted back, every connection is
  // closed, and the tasks queued run, on an empty loop.
  void End();

  // Registers up to `most` of the sockets queued by Arrive, the oldest first; the count taken.
  std::size_t TakeArrivals(std::size_t most);

  void RunTasks();

  void Add(base::UniqueFd fd, const Router& router);

  void CloseServedBy(const Router& router);

  void MeasureHere(WorkerPool::Footprint& total) const;

  void OnEvent(Slot& slot, std::uint32_t events);

  // Drains a lingering connection; its quiet time starts again with every byte, until its end.
  void Linger(Slot& slot);

  Step Serve(Slot& slot, bool peerDone);

  void Apply(Slot& slot, Step step);

  // Registers the connection for what its state waits for, when that has changed.
  void Rewatch(Slot& slot);

  std::list<Slot>& ListOf(Phase phase);

  void Move(Slot& slot, Phase phase);

  // Gives every waiting connection, in the order they began to wait, another try at the budget.
  void RetryWaiting();

  // The one way out for a connection, whatever ends it.
  void Remove(Slot& slot);

  void ScheduleTrim();

  // Milliseconds until the next deadline, or -1 for none.
  int Timeout() const {
    if (arrived.load(std::memory_order_relaxed)) return 0;  // sockets left by the last batch
    if (lingering.empty() && !trimPending) return -1;
    Clock::time_point next = Clock::time_point::max();
    if (!lingering.empty()) next = lingering.front().lingerUntil;
    if (trimPending) next = std::min(next, trimAt);
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now()).count();
    return static_cast<int>(std::max<decltype(left)>(left, 0));
  }

  void ExpireTimers();
};

}  // namespace helper::http
