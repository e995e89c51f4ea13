#include "foundation/reusable_threads.h"

#include <thread>
#include <utility>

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
  work_.notify_all();
  allEnded_.wait(lock, [this] { return running_ == 0; });
}

void ReusableThreads::run(Task task) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Every task waiting in the queue already has an idle thread of its own.
  if (idle_ > tasks_.size()) {
    tasks_.push_back(std::move(task));
    work_.notify_one();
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

void ReusableThreads::serve() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (true) {
    ++idle_;
    bool gotWork = work_.wait_for(lock, idleLifetime_, [this] { return !tasks_.empty() || ending_; });
    --idle_;
    if (!gotWork || tasks_.empty()) {
      // The last thing the thread does with the set, under its lock.
      if (--running_ == 0) allEnded_.notify_all();
      return;
    }
    Task task = std::move(tasks_.front());
    tasks_.pop_front();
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
  return idle_;
}

}  // namespace tamblor
