#pragma once
// Threads that are started for a task and then kept for the next one.
//
// The server starts a thread for every browser connection and several
// short-lived ones for every page (the status refresh, the page-load log
// entry, the data check). Starting a thread costs more than much of what
// such a task does; this set hands each task to a thread that has finished
// its last one, or starts a new thread when none is free, so a task never
// waits for another. The task goes to the thread that became free last: its
// caches are the warmest, and the others stay asleep. A thread left without
// work for kIdleThreadLifetime ends.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace tamblor {

inline constexpr std::chrono::seconds kIdleThreadLifetime{30};
// How long a thread that finished its task watches for the next one before it
// sleeps: a page's tasks (its connections, the background tasks it starts)
// come a few hundred µs apart, and a task handed to a watching thread needs
// no wake-up (spin.h).
inline constexpr std::chrono::microseconds kNextTaskLinger{500};

class ReusableThreads {
 public:
  using Task = std::function<void()>;

  explicit ReusableThreads(std::chrono::milliseconds idleLifetime = kIdleThreadLifetime,
                           std::chrono::microseconds linger = kNextTaskLinger)
      : idleLifetime_(idleLifetime), linger_(linger) {}
  // Ends the idle threads and waits until every thread has finished its task.
  ~ReusableThreads();
  ReusableThreads(const ReusableThreads&) = delete;
  ReusableThreads& operator=(const ReusableThreads&) = delete;

  // Runs the task beside the caller, at once. Whatever escapes the task is
  // dropped at the thread's boundary (tasks report their own failures).
  // Fails with std::system_error only when no thread is free and a new one
  // cannot be started; the task is then not run.
  void run(Task task);

  // Hands the task to the free thread that is watching for one at this
  // moment, which runs it at once without being woken; false when no thread
  // watches (the task is left untouched), for work the caller would rather
  // do itself than wait for a sleeping thread to wake up.
  bool runOnWatchingThread(Task& task);

  // The set of the process; it is never destroyed, as its threads may still
  // run when the program ends.
  static ReusableThreads& shared();

  // Threads waiting for a task now (for tests).
  std::size_t idleThreads();

 private:
  // A free thread waiting for its next task (it lives on that thread's stack).
  struct Waiter {
    std::condition_variable wake;
    Task task;
    std::atomic<bool> handed{false};  // task was set, for the thread to see without the lock
    std::atomic<bool> watching{false};  // spinning for a task, not asleep
  };

  // Hands the task to the waiter, which the caller took off the idle list
  // under the lock.
  static void handTo(Waiter& waiter, Task task);

  void serve();

  std::chrono::milliseconds idleLifetime_;
  std::chrono::microseconds linger_;
  std::mutex mutex_;
  std::condition_variable allEnded_;
  std::vector<Waiter*> idle_;  // the thread that became free last at the back
  // Counts the threads that became free: a watching thread stops watching
  // once another became free after it, as the next task goes to that one.
  std::atomic<std::uint64_t> freed_{0};
  std::size_t running_ = 0;    // threads started and not yet ended
  bool ending_ = false;
  std::atomic<bool> endingSeen_{false};  // ending_, for a watching thread to see without the lock
};

}  // namespace tamblor
