// A worker's event loop on epoll: readiness is reported, and the connection makes its own
// socket calls (Connection::Serve).
//
//   auto loop = EpollLoop::Start(budget, gate, {.lingerQuiet = 5s, .lingerTotal = 30s});
//   (*loop)->Arrive(fd, router);   // from an accept thread, after gate.Enter()
#pragma once

#include <cstdint>
#include <memory>

#include "base/result.hpp"
#include "base/unique_fd.hpp"
#include "helper/http/worker_loop.hpp"

namespace helper::http {

// Connections are registered level-triggered, for input while they are served, and changed only
// when a reply must wait: for output alone while its bytes wait for room (the input and its end
// would otherwise be reported on every wait, unread), and for nothing but failure while a
// connection waits for the budget. A served request costs its receive and its send and nothing
// else: a read shorter than its buffer ends the turn, and input that comes later, or was left
// unread, is reported again by the next wait. (Registering once, edge-triggered, for input and
// output makes the same calls and measured more CPU time per request where it matters most, at
// 256 and 1,024 connections.)
class EpollLoop final : public WorkerLoop {
 public:
  // Creates the epoll set and the wake-up descriptor and starts the loop's thread; fails with
  // why when the system refuses.
  static base::Result<std::unique_ptr<EpollLoop>> Start(HeldBudget& budget, HandOffGate& handoffs,
                                                        LoopSettings settings);
  using WorkerLoop::WorkerLoop;
  ~EpollLoop() override;  // stops the thread; every connection is closed with it

 private:
  void Run();

  void Add(base::UniqueFd fd, const Router& router) override;
  void Remove(Slot& slot) override;
  void Resume(Slot& slot) override;

  void OnEvent(Slot& slot, std::uint32_t events);
  Step Serve(Slot& slot, bool peerDone);
  void Apply(Slot& slot, Step step);
  // Registers the connection for what its state waits for, when that has changed.
  void Rewatch(Slot& slot);

  // Milliseconds until the next deadline, or -1 for none.
  int Timeout() const;

  base::UniqueFd epoll_;
};

}  // namespace helper::http
