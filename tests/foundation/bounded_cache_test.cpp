#include "foundation/bounded_cache.h"

#include <gtest/gtest.h>

#include <string>

namespace tamblor {
namespace {

TEST(BoundedCache, ForgetsTheLeastRecentlyUsedEntryFirst) {
  BoundedCache<std::string, int> cache(2);
  cache.put("a", 1);
  cache.put("b", 2);
  ASSERT_NE(cache.find("a"), nullptr);  // "a" is now the more recent one
  cache.put("c", 3);
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_EQ(cache.find("b"), nullptr);
  EXPECT_EQ(*cache.find("a"), 1);
  cache.put("a", 10);  // replacing keeps one entry
  EXPECT_EQ(*cache.find("a"), 10);
  cache.erase("c");
  EXPECT_EQ(cache.find("c"), nullptr);
  EXPECT_EQ(cache.size(), 1u);
}

}  // namespace
}  // namespace tamblor
