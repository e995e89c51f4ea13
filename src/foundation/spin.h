#pragma once
// Waiting without sleeping, for the short waits where a sleeping thread's
// wake-up would cost more than the wait itself.
//
// On a virtual machine a sleeping thread takes 10 to 15 µs to run again once
// woken, and the thread that wakes it pays several µs for the system call.
// A thread that expects more work within a fraction of a millisecond
// (another request of the same page, the next answer on the same connection)
// therefore watches for it a while before it sleeps: work that comes
// meanwhile is taken at once, and the one handing it over needs no wake-up.
#include <atomic>
#include <chrono>
#include <thread>

namespace tamblor {

// One step of a spinning wait: lets the core serve its sibling meanwhile.
inline void spinPause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

// A watch must not take a core from threads that have work when the machine
// is busy (every core taken, many pages at once): every kYieldEvery it
// offers its core to them. On a free core that costs one system call.
inline constexpr std::chrono::microseconds kYieldEvery{10};

// Watches `done` without sleeping until it holds (true) or `limit` has passed
// (false). `done` must be cheap and safe to call without a lock.
template <typename Done>
bool spinUntil(std::chrono::microseconds limit, Done done) {
  if (done()) return true;
  if (limit.count() <= 0) return false;
  auto now = std::chrono::steady_clock::now();
  const auto end = now + limit;
  auto nextYield = now + kYieldEvery;
  do {
    if (now >= nextYield) {
      std::this_thread::yield();
      nextYield = std::chrono::steady_clock::now() + kYieldEvery;
    } else {
      spinPause();
    }
    if (done()) return true;
    now = std::chrono::steady_clock::now();
  } while (now < end);
  return false;
}

// Waits until `reached` holds for the atomic's value: watches it for at most
// `spin`, then sleeps until a store to it is followed by its notify_one or
// notify_all.
template <typename T, typename Reached>
void awaitAtomic(const std::atomic<T>& value, std::chrono::microseconds spin, Reached reached) {
  if (spinUntil(spin, [&] { return reached(value.load(std::memory_order_acquire)); })) return;
  while (true) {
    const T now = value.load(std::memory_order_acquire);
    if (reached(now)) return;
    value.wait(now, std::memory_order_acquire);
  }
}

}  // namespace tamblor
