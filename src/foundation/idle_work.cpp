/*
 * Keeps a queue of postponed work per thread, without locks because it is thread-local, and drains
 * it when the outermost scope ends.
 */
#include "foundation/idle_work.h"

#include <deque>
#include <utility>

namespace tamblor {
namespace {

struct ThreadIdleWork {
  bool scoped = false;
  std::deque<std::function<void()>> queued;
};

thread_local ThreadIdleWork idleWork;

void runGuarded(const std::function<void()>& work) {
  try {
    work();
  } catch (...) {
    // Housekeeping only: nothing waits for its outcome.
  }
}

}  // namespace

IdleWorkScope::IdleWorkScope() : outermost_(!idleWork.scoped) { idleWork.scoped = true; }

IdleWorkScope::~IdleWorkScope() {
  if (!outermost_) return;
  runIdleWork();
  // Cleared only after the drain, so work deferred by running work still queues and the same loop
  // runs it.
  idleWork.scoped = false;
}

bool idleWorkDeferred() { return idleWork.scoped; }

bool idleWorkQueued() { return !idleWork.queued.empty(); }

void deferIdleWork(std::function<void()> work) {
  if (!idleWork.scoped) {
    runGuarded(work);
    return;
  }
  idleWork.queued.push_back(std::move(work));
}

void runIdleWork() {
  while (!idleWork.queued.empty()) {
    // Taken off the queue before it runs, since the work may itself queue more or call
    // runIdleWork.
    std::function<void()> work = std::move(idleWork.queued.front());
    idleWork.queued.pop_front();
    runGuarded(work);
  }
}

std::unique_lock<std::mutex> lockAfterIdleWork(std::mutex& mutex) {
  std::unique_lock<std::mutex> lock(mutex, std::try_to_lock);
  if (lock.owns_lock()) return lock;
  // The mutex is not held here, so queued work may lock it.
  runIdleWork();
  lock.lock();
  return lock;
}

}  // namespace tamblor
