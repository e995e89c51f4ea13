#pragma once
// A map of at most a given number of entries that forgets the least recently
// used one first: the process-wide memories of what was last read or written
// (state files, state tables) stay small however many sessions and days a
// long-running server sees. Not locked: its owner locks (or it is a
// SharedBoundedCache).
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

namespace tamblor {

template <typename Key, typename Value>
class BoundedCache {
 public:
  explicit BoundedCache(std::size_t capacity) : capacity_(capacity) {}

  // The entry under key, marked as just used; nullptr when there is none.
  Value* find(const Key& key) {
    auto found = entries_.find(key);
    if (found == entries_.end()) return nullptr;
    found->second.lastUse = ++clock_;
    return &found->second.value;
  }

  void put(const Key& key, Value value) {
    entries_.insert_or_assign(key, Slot{std::move(value), ++clock_});
    if (entries_.size() <= capacity_) return;
    auto oldest = entries_.begin();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->second.lastUse < oldest->second.lastUse) oldest = it;
    }
    entries_.erase(oldest);
  }

  void erase(const Key& key) { entries_.erase(key); }
  void clear() { entries_.clear(); }
  std::size_t size() const { return entries_.size(); }

 private:
  struct Slot {
    Value value;
    std::uint64_t lastUse;
  };
  std::size_t capacity_;
  std::uint64_t clock_ = 0;
  std::map<Key, Slot> entries_;
};

// A BoundedCache that threads share, with a lock of its own: what find finds
// is copied out (keep values small, a shared pointer to the big part).
template <typename Key, typename Value>
class SharedBoundedCache {
 public:
  explicit SharedBoundedCache(std::size_t capacity) : cache_(capacity) {}

  std::optional<Value> find(const Key& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (Value* found = cache_.find(key)) return *found;
    return std::nullopt;
  }
  void put(const Key& key, Value value) {
    std::lock_guard<std::mutex> lock(mutex_);
    cache_.put(key, std::move(value));
  }
  void erase(const Key& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    cache_.erase(key);
  }

 private:
  std::mutex mutex_;
  BoundedCache<Key, Value> cache_;
};

}  // namespace tamblor
