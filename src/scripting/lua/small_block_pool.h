#pragma once
// The small blocks of one Lua state, carved from a few larger chunks.
//
// A Lua state is thousands of small objects (strings, tables, closures,
// upvalues) that all die together when the state is closed. Taking them from
// chunks of the state's own makes an allocation a pointer bump or a pop from
// a free list, a free a push, and closing the state a handful of frees
// instead of one per object, with every object of the state close together
// in memory. Blocks above kMaxBlock bytes (page texts, big tables' arrays)
// are not the pool's: reallocate takes them from malloc.
//
// The pool is not thread-safe: like its state, it is used by one thread at a
// time. A freed block goes back to the free list of its size class and only
// serves blocks of that class; idleBytes() says how much is waiting there, so
// that a memory bound can count it as held.
#include <cstddef>

namespace tamblor::lua {

class SmallBlockPool {
 public:
  static constexpr std::size_t kMaxBlock = 256;

  SmallBlockPool() = default;
  ~SmallBlockPool();
  SmallBlockPool(const SmallBlockPool&) = delete;
  SmallBlockPool& operator=(const SmallBlockPool&) = delete;

  // True for a size the pool serves (1 to kMaxBlock bytes).
  static bool serves(std::size_t size) { return size != 0 && size <= kMaxBlock; }
  // The bytes a block of this size really takes (its size class).
  static std::size_t classBytes(std::size_t size) { return (size + kGranule - 1) / kGranule * kGranule; }

  // A block of at least `size` bytes (serves(size) must hold), aligned for
  // any scalar; nullptr when no chunk can be had.
  void* allocate(std::size_t size) noexcept;
  // Gives back a block that allocate(size) returned, or one it returned for
  // a larger size.
  void release(void* block, std::size_t size) noexcept;

  // The bytes of freed blocks waiting for reuse.
  std::size_t idleBytes() const { return idleBytes_; }

  // What a Lua allocator does, over the pool and malloc: frees the block when
  // newSize is 0 (and returns nullptr), makes one when block is nullptr,
  // otherwise resizes it. nullptr when a block cannot grow (it is then
  // untouched); a block that cannot shrink stays as it is, since Lua relies
  // on shrinking never failing. Lua tells every block's size when it frees
  // or resizes it, so the size says where the block came from: the pool
  // serves the small sizes, malloc the rest.
  void* reallocate(void* block, std::size_t oldSize, std::size_t newSize) noexcept;
  // reallocate as a lua_Alloc whose userdata is the pool: a state no budget
  // bounds.
  static void* allocate(void* pool, void* block, std::size_t oldSize, std::size_t newSize) noexcept;

 private:
  static constexpr std::size_t kGranule = 16;
  static constexpr std::size_t kClasses = kMaxBlock / kGranule;
  static constexpr std::size_t kFirstChunkBytes = std::size_t{16} << 10;
  static constexpr std::size_t kLargestChunkBytes = std::size_t{1} << 20;

  struct FreeBlock {
    FreeBlock* next;
  };
  // A chunk starts with this header (padded to the granule); its blocks follow.
  struct alignas(kGranule) Chunk {
    Chunk* next;
  };

  static std::size_t classOf(std::size_t size) { return (size - 1) / kGranule; }
  bool addChunk(std::size_t atLeast) noexcept;
  void freeBlock(void* block, std::size_t size) noexcept;
  // nullptr when there is no room for the resized block (the old one is then untouched).
  void* resizeBlock(void* block, std::size_t oldSize, std::size_t newSize) noexcept;

  FreeBlock* freeLists_[kClasses] = {};
  char* cursor_ = nullptr;
  char* end_ = nullptr;
  Chunk* chunks_ = nullptr;
  std::size_t nextChunkBytes_ = kFirstChunkBytes;
  std::size_t idleBytes_ = 0;
};

}  // namespace tamblor::lua
