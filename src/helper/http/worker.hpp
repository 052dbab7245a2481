// The test server's event loops: worker threads, each with its own epoll set, serving the
// connections the accept loops hand to them. Internal to the server.
//
//   base::Result<std::unique_ptr<http::WorkerPool>> pool = http::WorkerPool::Start(2);
//   if (!pool) Log(pool.Error());                      // or http::WorkerPool::Shared()
//   (*pool)->Next().Adopt(acceptedFd, router);        // from the accept thread
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <vector>

#include "base/result.hpp"

namespace helper::http {

class Router;
class Worker;

// A fixed set of workers; connections are spread over them in turn.
class WorkerPool {
 public:
  // Starts up to `count` workers. When the system refuses one (no descriptor, no thread), the
  // pool keeps those it has; it fails, with why, when it has none.
  static base::Result<std::unique_ptr<WorkerPool>> Start(int count);
  ~WorkerPool();  // stops the workers and closes their connections
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // The pool of the servers that the program starts: one worker per CPU this process may run on,
  // started on first use and kept for the life of the process. A pool that got no worker is not
  // kept: the next server tries again.
  static base::Result<WorkerPool*> Shared();

  std::size_t Size() const { return workers_.size(); }

  // The worker for the next connection; callable from any thread.
  Worker& Next();

  // Closes every connection served for `router` and returns when that is done.
  void Drop(const Router& router);

 private:
  explicit WorkerPool(std::vector<std::unique_ptr<Worker>> workers)
      : workers_(std::move(workers)) {}

  std::vector<std::unique_ptr<Worker>> workers_;
  std::atomic<std::size_t> next_{0};
};

// One thread with its own epoll set.
class Worker {
 public:
  // Creates the event loop and starts its thread; fails with why when the system refuses.
  static base::Result<std::unique_ptr<Worker>> Start();
  ~Worker();  // stops the thread and closes every connection
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Takes over an accepted non-blocking socket, answering its requests with `router`. Callable
  // from any thread; the descriptor is closed if it cannot be taken over.
  void Adopt(int fd, const Router& router);

  // Closes every connection served for `router` and returns when that is done. Not callable
  // from the worker's own thread.
  void Drop(const Router& router);

  struct Loop;

 private:
  explicit Worker(std::unique_ptr<Loop> loop);
  std::unique_ptr<Loop> loop_;
};

}  // namespace helper::http
