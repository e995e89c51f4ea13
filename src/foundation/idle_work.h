#pragma once
// Work a thread may put off until it would wait anyway. The request and chat
// workers keep a scope open for each job, so that cleaning up after a file
// replacement, making the temporary file of the next one, or waking or
// starting a thread for work that nothing on the page's way waits for
// happens while the worker waits for the game server's answer or after its
// own answer has been handed over, and not on the page's way.
//
// Deferred work is never lost: whatever is queued runs when the scope ends
// at the latest. Nor does a wait of the thread ever depend on it: a wait
// that another thread ends first runs the calling thread's queued work, since
// that other thread may be one this work wakes or starts. The waits of the
// thread primitives (channel.h) and the helpers below do so, and so do the
// other waits a job can meet (the state database's catch-up, the log-writing
// turn).
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <utility>

namespace tamblor {

// While one lives on a thread, deferIdleWork queues the work there; whatever
// is still queued when the outermost scope ends runs then. An inner scope on
// the same thread does nothing of its own.
class IdleWorkScope {
 public:
  IdleWorkScope();
  ~IdleWorkScope();
  IdleWorkScope(const IdleWorkScope&) = delete;
  IdleWorkScope& operator=(const IdleWorkScope&) = delete;

 private:
  bool outermost_;
};

// True while the calling thread has a scope.
bool idleWorkDeferred();

// True while the calling thread has work queued.
bool idleWorkQueued();

// Queues the work on the calling thread's scope, or runs it at once when the
// thread has none. Idle work is housekeeping whose failure changes no result:
// an exception it throws is dropped. It never waits for another thread.
void deferIdleWork(std::function<void()> work);

// Runs the calling thread's queued work in order, work queued meanwhile
// included. Called where the thread is about to wait.
void runIdleWork();

// ---- waits that do the idle work first
// Each returns at once, without running anything, when it need not wait.

// Locks the mutex.
std::unique_lock<std::mutex> lockAfterIdleWork(std::mutex& mutex);

// condition_variable::wait with its predicate; `lock` holds the mutex the
// predicate reads, and is released while the idle work runs.
namespace detail {
// Runs the thread's queued work, if any, with the lock released.
inline void runIdleWorkUnlocked(std::unique_lock<std::mutex>& lock) {
  if (!idleWorkQueued()) return;
  lock.unlock();
  runIdleWork();
  lock.lock();
}
}  // namespace detail

template <typename Predicate>
void waitAfterIdleWork(std::unique_lock<std::mutex>& lock, std::condition_variable& changed, Predicate done) {
  if (done()) return;
  detail::runIdleWorkUnlocked(lock);
  changed.wait(lock, done);
}

// The same with a deadline (the idle work's time counts towards it); false
// when the predicate still fails at the deadline.
template <typename Clock, typename Duration, typename Predicate>
bool waitUntilAfterIdleWork(std::unique_lock<std::mutex>& lock, std::condition_variable& changed,
                            std::chrono::time_point<Clock, Duration> deadline, Predicate done) {
  if (done()) return true;
  detail::runIdleWorkUnlocked(lock);
  return changed.wait_until(lock, deadline, done);
}

template <typename Rep, typename Period, typename Predicate>
bool waitForAfterIdleWork(std::unique_lock<std::mutex>& lock, std::condition_variable& changed,
                          std::chrono::duration<Rep, Period> limit, Predicate done) {
  return waitUntilAfterIdleWork(lock, changed, std::chrono::steady_clock::now() + limit, std::move(done));
}

}  // namespace tamblor
