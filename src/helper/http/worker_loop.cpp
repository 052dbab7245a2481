/*
 * Carries the part of a worker loop that does not depend on how socket events are learned. Other
 * threads put sockets and tasks into queues guarded by mutex_ and write to an eventfd; the loop's
 * thread takes the queues' contents out under the lock and works on them after releasing it, so
 * the connection lists and timers need no lock of their own. A connection lives in a Slot that is
 * spliced between one list per phase. AfterBatch runs tasks, then retries connections waiting for
 * the budget, then expires timers. Once End has set ended_, Arrive and Post refuse new work.
 */
#include "helper/http/worker_loop.hpp"

#include <malloc.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <future>
#include <string>
#include <system_error>

#include "base/errno_text.hpp"

namespace helper::http {

using base::Failure;
using base::Result;

namespace {

// Memory goes back to the system this long after a loop has lost its last connection or has
// freed this many bytes of large buffers.
constexpr auto kTrimDelay = std::chrono::seconds(1);
constexpr std::size_t kTrimAfterFreed = std::size_t{1024} * 1024;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ROUTERLAB_OWN_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ROUTERLAB_OWN_ALLOCATOR 1
#endif
#endif

// Gives freed memory back to the system. Under a sanitizer, whose allocator keeps its own
// memory, glibc's arenas were never set up, and trimming them from two threads at once crashes.
void TrimMemory() {
#ifndef ROUTERLAB_OWN_ALLOCATOR
  ::malloc_trim(0);
#endif
}

}  // namespace

WorkerLoop::~WorkerLoop() {
  // The sockets that were never registered.
  for (const auto& [fd, router] : arrivals_) ::close(fd);
}

bool WorkerLoop::OpenWake() {
  wake_.Reset(base::AboveStandardStreams(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)));
  return static_cast<bool>(wake_);
}

Result<void> WorkerLoop::StartThread(std::function<void()> loop) {
  try {
    thread_ = std::thread(std::move(loop));
  } catch (const std::system_error& failure) {
    return Failure("start worker thread: " + base::ErrnoText(failure.code().value()));
  }
  return {};
}

void WorkerLoop::StopThread() {
  // Set before the wake-up, so that a loop woken by it finds the flag already raised.
  stop_.store(true);
  Wake();
  if (thread_.joinable()) thread_.join();
}

// An ended loop holds nothing: there is nothing to wait for.
void WorkerLoop::Drop(const Router& router) {
  std::promise<void> done;
  std::future<void> finished = done.get_future();
  // Capturing locals by reference works because this call does not return before the task has run;
  // End also runs queued tasks, so a waiter is released even when the loop ends first.
  const bool posted = Post([this, &router, &done] {
    CloseServedBy(router);
    done.set_value();
  });
  if (posted) finished.wait();
}

void WorkerLoop::Measure(WorkerPool::Footprint& total) {
  std::promise<void> done;
  std::future<void> finished = done.get_future();
  const bool posted = Post([this, &total, &done] {
    MeasureHere(total);
    done.set_value();
  });
  if (posted) finished.wait();
}

bool WorkerLoop::Post(std::function<void()> task) {
  bool wasEmpty = false;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (ended_) return false;
    // One wake-up covers a whole queue, since RunTasks takes all tasks at once; later posts to a
    // non-empty queue skip the system call.
    wasEmpty = tasks_.empty();
    tasks_.push_back(std::move(task));
  }
  if (wasEmpty) Wake();
  return true;
}

void WorkerLoop::Wake() const {
  const std::uint64_t one = 1;
  // Any error but EINTR ends the attempt. EAGAIN means the eventfd's counter is full, so it is
  // readable already and the loop wakes anyway.
  while (::write(wake_.Get(), &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void WorkerLoop::BudgetReturned() {
  // Until RetryWaiting clears the flag, further returns of bytes cost no write.
  if (!budgetReturned_.exchange(true)) Wake();
}

WorkerLoop::Arrival WorkerLoop::Arrive(int fd, const Router& router) {
  bool wasEmpty = false;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    // On kEnded and kNoMemory the socket is neither queued nor closed here, so it stays with the
    // caller.
    if (ended_) return Arrival::kEnded;
    try {
      arrivals_.emplace_back(fd, &router);
    } catch (const std::bad_alloc&) {
      return Arrival::kNoMemory;
    }
    wasEmpty = !arrived_.exchange(true, std::memory_order_relaxed);
  }
  if (wasEmpty) Wake();
  return Arrival::kQueued;
}

void WorkerLoop::End() {
  std::vector<std::pair<int, const Router*>> queued;
  std::vector<std::function<void()>> batch;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    // Set under the same lock as the swaps, so nothing can be queued after the final contents were
    // taken.
    ended_ = true;
    queued.swap(arrivals_);
    arrived_.store(false, std::memory_order_relaxed);
    batch.swap(tasks_);
  }
  for (const auto& [fd, router] : queued) {
    ::close(fd);
    handoffs_.Leave();
  }
  for (std::list<Slot>* list : {&serving_, &waiting_, &lingering_}) {
    while (!list->empty()) Remove(list->front());
  }
  // Has to follow the removals, because freeing the last connection schedules a trim.
  trimPending_ = false;
  context_.buffers.Clear();
  std::string().swap(context_.sharedOut);
  for (auto& task : batch) task();
}

std::size_t WorkerLoop::TakeArrivals(std::size_t most) {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    // With 100 sockets queued and `most` 64, the oldest 64 are taken, 36 stay and arrived_ remains
    // true. When all fit, the swap gives arrivals_ the emptied storage of taken_ for reuse.
    if (arrivals_.size() <= most) {
      taken_.swap(arrivals_);
      arrived_.store(false, std::memory_order_relaxed);
    } else {
      const auto end = arrivals_.begin() + static_cast<std::ptrdiff_t>(most);
      taken_.assign(arrivals_.begin(), end);
      arrivals_.erase(arrivals_.begin(), end);
    }
  }
  for (const auto& [fd, router] : taken_) {
    Add(base::UniqueFd(fd), *router);
    // Counts the socket out of the hand-off gate, which the accept thread entered before Arrive.
    handoffs_.Leave();
  }
  const std::size_t count = taken_.size();
  // Must be empty before the next call, or the swap would put sockets already registered back into
  // arrivals_.
  taken_.clear();
  return count;
}

void WorkerLoop::RunTasks() {
  std::uint64_t count = 0;
  // The eventfd is reset before the queue is taken. The other way round, this read could swallow
  // the wake-up of a task posted in between, which would then sit unnoticed.
  static_cast<void>(::read(wake_.Get(), &count, sizeof count));
  std::vector<std::function<void()>> batch;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    batch.swap(tasks_);
  }
  // Runs without the lock, since CloseServedBy locks mutex_ itself.
  for (auto& task : batch) task();
}

Slot* WorkerLoop::NewSlot(base::UniqueFd fd, const Router& router) {
  try {
    serving_.emplace_back(std::move(fd), router);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  Slot& slot = serving_.back();
  // List iterators survive splicing, so this one stays valid in whichever phase list the slot is
  // and allows removal without a search.
  slot.self = std::prev(serving_.end());
  return &slot;
}

void WorkerLoop::Free(Slot& slot) {
  slot.connection.Release(context_);
  if (slot.phase == Phase::kWaiting) context_.held.AddWaiting(-1);
  // Destroys the slot; the caller's reference dangles from here on.
  ListOf(slot.phase).erase(slot.self);
  if (serving_.empty() && waiting_.empty() && lingering_.empty()) ScheduleTrim();
}

void WorkerLoop::CloseServedBy(const Router& router) {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    std::erase_if(arrivals_, [this, &router](const std::pair<int, const Router*>& arrival) {
      if (arrival.second != &router) return false;
      ::close(arrival.first);
      handoffs_.Leave();
      return true;
    });
    if (arrivals_.empty()) arrived_.store(false, std::memory_order_relaxed);
  }
  for (std::list<Slot>* list : {&serving_, &waiting_, &lingering_}) {
    for (auto it = list->begin(); it != list->end();) {
      // Advances first, because Remove may erase the slot's node.
      Slot& slot = *it++;
      if (&slot.connection.Routes() == &router) Remove(slot);
    }
  }
}

void WorkerLoop::MeasureHere(WorkerPool::Footprint& total) const {
  for (const std::list<Slot>* list : {&serving_, &waiting_, &lingering_}) {
    for (const Slot& slot : *list) {
      ++total.connections;
      total.heldBytes += slot.connection.Held();
    }
  }
  total.keptBytes +=
      context_.buffers.Kept() + context_.sharedOut.capacity() - std::string().capacity();
}

std::list<Slot>& WorkerLoop::ListOf(Phase phase) {
  switch (phase) {
    case Phase::kServing:
      return serving_;
    case Phase::kWaiting:
      return waiting_;
    case Phase::kLingering:
      break;
    case Phase::kEnding:
      return ending_;
  }
  return lingering_;
}

void WorkerLoop::Move(Slot& slot, Phase phase) {
  // Only leaving the waiting phase is counted here; a caller moving a slot into it has to count
  // that itself.
  if (slot.phase == Phase::kWaiting) context_.held.AddWaiting(-1);
  ListOf(phase).splice(ListOf(phase).end(), ListOf(slot.phase), slot.self);
  slot.phase = phase;
}

bool WorkerLoop::BeginLinger(Slot& slot) {
  if (!slot.connection.StartLinger(context_)) {
    Remove(slot);
    return false;
  }
  Move(slot, Phase::kLingering);
  const Clock::time_point now = Clock::now();
  slot.lingerEnd = now + settings_.lingerTotal;
  // With the default 5 s and 30 s, a linger begun at 0 s has its quiet time end at 5 s; a byte at
  // 27 s moves that to 30 s, not 32 s.
  slot.lingerUntil = std::min(now + settings_.lingerQuiet, slot.lingerEnd);
  if (slot.connection.Drain(context_) == Connection::Drained::kEnded) {
    Remove(slot);
    return false;
  }
  return true;
}

bool WorkerLoop::Linger(Slot& slot) {
  switch (slot.connection.Drain(context_)) {
    case Connection::Drained::kEnded:
      Remove(slot);
      return false;
    case Connection::Drained::kNothing:
      return true;
    case Connection::Drained::kBytes:
      break;
  }
  const Clock::time_point now = Clock::now();
  if (now >= slot.lingerEnd) {
    Remove(slot);
    return false;
  }
  slot.lingerUntil = std::min(now + settings_.lingerQuiet, slot.lingerEnd);
  // To the back: the list is kept in about the order of the quiet times' ends, which expire
  // from its front; one whose end has passed while it sends on is ended at its next event.
  lingering_.splice(lingering_.end(), lingering_, slot.self);
  return true;
}

void WorkerLoop::RetryWaiting() {
  // Cleared before the retries, so that bytes returned meanwhile raise it again and cause another
  // round.
  budgetReturned_.store(false);
  std::list<Slot> retry;
  // Working from a separate list gives each connection one try per round: one that goes back to
  // waiting_ is not met again here.
  retry.splice(retry.end(), waiting_);
  while (!retry.empty()) {
    Slot& slot = retry.front();
    // Done by hand rather than with Move, which would look for the slot in waiting_.
    serving_.splice(serving_.end(), retry, retry.begin());
    context_.held.AddWaiting(-1);
    slot.phase = Phase::kServing;
    Resume(slot);
  }
}

void WorkerLoop::ScheduleTrim() {
  // A pending deadline is kept, so steady activity cannot keep postponing the trim.
  if (trimPending_) return;
  trimPending_ = true;
  trimAt_ = Clock::now() + kTrimDelay;
}

void WorkerLoop::ExpireTimers() {
  const Clock::time_point now = Clock::now();
  while (!lingering_.empty() && lingering_.front().lingerUntil <= now) Remove(lingering_.front());
  if (trimPending_ && trimAt_ <= now) {
    // Memory returns to the system after a burst, whatever connections remain.
    trimPending_ = false;
    context_.buffers.Clear();
    if (context_.sharedOut.capacity() > std::string().capacity())
      std::string().swap(context_.sharedOut);
    Trim();
    TrimMemory();
  }
}

std::optional<Clock::time_point> WorkerLoop::NextDeadline() const {
  if (lingering_.empty() && !trimPending_) return std::nullopt;
  Clock::time_point next = Clock::time_point::max();
  // The list is only roughly ordered, so the front's deadline may not be the very earliest.
  if (!lingering_.empty()) next = lingering_.front().lingerUntil;
  if (trimPending_) next = std::min(next, trimAt_);
  return next;
}

void WorkerLoop::AfterBatch(bool woken) {
  // Tasks run after the batch: one may close a connection that the batch still names.
  if (woken) RunTasks();
  if (BudgetCameBack()) RetryWaiting();
  // Checked before the timers, so that a trim scheduled now is seen by the test below.
  if (context_.buffers.Freed() >= kTrimAfterFreed) ScheduleTrim();
  if (!lingering_.empty() || trimPending_) ExpireTimers();
}

}  // namespace helper::http
