// The test server's listening socket and accept loop. Internal to the server.
//
//   base::Result<std::unique_ptr<http::Listener>> listener = http::Listener::Open(3001);
//   if (!listener) Log(listener.Error());  // "listen tcp :3001: bind: address already in use"
//   (*listener)->Serve([&](int fd) { return pool.Adopt(fd, router); });
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "base/result.hpp"
#include "base/unique_fd.hpp"

namespace helper::http {

class Listener {
 public:
  // Listens on [::]:port, dual-stack (0.0.0.0:port where the system has no IPv6). Fails with the
  // line to log when the port cannot be opened.
  static base::Result<std::unique_ptr<Listener>> Open(std::int64_t port);

  // The bound port (the one the system picked for port 0).
  int Port() const { return port_; }

  // Accepts connections and hands each, non-blocking, to `adopt`, until Stop, an accept
  // failure that is not temporary, or an `adopt` that returns false (nothing is left to serve
  // connections); the last two are logged. A temporary failure (no descriptors left, ...) is
  // logged and retried after a pause that starts at 5 ms, doubles up to 1 s, and starts again
  // once a connection has been accepted.
  void Serve(const std::function<bool(int fd)>& adopt);

  // Makes Serve return; callable from any thread.
  void Stop();

 private:
  Listener(base::UniqueFd fd, int port) : fd_(std::move(fd)), port_(port) {}

  base::UniqueFd fd_;
  int port_;
  std::atomic<bool> stopping_{false};
};

}  // namespace helper::http
