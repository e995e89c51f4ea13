// The pool of a Lua state's small blocks: distinct, aligned blocks across
// many chunks, reuse of freed blocks by their size class, and the count of
// what waits for reuse.
#include "scripting/lua/small_block_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

namespace tamblor::lua {
namespace {

TEST(SmallBlockPool, BlocksAreAlignedAndApartAcrossManyChunks) {
  SmallBlockPool pool;
  std::vector<std::pair<char*, std::size_t>> blocks;
  // Far more than the first chunks hold, in every size the pool serves.
  for (int i = 0; i < 20000; ++i) {
    const std::size_t size = 1 + static_cast<std::size_t>(i) % SmallBlockPool::kMaxBlock;
    auto* block = static_cast<char*>(pool.allocate(size));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % alignof(std::max_align_t), 0u);
    std::memset(block, static_cast<int>(i & 0xff), size);
    blocks.emplace_back(block, size);
  }
  // Every block still holds what was written into it: none overlaps another.
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const auto [block, size] = blocks[i];
    EXPECT_TRUE(std::all_of(block, block + size, [&](char c) { return c == static_cast<char>(i & 0xff); })) << i;
  }
  std::sort(blocks.begin(), blocks.end());
  for (std::size_t i = 1; i < blocks.size(); ++i) {
    EXPECT_GE(blocks[i].first, blocks[i - 1].first + blocks[i - 1].second);
  }
}

TEST(SmallBlockPool, AFreedBlockServesItsSizeClassAgain) {
  SmallBlockPool pool;
  void* a = pool.allocate(40);
  void* b = pool.allocate(40);
  EXPECT_EQ(pool.idleBytes(), 0u);
  pool.release(a, 40);
  EXPECT_EQ(pool.idleBytes(), SmallBlockPool::classBytes(40));
  // Another size of the same class gets it back; another class does not.
  void* other = pool.allocate(200);
  EXPECT_NE(other, a);
  EXPECT_EQ(pool.allocate(33), a);
  EXPECT_EQ(pool.idleBytes(), 0u);
  // A block released with a smaller size than it was made for serves the smaller class.
  pool.release(b, 10);
  EXPECT_EQ(pool.idleBytes(), SmallBlockPool::classBytes(10));
  EXPECT_EQ(pool.allocate(16), b);
}

TEST(SmallBlockPool, SizesItServes) {
  EXPECT_FALSE(SmallBlockPool::serves(0));
  EXPECT_TRUE(SmallBlockPool::serves(1));
  EXPECT_TRUE(SmallBlockPool::serves(SmallBlockPool::kMaxBlock));
  EXPECT_FALSE(SmallBlockPool::serves(SmallBlockPool::kMaxBlock + 1));
  EXPECT_EQ(SmallBlockPool::classBytes(1), 16u);
  EXPECT_EQ(SmallBlockPool::classBytes(16), 16u);
  EXPECT_EQ(SmallBlockPool::classBytes(17), 32u);
}

#if defined(__SANITIZE_ADDRESS__)
TEST(SmallBlockPoolDeathTest, TheAddressSanitizerSeesABlockUsedAfterItWasFreed) {
  // The pool never frees a block to malloc: without its marks, a Lua object
  // used after it died would go unnoticed in the sanitizer build.
  EXPECT_DEATH(
      {
        SmallBlockPool pool;
        auto* block = static_cast<volatile char*>(pool.allocate(24));
        block[0] = 'x';
        pool.release(const_cast<char*>(block), 24);
        block[1] = 'y';
      },
      "use-after-poison");
  EXPECT_DEATH(
      {
        SmallBlockPool pool;
        auto* block = static_cast<volatile char*>(pool.allocate(24));
        block[100] = 'z';  // beyond its size class, in the chunk's unused rest
      },
      "use-after-poison");
}
#endif

}  // namespace
}  // namespace tamblor::lua
