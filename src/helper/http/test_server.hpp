// The test HTTP server: three fixed routes that echo the host the client addressed.
//
//   helper::StartTestHTTPServer(3001);  // returns at once; the server runs on its own thread
//
//   helper::TestServer server(0);       // for tests: learn the port the system picked
//   const base::Result<int> port = server.Listen();  // the port, or why there is none
//   std::thread accept([&] { server.Serve(); });
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/result.hpp"
#include "helper/http/worker.hpp"

namespace helper {

// Starts a server task on a detached thread and returns. The task logs "Test server is running
// at http://<GetIP()>:<port>", opens [::]:port and serves until the process ends. When the port
// cannot be opened or the accept loop fails it logs the failure's description and ends; a
// temporary accept failure (no descriptors left, ...) is logged and retried with a growing pause.
void StartTestHTTPServer(std::int64_t port);

// One server: a dual-stack listening socket, an accept loop on the thread that calls Serve, and
// worker threads that each run their own event loop and serve the connections handed to them.
class TestServer {
 public:
  // `workers` 0: the workers the process's servers share, one per CPU this process may run on;
  // otherwise a set of that many of its own, with `settings` (their budget, linger times and
  // event loop).
  explicit TestServer(std::int64_t port, int workers = 0,
                      const http::WorkerPool::Settings& settings = {});
  ~TestServer();  // stops accepting and closes every connection; Serve must have returned
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  // Opens the listening socket and starts the workers. Returns the bound port, or the failure's
  // line to log (e.g. "listen tcp :3001: bind: address already in use").
  base::Result<int> Listen();

  // Runs the accept loop on the calling thread until Stop, or until an accept failure that is
  // not temporary, which is logged. Connections already open go on being served either way. It
  // ends too, logged, when no worker is left to serve connections (their event loops failed).
  void Serve();

  // Makes Serve return; callable from any thread.
  void Stop();

  // The bytes that the connections of its workers hold in buffers of their own (incomplete
  // requests, replies not sent yet), as the workers see them between two events.
  std::size_t HeldBytes() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace helper
