#pragma once
// Thread primitives shared by every subsystem: an unbounded FIFO channel, a
// one-shot reply slot that carries either a value or an exception, and a count
// of pieces of work in progress that can be waited for. A thread that would
// block in one of their waits first runs its idle work (idle_work.h): what it
// waits for may depend on a thread that this work wakes.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "foundation/idle_work.h"
#include "foundation/spin.h"

namespace tamblor {

// When a channel's taker is woken for an item put on a thread that has an
// idle-work scope (idle_work.h). Without a scope it is woken at once either way.
enum class Wake {
  Now,       // at once: the putting thread is waiting for what the taker does
  WhenIdle,  // at the putting thread's next idle point: nothing on its way waits for the item
};

// How long a taker woken for an item that is on its way (expectSoon) waits for
// it by spinning before it sleeps again.
inline constexpr std::chrono::microseconds kExpectedItemSpin{100};

// Unbounded FIFO queue between threads. A put never blocks; a take waits while
// empty (running the taking thread's idle work first, see idle_work.h).
template <typename T>
class Channel {
 public:
  Channel() = default;
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  void put(T item, Wake wake = Wake::Now) {
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      pushBack(std::move(item));
      state_->wakeRequested = true;
      // A taker spinning for this item sees it without a wake-up.
      if (state_->spinningTakers > 0 && state_->items.size() == 1) return;
    }
    wakeTaker(wake);
  }

  // Tells the channel that the calling thread is about to put an item (it is
  // still making it): a taker asleep in take() is woken now, while the item
  // is made, and when it finds the queue still empty it waits for the item
  // by spinning (at most kExpectedItemSpin), so that the put needs no second
  // wake-up. Nothing happens while items are queued; an item that does not
  // come only costs the taker its spin.
  void expectSoon() {
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      if (!state_->items.empty() || state_->expecting) return;
      state_->expecting = true;
    }
    state_->ready.notify_one();
  }

  // Appends an item that may wait for a batch (waitForBatch): it wakes a
  // waiting taker only when it is the first item in an empty queue.
  void putForBatch(T item, Wake wake = Wake::Now) {
    bool first = false;
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      first = state_->items.empty();
      pushBack(std::move(item));
    }
    if (first) wakeTaker(wake);
  }

  // Waits until the queue holds an item, then until an item comes through
  // put or `linger` has passed (items put for a batch gather meanwhile).
  // A consumer then takes them with takeAll.
  template <typename Rep, typename Period>
  void waitForBatch(std::chrono::duration<Rep, Period> linger) {
    std::unique_lock<std::mutex> lock(state_->mutex);
    waitAfterIdleWork(lock, state_->ready, [this] { return !state_->items.empty(); });
    state_->ready.wait_for(lock, linger, [this] { return state_->wakeRequested; });
    state_->wakeRequested = false;
  }

  // Everything queued now, in order (nothing when empty); never waits.
  std::deque<T> takeAll() {
    std::deque<T> all;
    std::lock_guard<std::mutex> lock(state_->mutex);
    all.swap(state_->items);
    state_->queued.store(0, std::memory_order_relaxed);
    return all;
  }

  T take() { return take(std::chrono::microseconds(0)); }

  // The same, but once its idle work is done a taker that finds the queue
  // empty watches it for `linger` before it sleeps: an item put meanwhile is
  // taken at once, and its put wakes no one (a thread that takes the items
  // of one page after another expects the next one soon).
  T take(std::chrono::microseconds linger) {
    std::unique_lock<std::mutex> lock(state_->mutex);
    auto ready = [this] { return !state_->items.empty() || state_->expecting; };
    if (!ready()) {
      detail::runIdleWorkUnlocked(lock);
      if (!ready() && linger.count() > 0) spinWhileEmpty(lock, linger);
      state_->ready.wait(lock, ready);
    }
    if (state_->items.empty()) awaitExpectedItem(lock);
    return takeFront();
  }

  // Waits at most `timeout`; absent when nothing arrived in time.
  template <typename Rep, typename Period>
  std::optional<T> takeFor(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock<std::mutex> lock(state_->mutex);
    if (!waitForAfterIdleWork(lock, state_->ready, timeout, [this] { return !state_->items.empty(); })) {
      return std::nullopt;
    }
    return takeFront();
  }

  std::optional<T> tryTake() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->items.empty()) return std::nullopt;
    return takeFront();
  }

  std::size_t size() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->items.size();
  }

 private:
  // Shared with the wakes still queued as idle work, which may run after the
  // channel is gone.
  struct State {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<T> items;
    bool wakeRequested = false;  // an item came through put since the last waitForBatch
    bool expecting = false;       // expectSoon: an item is on its way
    int spinningTakers = 0;       // takers waiting for an item without sleeping
    std::atomic<std::size_t> queued{0};  // items.size(), for the spinning taker to read without the lock
  };

  // The caller holds the lock.
  void pushBack(T item) {
    state_->items.push_back(std::move(item));
    state_->queued.fetch_add(1, std::memory_order_release);
  }

  // Woken for an item that expectSoon announced, with the queue still empty
  // (the caller holds the lock): spins until it comes or the spin is over,
  // then waits as usual.
  void awaitExpectedItem(std::unique_lock<std::mutex>& lock) {
    state_->expecting = false;
    spinWhileEmpty(lock, kExpectedItemSpin);
    state_->ready.wait(lock, [this] { return !state_->items.empty(); });
  }

  // Watches the queue without the lock (the caller holds it) until an item
  // is in it or the spin is over; puts meanwhile wake no one.
  void spinWhileEmpty(std::unique_lock<std::mutex>& lock, std::chrono::microseconds spin) {
    ++state_->spinningTakers;
    lock.unlock();
    spinUntil(spin, [this] { return state_->queued.load(std::memory_order_acquire) != 0; });
    lock.lock();
    --state_->spinningTakers;
  }

  void wakeTaker(Wake wake) {
    if (wake == Wake::WhenIdle && idleWorkDeferred()) {
      try {
        deferIdleWork([state = state_] {
          // Whatever was put may have been taken meanwhile (a takeAll, or a
          // taker that came by itself): then no one needs waking.
          {
            std::lock_guard<std::mutex> lock(state->mutex);
            if (state->items.empty()) return;
          }
          state->ready.notify_one();
        });
        return;
      } catch (...) {
        // No memory to queue the wake: it is done now, never lost.
      }
    }
    state_->ready.notify_one();
  }

  // The caller holds the lock and has seen an item.
  T takeFront() {
    T item = std::move(state_->items.front());
    state_->items.pop_front();
    state_->queued.fetch_sub(1, std::memory_order_relaxed);
    state_->expecting = false;  // what was announced has come (or another item took its place)
    return item;
  }

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// A one-shot cell for an answer or the failure that replaced it. The writer
// fills it once (later fills are ignored, so a racing error path cannot throw);
// the reader waits for it and gets the value or the rethrown exception.
template <typename T>
class ReplySlot {
 public:
  ReplySlot() : state_(std::make_shared<State>()) {}

  bool set(T value) const {
    return fill([&] { state_->value.emplace(std::move(value)); });
  }

  bool fail(std::exception_ptr error) const {
    return fill([&] { state_->error = std::move(error); });
  }

  bool filled() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->filled.load();
  }

  // Waits for the answer and gives a copy of it; rethrows the failure.
  T get() const {
    std::unique_lock<std::mutex> lock(state_->mutex);
    waitAfterIdleWork(lock, state_->ready, [this] { return state_->filled.load(); });
    return filledValue();
  }

  // Waits for the answer and moves it out (a page's body is not copied);
  // rethrows the failure. For the one reader of the slot: afterwards the
  // answer is gone, and another get or take throws a std::logic_error.
  T take() const {
    std::unique_lock<std::mutex> lock(state_->mutex);
    waitAfterIdleWork(lock, state_->ready, [this] { return state_->filled.load(); });
    return moveOut();
  }

  // take() for an answer that is likely to come within `spin`: a thread that
  // would sleep watches the slot for at most that long first (after its idle
  // work), so that the answer needs no wake-up of the sleeper. A wake-up
  // costs more than the spin on a machine whose idle cores must be woken by
  // the host; an answer that takes longer costs the spin once.
  T takeSoon(std::chrono::microseconds spin) const {
    std::unique_lock<std::mutex> lock(state_->mutex);
    if (!state_->filled) {
      detail::runIdleWorkUnlocked(lock);
      if (!state_->filled) {
        lock.unlock();
        spinUntil(spin, [this] { return state_->filled.load(); });
        lock.lock();
        state_->ready.wait(lock, [this] { return state_->filled.load(); });
      }
    }
    return moveOut();
  }

  template <typename Rep, typename Period>
  bool waitFor(std::chrono::duration<Rep, Period> timeout) const {
    std::unique_lock<std::mutex> lock(state_->mutex);
    return waitForAfterIdleWork(lock, state_->ready, timeout, [this] { return state_->filled.load(); });
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable ready;
    std::atomic<bool> filled{false};  // set under the lock; a spinning reader reads it without
    std::optional<T> value;
    std::exception_ptr error;
  };

  // The first fill wins. The waiters are woken once the lock is free again,
  // so that a woken reader does not at once wait for the writer's lock.
  template <typename Fill>
  bool fill(Fill&& store) const {
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      if (state_->filled) return false;
      store();
      state_->filled = true;
    }
    state_->ready.notify_all();
    return true;
  }

  // The filled slot's value, moved out; the caller holds the lock.
  T moveOut() const {
    T value = std::move(filledValue());
    state_->value.reset();
    return value;
  }

  // The filled slot's value; the caller holds the lock.
  T& filledValue() const {
    if (state_->error) std::rethrow_exception(state_->error);
    if (!state_->value) throw std::logic_error("ReplySlot: the answer was already taken");
    return *state_->value;
  }

  std::shared_ptr<State> state_;
};

// How many pieces of work (threads, connections) are in progress; a stop can
// wait until none is. Each piece holds a Scope for as long as it runs (the
// scope keeps the count alive, so a piece may outlive whoever made it).
class ActivityCount {
 public:
  class Scope {
   public:
    explicit Scope(std::shared_ptr<ActivityCount> count) : count_(std::move(count)) {
      std::lock_guard<std::mutex> lock(count_->mutex_);
      ++count_->active_;
    }
    ~Scope() {
      std::lock_guard<std::mutex> lock(count_->mutex_);
      if (--count_->active_ == 0) count_->idle_.notify_all();
    }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    std::shared_ptr<ActivityCount> count_;
  };

  // True when nothing is in progress (any more) by the deadline.
  bool waitUntilIdle(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    return waitUntilAfterIdleWork(lock, idle_, deadline, [this] { return active_ == 0; });
  }

  int active() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return active_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable idle_;
  int active_ = 0;
};

// Bytes held by work in progress (page texts waiting to be written into the
// logs), bounded: take waits until the bytes fit and holds them until the
// share it returns is dropped. A piece larger than the whole budget waits
// until nothing else is held. After `waitLimit` the bytes are taken anyway:
// a consumer that is stuck must not stop the producer for good.
class ByteBudget {
 public:
  ByteBudget(std::size_t capacity, std::chrono::milliseconds waitLimit)
      : state_(std::make_shared<State>()), capacity_(capacity), waitLimit_(waitLimit) {}

  std::shared_ptr<const void> take(std::size_t bytes) {
    {
      std::unique_lock<std::mutex> lock(state_->mutex);
      // The bytes come back as their holders finish, which may be tasks this
      // thread has still to start (its idle work runs before it waits).
      waitForAfterIdleWork(lock, state_->freed, waitLimit_,
                           [&] { return state_->held == 0 || state_->held + bytes <= capacity_; });
      state_->held += bytes;
    }
    // The share gives the bytes back when its last copy goes, wherever that is.
    return std::shared_ptr<const void>(nullptr, [state = state_, bytes](const void*) {
      {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->held -= bytes;
      }
      state->freed.notify_all();
    });
  }

  std::size_t held() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->held;
  }

 private:
  struct State {
    mutable std::mutex mutex;
    std::condition_variable freed;
    std::size_t held = 0;
  };
  std::shared_ptr<State> state_;
  std::size_t capacity_;
  std::chrono::milliseconds waitLimit_;
};

}  // namespace tamblor
