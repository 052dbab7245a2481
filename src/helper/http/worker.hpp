// The test server's event loops: worker threads, each with its own epoll set, serving the
// connections the accept loops hand to them. Internal to the server.
//
//   base::Result<std::unique_ptr<http::WorkerPool>> pool = http::WorkerPool::Start(2);
//   if (!pool) Log(pool.Error());                      // or http::WorkerPool::Shared()
//   (*pool)->Adopt(acceptedFd, router);                // from the accept thread
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/result.hpp"

namespace helper::http {

class Router;
class WorkerLoop;

// A fixed set of workers; connections are spread over them in turn. The workers share a budget
// for the bytes that connections hold beyond their pooled buffers (large incomplete heads and
// the large replies they bring): a connection whose head needs more than the budget has left is
// not read until other connections give bytes back, so the kernel holds its client.
class WorkerPool {
 public:
  // How a worker's loop learns of its connections' bytes.
  enum class Loop : std::uint8_t {
    kBest,        // completions on io_uring when the kernel grants all it needs, else epoll
    kEpoll,       // readiness on epoll: the socket calls are the connection's own
    kCompletion,  // completions on io_uring; Start fails, with why, when the kernel refuses it
  };

  struct Settings {
    // Bytes that connections may hold beyond their pooled buffers. 0 takes a quarter of the
    // machine's memory, at most 256 MiB; a budget below what one head may take acts as that much.
    std::size_t heldBudget = 0;
    // Sockets per worker that may be on their way to the workers before Adopt waits (0: 64).
    std::size_t handoffsPerWorker = 0;
    // A connection closed after its last reply reads and drops what its client still sends
    // until the client closes, for at most `lingerTotal`, and for at most `lingerQuiet` after
    // the last byte.
    std::chrono::milliseconds lingerQuiet = std::chrono::seconds(5);
    std::chrono::milliseconds lingerTotal = std::chrono::seconds(30);
    Loop loop = Loop::kBest;
    // Completion loop: the blocks (of 4 KiB) per worker that receives take as bytes come, a
    // power of two (0: 1,024). Receives that find none wait for the next batch.
    unsigned receiveBlocks = 0;
  };

  // Starts up to `count` workers. When the system refuses one (no descriptor, no thread), the
  // pool keeps those it has; it fails, with why, when it has none.
  static base::Result<std::unique_ptr<WorkerPool>> Start(int count, const Settings& settings);
  static base::Result<std::unique_ptr<WorkerPool>> Start(int count) { return Start(count, {}); }
  ~WorkerPool();  // stops the workers and closes their connections
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // The pool of the servers that the program starts: one worker per CPU this process may run on,
  // started on first use and kept for the life of the process. A pool that got no worker is not
  // kept: the next server tries again.
  static base::Result<WorkerPool*> Shared();
  // The loop the shared pool will use, for the programs that compare the loops; before its
  // first use.
  static void SetSharedLoop(Loop loop);

  // The loop its workers run.
  Loop InUse() const { return inUse_; }

  // Hands an accepted non-blocking socket to the next worker, to be answered with `router`.
  // Returns once few enough sockets handed over are still waiting for their worker, so that an
  // accept loop cannot run ahead of the workers. A worker whose event loop has failed is out of
  // the turn; when every one has, the socket is closed and Adopt returns false: the pool serves
  // nothing any more. Callable from any thread.
  bool Adopt(int fd, const Router& router);

  // Closes every connection served for `router` and returns when that is done.
  void Drop(const Router& router);

  // What the workers hold, as they see it between two events.
  struct Footprint {
    std::size_t connections = 0;
    std::size_t heldBytes = 0;  // buffers of the connections' own: incomplete requests, replies
    std::size_t keptBytes = 0;  // buffers kept for reuse by the next connections
  };
  Footprint Measure();

  struct Common;  // the budget and the hand-off bound: what the loops share

 private:
  WorkerPool(std::unique_ptr<Common> common, std::vector<std::unique_ptr<WorkerLoop>> loops,
             Loop inUse);

  std::unique_ptr<Common> common_;  // outlives the loops
  std::vector<std::unique_ptr<WorkerLoop>> loops_;
  std::atomic<std::size_t> next_{0};
  Loop inUse_;
};

}  // namespace helper::http
