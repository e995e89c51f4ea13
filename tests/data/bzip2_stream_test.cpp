#include "data/bzip2_stream.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace tamblor {
namespace {

std::string randomBytes(std::size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (auto& byte : bytes) byte = static_cast<char>(generator() & 0xff);
  return bytes;
}

TEST(Bzip2Stream, RoundTripsTextsOfEverySize) {
  std::vector<std::string> inputs = {"", "a", std::string("\0\n\xff", 3), std::string(100000, 'x'),
                                     randomBytes(2000000, 1)};
  for (const auto& input : inputs) {
    std::string compressed = bzip2Compress(input);
    EXPECT_EQ(compressed.substr(0, 4), "BZh9");  // block size 9
    EXPECT_EQ(bzip2Decompress(compressed), input) << input.size();
  }
}

TEST(Bzip2Stream, OutputComesInBoundedChunks) {
  std::vector<std::size_t> chunks;
  std::string compressed;
  Bzip2Compressor compressor([&](std::string_view chunk) {
    chunks.push_back(chunk.size());
    compressed.append(chunk);
  });
  std::string input = randomBytes(300000, 2);
  for (std::size_t at = 0; at < input.size(); at += 7001) compressor.write(std::string_view(input).substr(at, 7001));
  compressor.finish();
  ASSERT_GE(chunks.size(), compressed.size() / kBzip2OutputChunk);
  for (std::size_t size : chunks) {
    EXPECT_GT(size, 0u);
    EXPECT_LE(size, kBzip2OutputChunk);
  }

  // Decompressed output is bounded the same way, fed one byte at a time.
  std::string output;
  Bzip2Decompressor decompressor([&](std::string_view chunk) {
    EXPECT_GT(chunk.size(), 0u);
    EXPECT_LE(chunk.size(), kBzip2OutputChunk);
    output.append(chunk);
  });
  for (char byte : compressed) decompressor.write(std::string_view(&byte, 1));
  decompressor.finish();
  EXPECT_EQ(output, input);
}

TEST(Bzip2Stream, StreamsWrittenOneAfterAnotherAreRead) {
  EXPECT_EQ(bzip2Decompress(bzip2Compress("first\n") + bzip2Compress("") + bzip2Compress("second\n")),
            "first\nsecond\n");
}

TEST(Bzip2Stream, DamagedOrIncompleteDataFails) {
  std::string good = bzip2Compress(randomBytes(5000, 3));
  std::string flipped = good;
  flipped[good.size() / 2] = static_cast<char>(flipped[good.size() / 2] ^ 0x55);
  for (const std::string& bad : {std::string(), std::string("BZh9"), good.substr(0, good.size() - 1),
                                 std::string("not bzip2 data at all"), flipped, good + "trailing garbage"}) {
    EXPECT_THROW(bzip2Decompress(bad), Bzip2Error) << bad.size();
  }
}

}  // namespace
}  // namespace tamblor
