#pragma once
// Thread primitives shared by every subsystem: an unbounded FIFO channel, a
// one-shot reply slot that carries either a value or an exception, and a count
// of pieces of work in progress that can be waited for.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>

namespace tamblor {

// Unbounded FIFO queue between threads. put never blocks; take waits while empty.
template <typename T>
class Channel {
 public:
  void put(T item) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      items_.push_back(std::move(item));
      wakeRequested_ = true;
    }
    ready_.notify_one();
  }

  // Appends an item that may wait for a batch (waitForBatch): it wakes a
  // waiting taker only when it is the first item in an empty queue.
  void putWithoutWaking(T item) {
    bool first = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      first = items_.empty();
      items_.push_back(std::move(item));
    }
    if (first) ready_.notify_one();
  }

  // Waits until the queue holds an item, then until an item comes through
  // put or `linger` has passed (items put without waking gather meanwhile).
  // A consumer then takes them with takeAll.
  template <typename Rep, typename Period>
  void waitForBatch(std::chrono::duration<Rep, Period> linger) {
    std::unique_lock<std::mutex> lock(mutex_);
    ready_.wait(lock, [this] { return !items_.empty(); });
    ready_.wait_for(lock, linger, [this] { return wakeRequested_; });
    wakeRequested_ = false;
  }

  // Everything queued now, in order (nothing when empty); never waits.
  std::deque<T> takeAll() {
    std::deque<T> all;
    std::lock_guard<std::mutex> lock(mutex_);
    all.swap(items_);
    return all;
  }

  T take() {
    std::unique_lock<std::mutex> lock(mutex_);
    ready_.wait(lock, [this] { return !items_.empty(); });
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  // Waits at most `timeout`; absent when nothing arrived in time.
  template <typename Rep, typename Period>
  std::optional<T> takeFor(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!ready_.wait_for(lock, timeout, [this] { return !items_.empty(); })) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  std::optional<T> tryTake() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  std::size_t size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return items_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<T> items_;
  bool wakeRequested_ = false;  // an item came through put since the last waitForBatch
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
    return state_->filled;
  }

  // Waits for the answer and gives a copy of it; rethrows the failure.
  T get() const {
    std::unique_lock<std::mutex> lock(state_->mutex);
    state_->ready.wait(lock, [this] { return state_->filled; });
    return filledValue();
  }

  // Waits for the answer and moves it out (a page's body is not copied);
  // rethrows the failure. For the one reader of the slot: afterwards the
  // answer is gone, and another get or take throws a std::logic_error.
  T take() const {
    std::unique_lock<std::mutex> lock(state_->mutex);
    state_->ready.wait(lock, [this] { return state_->filled; });
    T value = std::move(filledValue());
    state_->value.reset();
    return value;
  }

  template <typename Rep, typename Period>
  bool waitFor(std::chrono::duration<Rep, Period> timeout) const {
    std::unique_lock<std::mutex> lock(state_->mutex);
    return state_->ready.wait_for(lock, timeout, [this] { return state_->filled; });
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable ready;
    bool filled = false;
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
    return idle_.wait_until(lock, deadline, [this] { return active_ == 0; });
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
      state_->freed.wait_for(lock, waitLimit_, [&] {
        return state_->held == 0 || state_->held + bytes <= capacity_;
      });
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
