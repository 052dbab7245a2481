#include "helper/http/test_server.hpp"

#include <malloc.h>
#include <sys/resource.h>

#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "base/errno_text.hpp"
#include "helper/get_ip.hpp"
#include "helper/http/listener.hpp"
#include "helper/http/router.hpp"
#include "helper/http/worker.hpp"
#include "helper/logger.hpp"

namespace helper {
namespace {

// Once per process, before the first server: as many open files as the hard limit allows, and
// an allocator that gives memory back after a burst.
void PrepareProcessForServing() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Buffers for long heads and replies come and go; a fixed threshold keeps them in their own
    // mappings, which go back to the system when freed, instead of holes in the heap. The
    // serving path hardly allocates, so a few shared heaps serve all workers.
    ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    ::mallopt(M_ARENA_MAX, 4);
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
      limit.rlim_cur = limit.rlim_max;
      static_cast<void>(::setrlimit(RLIMIT_NOFILE, &limit));
    }
  });
}

std::string Describe(const std::exception& failure) {
  if (const auto* system = dynamic_cast<const std::system_error*>(&failure)) {
    return base::ErrnoText(system->code().value());
  }
  return failure.what();
}

base::Failure<std::string> PoolFailure(std::int64_t port, const std::string& error) {
  return base::Failure("listen tcp :" + std::to_string(port) + ": " + error);
}

std::string RunningLine(const std::string& portText) {
  return "Test server is running at http://" + GetIP() + ":" + portText;
}

// The server task: the running line, then the port, then the accept loop. Nothing escapes it:
// whatever ends it is logged, and the rest of the program goes on.
void RunServerTask(std::int64_t port, const std::string& portText) noexcept {
  try {
    Log(RunningLine(portText));
    // Servers live as long as the process and are never destroyed; the list keeps them
    // reachable.
    static std::mutex mutex;
    static auto* const servers = new std::vector<TestServer*>();
    auto* const server = new TestServer(port);
    {
      const std::lock_guard<std::mutex> lock(mutex);
      servers->push_back(server);
    }
    if (const base::Result<int> bound = server->Listen(); !bound) {
      Log(bound.Error());
      return;
    }
    server->Serve();
  } catch (const std::exception& failure) {
    Log("listen tcp :" + portText + ": " + Describe(failure));
  } catch (...) {
    Log("listen tcp :" + portText + ": server task failed");
  }
}

}  // namespace

struct TestServer::Impl {
  std::int64_t port;
  int workerCount;
  http::WorkerPool::Settings settings;
  http::Router router = http::MakeTestRouter();
  std::unique_ptr<http::WorkerPool> ownPool;
  http::WorkerPool* pool = nullptr;
  std::unique_ptr<http::Listener> listener;
};

TestServer::TestServer(std::int64_t port, int workers, const http::WorkerPool::Settings& settings)
    : impl_(std::make_unique<Impl>()) {
  impl_->port = port;
  impl_->workerCount = workers;
  impl_->settings = settings;
}

TestServer::~TestServer() {
  Stop();
  if (impl_->pool != nullptr && impl_->ownPool == nullptr) impl_->pool->Drop(impl_->router);
}

base::Result<int> TestServer::Listen() {
  base::Result<std::unique_ptr<http::Listener>> listener = http::Listener::Open(impl_->port);
  if (!listener) return base::Failure(listener.Error());
  if (impl_->workerCount > 0) {
    base::Result<std::unique_ptr<http::WorkerPool>> pool =
        http::WorkerPool::Start(impl_->workerCount, impl_->settings);
    if (!pool) return PoolFailure(impl_->port, pool.Error());
    impl_->ownPool = std::move(*pool);
    impl_->pool = impl_->ownPool.get();
  } else {
    const base::Result<http::WorkerPool*> pool = http::WorkerPool::Shared();
    if (!pool) return PoolFailure(impl_->port, pool.Error());
    impl_->pool = *pool;
  }
  impl_->listener = std::move(*listener);
  return impl_->listener->Port();
}

std::size_t TestServer::HeldBytes() const {
  return impl_->pool != nullptr ? impl_->pool->Measure().heldBytes : 0;
}

void TestServer::Serve() {
  if (impl_->listener == nullptr) return;
  impl_->listener->Serve([this](int fd) { return impl_->pool->Adopt(fd, impl_->router); });
}

void TestServer::Stop() {
  if (impl_->listener != nullptr) impl_->listener->Stop();
}

void StartTestHTTPServer(std::int64_t port) {
  PrepareProcessForServing();
  std::string portText = std::to_string(port);
  try {
    std::thread([port, portText] { RunServerTask(port, portText); }).detach();
  } catch (const std::exception& failure) {
    // No task for the server: its two lines are logged here instead.
    Log(RunningLine(portText));
    Log("listen tcp :" + portText + ": start server task: " + Describe(failure));
  }
}

}  // namespace helper
