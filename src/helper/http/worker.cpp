#include "helper/http/worker.hpp"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <utility>

#include "helper/http/completion_loop.hpp"
#include "helper/http/epoll_loop.hpp"
#include "helper/http/hand_off_gate.hpp"
#include "helper/http/held_budget.hpp"

namespace helper::http {

using base::Failure;
using base::Result;

namespace {

// One worker per CPU this process may run on, but workers (two descriptors each) take no more
// than a quarter of the open-file limit, so that connections find descriptors too.
int SharedWorkerCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  int count = sched_getaffinity(0, sizeof set, &set) == 0 ? std::max(1, CPU_COUNT(&set)) : 1;
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
    count = static_cast<int>(std::min<rlim_t>(static_cast<rlim_t>(count), files.rlim_cur / 8));
  }
  return std::max(count, 1);
}

}  // namespace

struct WorkerPool::Common {
  Common(std::size_t budget, std::size_t handoffLimit)
      : held(budget, kBudgetReserve, kTightMark), handoffs(handoffLimit) {}

  // Bytes that come back while connections wait wake every loop: the waiting ones may be on any.
  void Wakes(const std::vector<std::unique_ptr<WorkerLoop>>& loops) {
    std::vector<WorkerLoop*> woken;
    woken.reserve(loops.size());
    for (const auto& loop : loops) woken.push_back(loop.get());
    held.OnReturned([woken = std::move(woken)] {
      for (WorkerLoop* loop : woken) loop->BudgetReturned();
    });
  }

  HeldBudget held;
  HandOffGate handoffs;
};

WorkerPool::WorkerPool(std::unique_ptr<Common> common,
                       std::vector<std::unique_ptr<WorkerLoop>> loops, Loop inUse)
    : common_(std::move(common)), loops_(std::move(loops)), inUse_(inUse) {}

namespace {

// Starts `count` loops of one kind; stops at the first the system refuses, with why.
template <typename Loop>
std::vector<std::unique_ptr<WorkerLoop>> StartLoops(std::size_t count, HeldBudget& budget,
                                                    HandOffGate& handoffs, LoopSettings settings,
                                                    std::string& error) {
  std::vector<std::unique_ptr<WorkerLoop>> loops;
  loops.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    Result<std::unique_ptr<Loop>> loop = Loop::Start(budget, handoffs, settings);
    if (!loop) {
      error = loop.Error();
      break;
    }
    loops.push_back(std::move(*loop));
  }
  return loops;
}

}  // namespace

Result<std::unique_ptr<WorkerPool>> WorkerPool::Start(int count, const Settings& settings) {
  const auto wanted = static_cast<std::size_t>(std::max(count, 0));
  const std::size_t perWorker =
      settings.handoffsPerWorker > 0 ? settings.handoffsPerWorker : kHandoffsPerWorker;
  auto common =
      std::make_unique<Common>(settings.heldBudget > 0 ? settings.heldBudget : DefaultBudget(),
                               perWorker * std::max<std::size_t>(wanted, 1));
  const LoopSettings loopSettings{
      .lingerQuiet = settings.lingerQuiet,
      .lingerTotal = settings.lingerTotal,
      .receiveBlocks = settings.receiveBlocks > 0 ? settings.receiveBlocks : 1024};
  std::vector<std::unique_ptr<WorkerLoop>> loops;
  std::string error;
  Loop inUse = Loop::kEpoll;
  if (settings.loop != Loop::kEpoll) {
    loops = StartLoops<CompletionLoop>(wanted, common->held, common->handoffs, loopSettings, error);
    inUse = Loop::kCompletion;
    // Where the kernel refuses the ring, the epoll loop serves. Refused a later one (no
    // descriptor, no thread), the pool keeps those it has, as it does with epoll loops.
    if (settings.loop == Loop::kBest && loops.empty()) inUse = Loop::kEpoll;
  }
  if (inUse == Loop::kEpoll) {
    loops = StartLoops<EpollLoop>(wanted, common->held, common->handoffs, loopSettings, error);
  }
  if (loops.empty()) return Failure(std::move(error));
  common->Wakes(loops);
  return std::unique_ptr<WorkerPool>(new WorkerPool(std::move(common), std::move(loops), inUse));
}

WorkerPool::~WorkerPool() {
  // The loops go first: their connections give bytes back to the budget as they close.
  loops_.clear();
}

namespace {

std::mutex sharedMutex;
WorkerPool::Loop sharedLoop = WorkerPool::Loop::kBest;  // guarded by sharedMutex

}  // namespace

void WorkerPool::SetSharedLoop(Loop loop) {
  const std::lock_guard<std::mutex> lock(sharedMutex);
  sharedLoop = loop;
}

Result<WorkerPool*> WorkerPool::Shared() {
  // Never destroyed: its threads serve until the process ends.
  static WorkerPool* pool = nullptr;
  const std::lock_guard<std::mutex> lock(sharedMutex);
  if (pool == nullptr) {
    Result<std::unique_ptr<WorkerPool>> started =
        Start(SharedWorkerCount(), Settings{.loop = sharedLoop});
    if (!started) return Failure(started.Error());
    pool = started->release();
  }
  return pool;
}

bool WorkerPool::Adopt(int fd, const Router& router) {
  common_->handoffs.Enter();
  // A loop that has ended refuses the socket; the next in turn is asked instead.
  for (std::size_t asked = 0; asked < loops_.size(); ++asked) {
    const std::size_t turn = next_.fetch_add(1, std::memory_order_relaxed) % loops_.size();
    switch (loops_[turn]->Arrive(fd, router)) {
      case WorkerLoop::Arrival::kQueued:
        return true;
      case WorkerLoop::Arrival::kNoMemory:
        ::close(fd);
        common_->handoffs.Leave();
        return true;
      case WorkerLoop::Arrival::kEnded:
        break;
    }
  }
  ::close(fd);
  common_->handoffs.Leave();
  return false;
}

void WorkerPool::Drop(const Router& router) {
  for (const auto& loop : loops_) loop->Drop(router);
}

WorkerPool::Footprint WorkerPool::Measure() {
  Footprint total;
  for (const auto& loop : loops_) loop->Measure(total);
  return total;
}

}  // namespace helper::http
