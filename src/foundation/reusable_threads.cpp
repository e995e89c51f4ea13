#include "foundation/reusable_threads.h"

#include <algorithm>
#include <thread>
#include <utility>

#include "foundation/spin.h"

namespace tamblor {
namespace {

void runGuarded(const ReusableThreads::Task& task) {
  try {
    task();
  } catch (...) {
    // Tasks print what they have to say; nothing may reach std::terminate.
  }
}

}  // namespace

ReusableThreads::~ReusableThreads() {
  std::unique_lock<std::mutex> lock(mutex_);
  ending_ = true;
  endingSeen_.store(true, std::memory_order_release);
  for (Waiter* waiter : idle_) waiter->wake.notify_one();
  allEnded_.wait(lock, [this] { return running_ == 0; });
}

void ReusableThreads::handTo(Waiter& waiter, Task task) {
  waiter.task = std::move(task);
  waiter.handed.store(true, std::memory_order_release);
  waiter.wake.notify_one();  // costs no system call while the thread watches
}

void ReusableThreads::run(Task task) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!idle_.empty()) {
    Waiter* waiter = idle_.back();
    idle_.pop_back();
    handTo(*waiter, std::move(task));
    return;
  }
  std::thread([this, first = std::move(task)]() mutable {
    Task task = std::move(first);
    runGuarded(task);
    task = nullptr;  // the task's captures go when it ends, not with the thread
    serve();
  }).detach();
  ++running_;  // after the start: a thread that failed to start is not counted
}

bool ReusableThreads::runOnWatchingThread(Task& task) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Only the thread that became free last watches.
  if (idle_.empty() || !idle_.back()->watching.load(std::memory_order_relaxed)) return false;
  Waiter* waiter = idle_.back();
  idle_.pop_back();
  handTo(*waiter, std::move(task));
  return true;
}

void ReusableThreads::serve() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (true) {
    Waiter self;
    idle_.push_back(&self);
    const std::uint64_t freedAs = freed_.fetch_add(1, std::memory_order_relaxed) + 1;
    self.watching.store(linger_.count() > 0, std::memory_order_relaxed);
    lock.unlock();
    spinUntil(linger_, [&] {
      return self.handed.load(std::memory_order_acquire) || freed_.load(std::memory_order_relaxed) != freedAs ||
             endingSeen_.load(std::memory_order_acquire);
    });
    self.watching.store(false, std::memory_order_relaxed);
    lock.lock();
    self.wake.wait_for(lock, idleLifetime_, [&] { return self.task || ending_; });
    if (!self.task) {
      // No task came: still on the idle list, which must forget it.
      idle_.erase(std::find(idle_.begin(), idle_.end(), &self));
      // The last thing the thread does with the set, under its lock.
      if (--running_ == 0) allEnded_.notify_all();
      return;
    }
    Task task = std::move(self.task);
    lock.unlock();
    runGuarded(task);
    task = nullptr;  // the task's captures go before the thread waits again
    lock.lock();
  }
}

ReusableThreads& ReusableThreads::shared() {
  static ReusableThreads* threads = new ReusableThreads();
  return *threads;
}

std::size_t ReusableThreads::idleThreads() {
  std::lock_guard<std::mutex> lock(mutex_);
  return idle_.size();
}

}  // namespace tamblor
