#include "scripting/lua/small_block_pool.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

// Under AddressSanitizer the pool marks what is not handed out (freed blocks,
// the unused rest of a chunk) as unaddressable, so that a use of a Lua
// object after it was freed is still caught although no free() happens.
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace tamblor::lua {

namespace {

void hideFromUse(void* block, std::size_t bytes) {
#if defined(__SANITIZE_ADDRESS__)
  ASAN_POISON_MEMORY_REGION(block, bytes);
#else
  (void)block;
  (void)bytes;
#endif
}

void openForUse(void* block, std::size_t bytes) {
#if defined(__SANITIZE_ADDRESS__)
  ASAN_UNPOISON_MEMORY_REGION(block, bytes);
#else
  (void)block;
  (void)bytes;
#endif
}

}  // namespace

SmallBlockPool::~SmallBlockPool() {
  while (chunks_) {
    Chunk* next = chunks_->next;
    std::free(chunks_);  // poisoned parts included: free takes the whole block back
    chunks_ = next;
  }
}

bool SmallBlockPool::addChunk(std::size_t atLeast) noexcept {
  const std::size_t bytes = std::max(nextChunkBytes_, sizeof(Chunk) + atLeast);
  // malloc's alignment covers the header's; the blocks after it keep the granule.
  auto* chunk = static_cast<Chunk*>(std::malloc(bytes));
  if (!chunk) return false;
  chunk->next = chunks_;
  chunks_ = chunk;
  // The rest of the previous chunk (less than one block) is left unused.
  cursor_ = reinterpret_cast<char*>(chunk) + sizeof(Chunk);
  end_ = reinterpret_cast<char*>(chunk) + bytes;
  hideFromUse(cursor_, static_cast<std::size_t>(end_ - cursor_));
  // A state that keeps growing gets fewer, larger chunks.
  nextChunkBytes_ = std::min(nextChunkBytes_ * 2, kLargestChunkBytes);
  return true;
}

void* SmallBlockPool::allocate(std::size_t size) noexcept {
  const std::size_t index = classOf(size);
  const std::size_t bytes = (index + 1) * kGranule;
  if (FreeBlock* block = freeLists_[index]) {
    openForUse(block, bytes);
    freeLists_[index] = block->next;
    idleBytes_ -= bytes;
    return block;
  }
  if (static_cast<std::size_t>(end_ - cursor_) < bytes && !addChunk(bytes)) return nullptr;
  void* block = cursor_;
  cursor_ += bytes;
  openForUse(block, bytes);
  return block;
}

void SmallBlockPool::release(void* block, std::size_t size) noexcept {
  const std::size_t index = classOf(size);
  auto* freed = static_cast<FreeBlock*>(block);
  freed->next = freeLists_[index];
  freeLists_[index] = freed;
  idleBytes_ += (index + 1) * kGranule;
  hideFromUse(block, (index + 1) * kGranule);
}

void* SmallBlockPool::reallocate(void* block, std::size_t oldSize, std::size_t newSize) noexcept {
  if (!block) oldSize = 0;
  if (newSize == 0) {
    freeBlock(block, oldSize);
    return nullptr;
  }
  void* moved = resizeBlock(block, oldSize, newSize);
  return !moved && newSize <= oldSize ? block : moved;
}

void* SmallBlockPool::allocate(void* pool, void* block, std::size_t oldSize, std::size_t newSize) noexcept {
  return static_cast<SmallBlockPool*>(pool)->reallocate(block, oldSize, newSize);
}

void SmallBlockPool::freeBlock(void* block, std::size_t size) noexcept {
  if (!block) return;
  if (serves(size)) {
    release(block, size);
  } else {
    std::free(block);
  }
}

void* SmallBlockPool::resizeBlock(void* block, std::size_t oldSize, std::size_t newSize) noexcept {
  const bool small = serves(newSize);
  if (!block) return small ? allocate(newSize) : std::malloc(newSize);
  const bool wasSmall = serves(oldSize);
  if (!wasSmall && !small) return std::realloc(block, newSize);
  // A small block that shrinks, or grows within its size class, stays where
  // it is; when Lua frees it with its smaller size, it serves that class.
  if (wasSmall && small && classBytes(oldSize) >= newSize) return block;
  void* moved = small ? allocate(newSize) : std::malloc(newSize);
  if (!moved) {
    // No room for a large block shrinking into the pool's sizes: reallocate
    // keeps it, and Lua counts it as small from now on. It then serves the
    // pool once freed and is not given back to malloc (only when memory has
    // run out).
    return nullptr;
  }
  std::memcpy(moved, block, std::min(oldSize, newSize));
  freeBlock(block, oldSize);
  return moved;
}

}  // namespace tamblor::lua
