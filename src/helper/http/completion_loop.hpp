// A worker's event loop on io_uring: the loop makes the socket calls as operations of its ring
// and learns of their results as completions, one system call for a whole batch of them. The
// connection's logic is the epoll loop's (Connection's steps); only how bytes arrive and leave
// differs.
//
//   auto loop = CompletionLoop::Start(budget, gate, settings);   // fails where the kernel refuses
//   (*loop)->Arrive(fd, router);
#pragma once

#include <liburing.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/result.hpp"
#include "base/unique_fd.hpp"
#include "helper/http/worker_loop.hpp"

namespace helper::http {

// Every connection has at most one operation of each kind in flight; a connection that is
// closed while any is keeps its memory (the buffers they read into or send from) until they
// complete, and is freed then. A receive with no input buffer of the connection's own takes a
// block of the loop's provided ring when bytes come, so an idle connection holds none.
class CompletionLoop final : public WorkerLoop {
 public:
  // Sets up the ring on the loop's thread and starts serving; fails with why when the kernel
  // refuses the ring or lacks what the loop needs.
  static base::Result<std::unique_ptr<CompletionLoop>> Start(HeldBudget& budget,
                                                             HandOffGate& handoffs,
                                                             LoopSettings settings);
  using WorkerLoop::WorkerLoop;
  ~CompletionLoop() override;  // stops the thread; every connection is closed with it

  // The kinds of operation, kept in the low bits of an operation's user data beside its slot.
  enum Op : std::uint8_t {
    kRecv = 1,
    kSend = 2,
    kWaitPoll = 3,    // a connection waiting for the budget: its failure
    kLingerPoll = 4,  // a lingering connection: its input
    kStarved = 5,     // not an operation: its receive found the provided ring empty
  };

 private:
  base::Result<void> SetUp();
  void Run();
  // Submits what is queued and waits for a completion or the next deadline; false when the
  // ring failed.
  bool Wait();
  void Complete(const io_uring_cqe& cqe);
  // Closes every connection and waits for their operations before the ring goes; `release`
  // gives their bytes back to the budget, for a loop that ends while its pool serves on.
  void Shutdown(bool release);

  void Add(base::UniqueFd fd, const Router& router) override;
  void Remove(Slot& slot) override;
  void Resume(Slot& slot) override;
  void Trim() override;

  // Drives a connection until it waits for a completion or leaves serving; `replied` when its
  // replies have just gone out.
  void Pump(Slot& slot, bool replied = false);
  // Answers the requests `in` holds, then drives on.
  void Feed(Slot& slot, ReadBuffer& in);
  void Apply(Slot& slot, Step step);
  // A connection whose step failed (no memory) ends alone.
  void Fail(Slot& slot);

  void OnRecv(Slot& slot, const io_uring_cqe& cqe);
  void OnSend(Slot& slot, int result);
  void OnLingerPoll(Slot& slot);

  io_uring_sqe* NextSqe();
  void Queue(Slot& slot, Op op, io_uring_sqe* sqe);
  void Cancel(Slot& slot, Op op);
  void ArmRecv(Slot& slot, ReadBuffer& in, std::size_t space, bool replied);
  void ArmSend(Slot& slot);
  void ArmPoll(Slot& slot, Op op, unsigned events);
  // A block a receive took is back: spare, to be offered again.
  void Recycle(std::uint16_t block);
  // Offers spare blocks to the ring, the last used first, up to `offering_`.
  void Offer();
  char* Block(std::uint16_t block) const;
  // Frees a closed connection once nothing of it is in flight.
  void FreeWhenDone(Slot& slot);

  io_uring ring_{};
  bool ringReady_ = false;
  io_uring_buf_ring* provided_ = nullptr;  // the ring of blocks receives take from
  char* blocks_ = nullptr;
  unsigned blockCount_ = 0;
  std::vector<std::uint16_t> spare_;  // blocks not in the ring, the last used at the back
  unsigned offered_ = 0;              // blocks in the ring, not taken yet
  unsigned offering_ = 0;             // how many the ring offers
  std::size_t mappedBytes_ = 0;
  std::vector<Slot*> starved_;  // to receive again once blocks are back
  bool woken_ = false;
  bool wakeArmed_ = false;
  bool releasing_ = true;  // a connection freed gives its buffers and bytes back
};

}  // namespace helper::http
